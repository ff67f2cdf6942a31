/*
 * Checks the byte order of little-endian stores and loads on integers and floats, and checks
 * ByteSwap at compile time.
 */
#include "base/ByteOrder.h"

#include <array>

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(ByteOrder, StoresLeastSignificantByteFirst) {
    std::array<std::byte, 8> buf{};
    // -2 as 32 bits is 0xFFFFFFFE, so the lowest byte 0xFE comes first and byte 3 is 0xFF.
    StoreLE<std::int32_t>(buf.data(), -2);
    EXPECT_EQ(buf[0], std::byte{0xFE});
    EXPECT_EQ(buf[3], std::byte{0xFF});
    EXPECT_EQ(LoadLE<std::int32_t>(buf.data()), -2);
    StoreFloatLE(buf.data(), 3.0f);  // 0x40400000
    EXPECT_EQ(LoadLE<std::uint32_t>(buf.data()), 0x40400000u);
    // The same buffer is reused; these eight bytes overwrite the earlier four.
    StoreLE<std::uint64_t>(buf.data(), 0x0102030405060708ull);
    EXPECT_EQ(buf[0], std::byte{0x08});
    EXPECT_EQ(LoadLE<std::uint64_t>(std::span<const std::byte>(buf)), 0x0102030405060708ull);
}

// The swap big-endian hosts apply; compiled out on little-endian ones.
static_assert(ByteSwap<std::uint32_t>(0x11223344u) == 0x44332211u);
static_assert(ByteSwap<std::uint16_t>(0xA1B2u) == 0xB2A1u);
static_assert(ByteSwap<std::uint64_t>(0x0102030405060708ull) == 0x0807060504030201ull);

}  // namespace
}  // namespace kelo
