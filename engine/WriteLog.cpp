#include "engine/WriteLog.h"

#include <algorithm>
#include <cstring>

#include "base/Exception.h"
#include "platform/Clock.h"
#include "platform/SystemMemory.h"

namespace kelo {

TovBufferLogArray::TovBufferLogArray(TableFile data_file, TableFile blob_file, std::int32_t blob_block_size,
                                     std::int64_t data_offset, std::int32_t slot_size)
    : dataFile(data_file),
      blobFile(blob_file),
      blobBlockSize(blob_block_size),
      dataOffset(data_offset),
      FSlotSize(slot_size),
      MaxMemAlloc(AvailablePhysicalMemory() / 20 + 1) {}

void TovBufferLogArray::SetFiles(TableFile data_file, TableFile blob_file) {
    dataFile = data_file;
    blobFile = blob_file;
}

void TovBufferLogArray::Append(const std::byte* rec_ptr, std::int32_t rec_pos) {
    if (FItemCount++ == 0) FOldestTime = TickCountMs();
    const auto [it, inserted] = FRecordAt.try_emplace(rec_pos, FRecordData.size());
    if (inserted) FRecordData.resize(FRecordData.size() + static_cast<std::size_t>(FSlotSize));
    std::memcpy(FRecordData.data() + it->second, rec_ptr, static_cast<std::size_t>(FSlotSize));
}

void TovBufferLogArray::Append(std::vector<std::byte> data, std::vector<TovBLOBPart> blob_parts) {
    if (FItemCount++ == 0) FOldestTime = TickCountMs();
    FBlobBytes += data.size();
    FBlobWrites.push_back({std::move(data), std::move(blob_parts)});
}

const std::byte* TovBufferLogArray::IsRecordInBuffer(std::int32_t record_no) const {
    const auto it = FRecordAt.find(record_no);
    return it == FRecordAt.end() ? nullptr : FRecordData.data() + it->second;
}

void TovBufferLogArray::Forget(std::int32_t record_no) { FRecordAt.erase(record_no); }

bool TovBufferLogArray::IsFlushDue(std::uint64_t now_ms) const {
    if (FItemCount == 0) return false;
    return QueuedBytes() >= MaxMemAlloc || FItemCount >= MaxItems || now_ms - FOldestTime > MaxTime;
}

std::int64_t TovBufferLogArray::HighestRecordEnd() const {
    std::int32_t highest = -1;
    for (const auto& [record, offset] : FRecordAt) highest = std::max(highest, record);
    return dataOffset + (std::int64_t{highest} + 1) * FSlotSize;
}

// Queued slots closer than kMergeGap bytes to each other go out in one write of up to
// kMaxWrite bytes: the slots between them (already on the file, inside its length) are read
// first and written back unchanged. Scattered updates then cost a few large transfers instead
// of one small rewrite each.
void TovBufferLogArray::FlushBuffers() {
    constexpr std::int64_t kMergeGap = 8192, kMaxWrite = 1 << 20;
    std::vector<std::pair<std::int32_t, std::size_t>> slots(FRecordAt.begin(), FRecordAt.end());
    std::sort(slots.begin(), slots.end());
    const std::int64_t file_size = slots.empty() ? 0 : dataFile.Size();
    const auto position = [&](std::size_t k) { return dataOffset + std::int64_t{slots[k].first} * FSlotSize; };
    std::vector<std::byte> run;
    for (std::size_t i = 0; i < slots.size();) {
        const std::int64_t start = position(i);
        std::size_t j = i + 1;
        bool gaps = false;
        for (; j < slots.size(); ++j) {
            const std::int64_t end = position(j - 1) + FSlotSize, next = position(j);
            if (next + FSlotSize - start > kMaxWrite && next != end) break;
            if (next == end) continue;
            if (next - end > kMergeGap || next > file_size) break;
            gaps = true;
        }
        const std::int64_t length = position(j - 1) + FSlotSize - start;
        run.resize(static_cast<std::size_t>(length));
        if (gaps) dataFile.ReadAt(start, run.data(), std::min(length, file_size - start));
        for (std::size_t k = i; k < j; ++k)
            std::memcpy(run.data() + (position(k) - start), FRecordData.data() + slots[k].second,
                        static_cast<std::size_t>(FSlotSize));
        dataFile.WriteAt(start, run.data(), length);
        i = j;
    }
    for (const BlobWrite& write : FBlobWrites) {
        std::size_t at = 0;
        for (const TovBLOBPart& part : write.parts) {
            const std::int64_t expected = std::int64_t{part.blockCount} * blobBlockSize;
            const std::int64_t available = std::min<std::int64_t>(expected, static_cast<std::int64_t>(write.data.size() - at));
            if (available < expected)
                throw Exception("TovBufferLogArray.FlushBuffers - error writing data to blob file, xx = " +
                                std::to_string(available) + ", bc = " + std::to_string(expected));
            blobFile.WriteAt(std::int64_t{part.blockNumber} * blobBlockSize, write.data.data() + at, expected);
            at += static_cast<std::size_t>(expected);
        }
    }
    FRecordData.clear();
    FRecordAt.clear();
    FBlobWrites.clear();
    FBlobBytes = 0;
    FItemCount = 0;
}

}  // namespace kelo
