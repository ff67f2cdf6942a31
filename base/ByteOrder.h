// Little-endian loads and stores: every on-disk structure is (de)serialised through these.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kelo {

template <std::integral T>
T LoadLE(const std::byte* p) {
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<U>(v | static_cast<U>(static_cast<U>(std::to_integer<std::uint8_t>(p[i])) << (8 * i)));
    return static_cast<T>(v);
}

template <std::integral T>
void StoreLE(std::byte* p, T value) {
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

template <std::integral T>
T LoadLE(std::span<const std::byte> in, std::size_t offset = 0) {
    return LoadLE<T>(in.data() + offset);
}

template <std::integral T>
void StoreLE(std::span<std::byte> out, std::size_t offset, T value) {
    StoreLE<T>(out.data() + offset, value);
}

inline float LoadFloatLE(const std::byte* p) { return std::bit_cast<float>(LoadLE<std::uint32_t>(p)); }
inline void StoreFloatLE(std::byte* p, float value) { StoreLE<std::uint32_t>(p, std::bit_cast<std::uint32_t>(value)); }
inline double LoadDoubleLE(const std::byte* p) { return std::bit_cast<double>(LoadLE<std::uint64_t>(p)); }
inline void StoreDoubleLE(std::byte* p, double value) { StoreLE<std::uint64_t>(p, std::bit_cast<std::uint64_t>(value)); }

// Views of byte-like buffers as std::byte, for code that holds text or uint8_t data.
inline const std::byte* AsBytes(const void* p) { return static_cast<const std::byte*>(p); }
inline std::byte* AsWritableBytes(void* p) { return static_cast<std::byte*>(p); }

}  // namespace kelo
