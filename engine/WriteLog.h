// TovBufferLogArray: the write-behind log of one open table. Record writes (whole slots, as they
// go to T.dat) and BLOB writes (block runs of T.bdf) wait here until a flush writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/TableFile.h"

namespace kelo {

enum TovRecordOperation : std::uint8_t { roMove, roBLOBWrite };

// A run of BLOB blocks: bytes blockNumber x blockSize up to (blockNumber + blockCount) x blockSize of T.bdf.
struct TovBLOBPart {
    std::int32_t blockNumber = 0;
    std::int32_t blockCount = 0;
};

// A record write replaces any queued image of the same slot, so the log holds one image per
// slot and a flush writes each slot once, adjacent slots in one write. BLOB writes are written
// in queue order after the records. Queued bytes, entries and the age of the oldest entry
// decide when a flush is due.
// Slots queued in record order one after the other (a run of appends) are kept side by side in
// one buffer without a map entry each, and a flush writes them from there in one piece.
class TovBufferLogArray {
public:
    static constexpr std::int32_t kMaxItems = 10000;
    static constexpr std::uint64_t kMaxTimeMs = 1000;

    // data_offset is the table's header size (where slot 0 starts), slot_size the slot's bytes.
    TovBufferLogArray(TableFile data_file, TableFile blob_file, std::int32_t blob_block_size, std::int64_t data_offset,
                      std::int32_t slot_size);

    // Queues a copy of the slot image for physical record rec_pos.
    void Append(const std::byte* rec_ptr, std::int32_t rec_pos);
    // Queues a BLOB write: data goes over the runs consecutively (it fills them whole).
    void Append(std::vector<std::byte> data, std::vector<TovBLOBPart> blob_parts);
    // The newest queued image of the record, or none.
    const std::byte* IsRecordInBuffer(std::int32_t record_no) const;
    // Drops the queued image of a record that no longer exists (the last one, deleted).
    void Forget(std::int32_t record_no);

    bool IsEmpty() const { return FItemCount == 0; }
    bool HoldsBlobWrites() const { return !FBlobWrites.empty(); }
    // Whether the queued bytes reach MaxMemAlloc, the entries MaxItems or the oldest entry
    // is older than MaxTime.
    bool IsFlushDue(std::uint64_t now_ms) const;
    // Writes every queued entry and empties the log. Raises on a short write; the log is kept then.
    void FlushBuffers();
    // The end of T.dat after a flush, at least: for refusing growth past the file limit.
    std::int64_t HighestRecordEnd() const;

    void SetFiles(TableFile data_file, TableFile blob_file);
    void SetMaxMemAlloc(std::uint64_t bytes) { MaxMemAlloc = bytes; }
    std::uint64_t QueuedBytes() const {
        return FRecordData.size() + FTail.size() + FBlobBytes;
    }

private:
    struct BlobWrite {
        std::vector<std::byte> data;
        std::vector<TovBLOBPart> parts;
    };

    TableFile dataFile;
    TableFile blobFile;
    std::int32_t blobBlockSize;
    std::int64_t dataOffset;
    std::int32_t FSlotSize;
    std::int32_t MaxItems = kMaxItems;
    std::uint64_t MaxMemAlloc;  // available physical memory / 20 + 1
    std::uint64_t MaxTime = kMaxTimeMs;

    std::int32_t TailCount() const { return static_cast<std::int32_t>(FTail.size() / static_cast<std::size_t>(FSlotSize)); }
    bool InTail(std::int32_t record_no) const { return record_no >= FTailFirst && record_no - FTailFirst < TailCount(); }
    std::size_t TailOffset(std::int32_t record_no) const {
        return static_cast<std::size_t>(record_no - FTailFirst) * static_cast<std::size_t>(FSlotSize);
    }

    std::vector<std::byte> FRecordData;                       // slot images outside the tail, one per queued slot
    std::unordered_map<std::int32_t, std::size_t> FRecordAt;  // physical record -> offset in FRecordData
    std::vector<std::byte> FTail;  // slot images of records FTailFirst, FTailFirst + 1, ...
    std::int32_t FTailFirst = 0;
    std::vector<BlobWrite> FBlobWrites;
    std::uint64_t FBlobBytes = 0;
    std::int32_t FItemCount = 0;  // entries queued since the last flush
    std::uint64_t FOldestTime = 0;
};

}  // namespace kelo
