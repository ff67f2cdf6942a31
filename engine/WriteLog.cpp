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
    const auto size = static_cast<std::size_t>(FSlotSize);
    if (InTail(rec_pos)) {
        std::memcpy(FTail.data() + TailOffset(rec_pos), rec_ptr, size);
        return;
    }
    if (const auto it = FRecordAt.find(rec_pos); it != FRecordAt.end()) {
        std::memcpy(FRecordData.data() + it->second, rec_ptr, size);
        return;
    }
    if (FTail.empty()) FTailFirst = rec_pos;
    std::vector<std::byte>& to = rec_pos == FTailFirst + TailCount() ? FTail : FRecordData;
    if (&to == &FRecordData) FRecordAt.emplace(rec_pos, FRecordData.size());
    to.insert(to.end(), rec_ptr, rec_ptr + size);
}

void TovBufferLogArray::Append(std::vector<std::byte> data, std::vector<TovBLOBPart> blob_parts) {
    if (FItemCount++ == 0) FOldestTime = TickCountMs();
    FBlobBytes += data.size();
    FBlobWrites.push_back({std::move(data), std::move(blob_parts)});
}

const std::byte* TovBufferLogArray::IsRecordInBuffer(std::int32_t record_no) const {
    if (InTail(record_no)) return FTail.data() + TailOffset(record_no);
    const auto it = FRecordAt.find(record_no);
    return it == FRecordAt.end() ? nullptr : FRecordData.data() + it->second;
}

void TovBufferLogArray::Forget(std::int32_t record_no) {
    FRecordAt.erase(record_no);
    // Slots after it in the tail would be of records past the end too: none is kept.
    if (InTail(record_no)) FTail.resize(TailOffset(record_no));
}

bool TovBufferLogArray::IsFlushDue(std::uint64_t now_ms) const {
    if (FItemCount == 0) return false;
    return QueuedBytes() >= MaxMemAlloc || FItemCount >= MaxItems || now_ms - FOldestTime > MaxTime;
}

std::int64_t TovBufferLogArray::HighestRecordEnd() const {
    std::int32_t highest = -1;
    for (const auto& [record, offset] : FRecordAt) highest = std::max(highest, record);
    if (!FTail.empty()) highest = std::max(highest, FTailFirst + TailCount() - 1);
    return dataOffset + (std::int64_t{highest} + 1) * FSlotSize;
}

// Queued slots closer than kMergeGap bytes to each other go out in one write of up to
// kMaxWrite bytes: the slots between them (already on the file, inside its length) are read
// first and written back unchanged. Scattered updates then cost a few large transfers instead
// of one small rewrite each. Adjacent slots whose images lie side by side in the log (the tail)
// are written from the log directly.
void TovBufferLogArray::FlushBuffers() {
    constexpr std::int64_t kMergeGap = 8192, kMaxWrite = 1 << 20;
    constexpr std::size_t kKeptBuffer = 1 << 20;
    const auto size = static_cast<std::size_t>(FSlotSize);
    std::vector<std::pair<std::int32_t, const std::byte*>> slots;
    slots.reserve(FRecordAt.size() + static_cast<std::size_t>(TailCount()));
    for (const auto& [record, offset] : FRecordAt) slots.emplace_back(record, FRecordData.data() + offset);
    std::sort(slots.begin(), slots.end());
    const auto mapped = static_cast<std::ptrdiff_t>(slots.size());
    for (std::int32_t r = FTailFirst; r < FTailFirst + TailCount(); ++r) slots.emplace_back(r, FTail.data() + TailOffset(r));
    std::inplace_merge(slots.begin(), slots.begin() + mapped, slots.end());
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
        if (!gaps) {
            // Adjacent slots: each stretch that lies side by side in the log goes out as it is.
            for (std::size_t k = i; k < j;) {
                std::size_t m = k + 1;
                while (m < j && slots[m].second == slots[m - 1].second + size) ++m;
                dataFile.WriteAt(position(k), slots[k].second, static_cast<std::int64_t>((m - k) * size));
                k = m;
            }
            i = j;
            continue;
        }
        const std::int64_t length = position(j - 1) + FSlotSize - start;
        run.resize(static_cast<std::size_t>(length));
        dataFile.ReadAt(start, run.data(), std::min(length, file_size - start));
        for (std::size_t k = i; k < j; ++k) std::memcpy(run.data() + (position(k) - start), slots[k].second, size);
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
    // A large buffer left by a long run of changes is given back rather than kept for the next.
    for (std::vector<std::byte>* buffer : {&FRecordData, &FTail}) {
        buffer->clear();
        if (buffer->capacity() > kKeptBuffer) buffer->shrink_to_fit();
    }
    FRecordAt.clear();
    FBlobWrites.clear();
    FBlobBytes = 0;
    FItemCount = 0;
}

}  // namespace kelo
