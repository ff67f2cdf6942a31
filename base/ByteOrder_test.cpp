#include "base/ByteOrder.h"

#include <array>

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(ByteOrder, StoresLeastSignificantByteFirst) {
    std::array<std::byte, 8> buf{};
    StoreLE<std::int32_t>(buf.data(), -2);
    EXPECT_EQ(buf[0], std::byte{0xFE});
    EXPECT_EQ(buf[3], std::byte{0xFF});
    EXPECT_EQ(LoadLE<std::int32_t>(buf.data()), -2);
    StoreFloatLE(buf.data(), 3.0f);  // 0x40400000
    EXPECT_EQ(LoadLE<std::uint32_t>(buf.data()), 0x40400000u);
    StoreLE<std::uint64_t>(buf.data(), 0x0102030405060708ull);
    EXPECT_EQ(buf[0], std::byte{0x08});
    EXPECT_EQ(LoadLE<std::uint64_t>(std::span<const std::byte>(buf)), 0x0102030405060708ull);
}

}  // namespace
}  // namespace kelo
