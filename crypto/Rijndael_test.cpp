/*
 * Checks the AES-256 code against a published known-answer vector. It checks that the AES-NI and
 * table paths produce identical bytes over sizes that reach every batch and tail case. It also
 * checks that the chained mode works when source and dest are one buffer. Paths() always includes
 * the table path and adds AES-NI only when the processor supports it.
 */
#include "crypto/Rijndael.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/StringFormat.h"

namespace kelo {
namespace {

std::vector<std::byte> Hex(std::string_view text) {
    // Turns hex text into raw bytes through FormatToStr, for the known-answer key and blocks.
    const std::string bytes = FormatToStr(text.data(), text.size(), kFormatHEX);
    const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
    return {p, p + bytes.size()};
}

std::string ToHex(const std::byte* data, std::size_t size) { return StrToFormat(data, size, kFormatHEXL); }

std::vector<RijndaelPath> Paths() {
    std::vector<RijndaelPath> paths{RijndaelPath::Table};
    // AES-NI is added only when supported, since asking for that path otherwise is an error of the
    // caller.
    if (AesNiSupported()) paths.push_back(RijndaelPath::AesNi);
    return paths;
}

std::vector<std::byte> RandomBytes(std::size_t size, unsigned seed) {
    // A seeded Mersenne Twister keeps the inputs reproducible; each byte keeps the low 8 bits of
    // one draw.
    std::mt19937 gen(seed);
    std::vector<std::byte> out(size);
    for (auto& b : out) b = static_cast<std::byte>(gen());
    return out;
}

// FIPS-197 appendix C.3 (AES-256).
TEST(Rijndael, Fips197AppendixC3) {
    RijndaelSchedule schedule;
    RijndaelExpandKey(Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").data(), schedule);
    // The last round key of the published key expansion (w[56..59]).
    EXPECT_EQ(ToHex(reinterpret_cast<const std::byte*>(schedule.Enc.data() + 56), 16),
              "24fc79ccbf0979e9371ac23c6d68de36");
    const auto plain = Hex("00112233445566778899aabbccddeeff");
    for (RijndaelPath path : Paths()) {
        SCOPED_TRACE(static_cast<int>(path));
        std::byte block[16];
        RijndaelEncryptBlock(schedule, plain.data(), block, path);
        EXPECT_EQ(ToHex(block, 16), "8ea2b7ca516745bfeafc49904b496089");
        RijndaelDecryptBlock(schedule, block, block, path);
        EXPECT_EQ(ToHex(block, 16), "00112233445566778899aabbccddeeff");
    }
}

// The two implementations agree on random keys, on single blocks and on the chained mode,
// including the 8-block batches of AES-NI deciphering and the single blocks and tail after them.
TEST(Rijndael, AesNiAndTablePathsAgree) {
    if (!AesNiSupported()) GTEST_SKIP() << "no AES-NI on this processor";
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        RijndaelSchedule schedule;
        RijndaelExpandKey(RandomBytes(32, seed).data(), schedule);
        const auto vector = RandomBytes(16, seed + 100);
        // The sizes cover empty input, a tail alone (5), one block, 7 blocks plus a tail (127),
        // one 8-block batch (128), a batch plus a byte, 3 batches plus 5 blocks plus a 9-byte tail
        // (473), and 32 batches (4096).
        for (std::size_t size : {0u, 5u, 16u, 127u, 128u, 129u, 16 * 8 * 3 + 16 * 5 + 9u, 4096u}) {
            SCOPED_TRACE(size);
            const auto source = RandomBytes(size, seed + size);
            std::vector<std::byte> table(size), aesni(size);
            RijndaelEncodeCTS(schedule, vector.data(), source.data(), table.data(), size, RijndaelPath::Table);
            RijndaelEncodeCTS(schedule, vector.data(), source.data(), aesni.data(), size, RijndaelPath::AesNi);
            EXPECT_EQ(table, aesni);
            // Decoding the random source rather than the cipher text is enough here, since only
            // agreement between the paths is checked.
            RijndaelDecodeCTS(schedule, vector.data(), source.data(), table.data(), size, RijndaelPath::Table);
            RijndaelDecodeCTS(schedule, vector.data(), source.data(), aesni.data(), size, RijndaelPath::AesNi);
            EXPECT_EQ(table, aesni);
        }
    }
}

TEST(Rijndael, ChainedModeWorksInPlace) {
    RijndaelSchedule schedule;
    RijndaelExpandKey(RandomBytes(32, 7).data(), schedule);
    const auto vector = RandomBytes(16, 8);
    // 277 bytes: two 8-block batches, one single block and a 5-byte tail.
    const auto plain = RandomBytes(16 * 8 * 2 + 21, 9);
    for (RijndaelPath path : Paths()) {
        SCOPED_TRACE(static_cast<int>(path));
        std::vector<std::byte> apart(plain.size()), buffer = plain;
        RijndaelEncodeCTS(schedule, vector.data(), plain.data(), apart.data(), plain.size(), path);
        // Encoding in place must match encoding into a separate buffer.
        RijndaelEncodeCTS(schedule, vector.data(), buffer.data(), buffer.data(), buffer.size(), path);
        EXPECT_EQ(buffer, apart);
        RijndaelDecodeCTS(schedule, vector.data(), buffer.data(), buffer.data(), buffer.size(), path);
        EXPECT_EQ(buffer, plain);
    }
}

}  // namespace
}  // namespace kelo
