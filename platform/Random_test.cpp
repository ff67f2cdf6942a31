/*
 * Checks that two 32-byte draws differ; an accidental match of 256 random bits is negligible.
 */
#include "platform/Random.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(Random, TwoDrawsDiffer) {
    std::array<std::uint8_t, 32> a{}, b{};
    SecureRandomBytes(a.data(), a.size());
    SecureRandomBytes(b.data(), b.size());
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelo
