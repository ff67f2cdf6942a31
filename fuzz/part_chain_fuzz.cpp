// The part header and the walk along a chain of part files: the input is split at fuzz::kPartMarker
// into at most five part files v.kdb, v.kdb1, ... (the first may carry a program stub before its
// header). The byte file is opened with and without accepting a damaged tail of the chain, then
// read whole and at scattered positions.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzVolume.h"
#include "volume/KSFSFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelo;
    constexpr std::size_t kMaxParts = 5;
    static const std::string base = fuzz::Scratch().File("v.kdb");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t i = 0; i < kMaxParts; ++i) DeleteDiskFile(i == 0 ? base : base + std::to_string(i));
    std::size_t at = 0;
    for (std::size_t i = 0; i < kMaxParts && at <= input.size(); ++i) {
        std::size_t end = input.find(fuzz::kPartMarker, at);
        if (end == std::string_view::npos || i + 1 == kMaxParts) end = input.size();
        fuzz::WriteHostFile(i == 0 ? base : base + std::to_string(i), input.data() + at, end - at);
        at = end + fuzz::kPartMarker.size();
    }
    for (const bool ignore_errors : {false, true}) {
        try {
            TKSFSHugeFile file(base, true, false, false, -1);
            if (!file.Open(false, ignore_errors)) continue;
            std::vector<char> buffer(4096);
            std::int64_t total = 0;
            for (std::int32_t n = 0; total < (1 << 20) && (n = file.Read(buffer.data(), 4096)) > 0;) total += n;
            for (std::int64_t step = 1; step < 8; ++step) {
                file.Seek(file.Size() * step / 7 - 100, SeekOrigin::Beginning);
                file.Read(buffer.data(), 300);
            }
            file.Close();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
