/*
 * Caches decoded record slots of a table in fixed-size pages. TovRecordsArray maps page numbers to
 * cache slots through FSlotOfPage and keeps the slots in an LRU list (FPrev/FNext, FHead most
 * recent). On a miss, it reads the page through the ReadSlotsFunction given at construction. When
 * all FMaxPages slots are in use, the least recently used unlocked page is evicted, while locked
 * pages stay. TRecordsPage holds its records contiguously, with a per-slot checksum-failure flag
 * that GetRecordPtr turns into an exception.
 */
#include "engine/RecordCache.h"

#include <algorithm>
#include <cstring>

#include "base/Exception.h"
#include "platform/SystemMemory.h"

namespace kelo {

// The buffers are sized once for the page's maximum record count; a page is reused for other page
// numbers but never resized.
TRecordsPage::TRecordsPage(std::int32_t max_record_count, std::int32_t record_size)
    : FMaxRecordCount(max_record_count),
      RecordSize(record_size),
      pData(static_cast<std::size_t>(max_record_count) * static_cast<std::size_t>(record_size)),
      FBad(static_cast<std::size_t>(max_record_count)) {}

std::byte* TRecordsPage::GetRecordPtr(std::int32_t record_no) {
    if (!RecordExists(record_no)) throw Exception("TRecordsPage.GetRecordPtr - Cannot find record");
    // i is the record's index within this page.
    const std::int32_t i = record_no - FirstRecordNo;
    if (FBad[static_cast<std::size_t>(i)] != 0)
        throw Exception("Error in TKeloDataManager.ChangeBufferEncryption - crc error, decoding");
    return pData.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(RecordSize);
}

std::byte* TRecordsPage::AppendRecord(const std::byte* record) {
    if (RecordCount >= FMaxRecordCount) throw Exception("TRecordsPage.AppendRecord - Page overflow.");
    const auto i = static_cast<std::size_t>(RecordCount++);
    // A reused slot may carry a stale bad flag from its former occupant, so the flag is cleared.
    FBad[i] = 0;
    std::byte* slot = pData.data() + i * static_cast<std::size_t>(RecordSize);
    // Without a record, the slot keeps whatever bytes it held, and the caller fills it through the
    // returned pointer.
    if (record != nullptr) std::memcpy(slot, record, static_cast<std::size_t>(RecordSize));
    return slot;
}

void TRecordsPage::DeleteLastRecord() {
    if (RecordCount == 0) throw Exception("TRecordsPage.DeleteLastRecord - Page is already empty.");
    // Only the count drops; the bytes stay until the slot is appended again.
    --RecordCount;
}

void TRecordsPage::Init(std::int32_t new_page_no) {
    PageNo = new_page_no;
    // Page p holds records from p times the page size onward: page 3 at 1000 per page starts at
    // 3000. A free page (-1) starts at 0.
    FirstRecordNo = new_page_no < 0 ? 0 : new_page_no * FMaxRecordCount;
    RecordCount = 0;
    LockCount = 0;
}

void TRecordsPage::Read(std::int32_t new_page_no, std::int32_t count, const ReadSlotsFunction& read_slots) {
    // Checked before Init, so a refused read leaves the page as it was.
    if (count > FMaxRecordCount) throw Exception("TRecordsPage.ReadRecords - Cannot read so many records.");
    Init(new_page_no);
    read_slots(FirstRecordNo, count, pData.data(), FBad.data());
    // RecordCount is set only after read_slots returns, so if read_slots throws, the page stays
    // empty from Init.
    RecordCount = count;
}

void TRecordsPage::Replace(std::int32_t record_no, const std::byte* record) {
    if (!RecordExists(record_no)) throw Exception("TRecordsPage.GetRecordPtr - Cannot find record");
    const auto i = static_cast<std::size_t>(record_no - FirstRecordNo);
    // A replaced slot holds a known good image, so its bad flag is cleared.
    FBad[i] = 0;
    std::memcpy(pData.data() + i * static_cast<std::size_t>(RecordSize), record, static_cast<std::size_t>(RecordSize));
}

TovRecordsArray::TovRecordsArray(std::int32_t record_size, std::int32_t record_count, std::int32_t page_record_count,
                                 bool fast_open, std::uint64_t memory_budget, ReadSlotsFunction read_slots)
    : FRecordSize(record_size), FRecordCount(record_count), FReadSlots(std::move(read_slots)) {
    constexpr std::int32_t kLargePageCount = 50, kSmallPageCount = 25;
    // How many slots fit in a third of available physical memory.
    const std::uint64_t slots_in_memory = AvailablePhysicalMemory() / 3 / static_cast<std::uint64_t>(record_size);
    // Large pages are used only when the whole table's slots fit in that third and fast_open is
    // off.
    bLargePagesMode = !fast_open && slots_in_memory >= static_cast<std::uint64_t>(record_count);
    if (bLargePagesMode) {
        // A page_record_count of 3000 gives 1001 records per page, and -1 gives 1000.
        FPageRecordCount = page_record_count == -1 ? 1000 : std::max(page_record_count / 3 + 1, 1);
        const std::uint64_t page_bytes = static_cast<std::uint64_t>(FPageRecordCount) * static_cast<std::uint64_t>(record_size);
        // A budget of 100,000,000 bytes with 1000-record pages of 100-byte slots gives 1000 pages;
        // the result is never below 50 nor above 2^30.
        FMaxPages = static_cast<std::int32_t>(
            std::clamp<std::uint64_t>(memory_budget / page_bytes, kLargePageCount, 1u << 30));
    } else {
        FPageRecordCount = 1;
        FMaxPages = kSmallPageCount;
    }
}

void TovRecordsArray::Clear() {
    // Page size and FMaxPages stay; the pages are destroyed rather than put on the free list, and
    // the record count drops to 0.
    FPages.clear();
    FSlotOfPage.clear();
    FPrev.clear();
    FNext.clear();
    FFreeSlots.clear();
    FHead = FTail = kNone;
    FRecordCount = 0;
}

void TovRecordsArray::Unlink(std::int32_t slot) {
    const auto s = static_cast<std::size_t>(slot);
    // A slot with no predecessor that is not the head is not linked. Without this check, Unlink
    // would overwrite FHead.
    if (FPrev[s] == kNone && FHead != slot) return;  // not in the list
    if (FPrev[s] != kNone) FNext[static_cast<std::size_t>(FPrev[s])] = FNext[s];
    else FHead = FNext[s];
    if (FNext[s] != kNone) FPrev[static_cast<std::size_t>(FNext[s])] = FPrev[s];
    else FTail = FPrev[s];
    // Resetting both links lets the check above recognise the slot as unlinked later.
    FPrev[s] = FNext[s] = kNone;
}

void TovRecordsArray::Touch(std::int32_t slot) {
    if (FHead == slot) return;
    Unlink(slot);
    const auto s = static_cast<std::size_t>(slot);
    FNext[s] = FHead;
    // Pushes the slot at the head; the tail is set only when the list was empty.
    if (FHead != kNone) FPrev[static_cast<std::size_t>(FHead)] = slot;
    FHead = slot;
    if (FTail == kNone) FTail = slot;
}

void TovRecordsArray::Release(std::int32_t slot) {
    TRecordsPage& page = *FPages[static_cast<std::size_t>(slot)];
    // The page number must stop resolving to this slot before Init(-1) overwrites PageNo.
    FSlotOfPage[static_cast<std::size_t>(page.PageNo)] = kNone;
    page.Init(-1);
    Unlink(slot);
    FFreeSlots.push_back(slot);
}

// Picks a slot in this order: a freed one, then a new one while under FMaxPages, otherwise an
// evicted one.
std::int32_t TovRecordsArray::GetPageToUse(std::int32_t page_no) {
    std::int32_t slot = kNone;
    if (!FFreeSlots.empty()) {
        slot = FFreeSlots.back();
        FFreeSlots.pop_back();
    } else if (CachedPages() < FMaxPages) {
        slot = CachedPages();
        FPages.push_back(std::make_unique<TRecordsPage>(FPageRecordCount, FRecordSize));
        FPrev.push_back(kNone);
        FNext.push_back(kNone);
    } else {
        // Walks from the least recent slot toward the head, skipping locked pages.
        slot = FTail;
        while (slot != kNone && FPages[static_cast<std::size_t>(slot)]->LockCount > 0)
            slot = FPrev[static_cast<std::size_t>(slot)];
        if (slot == kNone) throw Exception("TovRecordsArray.GetPageToUse - There are no free pages.");
        Release(slot);
        // Release put the slot on the free list; it is taken straight back for page_no.
        FFreeSlots.pop_back();
    }
    // FSlotOfPage grows on demand, and new entries are kNone.
    if (static_cast<std::size_t>(page_no) >= FSlotOfPage.size())
        FSlotOfPage.resize(static_cast<std::size_t>(page_no) + 1, kNone);
    FSlotOfPage[static_cast<std::size_t>(page_no)] = slot;
    FPages[static_cast<std::size_t>(slot)]->Init(page_no);
    Touch(slot);
    return slot;
}

std::int32_t TovRecordsArray::CachedSlot(std::int32_t page_no) const {
    // Page numbers past the map are uncached. A negative page_no converts to a huge size_t and
    // fails the same test.
    return static_cast<std::size_t>(page_no) < FSlotOfPage.size() ? FSlotOfPage[static_cast<std::size_t>(page_no)] : kNone;
}

TRecordsPage& TovRecordsArray::LoadedPage(std::int32_t record_no) {
    const std::int32_t page_no = record_no / FPageRecordCount;
    std::int32_t slot = CachedSlot(page_no);
    if (slot == kNone) {
        slot = GetPageToUse(page_no);
        const std::int32_t first = page_no * FPageRecordCount;
        ++FPageReads;
        TRecordsPage& page = *FPages[static_cast<std::size_t>(slot)];
        try {
            // The last page may be partial. With 2500 records at 1000 per page, page 2 reads
            // records 2000..2499, 500 of them.
            page.Read(page_no, std::min(FPageRecordCount, FRecordCount - first), FReadSlots);
        } catch (...) {
            // Releasing frees the slot and its mapping, so a later access retries the read instead
            // of finding a half-filled page.
            Release(slot);
            throw;
        }
    } else {
        Touch(slot);
    }
    return *FPages[static_cast<std::size_t>(slot)];
}

std::byte* TovRecordsArray::GetRecordDataPtr(std::int32_t record_no) {
    // The range is checked here, so LoadedPage never reads a page beyond the table.
    if (record_no < 0 || record_no >= FRecordCount) throw Exception("TRecordsPage.GetRecordPtr - Cannot find record");
    return LoadedPage(record_no).GetRecordPtr(record_no);
}

void TovRecordsArray::SetRecord(std::int32_t record_no, const std::byte* record) {
    if (record_no < 0 || record_no >= FRecordCount) throw Exception("TRecordsPage.GetRecordPtr - Cannot find record");
    LoadedPage(record_no).Replace(record_no, record);
}

void TovRecordsArray::Append(const std::byte* record) {
    const std::int32_t page_no = FRecordCount / FPageRecordCount;
    // When the count is a multiple of the page size, the new record begins a page that holds no
    // earlier records, so the page is set up empty without a read. For example, 2000 records at
    // 1000 per page starts page 2.
    if (FRecordCount % FPageRecordCount == 0) {
        if (CachedSlot(page_no) == kNone) GetPageToUse(page_no);
        else Touch(CachedSlot(page_no));
        FPages[static_cast<std::size_t>(CachedSlot(page_no))]->AppendRecord(record);
    } else {
        // Otherwise, the new record shares a page with the current last record. With 2500 records,
        // record 2499 is on page 2, which is loaded with its records before appending.
        LoadedPage(FRecordCount - 1).AppendRecord(record);
    }
    ++FRecordCount;
}

void TovRecordsArray::Delete(std::int32_t record_no, std::int32_t last, const std::byte* last_image) {
    // Moving the last record's image into the hole is skipped when record_no is the last record
    // itself; an uncached page is left alone.
    if (record_no != last) {
        const std::int32_t slot = CachedSlot(record_no / FPageRecordCount);
        if (slot != kNone) FPages[static_cast<std::size_t>(slot)]->Replace(record_no, last_image);
    }
    const std::int32_t last_slot = CachedSlot(last / FPageRecordCount);
    if (last_slot != kNone) {
        TRecordsPage& page = *FPages[static_cast<std::size_t>(last_slot)];
        page.DeleteLastRecord();
        // A page emptied by the deletion gives its slot back unless it is locked.
        if (page.RecordCount == 0 && page.LockCount == 0) Release(last_slot);
    }
    // last is the last record's number, so it becomes the new count.
    FRecordCount = last;
}

// Loads the page if needed. While LockCount is positive, GetPageToUse's eviction walk passes over
// the page.
void TovRecordsArray::LockRecordPage(std::int32_t record_no) { ++LoadedPage(record_no).LockCount; }

void TovRecordsArray::UnlockRecordPage(std::int32_t record_no) {
    const std::int32_t slot = CachedSlot(record_no / FPageRecordCount);
    // Unlocking an uncached page throws, and a zero lock count stays at zero.
    if (slot == kNone) throw Exception("TovRecordsArray.UnlockRecordPage - Page is already unloaded.");
    TRecordsPage& page = *FPages[static_cast<std::size_t>(slot)];
    if (page.LockCount > 0) --page.LockCount;
}

}  // namespace kelo
