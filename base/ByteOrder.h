// Little-endian loads and stores: every on-disk structure is (de)serialised through these.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kelo {

// Reverses the bytes of an unsigned value: the little-endian order on a big-endian host.
template <std::unsigned_integral U>
constexpr U ByteSwap(U v) {
    U out = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i)
        out = static_cast<U>(out | (((v >> (8 * i)) & 0xFF) << (8 * (sizeof(U) - 1 - i))));
    return out;
}

// Loads and stores go through memcpy, so the compiler makes single (and vectorised) moves of them.
template <std::integral T>
T LoadLE(const std::byte* p) {
    using U = std::make_unsigned_t<T>;
    U v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
    return static_cast<T>(v);
}

template <std::integral T>
void StoreLE(std::byte* p, T value) {
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
    std::memcpy(p, &v, sizeof v);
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
