// The compressed buffers of every level: round trips, the zlib format, the chunk records, and damaged or
// hostile buffers that must give false without reading, writing or allocating out of bounds.
#include "compress/Compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "compress/PPMdTestData.h"
#include "compress/ZlibCoder.h"

namespace kelo {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

std::vector<std::byte> ReadTestFile(const std::string& name) {
    std::vector<std::byte> bytes = ReadPPMdTestFile(name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

std::vector<std::byte> RandomBytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::byte> out(size);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::byte>(seed >> 24);
    }
    return out;
}

std::vector<std::byte> Compress(const std::vector<std::byte>& input, TCompressionLevel level) {
    std::vector<std::byte> out;
    std::size_t size = 0;
    EXPECT_TRUE(ovCompressBuffer(input.data(), input.size(), out, level, size));
    EXPECT_EQ(size, out.size());
    return out;
}

// Expands buf expecting `expected` bytes; returns whether it succeeded and, when it did, the bytes.
bool Expand(const std::vector<std::byte>& buf, TCompressionLevel level, std::size_t expected,
            std::vector<std::byte>& out) {
    std::size_t size = expected;
    const bool ok = ovDecompressBuffer(buf.data(), buf.size(), out, level, size);
    if (ok) {
        EXPECT_EQ(size, out.size());
    }
    return ok;
}

// The block lengths of the chunk records of a level 2 or 3 buffer.
std::vector<std::uint32_t> RecordLengths(const std::vector<std::byte>& buf) {
    std::vector<std::uint32_t> lengths;
    for (std::size_t pos = 0; pos + 4 <= buf.size();) {
        lengths.push_back(LoadLE<std::uint32_t>(buf.data() + pos));
        pos += 4 + lengths.back();
    }
    return lengths;
}

TEST(ovCompressBuffer, RoundTripsAtEveryLevel) {
    const std::vector<std::byte> text = ReadTestFile("english.txt");
    struct Input {
        const char* name;
        std::vector<std::byte> bytes;
    };
    const std::vector<Input> inputs = {{"one byte", {std::byte{0x41}}},
                                       {"zeros", std::vector<std::byte>(100000)},
                                       {"random", RandomBytes(20000, 7)},
                                       {"text", text}};
    for (const Input& input : inputs) {
        for (TCompressionLevel level : {clNone, clFastest, clDefault, clMax}) {
            SCOPED_TRACE(std::string(input.name) + " level " + std::to_string(level));
            const std::vector<std::byte> packed = Compress(input.bytes, level);
            std::vector<std::byte> restored;
            if (level == clNone) {
                EXPECT_TRUE(packed == input.bytes);
                continue;
            }
            ASSERT_TRUE(Expand(packed, level, input.bytes.size(), restored));
            EXPECT_TRUE(restored == input.bytes);
        }
    }
}

TEST(ovCompressBuffer, EmptyInputAndBadArguments) {
    std::vector<std::byte> out;
    std::size_t size = 0;
    const std::byte none{};
    EXPECT_FALSE(ovCompressBuffer(&none, 0, out, clDefault, size));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(ovCompressBuffer(&none, 0, out, clNone, size));
    EXPECT_FALSE(ovCompressBuffer(&none, 1, out, static_cast<TCompressionLevel>(4), size));
    EXPECT_THAT([&] { ovCompressBuffer(nullptr, 1, out, clFastest, size); },
                ThrowsMessage<Exception>(StrEq("ovCompressBuffer - inBuf = nil")));

    const std::vector<std::byte> packed = Compress({std::byte{1}, std::byte{2}}, clFastest);
    size = 0;
    EXPECT_FALSE(ovDecompressBuffer(packed.data(), packed.size(), out, clFastest, size));  // no expected size
    for (TCompressionLevel level : {clNone, static_cast<TCompressionLevel>(4)}) {
        size = 2;
        EXPECT_FALSE(ovDecompressBuffer(packed.data(), packed.size(), out, level, size));
    }
}

// 819,200 bytes make one level-2 chunk record, 819,201 two; the records are those of the coder.
TEST(ovCompressBuffer, Level2ChunkBoundary) {
    const std::vector<std::byte> input = ReadTestFile("text819201.txt");
    const std::vector<std::byte> golden = ReadTestFile("text819201.txt.l2.ppmd");
    const std::vector<std::byte> exact(input.begin(), input.begin() + kPPMdDefaultChunkSize);
    const std::vector<std::byte> packed = Compress(exact, clDefault);
    EXPECT_THAT(RecordLengths(packed), testing::ElementsAre(116911u));
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), golden.begin()));
    std::vector<std::byte> restored;
    ASSERT_TRUE(Expand(packed, clDefault, exact.size(), restored));
    EXPECT_TRUE(restored == exact);
    EXPECT_THAT(RecordLengths(golden), testing::ElementsAre(116911u, 10u));
    // The golden round trip of the 819,201 bytes is in PPMd_test.cpp; here: one byte short or over fails.
    EXPECT_FALSE(Expand(golden, clDefault, input.size() - 1, restored));
    EXPECT_FALSE(Expand(golden, clDefault, input.size() + 1, restored));
}

TEST(ovCompressBuffer, Level1IsAPlainZlibStream) {
    const std::vector<std::byte> text = ReadTestFile("english.txt");
    const std::vector<std::byte> packed = Compress(text, clFastest);
    std::vector<std::byte> inflated(text.size());
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                         reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    EXPECT_EQ(size, text.size());
    EXPECT_TRUE(inflated == text);
    EXPECT_EQ(std::to_integer<int>(packed[0]), 0x78);  // deflate, 32 KB window
}

TEST(ovDecompressBuffer, ParameterWordOfAnotherVariant) {
    std::vector<std::byte> buf = ReadTestFile("abracadabra.txt.l2.ppmd");
    std::vector<std::byte> out;
    ASSERT_TRUE(Expand(buf, clDefault, 11, out));
    buf[5] = static_cast<std::byte>(0x71);  // variant H, same order and memory
    EXPECT_FALSE(Expand(buf, clDefault, 11, out));
}

// Every prefix, a few extensions and a flipped byte at every position: never a crash or an overrun.
// zlib's checks reject all of them; a PPMd block has no check value, so a flip in its coded bytes or in
// its memory size may still restore the input (the flush bytes carry slack), but never anything else.
TEST(ovDecompressBuffer, DamagedBuffers) {
    const std::vector<std::byte> english = ReadTestFile("english.txt");
    const std::vector<std::byte> text(english.begin(), english.begin() + 400);
    for (TCompressionLevel level : {clFastest, clDefault, clMax}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::vector<std::byte> packed = Compress(text, level);
        std::vector<std::byte> out;
        for (std::size_t n = 0; n < packed.size(); ++n) {
            const std::vector<std::byte> cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(Expand(cut, level, text.size(), out)) << "prefix " << n;
        }
        for (std::size_t extra : {1, 4, 8, 12}) {
            std::vector<std::byte> longer = packed;
            longer.resize(packed.size() + extra, std::byte{0x5A});
            EXPECT_FALSE(Expand(longer, level, text.size(), out)) << "extended by " << extra;
        }
        std::vector<std::byte> doubled = packed;
        doubled.insert(doubled.end(), packed.begin(), packed.end());
        EXPECT_FALSE(Expand(doubled, level, text.size(), out));
        for (std::size_t i = 0; i < packed.size(); ++i) {
            std::vector<std::byte> flipped = packed;
            flipped[i] ^= std::byte{0x10};
            const bool ok = Expand(flipped, level, text.size(), out);
            // The record length, the variant nibble and the unused high half of the parameter word are
            // checked; other bits of the word (model memory) leave a block decodable.
            const bool checked = level == clFastest || i < 4 || i >= 5;
            const bool coded_bytes = !checked || i >= 8;
            if (ok && coded_bytes)
                EXPECT_TRUE(out == text) << "flip at " << i;
            else
                EXPECT_FALSE(ok) << "flip at " << i;
        }
    }
}

TEST(ovDecompressBuffer, BadChunkLengths) {
    const std::vector<std::byte> good = ReadTestFile("abracadabra.txt.l2.ppmd");
    std::vector<std::byte> out;
    for (std::uint32_t length : {0u, 3u, 17u, 0xFFFFFFFFu}) {
        std::vector<std::byte> buf = good;
        StoreLE<std::uint32_t>(buf.data(), length);
        EXPECT_FALSE(Expand(buf, clDefault, 11, out)) << length;
    }
}

// A small zlib stream that inflates to 4 MB must not make the expansion allocate or produce more than
// the expected size.
TEST(ovDecompressBuffer, ZlibExpansionIsBoundedByTheExpectedSize) {
    const std::vector<std::byte> zeros(4u << 20);
    const std::vector<std::byte> bomb = Compress(zeros, clFastest);
    ASSERT_LT(bomb.size(), 20000u);
    std::vector<std::byte> out;
    EXPECT_FALSE(Expand(bomb, clFastest, 1000, out));
    EXPECT_LE(out.capacity(), 1000u);
    std::size_t size = 0;
    EXPECT_THAT([&] { ZDecompress(bomb.data(), bomb.size(), 0, out, size, zeros.size() - 1); },
                ThrowsMessage<EDecompressionError>(StrEq("error")));
    ZDecompress(bomb.data(), bomb.size(), 0, out, size, zeros.size());
    EXPECT_EQ(size, zeros.size());
}

TEST(ZlibCoder, ErrorsRaiseTheirClass) {
    std::vector<std::byte> out;
    std::size_t size = 0;
    const std::vector<std::byte> junk = RandomBytes(100, 3);
    EXPECT_THAT([&] { ZDecompress(junk.data(), junk.size(), 0, out, size, 1000); },
                ThrowsMessage<EDecompressionError>(StrEq("error")));
    EXPECT_THROW(ZCompress(junk.data(), junk.size(), out, 42, size), ECompressionError);
    EXPECT_THROW(ZDecompress(junk.data(), junk.size(), 0, out, size, 1000), EZlibError);
    // A tiny estimate makes the output grow in steps until the stream ends.
    const std::vector<std::byte> text = ReadTestFile("english.txt");
    ZCompress(text.data(), text.size(), out, 6, size);
    const std::vector<std::byte> packed = out;
    ZDecompress(packed.data(), packed.size(), 10, out, size, 1u << 20);
    EXPECT_TRUE(out == text);
    // Bytes after the stream are refused, unless the caller asks how many bytes the stream took.
    std::vector<std::byte> tailed = packed;
    tailed.insert(tailed.end(), 7, std::byte{0x5A});
    EXPECT_THROW(ZDecompress(tailed.data(), tailed.size(), 0, out, size, 1u << 20), EDecompressionError);
    std::size_t used = 0;
    ZDecompress(tailed.data(), tailed.size(), 0, out, size, 1u << 20, &used);
    EXPECT_EQ(used, packed.size());
    EXPECT_TRUE(out == text);
}

}  // namespace
}  // namespace kelo
