/*
 * Implements the streaming digests declared in Hash.h. MD4 collects input into 64-byte blocks and
 * runs each full block through the virtual Transform. At the end it pads with a 0x80 byte, zeros
 * and the little-endian bit count. THash_RipeMD256 keeps that buffering, counting and padding,
 * widens the chaining state to eight words in Init and replaces only Transform. CRC-32 keeps one
 * running register. Each object is used as Init, any number of Calc calls, then Done, after which
 * DigestKey and DigestStr read the result.
 */
#include "crypto/Hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "crypto/Checksum.h"
#include "crypto/StringFormat.h"

namespace kelo {

// Formats the DigestKeySize bytes at DigestKey, so the text only means something after Done.
std::string THash::DigestStr(std::int32_t format) const { return StrToFormat(DigestKey(), DigestKeySize(), format); }

// ---- MD4 -------------------------------------------------------------------------------------

THash_MD4::~THash_MD4() {
    SecureWipe(FDigest.data(), sizeof(FDigest));
    SecureWipe(FBuffer.data(), FBuffer.size());
    SecureWipe(FDigestBytes.data(), FDigestBytes.size());
}

// Resets only the count and the first four chaining words. The buffer keeps old bytes, which does
// no harm because filling restarts at offset FCount % 64 = 0 and only full blocks are transformed.
void THash_MD4::Init() {
    FCount = 0;
    FDigest = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
}

void THash_MD4::Calc(const void* data, std::size_t data_size) {
    const std::byte* in = AsBytes(data);
    // Counts the bytes already waiting in FBuffer, which must be read before FCount is advanced.
    // Example: FCount 60 and 10 new bytes give take 4, one Transform, then 6 bytes left buffered
    // and FCount 70.
    std::size_t used = static_cast<std::size_t>(FCount % 64);
    FCount += data_size;
    std::array<std::uint32_t, 16> words;
    while (data_size > 0) {
        const std::size_t take = std::min(data_size, 64 - used);
        std::memcpy(FBuffer.data() + used, in, take);
        used += take;
        in += take;
        data_size -= take;
        if (used == 64) {
            for (std::size_t i = 0; i < 16; ++i) words[i] = LoadLE<std::uint32_t>(FBuffer.data() + 4 * i);
            Transform(words.data());
            used = 0;
        }
    }
    SecureWipe(words.data(), sizeof(words));
}

void THash_MD4::Done() {
    // The bit count is taken before the padding goes through Calc, which adds to FCount itself.
    // After Done, FCount no longer equals the message length, so a new digest needs Init.
    const std::uint64_t bits = FCount * 8;
    std::array<std::byte, 72> pad{};
    pad[0] = std::byte{0x80};
    const std::size_t used = static_cast<std::size_t>(FCount % 64);
    // Pads so the data ends 8 bytes short of a block boundary, where the count goes. Used 55 gives
    // pad_size 1, so 0x80 and the count complete 64 bytes. Used 56 gives 64, spilling into a
    // second block for 128 bytes. The largest call, 64 + 8 = 72 bytes, fits the pad array.
    const std::size_t pad_size = (used < 56 ? 56 : 120) - used;
    StoreLE<std::uint64_t>(pad.data() + pad_size, bits);
    Calc(pad.data(), pad_size + 8);
    // DigestKeySize is virtual, so RIPEMD-256 writes eight words here and MD4 four.
    for (std::size_t i = 0; i < DigestKeySize() / 4; ++i)
        StoreLE<std::uint32_t>(FDigestBytes.data() + 4 * i, FDigest[i]);
}

namespace {

constexpr std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
constexpr std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
constexpr std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x | ~y) ^ z; }
constexpr std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
constexpr std::uint32_t Majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & y) | (x & z) | (y & z);
}

}  // namespace

void THash_MD4::Transform(const std::uint32_t* x) {
    // The roles rotate once per step, and 48 steps is a multiple of four. So a, b, c and d are
    // back in their starting roles at the end, and each adds to its own chaining word.
    std::uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
    // Each step: a := rotl(a + f(b, c, d) + word + constant, shift), then the roles rotate.
    auto step = [&](auto f, std::uint32_t word, std::uint32_t constant, int shift) {
        const std::uint32_t t = std::rotl(a + f(b, c, d) + word + constant, shift);
        a = d;
        d = c;
        c = b;
        b = t;
    };
    static constexpr int kShift1[4] = {3, 7, 11, 19}, kShift2[4] = {3, 5, 9, 13}, kShift3[4] = {3, 9, 11, 15};
    static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    // The three rounds use the selection, majority and parity functions in turn, with kOrder2 and
    // kOrder3 picking the words of the later rounds.
    for (int i = 0; i < 16; ++i) step(G, x[i], 0, kShift1[i % 4]);
    for (int i = 0; i < 16; ++i) step(Majority, x[kOrder2[i]], 0x5A827999, kShift2[i % 4]);
    for (int i = 0; i < 16; ++i) step(F, x[kOrder3[i]], 0x6ED9EBA1, kShift3[i % 4]);
    FDigest[0] += a;
    FDigest[1] += b;
    FDigest[2] += c;
    FDigest[3] += d;
}

// ---- RIPEMD-256 --------------------------------------------------------------------------------

void THash_RipeMD256::Init() {
    THash_MD4::Init();
    FDigest[4] = 0x76543210;
    FDigest[5] = 0xFEDCBA98;
    FDigest[6] = 0x89ABCDEF;
    FDigest[7] = 0x01234567;
}

namespace {

// Word order and rotations of the left and right lines, 4 rounds of 16 steps.
constexpr std::uint8_t kLeftWord[64] = {
    0, 1,  2,  3, 4, 5,  6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 7, 4, 13, 1,  10, 6, 15, 3, 12, 0, 9, 5,  2,  14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0,  6,  13, 11, 5,  12, 1, 9, 11, 10, 0,  8, 12, 4, 13, 3, 7, 15, 14, 5,  6,  2};
constexpr std::uint8_t kRightWord[64] = {
    5,  14, 7, 0, 9, 2,  11, 4, 13, 6, 15, 8, 1,  10, 3, 12, 6, 11, 3, 7, 0, 13, 5,  10, 14, 15, 8, 12, 4, 9, 1,  2,
    15, 5,  1, 3, 7, 14, 6,  9, 11, 8, 12, 2, 10, 0,  4, 13, 8, 6,  4, 1, 3, 11, 15, 0,  5,  12, 2, 13, 9, 7, 10, 14};
constexpr std::uint8_t kLeftShift[64] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                                         7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                                         11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                                         11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr std::uint8_t kRightShift[64] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                                          9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                                          9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                                          15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
constexpr std::uint32_t kLeftConstant[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
constexpr std::uint32_t kRightConstant[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

constexpr std::uint32_t RoundFunction(int round, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    switch (round) {
        case 0:
            return F(x, y, z);
        case 1:
            return G(x, y, z);
        case 2:
            return H(x, y, z);
        default:
            return I(x, y, z);
    }
}

}  // namespace

void THash_RipeMD256::Transform(const std::uint32_t* x) {
    // Each line keeps its own four registers, and both are fed back into separate chaining words,
    // which gives the eight-word state.
    std::uint32_t left[4] = {FDigest[0], FDigest[1], FDigest[2], FDigest[3]};
    std::uint32_t right[4] = {FDigest[4], FDigest[5], FDigest[6], FDigest[7]};
    auto step = [](std::uint32_t* s, std::uint32_t f, std::uint32_t word, std::uint32_t constant, int shift) {
        const std::uint32_t t = std::rotl(s[0] + f + word + constant, shift);
        s[0] = s[3];
        s[3] = s[2];
        s[2] = s[1];
        s[1] = t;
    };
    // Sixteen steps per round, a multiple of four, leave array index k holding register A, B, C or
    // D at each round's end, which lets the swap pick the right pair.
    for (int round = 0; round < 4; ++round) {
        for (int i = 16 * round; i < 16 * (round + 1); ++i) {
            // The right line takes the round functions in reverse order (round 0 uses I, round 3
            // uses F) with its own word order, rotations and constants.
            step(left, RoundFunction(round, left[1], left[2], left[3]), x[kLeftWord[i]], kLeftConstant[round],
                 kLeftShift[i]);
            step(right, RoundFunction(3 - round, right[1], right[2], right[3]), x[kRightWord[i]], kRightConstant[round],
                 kRightShift[i]);
        }
        // After round k the k-th registers of the two lines change places (A, then B, C, D).
        std::swap(left[round], right[round]);
    }
    for (int i = 0; i < 4; ++i) {
        FDigest[i] += left[i];
        FDigest[4 + i] += right[i];
    }
}

// ---- CRC-32 ------------------------------------------------------------------------------------

void THash_CRC32::Init() { FCRC = 0xFFFFFFFF; }

void THash_CRC32::Calc(const void* data, std::size_t data_size) { FCRC = CRC32(FCRC, data, data_size); }

void THash_CRC32::Done() {
    // Before Done the register holds the inverted running value, so CRC() reports the checksum
    // only after this inversion; the digest bytes are stored least significant first.
    FCRC ^= 0xFFFFFFFF;
    StoreLE<std::uint32_t>(FDigestBytes.data(), FCRC);
}

}  // namespace kelo
