#include "compress/ZlibCoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace kelo {
namespace {

constexpr std::size_t kGrowStep = 256;
// zlib counts in unsigned int; larger buffers are fed in slices of this size.
constexpr std::size_t kMaxSlice = UINT_MAX;

std::size_t RoundUp256(std::size_t n) { return (n + kGrowStep - 1) / kGrowStep * kGrowStep; }

Bytef* InputBytes(const void* p) { return const_cast<Bytef*>(static_cast<const Bytef*>(p)); }

}  // namespace

void ZCompress(const void* in_buf, std::size_t in_size, std::vector<std::byte>& out_buf, int level,
               std::size_t& out_size) {
    z_stream strm{};
    if (deflateInit(&strm, level) != Z_OK) throw ECompressionError("error");
    out_buf.assign(RoundUp256(in_size + in_size / 10 + 12), std::byte{0});
    const auto* next_in = static_cast<const std::byte*>(in_buf);
    std::size_t left_in = in_size;
    std::size_t produced = 0;
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        if (produced == out_buf.size()) out_buf.resize(out_buf.size() + kGrowStep);
        const std::size_t in_slice = std::min(left_in, kMaxSlice);
        const std::size_t out_slice = std::min(out_buf.size() - produced, kMaxSlice);
        strm.next_in = InputBytes(next_in);
        strm.avail_in = static_cast<uInt>(in_slice);
        strm.next_out = reinterpret_cast<Bytef*>(out_buf.data() + produced);
        strm.avail_out = static_cast<uInt>(out_slice);
        ret = deflate(&strm, in_slice == left_in ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t used_in = in_slice - strm.avail_in;
        next_in += used_in;
        left_in -= used_in;
        produced += out_slice - strm.avail_out;
        if (ret < 0 && ret != Z_BUF_ERROR) {
            deflateEnd(&strm);
            throw ECompressionError("error");
        }
    }
    deflateEnd(&strm);
    out_buf.resize(produced);
    out_size = produced;
}

void ZDecompress(const void* in_buf, std::size_t in_size, std::size_t out_estimate, std::vector<std::byte>& out_buf,
                 std::size_t& out_size, std::size_t out_limit) {
    z_stream strm{};
    if (inflateInit(&strm) != Z_OK) throw EDecompressionError("error");
    const std::size_t step = std::max(RoundUp256(in_size), kGrowStep);
    out_buf.assign(std::min(out_estimate != 0 ? out_estimate : step, out_limit), std::byte{0});
    const auto* next_in = static_cast<const std::byte*>(in_buf);
    std::size_t left_in = in_size;
    std::size_t produced = 0;
    int ret = Z_OK;
    auto fail = [&strm] {
        inflateEnd(&strm);
        throw EDecompressionError("error");
    };
    while (ret != Z_STREAM_END) {
        if (produced == out_buf.size() && produced < out_limit)
            out_buf.resize(std::min(out_buf.size() + step, out_limit));
        const std::size_t in_slice = std::min(left_in, kMaxSlice);
        const std::size_t out_slice = std::min(out_buf.size() - produced, kMaxSlice);
        strm.next_in = InputBytes(next_in);
        strm.avail_in = static_cast<uInt>(in_slice);
        strm.next_out = reinterpret_cast<Bytef*>(out_buf.data() + produced);
        strm.avail_out = static_cast<uInt>(out_slice);
        // With the output at its limit this call can still read the end of the stream; Z_BUF_ERROR
        // (no progress) then means the stream wants more output than allowed, or more input than given.
        ret = inflate(&strm, Z_NO_FLUSH);
        const std::size_t used_in = in_slice - strm.avail_in;
        next_in += used_in;
        left_in -= used_in;
        produced += out_slice - strm.avail_out;
        if (ret < 0 || ret == Z_NEED_DICT) fail();
    }
    if (left_in != 0) fail();
    inflateEnd(&strm);
    out_buf.resize(produced);
    out_size = produced;
}

}  // namespace kelo
