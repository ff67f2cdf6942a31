#include "crypto/Checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelo {
namespace {

// Bit by bit, straight from the definition, to check the word-at-a-time table step.
std::uint32_t BitwiseCrc32(std::uint32_t crc, const unsigned char* p, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return crc;
}

TEST(Checksum, CheckValues) {
    EXPECT_EQ(CRC32(0xFFFFFFFF, "123456789", 9) ^ 0xFFFFFFFF, 0xCBF43926u);
    EXPECT_EQ(CRC16("123456789", 9), 0xBB3D);  // CRC-16/ARC
    EXPECT_EQ(CRC16("", 0), 0);
    EXPECT_EQ(CalcChecksum("123456789", 9, 1), 0xBB3Du);
}

TEST(Checksum, Crc32MatchesBitwiseAtEveryLengthAndAlignment) {
    // Long enough for the folded lanes (64 bytes and up, where the CPU has carry-less
    // multiplication), zlib's several-bytes-per-step loop and every tail after them.
    std::vector<unsigned char> data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    for (std::size_t offset = 0; offset < 16; ++offset)
        for (std::size_t size = 0; size + offset <= data.size(); ++size) {
            SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(size));
            EXPECT_EQ(CRC32(0x12345678, data.data() + offset, size),
                      BitwiseCrc32(0x12345678, data.data() + offset, size));
        }
}

TEST(Checksum, WordXorUsesWholeLittleEndianWordsOnly) {
    const unsigned char data[] = {0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30, 0x40, 0xFF, 0xFF};
    EXPECT_EQ(CalcChecksum(data, sizeof(data), 0), 0x04030201u ^ 0x40302010u);
    EXPECT_EQ(CalcChecksum(data, 3, 0), 0u);
    EXPECT_TRUE(VerifyChecksum(data, sizeof(data), 0, 0x44332211));
    EXPECT_FALSE(VerifyChecksum(data, sizeof(data), 0, 0x44332210));
}

// Copying while summing gives the bytes and the checksum of the two passes, for every type and
// for sizes with and without bytes after the last whole word.
TEST(Checksum, CopyWithChecksumMatchesCopyThenChecksum) {
    for (const std::int32_t type : {0, 1, 7}) {
        for (const std::size_t size : {0, 3, 4, 5, 4063, 4064}) {
            SCOPED_TRACE(std::to_string(type) + ", " + std::to_string(size) + " bytes");
            std::vector<unsigned char> source(size), dest(size + 1, 0xEE);
            for (std::size_t i = 0; i < size; ++i) source[i] = static_cast<unsigned char>(i * 131 + 17);
            EXPECT_EQ(CopyWithChecksum(dest.data(), source.data(), size, type),
                      CalcChecksum(source.data(), size, type));
            EXPECT_TRUE(std::equal(source.begin(), source.end(), dest.begin()));
            EXPECT_EQ(dest[size], 0xEE) << "written past the end";
        }
    }
}

TEST(Checksum, UnknownTypeComputesZeroAndAlwaysVerifies) {
    EXPECT_EQ(CalcChecksum("abcd", 4, 2), 0u);
    EXPECT_TRUE(VerifyChecksum("abcd", 4, 2, 0xDEADBEEF));
    EXPECT_TRUE(VerifyChecksum("abcd", 4, -1, 1));
    EXPECT_FALSE(VerifyChecksum("123456789", 9, 1, 0xBB3C));
}

}  // namespace
}  // namespace kelo
