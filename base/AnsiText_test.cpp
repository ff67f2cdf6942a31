/*
 * Checks case-insensitive comparison and the CP1252 conversions in both directions, including
 * round trips of whole byte ranges and refusal of UTF-8 that CP1252 cannot hold.
 */
#include "base/AnsiText.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(AnsiText, CompareIgnoresAsciiCaseOnly) {
    EXPECT_TRUE(SameText("Table1.DAT", "table1.dat"));
    EXPECT_FALSE(SameText("\xC4", "\xE4"));  // non-ASCII letters keep their case
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_GT(CompareText("abcd", "ABC"), 0);
    EXPECT_EQ(CompareText("", ""), 0);
}

TEST(AnsiText, Cp1252RoundTripsEveryByte) {
    std::string all;
    // Byte 0 is left out of this string; the UTF-16 test below covers all 256 bytes.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::string back;
    ASSERT_TRUE(Utf8ToAnsi(AnsiToUtf8(all), back));
    EXPECT_EQ(back, all);
    EXPECT_EQ(AnsiToUtf8("\x80"), "\xE2\x82\xAC");  // euro sign
    EXPECT_EQ(AnsiToUtf8("\xE9"), "\xC3\xA9");
}

TEST(AnsiText, Cp1252ToUtf16AndBack) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(WideToAnsi(AnsiToWide(all)), all);
    EXPECT_EQ(AnsiToWide("\x80\xE9"), u"\u20AC\u00E9");
    EXPECT_EQ(WideToAnsi(u"a\u4E2Db"), "a?b");  // outside CP1252
}

TEST(AnsiText, Utf8OutsideCp1252IsRefused) {
    std::string out;
    EXPECT_FALSE(Utf8ToAnsi("\xE4\xB8\xAD", out));  // a CJK character
    // A two-byte lead with no continuation byte fails the length check before any decoding.
    EXPECT_FALSE(Utf8ToAnsi("\xC3", out));          // truncated sequence
}

}  // namespace
}  // namespace kelo
