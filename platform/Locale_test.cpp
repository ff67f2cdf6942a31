#include "platform/Locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kelo {
namespace {

TEST(EngineLocale, PinnedRanksArePermutationInTheDocumentedOrder) {
    const EngineLocale l = EngineLocale::Pinned();
    EXPECT_EQ(std::set<int>(l.Rank.begin(), l.Rank.end()).size(), 256u);
    // CP1252 bytes, each ranked above the one before.
    const std::string ascending =
        "\x01\x1f\x7f\x81 !/~\xa9\xd7\xf7"  // controls, then symbols in byte order
        "09"
        "aA\xe1\xc1"  // a A á Á
        "bBeE\xe9\xc9"
        "f\x83"                       // b B e E é É f ƒ
        "oO\x9c\x8c\xf6\xd6\xf8\xd8"  // o O œ Œ ö Ö ø Ø
        "sS\x9a\x8a\xdf"              // s S š Š ß
        "yY\xff\x9f\xfd\xdd"          // y Y ÿ Ÿ ý Ý
        "zZ\x9e\x8e";                 // z Z ž Ž
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        const auto a = static_cast<std::uint8_t>(ascending[i - 1]), b = static_cast<std::uint8_t>(ascending[i]);
        SCOPED_TRACE(std::to_string(a) + " < " + std::to_string(b));
        EXPECT_LT(l.Rank[a], l.Rank[b]);
    }
}

TEST(EngineLocale, PinnedCaseMapping) {
    const EngineLocale l = EngineLocale::Pinned();
    // upper, lower
    const std::pair<std::uint8_t, std::uint8_t> pairs[] = {{'A', 'a'},   {'Z', 'z'},   {0xC0, 0xE0}, {0xDE, 0xFE},
                                                           {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x9F, 0xFF}};
    for (const auto& [upper, lower] : pairs) {
        SCOPED_TRACE(int(upper));
        EXPECT_EQ(l.UpperCase[lower], upper);
        EXPECT_EQ(l.LowerCase[upper], lower);
        EXPECT_EQ(l.UpperCase[upper], upper);
        EXPECT_EQ(l.LowerCase[lower], lower);
    }
    for (int same : {0x31, 0x40, 0xDF, 0xB5, 0xD7, 0xF7, 0x83}) {  // 1 @ ß µ × ÷ ƒ have no pair
        EXPECT_EQ(l.UpperCase[same], same);
        EXPECT_EQ(l.LowerCase[same], same);
    }
}

TEST(EngineLocale, AnsiSameTextIgnoresCaseOfEveryLetter) {
    EXPECT_TRUE(AnsiSameText("Default", "DEFAULT"));
    EXPECT_TRUE(AnsiSameText("\xe9t\xe9", "\xc9T\xc9"));  // été ÉTÉ
    EXPECT_FALSE(AnsiSameText("\xe9t\xe9", "ETE"));
    EXPECT_FALSE(AnsiSameText("Default", "Defaults"));
    EXPECT_TRUE(AnsiSameText("", ""));
}

TEST(EngineLocale, AnsiCompareOrdersByLetterThenCase) {
    struct Case {
        const char* a;
        const char* b;
        int with_case, without_case;
    };
    const Case cases[] = {
        {"a", "B", -1, -1},           {"B", "b", 1, 0},   {"Ab", "az", -1, -1},  {"abc", "ab", 1, 1},
        {"", "", 0, 0},               {"1", "a", -1, -1}, {"\xe9", "f", -1, -1}, {"e", "\xe9", -1, -1},
        {"aB", "Ab", -1, 0},          {"x", "x", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(AnsiCompare(c.a, c.b, false), c.with_case);
        EXPECT_EQ(AnsiCompare(c.a, c.b, true), c.without_case);
        EXPECT_EQ(AnsiCompare(c.b, c.a, false), -c.with_case);
    }
}

TEST(EngineLocale, TurkishLocalesGetTheFixedTurkishCollation) {
    EngineLocale turkish = EngineLocale::Pinned();
    turkish.LocaleId = kTurkishLocaleId;
    const EngineLocale previous = SetEngineLocale(turkish);
    const EngineLocale& l = CurrentEngineLocale();
    std::vector<int> ranks(l.Rank.begin(), l.Rank.end());
    std::sort(ranks.begin(), ranks.end());
    for (int r = 0; r < 256; ++r) EXPECT_EQ(ranks[static_cast<std::size_t>(r)], r);  // a permutation
    // i and İ, ı and I are the case pairs; the dotted and the dotless i are two letters.
    EXPECT_EQ(l.UpperCase['i'], 0xDD);
    EXPECT_EQ(l.LowerCase['I'], 0xFD);
    EXPECT_TRUE(AnsiSameText("\xDDSTANBUL", "istanbul"));
    EXPECT_FALSE(AnsiSameText("ISTANBUL", "istanbul"));
    EXPECT_TRUE(AnsiSameText("I\xD0" "DIR", "\xFD\xF0" "d\xFDr"));  // IĞDIR ığdır
    // Each Turkish letter right after its Latin neighbour: c ç d, g ğ h, h ı i j, o ö p, s ş t, u ü v.
    const std::vector<std::string> alphabet = {"c", "\xE7", "d", "g", "\xF0", "h", "\xFD", "i",
                                               "j", "o", "\xF6", "p", "s", "\xFE", "t", "u", "\xFC", "v"};
    for (std::size_t k = 1; k < alphabet.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(AnsiCompare(alphabet[k - 1], alphabet[k], false), 0);
        EXPECT_LT(AnsiCompare(alphabet[k - 1], alphabet[k], true), 0);
    }
    EXPECT_GT(AnsiCompare("\xE7" "a", "cz", false), 0);  // ça after every c word
    EXPECT_LT(AnsiCompare("\xFDs\xFDk", "ip", false), 0);  // ışık before ip
    EXPECT_EQ(AnsiCompare("I\xF0", "\xFD\xD0", true), 0);  // Iğ ıĞ
    EXPECT_LT(AnsiCompare("i", "\xDD", false), 0);          // lower case first
    EXPECT_LT(AnsiCompare("\xE1", "b", false), 0);          // á still with a
    SetEngineLocale(previous);
    EXPECT_EQ(CurrentEngineLocale().UpperCase['i'], 'I');
}

TEST(EngineLocale, InstalledLocaleIsWhatTheEngineReads) {
    EngineLocale german = EngineLocale::Pinned();
    german.LocaleId = 1031;
    german.DecimalSeparator = ',';
    const EngineLocale previous = SetEngineLocale(german);
    EXPECT_EQ(previous.LocaleId, 1033);
    EXPECT_EQ(CurrentEngineLocale().DecimalSeparator, ',');
    SetEngineLocale(previous);
    EXPECT_EQ(CurrentEngineLocale().DecimalSeparator, '.');
}

}  // namespace
}  // namespace kelo
