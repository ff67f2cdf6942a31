#include "engine/WriteLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "filestore/MemoryFile.h"

namespace kelo {
namespace {

constexpr std::int64_t kHeader = 16;
constexpr std::int32_t kSlot = 8;

// Record writes at random (runs of appends, rewrites, records forgotten, flushes) against a model
// of what is queued and of the file: the log must hand back the newest image of every queued
// record and a flush must leave each slot's last image at its place.
TEST(TovBufferLogArray, QueuedImagesAndFlushesMatchAModel) {
    TMemoryPlainFileSystem files("log");
    TableFile dat(files.OpenFile("T.dat", true, false, false));
    std::vector<std::byte> file(static_cast<std::size_t>(kHeader + 20 * kSlot), std::byte{0x55});
    dat.WriteAt(0, file.data(), static_cast<std::int64_t>(file.size()));
    TovBufferLogArray log(dat, TableFile(), 512, kHeader, kSlot);
    std::map<std::int32_t, std::vector<std::byte>> queued;
    std::mt19937 rng(11);
    std::int32_t next_append = 20;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        const unsigned op = rng() % 20;
        if (op < 12) {
            // Mostly appends in order, else a rewrite of any record so far.
            const std::int32_t record = op < 8 ? next_append++ : static_cast<std::int32_t>(rng() % static_cast<unsigned>(next_append));
            std::vector<std::byte> image(kSlot);
            for (std::byte& b : image) b = static_cast<std::byte>(rng());
            log.Append(image.data(), record);
            queued[record] = image;
        } else if (op < 16) {
            // The last record deleted.
            if (next_append == 0) continue;
            --next_append;
            log.Forget(next_append);
            queued.erase(next_append);
            file.resize(std::min(file.size(), static_cast<std::size_t>(kHeader + std::int64_t{next_append} * kSlot)));
        } else if (op < 18) {
            log.FlushBuffers();
            for (const auto& [record, image] : queued) {
                const auto at = static_cast<std::size_t>(kHeader + std::int64_t{record} * kSlot);
                if (file.size() < at + kSlot) file.resize(at + kSlot, std::byte{0});
                std::copy(image.begin(), image.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
            }
            queued.clear();
            ASSERT_TRUE(log.IsEmpty());
            std::vector<std::byte> stored(static_cast<std::size_t>(dat.Size()));
            dat.ReadAt(0, stored.data(), dat.Size());
            stored.resize(std::min(stored.size(), file.size()));  // slots past the end are cut by the header's write
            ASSERT_EQ(stored, file);
            dat.SetSize(static_cast<std::int64_t>(file.size()));
        }
        for (std::int32_t record = 0; record < next_append + 2; ++record) {
            const std::byte* image = log.IsRecordInBuffer(record);
            const auto it = queued.find(record);
            ASSERT_EQ(image != nullptr, it != queued.end()) << record;
            if (image != nullptr) {
                ASSERT_EQ(std::memcmp(image, it->second.data(), kSlot), 0) << record;
            }
        }
        std::int32_t highest = -1;
        for (const auto& [record, image] : queued) highest = std::max(highest, record);
        if (highest >= 0) {
            ASSERT_GE(log.HighestRecordEnd(), kHeader + (std::int64_t{highest} + 1) * kSlot);
        }
    }
}

}  // namespace
}  // namespace kelo
