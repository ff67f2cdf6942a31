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

// Hands a z_stream its input and its output room in slices zlib can count, and keeps the tally
// of input used and output produced.
class Slices {
public:
    Slices(const void* in, std::size_t size) : next_in_(static_cast<const Bytef*>(in)), left_in_(size) {}

    // Points the stream at the next input and at the room left in out after what was produced.
    void Offer(z_stream& strm, std::vector<std::byte>& out) {
        in_slice_ = std::min(left_in_, kMaxSlice);
        out_slice_ = std::min(out.size() - produced_, kMaxSlice);
        strm.next_in = const_cast<Bytef*>(next_in_);
        strm.avail_in = static_cast<uInt>(in_slice_);
        strm.next_out = reinterpret_cast<Bytef*>(out.data() + produced_);
        strm.avail_out = static_cast<uInt>(out_slice_);
    }
    // Whether the slice offered holds all the input left.
    bool OffersTheRest() const { return in_slice_ == left_in_; }
    // Counts what the stream used and produced of the slices offered.
    void Account(const z_stream& strm) {
        const std::size_t used_in = in_slice_ - strm.avail_in;
        next_in_ += used_in;
        left_in_ -= used_in;
        produced_ += out_slice_ - strm.avail_out;
    }
    std::size_t LeftIn() const { return left_in_; }
    std::size_t Produced() const { return produced_; }

private:
    const Bytef* next_in_;
    std::size_t left_in_;
    std::size_t produced_ = 0;
    std::size_t in_slice_ = 0;
    std::size_t out_slice_ = 0;
};

}  // namespace

void ZCompress(const void* in_buf, std::size_t in_size, std::vector<std::byte>& out_buf, int level,
               std::size_t& out_size) {
    z_stream strm{};
    if (deflateInit(&strm, level) != Z_OK) throw ECompressionError("error");
    out_buf.assign(RoundUp256(in_size + in_size / 10 + 12), std::byte{0});
    Slices slices(in_buf, in_size);
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        if (slices.Produced() == out_buf.size()) out_buf.resize(out_buf.size() + kGrowStep);
        slices.Offer(strm, out_buf);
        ret = deflate(&strm, slices.OffersTheRest() ? Z_FINISH : Z_NO_FLUSH);
        slices.Account(strm);
        if (ret < 0 && ret != Z_BUF_ERROR) {
            deflateEnd(&strm);
            throw ECompressionError("error");
        }
    }
    deflateEnd(&strm);
    out_buf.resize(slices.Produced());
    out_size = slices.Produced();
}

void ZDecompress(const void* in_buf, std::size_t in_size, std::size_t out_estimate, std::vector<std::byte>& out_buf,
                 std::size_t& out_size, std::size_t out_limit, std::size_t* used_in) {
    z_stream strm{};
    if (inflateInit(&strm) != Z_OK) throw EDecompressionError("error");
    const std::size_t step = std::max(RoundUp256(in_size), kGrowStep);
    out_buf.assign(std::min(out_estimate != 0 ? out_estimate : step, out_limit), std::byte{0});
    Slices slices(in_buf, in_size);
    int ret = Z_OK;
    auto fail = [&strm] {
        inflateEnd(&strm);
        throw EDecompressionError("error");
    };
    while (ret != Z_STREAM_END) {
        if (slices.Produced() == out_buf.size() && slices.Produced() < out_limit)
            out_buf.resize(std::min(out_buf.size() + step, out_limit));
        slices.Offer(strm, out_buf);
        // With the output at its limit this call can still read the end of the stream; Z_BUF_ERROR
        // (no progress) then means the stream wants more output than allowed, or more input than given.
        ret = inflate(&strm, Z_NO_FLUSH);
        slices.Account(strm);
        if (ret < 0 || ret == Z_NEED_DICT) fail();
    }
    if (slices.LeftIn() != 0 && used_in == nullptr) fail();
    if (used_in != nullptr) *used_in = in_size - slices.LeftIn();
    inflateEnd(&strm);
    out_buf.resize(slices.Produced());
    out_size = slices.Produced();
}

}  // namespace kelo
