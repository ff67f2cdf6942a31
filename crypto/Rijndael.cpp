/*
 * Implements AES-256 block encryption and decryption, and the chained cmCTS mode, over a schedule
 * from RijndaelExpandKey, which must run first and fills both the Enc and the Dec word arrays. The
 * S-boxes and round tables are built at compile time. The table path runs each round through four
 * 256-entry column tables per direction. The AES-NI path is compiled only for x86, under a target
 * attribute, and uses the processor's AES instructions on the same schedules. The public functions
 * dispatch on RijndaelPath and fall back to the table path in builds without the AES-NI code.
 */
#include "crypto/Rijndael.h"

#include <bit>
#include <cstring>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// KELO_HAVE_AESNI gates every AES-NI function; the target attribute lets just those functions use
// AES and SSE2 instructions.
#define KELO_HAVE_AESNI 1
#define KELO_AESNI_TARGET __attribute__((target("aes,sse2")))
#endif

namespace kelo {

namespace {

// ---- tables, computed at compile time ------------------------------------------------------------
// Words hold a column with row 0 in the low byte, so loads and stores are little-endian.

constexpr std::uint8_t GMul(std::uint8_t a, std::uint8_t b) {
    // Multiplies in GF(2^8) by shift and add: each set bit of b adds the current a, and a is
    // doubled, reduced by 0x1B when its top bit falls off. Example GMul(0x80, 2): bit 0 of b is
    // clear and a becomes 0x1B, then bit 1 adds it, giving 0x1B.
    std::uint8_t product = 0;
    for (; b != 0; b = static_cast<std::uint8_t>(b >> 1)) {
        if (b & 1) product ^= a;
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    }
    return product;
}

constexpr std::array<std::uint8_t, 256> MakeSBox() {
    // Multiplicative inverses through powers of the generator 3: inverse(3^i) = 3^(255-i).
    std::array<std::uint8_t, 256> power{}, log{};
    std::uint8_t p = 1;
    // Because 3 generates all 255 nonzero elements, the loop sets log once for each nonzero byte;
    // log[0] is never used.
    for (int i = 0; i < 255; ++i) {
        power[i] = p;
        log[p] = static_cast<std::uint8_t>(i);
        p = GMul(p, 3);
    }
    std::array<std::uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        // The % 255 maps log 0 (the element 1) to power[0] = 1, which is its own inverse; 0 has no
        // inverse and is mapped to 0.
        const std::uint8_t inverse = x == 0 ? 0 : power[(255 - log[x]) % 255];
        std::uint8_t s = inverse;
        // Affine step: xor the inverse with its rotations by 1 to 4 bits, then xor 0x63. Example x
        // = 1: the inverse is 1, s = 0x01^0x02^0x04^0x08^0x10 = 0x1F, and 0x1F^0x63 = 0x7C; x = 0
        // gives 0x63.
        for (int k = 1; k <= 4; ++k) s ^= std::rotl(inverse, k);
        box[x] = static_cast<std::uint8_t>(s ^ 0x63);
    }
    return box;
}

constexpr std::array<std::uint8_t, 256> kSBox = MakeSBox();

constexpr std::array<std::uint8_t, 256> MakeInverseSBox() {
    std::array<std::uint8_t, 256> box{};
    // The S-box is a permutation, so writing x at index kSBox[x] fills each entry of the inverse
    // exactly once.
    for (int x = 0; x < 256; ++x) box[kSBox[x]] = static_cast<std::uint8_t>(x);
    return box;
}

constexpr std::array<std::uint8_t, 256> kInverseSBox = MakeInverseSBox();

constexpr std::uint32_t Column(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    // Example: Column(1, 2, 3, 4) = 0x04030201, with row 0 in the low byte, matching LoadLE.
    return std::uint32_t{b0} | std::uint32_t{b1} << 8 | std::uint32_t{b2} << 16 | std::uint32_t{b3} << 24;
}

// T[r][x]: the column that byte x in row r contributes after SubBytes and MixColumns (encryption),
// or InvSubBytes and InvMixColumns (decryption); T[r] is T[0] rotated by r bytes.
using RoundTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr RoundTables MakeRoundTables(bool inverse) {
    RoundTables tables{};
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t s = inverse ? kInverseSBox[x] : kSBox[x];
        // MixColumns multiplies a byte by 2, 1, 1, 3 down the rows of its column, and
        // InvMixColumns by 14, 9, 13, 11; the S-box step is folded in first.
        const std::uint32_t t0 =
            inverse ? Column(GMul(s, 14), GMul(s, 9), GMul(s, 13), GMul(s, 11)) : Column(GMul(s, 2), s, s, GMul(s, 3));
        for (int r = 0; r < 4; ++r) tables[r][x] = std::rotl(t0, 8 * r);
    }
    return tables;
}

// Each table set is 4 x 256 words (4 KiB), built entirely at compile time.
constexpr RoundTables kEncTables = MakeRoundTables(false);
constexpr RoundTables kDecTables = MakeRoundTables(true);

// InvMixColumns of one column through the decryption tables (they include InvSubBytes, which
// SubBytes undoes).
std::uint32_t InvMixColumn(std::uint32_t w) {
    std::uint32_t out = 0;
    // The kSBox lookup cancels the InvSubBytes folded into kDecTables, so each lookup is
    // InvMixColumns applied to row r's byte alone; xoring the four gives the mixed column.
    for (int r = 0; r < 4; ++r) out ^= kDecTables[r][kSBox[static_cast<std::uint8_t>(w >> (8 * r))]];
    return out;
}

std::uint32_t SubWord(std::uint32_t w) {
    // Applies the S-box to each byte; only key expansion uses it.
    return Column(kSBox[w & 0xFF], kSBox[(w >> 8) & 0xFF], kSBox[(w >> 16) & 0xFF], kSBox[w >> 24]);
}

// ---- table path ------------------------------------------------------------------------------------

inline std::uint8_t B(std::uint32_t w, int row) { return static_cast<std::uint8_t>(w >> (8 * row)); }

// One output column of an inner round from the columns a, b, c, d that supply rows 0 to 3 (the
// callers write the four columns out so that the state stays in registers).
inline std::uint32_t RoundColumn(const RoundTables& t, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                 std::uint32_t d, std::uint32_t key) {
    // Each row's byte indexes its own table, and xoring the four lookups with the key does
    // SubBytes, MixColumns and AddRoundKey for one column; ShiftRows comes from which columns the
    // caller passes.
    return t[0][B(a, 0)] ^ t[1][B(b, 1)] ^ t[2][B(c, 2)] ^ t[3][B(d, 3)] ^ key;
}

inline std::uint32_t LastColumn(const std::array<std::uint8_t, 256>& box, std::uint32_t a, std::uint32_t b,
                                std::uint32_t c, std::uint32_t d, std::uint32_t key) {
    // The last round has no MixColumns, so it only substitutes bytes through the bare box and
    // repacks them.
    return Column(box[B(a, 0)], box[B(b, 1)], box[B(c, 2)], box[B(d, 3)]) ^ key;
}

void TableEncrypt(const std::uint32_t* rk, const std::byte* in, std::byte* out) {
    // Round 0 is AddRoundKey alone; rk then moves four words per round and reaches word 56 for the
    // last round, 60 words in all.
    std::uint32_t s0 = LoadLE<std::uint32_t>(in) ^ rk[0], s1 = LoadLE<std::uint32_t>(in + 4) ^ rk[1],
                  s2 = LoadLE<std::uint32_t>(in + 8) ^ rk[2], s3 = LoadLE<std::uint32_t>(in + 12) ^ rk[3];
    const RoundTables& t = kEncTables;
    // Rounds 1 to 13 are the inner rounds; round 14 is done below without MixColumns.
    for (int round = 1; round < kRijndaelRounds; ++round) {
        rk += 4;
        // ShiftRows: row r of column j comes from column j + r.
        const std::uint32_t t0 = RoundColumn(t, s0, s1, s2, s3, rk[0]);
        const std::uint32_t t1 = RoundColumn(t, s1, s2, s3, s0, rk[1]);
        const std::uint32_t t2 = RoundColumn(t, s2, s3, s0, s1, rk[2]);
        const std::uint32_t t3 = RoundColumn(t, s3, s0, s1, s2, rk[3]);
        // The new columns wait in t0 to t3 until all four are computed, because each one reads all
        // of s0 to s3.
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    StoreLE<std::uint32_t>(out, LastColumn(kSBox, s0, s1, s2, s3, rk[0]));
    StoreLE<std::uint32_t>(out + 4, LastColumn(kSBox, s1, s2, s3, s0, rk[1]));
    StoreLE<std::uint32_t>(out + 8, LastColumn(kSBox, s2, s3, s0, s1, rk[2]));
    StoreLE<std::uint32_t>(out + 12, LastColumn(kSBox, s3, s0, s1, s2, rk[3]));
}

void TableDecrypt(const std::uint32_t* rk, const std::byte* in, std::byte* out) {
    // Same shape as TableEncrypt, but with the Dec schedule, whose inner keys already went through
    // InvMixColumns, so the key can be added after the table lookup.
    std::uint32_t s0 = LoadLE<std::uint32_t>(in) ^ rk[0], s1 = LoadLE<std::uint32_t>(in + 4) ^ rk[1],
                  s2 = LoadLE<std::uint32_t>(in + 8) ^ rk[2], s3 = LoadLE<std::uint32_t>(in + 12) ^ rk[3];
    const RoundTables& t = kDecTables;
    for (int round = 1; round < kRijndaelRounds; ++round) {
        rk += 4;
        // InvShiftRows: row r of column j comes from column j - r.
        const std::uint32_t t0 = RoundColumn(t, s0, s3, s2, s1, rk[0]);
        const std::uint32_t t1 = RoundColumn(t, s1, s0, s3, s2, rk[1]);
        const std::uint32_t t2 = RoundColumn(t, s2, s1, s0, s3, rk[2]);
        const std::uint32_t t3 = RoundColumn(t, s3, s2, s1, s0, rk[3]);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    StoreLE<std::uint32_t>(out, LastColumn(kInverseSBox, s0, s3, s2, s1, rk[0]));
    StoreLE<std::uint32_t>(out + 4, LastColumn(kInverseSBox, s1, s0, s3, s2, rk[1]));
    StoreLE<std::uint32_t>(out + 8, LastColumn(kInverseSBox, s2, s1, s0, s3, rk[2]));
    StoreLE<std::uint32_t>(out + 12, LastColumn(kInverseSBox, s3, s2, s1, s0, rk[3]));
}

void XorBlock(const std::byte* a, const std::byte* b, std::byte* out, std::size_t n = kRijndaelBlockSize) {
    // Works byte by byte at the same index on every side, so out may alias a or b.
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
}

// The tail rule, shared by both directions and paths: S := E(F); out := tail xor S.
template <class Encrypt>
void CodeTail(Encrypt encrypt, const std::byte* feedback, const std::byte* source, std::byte* dest, std::size_t n) {
    // The keystream block is wiped after use so that no copy stays on the stack.
    std::byte s[kRijndaelBlockSize];
    encrypt(feedback, s);
    XorBlock(source, s, dest, n);
    SecureWipe(s, sizeof(s));
}

void TableEncodeCTS(const RijndaelSchedule& schedule, const std::byte* vector, const std::byte* source, std::byte* dest,
                    std::size_t size) {
    std::byte f[kRijndaelBlockSize], x[kRijndaelBlockSize];
    std::memcpy(f, vector, sizeof(f));
    for (; size >= kRijndaelBlockSize;
         size -= kRijndaelBlockSize, source += kRijndaelBlockSize, dest += kRijndaelBlockSize) {
        // x is a scratch block, and the source block is read in full before dest is written, so
        // source may equal dest.
        XorBlock(source, f, x);
        TableEncrypt(schedule.Enc.data(), x, x);
        // The new feedback is C xor F: the running xor of the vector and every cipher block so
        // far.
        XorBlock(x, f, f);
        std::memcpy(dest, x, sizeof(x));
    }
    // Example: size 21 leaves the loop after one block with size 5, and those 5 bytes are xored
    // with E(F).
    if (size > 0)
        CodeTail([&](const std::byte* in, std::byte* out) { TableEncrypt(schedule.Enc.data(), in, out); }, f, source,
                 dest, size);
    SecureWipe(f, sizeof(f));
    SecureWipe(x, sizeof(x));
}

void TableDecodeCTS(const RijndaelSchedule& schedule, const std::byte* vector, const std::byte* source, std::byte* dest,
                    std::size_t size) {
    std::byte f[kRijndaelBlockSize], c[kRijndaelBlockSize], x[kRijndaelBlockSize];
    std::memcpy(f, vector, sizeof(f));
    for (; size >= kRijndaelBlockSize;
         size -= kRijndaelBlockSize, source += kRijndaelBlockSize, dest += kRijndaelBlockSize) {
        // The cipher block is copied first because dest may be source, and the feedback update
        // below still needs it after dest is written.
        std::memcpy(c, source, sizeof(c));
        TableDecrypt(schedule.Dec.data(), c, x);
        XorBlock(x, f, dest);
        XorBlock(c, f, f);
    }
    // The tail uses encryption, not decryption, so encoding and decoding a tail are the same xor.
    if (size > 0)
        CodeTail([&](const std::byte* in, std::byte* out) { TableEncrypt(schedule.Enc.data(), in, out); }, f, source,
                 dest, size);
    SecureWipe(f, sizeof(f));
    SecureWipe(x, sizeof(x));
}

// ---- AES-NI path -----------------------------------------------------------------------------------
#ifdef KELO_HAVE_AESNI

constexpr int kLanes = 8;  // blocks deciphered side by side; AESDEC has a latency of several cycles

// Round keys are read in place (the schedule is 16-byte aligned), so no copy of them is left behind.
struct AesNiKeys {
    const __m128i* k;
};

inline AesNiKeys LoadKeys(const std::array<std::uint32_t, 4 * (kRijndaelRounds + 1)>& words) {
    // Enc and Dec are declared alignas(16), so reading them as __m128i is aligned.
    return {reinterpret_cast<const __m128i*>(words.data())};
}

KELO_AESNI_TARGET inline __m128i AesNiEncrypt(const AesNiKeys& keys, __m128i x) {
    // Same round structure as TableEncrypt: each AESENC is one inner round and AESENCLAST is the
    // last round.
    x = _mm_xor_si128(x, keys.k[0]);
    for (int r = 1; r < kRijndaelRounds; ++r) x = _mm_aesenc_si128(x, keys.k[r]);
    return _mm_aesenclast_si128(x, keys.k[kRijndaelRounds]);
}

KELO_AESNI_TARGET inline __m128i AesNiDecrypt(const AesNiKeys& keys, __m128i x) {
    x = _mm_xor_si128(x, keys.k[0]);
    // AESDEC takes round keys that have already passed through InvMixColumns, which is what the
    // Dec schedule holds.
    for (int r = 1; r < kRijndaelRounds; ++r) x = _mm_aesdec_si128(x, keys.k[r]);
    return _mm_aesdeclast_si128(x, keys.k[kRijndaelRounds]);
}

KELO_AESNI_TARGET inline __m128i Load(const std::byte* p) {
    // Unaligned load and store, so callers' buffers need no particular alignment.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
KELO_AESNI_TARGET inline void Store(std::byte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

KELO_AESNI_TARGET void AesNiEncryptBlock(const RijndaelSchedule& schedule, const std::byte* in, std::byte* out) {
    Store(out, AesNiEncrypt(LoadKeys(schedule.Enc), Load(in)));
}

KELO_AESNI_TARGET void AesNiDecryptBlock(const RijndaelSchedule& schedule, const std::byte* in, std::byte* out) {
    Store(out, AesNiDecrypt(LoadKeys(schedule.Dec), Load(in)));
}

KELO_AESNI_TARGET void AesNiTail(const AesNiKeys& enc, __m128i f, const std::byte* source, std::byte* dest,
                                 std::size_t n) {
    // Same rule as CodeTail, but F arrives as a register; the keystream block is wiped after the
    // xor.
    alignas(16) std::byte s[kRijndaelBlockSize];
    Store(s, AesNiEncrypt(enc, f));
    XorBlock(source, s, dest, n);
    SecureWipe(s, sizeof(s));
}

KELO_AESNI_TARGET void AesNiEncodeCTS(const RijndaelSchedule& schedule, const std::byte* vector,
                                      const std::byte* source, std::byte* dest, std::size_t size) {
    const AesNiKeys enc = LoadKeys(schedule.Enc);
    // The first and last round keys are kept in registers because every block uses them outside
    // the round loop.
    const __m128i k0 = enc.k[0], last = enc.k[kRijndaelRounds];
    __m128i f = Load(vector);
    if (size >= kRijndaelBlockSize) {
        // Block i+1 enters round 1 as u = P[i+1] xor F[i] xor k0 xor C[i], with C[i] = AESENCLAST(y, last).
        // The part without C[i], q, is known early, and AESENCLAST is linear in its key, so
        // AESENCLAST(y, last xor q) gives u at once: the serial chain is the AES rounds alone.
        __m128i u = _mm_xor_si128(_mm_xor_si128(Load(source), f), k0);
        // At the top of each pass u is the current block after round 0. AESENCLAST(y, last xor q)
        // equals C xor q, that is C xor P[i+1] xor F xor k0, which is exactly the next block's
        // round-0 state once F becomes F xor C.
        for (;;) {
            for (int r = 1; r < kRijndaelRounds; ++r) u = _mm_aesenc_si128(u, enc.k[r]);
            size -= kRijndaelBlockSize;
            source += kRijndaelBlockSize;
            const bool more = size >= kRijndaelBlockSize;
            // After the last whole block there is no next plain block, so q reduces to F and the
            // final u goes unused.
            const __m128i q = _mm_xor_si128(more ? _mm_xor_si128(Load(source), k0) : _mm_setzero_si128(), f);
            u = _mm_aesenclast_si128(u, _mm_xor_si128(last, q));
            const __m128i c = _mm_xor_si128(u, q);
            // The next plain block was already loaded into q, and the current one earlier, so
            // storing here is in-place safe.
            Store(dest, c);
            dest += kRijndaelBlockSize;
            f = _mm_xor_si128(f, c);
            if (!more) break;
        }
    }
    if (size > 0) AesNiTail(enc, f, source, dest, size);
}

KELO_AESNI_TARGET void AesNiDecodeCTS(const RijndaelSchedule& schedule, const std::byte* vector,
                                      const std::byte* source, std::byte* dest, std::size_t size) {
    const AesNiKeys dec = LoadKeys(schedule.Dec);
    __m128i f = Load(vector);
    // kStride is 128 bytes. Example: size 473 runs 3 batches, then 5 single blocks, then a 9-byte
    // tail.
    constexpr std::size_t kStride = kLanes * kRijndaelBlockSize;
    for (; size >= kStride; size -= kStride, source += kStride, dest += kStride) {
        __m128i c[kLanes], x[kLanes];
        for (int j = 0; j < kLanes; ++j) {
            // All eight cipher blocks are held in c before any store, so in-place decoding still
            // has them for the feedback updates.
            c[j] = Load(source + j * kRijndaelBlockSize);
            x[j] = _mm_xor_si128(c[j], dec.k[0]);
        }
        // Rounds run in the outer loop and lanes in the inner one, so the eight independent AESDEC
        // chains overlap their latencies.
        for (int r = 1; r < kRijndaelRounds; ++r)
            for (int j = 0; j < kLanes; ++j) x[j] = _mm_aesdec_si128(x[j], dec.k[r]);
        for (int j = 0; j < kLanes; ++j) {
            Store(dest + j * kRijndaelBlockSize, _mm_xor_si128(_mm_aesdeclast_si128(x[j], dec.k[kRijndaelRounds]), f));
            // Feedback is chained in block order: block j is xored with F after the xor of blocks
            // 0 to j-1.
            f = _mm_xor_si128(f, c[j]);
        }
    }
    for (; size >= kRijndaelBlockSize;
         size -= kRijndaelBlockSize, source += kRijndaelBlockSize, dest += kRijndaelBlockSize) {
        const __m128i c = Load(source);
        Store(dest, _mm_xor_si128(AesNiDecrypt(dec, c), f));
        f = _mm_xor_si128(f, c);
    }
    // As in the table path, the tail needs the Enc schedule.
    if (size > 0) AesNiTail(LoadKeys(schedule.Enc), f, source, dest, size);
}

// Groups of kLanes buffers go block by block, their chains interleaved; the rest one by one.
KELO_AESNI_TARGET void AesNiEncodeCTSMany(const RijndaelSchedule& schedule, const std::byte* vector,
                                          std::byte* const* buffers, std::size_t count, std::size_t size) {
    const AesNiKeys enc = LoadKeys(schedule.Enc);
    // whole is size rounded down to a multiple of 16; example size 40 gives whole 32 and an 8-byte
    // tail per buffer.
    const std::size_t whole = size / kRijndaelBlockSize * kRijndaelBlockSize;
    std::size_t first = 0;
    for (; first + kLanes <= count; first += kLanes) {
        std::byte* const* lanes = buffers + first;
        __m128i f[kLanes], x[kLanes];
        // Each buffer starts its own chain from the same vector.
        for (int j = 0; j < kLanes; ++j) f[j] = Load(vector);
        for (std::size_t at = 0; at < whole; at += kRijndaelBlockSize) {
            for (int j = 0; j < kLanes; ++j) x[j] = _mm_xor_si128(_mm_xor_si128(Load(lanes[j] + at), f[j]), enc.k[0]);
            for (int r = 1; r < kRijndaelRounds; ++r)
                for (int j = 0; j < kLanes; ++j) x[j] = _mm_aesenc_si128(x[j], enc.k[r]);
            for (int j = 0; j < kLanes; ++j) {
                x[j] = _mm_aesenclast_si128(x[j], enc.k[kRijndaelRounds]);
                Store(lanes[j] + at, x[j]);
                f[j] = _mm_xor_si128(f[j], x[j]);
            }
        }
        if (whole < size)
            for (int j = 0; j < kLanes; ++j) AesNiTail(enc, f[j], lanes[j] + whole, lanes[j] + whole, size - whole);
    }
    // The remaining count % 8 buffers go one at a time in place; example count 19 runs two groups
    // of 8, then 3 singly.
    for (; first < count; ++first) AesNiEncodeCTS(schedule, vector, buffers[first], buffers[first], size);
}

#endif  // KELO_HAVE_AESNI

}  // namespace

void RijndaelExpandKey(const std::byte* key, RijndaelSchedule& schedule) {
    auto& w = schedule.Enc;
    // An AES-256 key is 8 words, and the 60-word schedule needs 52 more.
    constexpr int kKeyWords = static_cast<int>(kRijndaelKeySize / 4);
    for (int i = 0; i < kKeyWords; ++i) w[i] = LoadLE<std::uint32_t>(key + 4 * i);
    std::uint8_t rcon = 1;
    for (int i = kKeyWords; i < static_cast<int>(w.size()); ++i) {
        std::uint32_t t = w[i - 1];
        // Every eighth word gets RotWord, SubWord and the round constant; the word 4 past each of
        // those gets SubWord alone.
        if (i % kKeyWords == 0) {
            // The round constant is xored into the low byte, which is row 0.
            t = SubWord(std::rotr(t, 8)) ^ rcon;  // RotWord moves byte 1 to row 0
            // rcon doubles in GF(2^8), giving 1, 2, 4 and so on. It is used at i = 8, 16, ..., 56,
            // seven times, so it tops out at 0x40 and never needs reduction.
            rcon = GMul(rcon, 2);
        } else if (i % kKeyWords == 4) {
            t = SubWord(t);
        }
        w[i] = w[i - kKeyWords] ^ t;
    }
    // Dec lists the Enc round keys in reverse, so Dec round 0 is Enc round 14. The first and last
    // are copied as they are, and the inner ones go through InvMixColumn to suit the equivalent
    // inverse cipher.
    for (int round = 0; round <= kRijndaelRounds; ++round)
        for (int j = 0; j < 4; ++j) {
            const std::uint32_t word = w[4 * (kRijndaelRounds - round) + j];
            schedule.Dec[4 * round + j] = (round == 0 || round == kRijndaelRounds) ? word : InvMixColumn(word);
        }
}

bool AesNiSupported() {
#ifdef KELO_HAVE_AESNI
    // The static local is initialised once, on the first call, from a check of the running
    // processor.
    static const bool supported = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return supported;
#else
    return false;
#endif
}

// Fixed after the first call, since AesNiSupported caches its answer.
RijndaelPath DefaultRijndaelPath() { return AesNiSupported() ? RijndaelPath::AesNi : RijndaelPath::Table; }

void RijndaelEncryptBlock(const RijndaelSchedule& schedule, const std::byte* in, std::byte* out, RijndaelPath path) {
#ifdef KELO_HAVE_AESNI
    // Without KELO_HAVE_AESNI this branch is compiled out and every path value takes the table
    // path; the cast to void stops path from being reported as unused.
    if (path == RijndaelPath::AesNi) return AesNiEncryptBlock(schedule, in, out);
#endif
    (void)path;
    TableEncrypt(schedule.Enc.data(), in, out);
}

void RijndaelDecryptBlock(const RijndaelSchedule& schedule, const std::byte* in, std::byte* out, RijndaelPath path) {
#ifdef KELO_HAVE_AESNI
    if (path == RijndaelPath::AesNi) return AesNiDecryptBlock(schedule, in, out);
#endif
    (void)path;
    TableDecrypt(schedule.Dec.data(), in, out);
}

void RijndaelEncodeCTS(const RijndaelSchedule& schedule, const std::byte* vector, const std::byte* source,
                       std::byte* dest, std::size_t size, RijndaelPath path) {
#ifdef KELO_HAVE_AESNI
    if (path == RijndaelPath::AesNi) return AesNiEncodeCTS(schedule, vector, source, dest, size);
#endif
    (void)path;
    TableEncodeCTS(schedule, vector, source, dest, size);
}

void RijndaelEncodeCTSMany(const RijndaelSchedule& schedule, const std::byte* vector, std::byte* const* buffers,
                           std::size_t count, std::size_t size, RijndaelPath path) {
#ifdef KELO_HAVE_AESNI
    if (path == RijndaelPath::AesNi) return AesNiEncodeCTSMany(schedule, vector, buffers, count, size);
#endif
    (void)path;
    // The table path gives each buffer its own chain from the same vector and encodes it in place.
    for (std::size_t i = 0; i < count; ++i) TableEncodeCTS(schedule, vector, buffers[i], buffers[i], size);
}

void RijndaelDecodeCTS(const RijndaelSchedule& schedule, const std::byte* vector, const std::byte* source,
                       std::byte* dest, std::size_t size, RijndaelPath path) {
#ifdef KELO_HAVE_AESNI
    if (path == RijndaelPath::AesNi) return AesNiDecodeCTS(schedule, vector, source, dest, size);
#endif
    (void)path;
    TableDecodeCTS(schedule, vector, source, dest, size);
}

}  // namespace kelo
