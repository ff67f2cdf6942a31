/*
 * Compresses and expands BLOB buffers at four levels. clNone copies the bytes, and clFastest hands
 * the whole buffer to the zlib coder at level 1. clDefault and clMax cut the input into fixed-size
 * chunks; PPMdEncodeBlock codes each chunk into a record prefixed with its 32-bit little-endian
 * length. Expansion walks those records, decoding each into the still unfilled tail of an output
 * sized to the caller's expected length, and succeeds only when the bytes add up exactly.
 * Exceptions from either coder become a false result.
 */
#include "compress/Compression.h"

#include <algorithm>
#include <exception>

#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "compress/PPMd.h"
#include "compress/ZlibCoder.h"

namespace kelo {
namespace {

struct PPMdLevel {
    std::uint32_t memory_mb;
    std::uint32_t max_order;
    std::size_t chunk_size;
};

// clDefault gets a 20 MB model of order 5 and 819,200-byte chunks. Every other level that reaches
// here, clMax in the shown callers, gets 50 MB, order 16 and 1,638,400-byte chunks.
PPMdLevel ParametersOf(TCompressionLevel level) {
    return level == clDefault ? PPMdLevel{20, 5, kPPMdDefaultChunkSize} : PPMdLevel{50, 16, kPPMdMaxChunkSize};
}

constexpr std::size_t kRecordHeader = 4;

}  // namespace

bool ovCompressBuffer(const void* in_buf, std::size_t in_size, std::vector<std::byte>& out_buf, TCompressionLevel level,
                      std::size_t& out_size) {
    // A null input raises instead of returning false, and it is checked before the level.
    if (in_buf == nullptr) throw Exception("ovCompressBuffer - inBuf = nil");
    if (level > clMax) return false;
    try {
        const auto* in = static_cast<const std::byte*>(in_buf);
        switch (level) {
            case clNone:
                out_buf.assign(in, in + in_size);
                break;
            case clFastest:
                ZCompress(in_buf, in_size, out_buf, 1, out_size);
                break;
            default: {
                const PPMdLevel params = ParametersOf(level);
                out_buf.clear();
                out_buf.reserve(in_size + in_size / 20 + 50);
                // Example at clDefault with 819,201 bytes: chunks of 819,200 bytes and 1 byte, so
                // two records. Empty input makes no record and so returns false below.
                for (std::size_t pos = 0; pos < in_size; pos += params.chunk_size) {
                    const std::size_t chunk = std::min(params.chunk_size, in_size - pos);
                    const std::size_t record = out_buf.size();
                    // Four bytes are set aside for the record length, which is known only after
                    // the block is coded. The index, not a pointer, is kept because the encoder
                    // may reallocate out_buf.
                    out_buf.resize(record + kRecordHeader);
                    const std::size_t block =
                        PPMdEncodeBlock(in + pos, chunk, out_buf, params.memory_mb, params.max_order);
                    StoreLE<std::uint32_t>(out_buf.data() + record, static_cast<std::uint32_t>(block));
                }
                break;
            }
        }
    } catch (const std::exception&) {
        // A partial output is dropped, so a failed call leaves out_buf empty and out_size 0.
        out_buf.clear();
        out_size = 0;
        return false;
    }
    out_size = out_buf.size();
    // Empty output counts as failure, so empty input gives false at every level, clNone included.
    return out_size != 0;
}

bool ovDecompressBuffer(const void* in_buf, std::size_t in_size, std::vector<std::byte>& out_buf,
                        TCompressionLevel level, std::size_t& out_size) {
    // out_size carries the expected size in and is written only on success.
    const std::size_t expected = out_size;
    if (level == clNone || level > clMax || expected == 0 || in_buf == nullptr) return false;
    const auto* in = static_cast<const std::byte*>(in_buf);
    try {
        if (level == clFastest) {
            std::size_t produced = 0;
            // The expected size serves as both the size estimate and the limit, so a stream that
            // inflates further fails instead of growing out_buf. The result must then match
            // exactly.
            ZDecompress(in_buf, in_size, expected, out_buf, produced, expected);
            if (produced != expected) return false;
        } else {
            out_buf.assign(expected, std::byte{0});
            std::size_t produced = 0;
            std::size_t pos = 0;
            while (pos < in_size) {
                if (in_size - pos < kRecordHeader) return false;
                const std::uint32_t block = LoadLE<std::uint32_t>(in + pos);
                pos += kRecordHeader;
                // Comparing against in_size - pos avoids overflowing pos + block, so lengths of 0,
                // 3 and 0xFFFFFFFF are all refused. A length under 4 cannot hold the PPMd
                // parameter word.
                if (block < 4 || block > in_size - pos) return false;
                // Each block may fill only what remains. Once produced reaches expected, any
                // further record gets capacity 0 and fails.
                const std::size_t n = PPMdDecodeBlock(in + pos, block, out_buf.data() + produced, expected - produced);
                // PPMdDecodeBlock gives 0 for damage, and a block that yields nothing is refused
                // as well.
                if (n == 0) return false;
                produced += n;
                pos += block;
            }
            if (produced != expected) return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    out_size = expected;
    return true;
}

}  // namespace kelo
