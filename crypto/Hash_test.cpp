/*
 * Checks MD4 and RIPEMD-256 against published digests, and shows that splitting input across Calc
 * calls or reusing an object after Init changes nothing. It also pins CRC-32's check value both as
 * default Base64 text and as the raw register.
 */
#include "crypto/Hash.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/StringFormat.h"

namespace kelo {
namespace {

// One input with its expected lowercase hex MD4 and RIPEMD-256 digests.
struct DigestCase {
    std::string input;
    std::string md4;
    std::string ripemd256;
};

std::string Repeat(std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

// MD4: RFC 1320 appendix A.5; RIPEMD-256: the designers' published set (same inputs).
const DigestCase kPublished[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {"message digest", "d9130a8164549fe818874806e1c7014b",
     "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9",
     "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "4691a9ec81b1a6bd1ab8557240b245c5",
     "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
     "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
    {Repeat("1234567890", 8), "e33b4ddc9c38f2199c3e7b164fcc0536",
     "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
};

TEST(THash, PublishedDigests) {
    for (const DigestCase& c : kPublished) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(THash::CalcBuffer<THash_MD4>(c.input.data(), c.input.size(), kFormatHEXL), c.md4);
        EXPECT_EQ(THash::CalcBuffer<THash_RipeMD256>(c.input.data(), c.input.size(), kFormatHEXL), c.ripemd256);
    }
}

// Pieces that straddle the 64-byte block and the 56-byte padding limit give the one-call digest.
TEST(THash, PiecewiseInputEqualsOneCall) {
    std::string data;
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
    // 55 bytes leave room for the 0x80 byte and count in the last block and 56 do not; 119 and 120
    // straddle the same limit one block later. Cuts of 0 and size-1 make one call empty or one
    // byte long.
    for (std::size_t size : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 300u}) {
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, size / 2, size - 1}) {
            SCOPED_TRACE(std::to_string(size) + " cut " + std::to_string(cut));
            THash_RipeMD256 hash;
            hash.Init();
            hash.Calc(data.data(), cut);
            hash.Calc(data.data() + cut, size - cut);
            hash.Done();
            EXPECT_EQ(hash.DigestStr(kFormatHEX), THash::CalcBuffer<THash_RipeMD256>(data.data(), size, kFormatHEX));
        }
    }
}

TEST(THash, ReusedAfterInit) {
    THash_RipeMD256 hash;
    for (int round = 0; round < 2; ++round) {
        hash.Init();
        hash.Calc("abc", 3);
        hash.Done();
        // kPublished[2] is "abc"; the second round shows that Init fully resets the state left by
        // the first Done.
        EXPECT_EQ(hash.DigestStr(kFormatHEXL), kPublished[2].ripemd256);
    }
}

TEST(THash_CRC32, CheckValueAsBase64Text) {
    EXPECT_EQ(THash::CalcBuffer<THash_CRC32>("123456789", 9), "Jjn0yw==");  // CBF43926, low byte first
    EXPECT_EQ(THash::CalcBuffer<THash_CRC32>("123456789", 9, kFormatHEX), "2639F4CB");
    // Empty input gives CRC 0, so the digest is four zero bytes, which Base64 encodes with
    // padding.
    EXPECT_EQ(THash::CalcBuffer<THash_CRC32>("", 0), "AAAAAA==");
    THash_CRC32 hash;
    hash.Init();
    // Splitting "123456789" across two calls must reach the same register, read raw through CRC()
    // after Done.
    hash.Calc("1234", 4);
    hash.Calc("56789", 5);
    hash.Done();
    EXPECT_EQ(hash.CRC(), 0xCBF43926u);
}

}  // namespace
}  // namespace kelo
