// BLOB compression levels and the compressed buffers: zlib for clFastest, PPMd variant G for clDefault and
// clMax. Builds on compress/ZlibCoder.h and compress/PPMd.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo {

// One byte in the table header.
enum TCompressionLevel : std::uint8_t { clNone = 0, clFastest = 1, clDefault = 2, clMax = 3 };

// Buffer layouts:
//   clNone    the bytes themselves
//   clFastest one zlib stream (zlib level 1, window bits 15, memory level 8)
//   clDefault, clMax  chunk records in input order, each: off 0 length L u32 | off 4 one PPMd block of L bytes;
//             each chunk (the last one shorter) is coded from a fresh model.
// The uncompressed size is not stored: the caller keeps it.
constexpr std::size_t kPPMdDefaultChunkSize = 819200;  // clDefault: 20 MB model, order 5
constexpr std::size_t kPPMdMaxChunkSize = 1638400;     // clMax: 50 MB model, order 16

// Fills out_buf and out_size with in_buf[0, in_size) compressed at level. Raises
// "ovCompressBuffer - inBuf = nil" for a null in_buf; returns false for a level above clMax, for a coder
// failure, or when the output is empty.
bool ovCompressBuffer(const void* in_buf, std::size_t in_size, std::vector<std::byte>& out_buf, TCompressionLevel level,
                      std::size_t& out_size);

// out_size holds the expected uncompressed size on entry. Returns true, with out_buf and out_size set, only
// when the whole buffer expands to exactly that size; false for clNone, a level above clMax, an expected
// size of 0, and any damaged, truncated or extended buffer. Expansion never produces more than the
// expected size.
bool ovDecompressBuffer(const void* in_buf, std::size_t in_size, std::vector<std::byte>& out_buf,
                        TCompressionLevel level, std::size_t& out_size);

}  // namespace kelo
