// ovDecompressBuffer on arbitrary bytes. Byte 0 picks the level (0 to 4: the four levels and one above);
// the rest is the compressed buffer, expected to expand to kExpected bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compress/Compression.h"

namespace {
constexpr std::size_t kExpected = 4096;  // bounds the work a garbage block can cause
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto level = static_cast<kelo::TCompressionLevel>(data[0] % 5);
    std::size_t out_size = kExpected;
    std::vector<std::byte> out;
    if (kelo::ovDecompressBuffer(data + 1, size - 1, out, level, out_size) &&
        (out_size != kExpected || out.size() != kExpected))
        __builtin_trap();
    return 0;
}
