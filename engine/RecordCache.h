// The record page cache of one open table: TRecordsPage holds consecutive decoded (clear) slots,
// TovRecordsArray maps physical record numbers to cached pages and evicts the least recently
// used page when the memory budget is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kelo {

// Fills count slots starting at physical record first into out, in clear; bad[i] is set for a
// slot whose checksum does not match (it is not returned to callers).
using ReadSlotsFunction = std::function<void(std::int32_t first, std::int32_t count, std::byte* out, std::uint8_t* bad)>;

class TRecordsPage {
public:
    TRecordsPage(std::int32_t max_record_count, std::int32_t record_size);

    bool RecordExists(std::int32_t record_no) const {
        return record_no >= FirstRecordNo && record_no < FirstRecordNo + RecordCount;
    }
    // Raises "TRecordsPage.GetRecordPtr - Cannot find record" outside the page, and the
    // checksum error for a slot that failed to decode.
    std::byte* GetRecordPtr(std::int32_t record_no);
    // The next slot, filled from record when given; "TRecordsPage.AppendRecord - Page overflow." when full.
    std::byte* AppendRecord(const std::byte* record);
    void DeleteLastRecord();
    // Overwrites a slot of the page with a clear image (it decodes again).
    void Replace(std::int32_t record_no, const std::byte* record);
    // Empty page for page number new_page_no (-1: free).
    void Init(std::int32_t new_page_no);
    // Loads page new_page_no holding count records; "TRecordsPage.ReadRecords - Cannot read so
    // many records." when they do not fit.
    void Read(std::int32_t new_page_no, std::int32_t count, const ReadSlotsFunction& read_slots);

    std::int32_t PageNo = -1;
    std::int32_t FirstRecordNo = 0;
    std::int32_t RecordCount = 0;
    std::int32_t LockCount = 0;

private:
    std::int32_t FMaxRecordCount;
    std::int32_t RecordSize;
    std::vector<std::byte> pData;
    std::vector<std::uint8_t> FBad;  // per slot: failed its checksum
};

// Page modes: large pages (page record count div 3 + 1 records) unless the table was opened
// with FastOpen or the memory rule refuses them; then 25 one-record pages. In large-page mode
// the cache keeps as many pages as the memory budget holds (at least 50); a table that fits
// is read from storage once.
class TovRecordsArray {
public:
    TovRecordsArray(std::int32_t record_size, std::int32_t record_count, std::int32_t page_record_count,
                    bool fast_open, std::uint64_t memory_budget, ReadSlotsFunction read_slots);

    // The cached slot of physical record record_no (< record_count).
    std::byte* GetRecordDataPtr(std::int32_t record_no);
    // Overwrites the cached slot of a record with a clear image, loading its page first.
    void SetRecord(std::int32_t record_no, const std::byte* record);
    // Appends a slot after the last record.
    void Append(const std::byte* record);
    // Deletes record_no, last being the number of the last record: the last record's clear
    // image moves into record_no when that page is cached (otherwise the log supplies it when
    // the page is read), and the last slot is dropped.
    void Delete(std::int32_t record_no, std::int32_t last, const std::byte* last_image);
    // Forgets every cached page (the table's contents were replaced).
    void Clear();
    void LockRecordPage(std::int32_t record_no);
    void UnlockRecordPage(std::int32_t record_no);

    bool LargePagesMode() const { return bLargePagesMode; }
    std::int32_t PageRecordCount() const { return FPageRecordCount; }
    std::int32_t MaxPages() const { return FMaxPages; }
    std::int32_t CachedPages() const { return static_cast<std::int32_t>(FPages.size()); }
    std::uint64_t PageReads() const { return FPageReads; }

private:
    static constexpr std::int32_t kNone = -1;
    std::int32_t CachedSlot(std::int32_t page_no) const;
    // The page holding a record, read when it is not cached.
    TRecordsPage& LoadedPage(std::int32_t record_no);
    std::int32_t GetPageToUse(std::int32_t page_no);
    void Touch(std::int32_t slot);
    void Unlink(std::int32_t slot);
    void Release(std::int32_t slot);

    std::int32_t FRecordSize;
    std::int32_t FRecordCount;
    std::int32_t FPageRecordCount;
    std::int32_t FMaxPages;
    bool bLargePagesMode;
    ReadSlotsFunction FReadSlots;
    std::vector<std::unique_ptr<TRecordsPage>> FPages;
    std::vector<std::int32_t> FSlotOfPage;            // page number -> cache slot or kNone
    std::vector<std::int32_t> FPrev, FNext;           // LRU list of cache slots, most recent at the head
    std::int32_t FHead = kNone, FTail = kNone;
    std::vector<std::int32_t> FFreeSlots;
    std::uint64_t FPageReads = 0;
};

}  // namespace kelo
