#include "crypto/Checksum.h"

#include <zlib.h>

#include <array>
#include <cstring>

#include "base/ByteOrder.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KELO_HAVE_CLMUL 1
#define KELO_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#endif

namespace kelo {

namespace {

// The byte table of the reflected CRC-16.
constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
        table[i] = static_cast<std::uint16_t>(c);
    }
    return table;
}

constexpr auto kCrc16Table = MakeCrc16Table();

#ifdef KELO_HAVE_CLMUL
KELO_CLMUL_TARGET inline __m128i Load128(const std::byte* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x folded forward over 128 bits (its low half times k's low, its high half times k's high) onto next.
KELO_CLMUL_TARGET inline __m128i Fold128(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The CRC-32 register (no inversion) after len bytes, len >= 64 and a multiple of 16: four lanes
// of 16 bytes are folded forward by carry-less multiplication, then into one lane, then reduced
// to 32 bits (Barrett). The constants are powers of x modulo the reflected polynomial.
KELO_CLMUL_TARGET std::uint32_t FoldCrc32(const std::byte* p, std::size_t len, std::uint32_t crc) {
    alignas(16) static constexpr std::uint64_t kFold64[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static constexpr std::uint64_t kFold16[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static constexpr std::uint64_t kFold4[] = {0x0163cd6124, 0};
    alignas(16) static constexpr std::uint64_t kBarrett[] = {0x01db710641, 0x01f7011641};
    __m128i lanes[4] = {_mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(crc))), Load128(p + 16),
                        Load128(p + 32), Load128(p + 48)};
    p += 64;
    len -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold64));
    for (; len >= 64; p += 64, len -= 64)
        for (int i = 0; i < 4; ++i) lanes[i] = Fold128(lanes[i], k, Load128(p + 16 * i));
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold16));
    __m128i x = lanes[0];
    for (int i = 1; i < 4; ++i) x = Fold128(x, k, lanes[i]);
    for (; len >= 16; p += 16, len -= 16) x = Fold128(x, k, Load128(p));
    // 128 bits to 64, then to 32 + 32 for the reduction.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold4));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00), _mm_srli_si128(x, 4));
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10), low32);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(q, k, 0x00));
    return static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
}

bool ClmulSupported() {
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}
#endif

}  // namespace

std::uint16_t CRC16(const void* data, std::size_t size) {
    const std::byte* p = AsBytes(data);
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ std::to_integer<std::uint8_t>(p[i])) & 0xFF]);
    return crc;
}

std::uint32_t CRC32(std::uint32_t crc, const void* data, std::size_t size) {
    const std::byte* p = AsBytes(data);
#ifdef KELO_HAVE_CLMUL
    if (size >= 64 && ClmulSupported()) {
        const std::size_t whole = size & ~std::size_t{15};
        crc = FoldCrc32(p, whole, crc);
        p += whole;
        size -= whole;
    }
#endif
    // zlib's CRC-32 (the same polynomial, several bytes per step) inverts before and after; the
    // two inversions around it leave the caller's own. An empty buffer may be a null pointer, which
    // zlib answers with its initial value instead.
    if (size == 0) return crc;
    return ~static_cast<std::uint32_t>(crc32_z(~crc & 0xFFFFFFFFu, reinterpret_cast<const Bytef*>(p), size));
}

std::uint32_t CalcChecksum(const void* data, std::size_t count, std::int32_t type) {
    switch (type) {
        case 0: {
            const std::byte* p = AsBytes(data);
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i < count / 4; ++i) sum ^= LoadLE<std::uint32_t>(p + 4 * i);
            return sum;
        }
        case 1:
            return CRC16(data, count);
        default:
            return 0;
    }
}

std::uint32_t CopyWithChecksum(void* dest, const void* source, std::size_t count, std::int32_t type) {
    // An empty buffer may come as null pointers, which memcpy must not be given.
    if (count == 0) return CalcChecksum(source, 0, type);
    const std::byte* in = AsBytes(source);
    std::byte* out = AsWritableBytes(dest);
    switch (type) {
        case 0: {
            // Words are copied as they are summed; the bytes after the last whole word are copied only.
            std::uint32_t sum = 0;
            const std::size_t words = count / 4;
            for (std::size_t i = 0; i < words; ++i) {
                std::uint32_t word;
                std::memcpy(&word, in + 4 * i, 4);
                std::memcpy(out + 4 * i, &word, 4);
                sum ^= word;
            }
            std::memcpy(out + 4 * words, in + 4 * words, count - 4 * words);
            return LoadLE<std::uint32_t>(reinterpret_cast<const std::byte*>(&sum));
        }
        case 1: {
            std::uint16_t crc = 0;
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = in[i];
                crc = static_cast<std::uint16_t>((crc >> 8) ^
                                                 kCrc16Table[(crc ^ std::to_integer<std::uint8_t>(in[i])) & 0xFF]);
            }
            return crc;
        }
        default:
            std::memcpy(out, in, count);
            return 0;
    }
}

bool VerifyChecksum(const void* data, std::size_t count, std::int32_t type, std::uint32_t stored) {
    if (type != 0 && type != 1) return true;
    return CalcChecksum(data, count, type) == stored;
}

}  // namespace kelo
