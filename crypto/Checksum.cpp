#include "crypto/Checksum.h"

#include <array>
#include <cstring>

#include <zlib.h>

#include "base/ByteOrder.h"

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

}  // namespace

std::uint16_t CRC16(const void* data, std::size_t size) {
    const std::byte* p = AsBytes(data);
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ std::to_integer<std::uint8_t>(p[i])) & 0xFF]);
    return crc;
}

std::uint32_t CRC32(std::uint32_t crc, const void* data, std::size_t size) {
    // zlib's CRC-32 (the same polynomial, several bytes per step) inverts before and after; the
    // two inversions around it leave the caller's own. An empty buffer may be a null pointer, which
    // zlib answers with its initial value instead.
    if (size == 0) return crc;
    return ~static_cast<std::uint32_t>(crc32_z(~crc & 0xFFFFFFFFu, static_cast<const Bytef*>(data), size));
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
