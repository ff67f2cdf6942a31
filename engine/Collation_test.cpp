/*
 * Tests for Collation, written as case tables that check only the sign of each result. Every case
 * is run with its operands both ways round and expects the negated sign, which checks that each
 * comparison is antisymmetric. Helpers build zero-padded fixed-size buffers: Bytes for 8-bit text,
 * Wide for UTF-16 and Value for numbers. A fixture lays out record slots through RecordGeometry. A
 * randomized test checks that Collation agrees with AnsiCompare and AnsiCompareWide under the
 * pinned locale and a Turkish one.
 */
#include "engine/Collation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/ByteOrder.h"

namespace kelo {
namespace {

// Reduces a comparison result to -1, 0 or 1, so that cases state only the order and not the
// magnitude the comparers return.
int Sign(int v) { return (v > 0) - (v < 0); }

// Copies text into a zeroed buffer of size bytes and cuts off what does not fit. With "abcX" and
// size 3 the buffer holds "abc" with no zero byte, so the field size alone ends the text.
std::vector<std::byte> Bytes(std::string_view text, std::size_t size) {
    std::vector<std::byte> out(size);
    std::memcpy(out.data(), text.data(), std::min(size, text.size()));
    return out;
}

TEST(Collation, TextComparesThroughRanksWithoutWritingAndStopsAtTheFieldSize) {
    const Collation collation(EngineLocale::Pinned());
    struct Case {
        std::string a, b;
        std::size_t size;
        bool case_insensitive;
        int expected;
    };
    const std::vector<Case> cases = {
        {"abc", "ABD", 11, true, -1},   // without case: c before D
        {"abc", "ABC", 11, true, 0},
        {"a", "A", 11, false, -1},      // lower case first
        {"A", "b", 11, false, -1},      // by base letter, not by byte value
        {"Z", "a", 11, true, 1},
        {"ab", "abc", 11, false, -1},   // a prefix first
        {"", "a", 11, false, -1},
        {"abcX", "abcY", 3, false, 0},  // no zero byte within the size: the size ends both
        {"1", "a", 11, false, -1},      // digits before letters
        {"\xE1", "b", 11, false, -1},   // a-acute sorts with a
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        const auto a = Bytes(c.a, c.size), b = Bytes(c.b, c.size);
        EXPECT_EQ(Sign(collation.CompareText(a.data(), b.data(), c.size, c.case_insensitive)), c.expected);
        EXPECT_EQ(Sign(collation.CompareText(b.data(), a.data(), c.size, c.case_insensitive)), -c.expected);
        // Both buffers must be byte-for-byte unchanged after both calls, because CompareText is
        // meant to compare cached records and callers' buffers directly.
        EXPECT_EQ(a, Bytes(c.a, c.size));
        EXPECT_EQ(b, Bytes(c.b, c.size));
    }
}

// Stores unit i little-endian at byte 2*i only while both of its bytes fit. With size 22 up to 11
// units fit, and any bytes that are left stay zero and act as the terminator.
std::vector<std::byte> Wide(std::u16string_view text, std::size_t size) {
    std::vector<std::byte> out(size);
    for (std::size_t i = 0; i < text.size() && 2 * i + 1 < size; ++i) StoreLE<std::uint16_t>(out.data() + 2 * i, text[i]);
    return out;
}

TEST(Collation, WideTextFollowsTheEightBitOrderAndPutsOtherCharactersLast) {
    const Collation collation(EngineLocale::Pinned());
    struct Case {
        std::u16string a, b;
        bool case_insensitive;
        int expected;
    };
    const std::vector<Case> cases = {
        {u"abc", u"ABD", true, -1}, {u"a", u"A", false, -1}, {u"a", u"A", true, 0},
        {u"\u20AC", u"a", false, -1},  // the euro sign is an 8-bit symbol: before letters
        {u"z", u"\u0416", false, -1},  // Cyrillic has no 8-bit place: after everything
        {u"ab", u"abc", false, -1},
    };
    for (const Case& c : cases) {
        // Traces the case's index in the vector, because the UTF-16 texts cannot be joined into a
        // trace string the way the 8-bit ones are.
        SCOPED_TRACE(&c - cases.data());
        const auto a = Wide(c.a, 22), b = Wide(c.b, 22);
        EXPECT_EQ(Sign(collation.CompareWideText(a.data(), b.data(), 22, c.case_insensitive)), c.expected);
        EXPECT_EQ(Sign(collation.CompareWideText(b.data(), a.data(), 22, c.case_insensitive)), -c.expected);
    }
}

// Index order and SQL comparison must agree, or a search through an index misses rows that a
// scan finds: every pair of short texts over letters of both cases, accents, digits and symbols.
TEST(Collation, TextOrderIsTheOrderOfSqlComparison) {
    // The second locale is the pinned one with the Turkish locale id and collation applied, so
    // each random pair is checked under two different text orders.
    EngineLocale turkish = EngineLocale::Pinned();
    turkish.LocaleId = kTurkishLocaleId;
    SetTurkishCollation(turkish);
    for (const EngineLocale& locale : {EngineLocale::Pinned(), turkish}) {
        SCOPED_TRACE(locale.LocaleId);
        const Collation collation(locale);
        const std::string alphabet = "aAbB\xE1\xC1 1?iI\xFD\xDD";
        const std::u16string wide_alphabet = u"aAbB\u00E1\u00C1 1?\u0416\u0436iI\u00FD\u00DD";
        // The fixed seed makes the 4000 rounds repeat the same pairs on every run, so a failure
        // can be reproduced.
        std::mt19937 random(7);
        for (int round = 0; round < 4000; ++round) {
            std::string a, b;
            std::u16string wa, wb;
            for (auto [text, wide] : {std::pair{&a, &wa}, std::pair{&b, &wb}}) {
                // Each text gets 0 to 4 characters. The 8-bit and wide texts grow in lockstep, so
                // both have the same length.
                for (auto n = random() % 5; n > 0; --n) {
                    *text += alphabet[random() % alphabet.size()];
                    *wide += wide_alphabet[random() % wide_alphabet.size()];
                }
            }
            SCOPED_TRACE(a + " vs " + b);
            for (const bool ci : {false, true}) {
                // 8 bytes always leave room for the zero byte after at most 4 characters.
                // Likewise, 12 bytes hold 6 units, so the wide texts are always terminated within
                // the size.
                const auto ba = Bytes(a, 8), bb = Bytes(b, 8);
                ASSERT_EQ(Sign(collation.CompareText(ba.data(), bb.data(), 8, ci)),
                          Sign(AnsiCompare(locale, a, b, ci)));
                const auto wide_a = Wide(wa, 12), wide_b = Wide(wb, 12);
                ASSERT_EQ(Sign(collation.CompareWideText(wide_a.data(), wide_b.data(), 12, ci)),
                          Sign(AnsiCompareWide(locale, wa, wb, ci)));
            }
        }
        // Case breaks ties only: Ab sorts before az, as in a dictionary.
        const auto ab = Bytes("Ab", 8), az = Bytes("az", 8);
        EXPECT_LT(collation.CompareText(ab.data(), az.data(), 8, false), 0);
    }
}

template <typename T>
std::vector<std::byte> Value(T v) {
    // Eight zeroed bytes, enough for any indexed type. An integer fills only the low bytes, so the
    // boolean cases put 1, 2, 0 or 255 in a[0].
    std::vector<std::byte> out(8);
    // A double is stored as its bit pattern in little-endian order, which is the layout
    // CompareValues reads with LoadDoubleLE.
    if constexpr (std::is_floating_point_v<T>)
        StoreLE<std::uint64_t>(out.data(), std::bit_cast<std::uint64_t>(v));
    else
        StoreLE<T>(out.data(), v);
    return out;
}

TEST(Collation, ValuesOfEveryIndexableType) {
    const Collation collation(EngineLocale::Pinned());
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // k18991230 is 1899-12-30 in milliseconds since 0001-01-01. For example, k18991230 - 0.75*kDay
    // is 06:00 on 1899-12-29, date-time value -1.25, while noon of that day is -1.5. Both truncate
    // to -1, so they are ordered by absolute value and morning comes first. Likewise, 1000.2 and
    // 999.9 both round to 1000 ms and compare equal.
    constexpr double kDay = 86400000.0, k18991230 = 693594 * kDay;
    struct Case {
        const char* name;
        TFieldType type;
        std::vector<std::byte> a, b;
        int expected;
    };
    const std::vector<Case> cases = {
        {"smallint signed", ftSmallint, Value<std::int16_t>(-1), Value<std::int16_t>(1), -1},
        {"word unsigned", ftWord, Value<std::uint16_t>(0xFFFF), Value<std::uint16_t>(1), 1},
        {"integer", ftInteger, Value<std::int32_t>(INT32_MIN), Value<std::int32_t>(0), -1},
        {"largeint", ftLargeint, Value<std::int64_t>(-(std::int64_t{1} << 40)), Value<std::int64_t>(1), -1},
        {"two true bytes", ftBoolean, Value<std::uint8_t>(1), Value<std::uint8_t>(2), 0},
        {"false before true", ftBoolean, Value<std::uint8_t>(0), Value<std::uint8_t>(255), -1},
        {"float", ftFloat, Value(-0.5), Value(0.25), -1},
        {"NaN after infinity", ftFloat, Value(nan), Value(inf), 1},
        {"NaN equals NaN", ftFloat, Value(nan), Value(-nan), 0},
        {"currency NaN after numbers", ftCurrency, Value(nan), Value(-1.0), 1},
        {"BCD never orders", ftBCD, Value<std::int64_t>(1), Value<std::int64_t>(2), 0},
        {"date", ftDate, Value<std::int32_t>(5), Value<std::int32_t>(6), -1},
        {"day numbers below 1 count as 1", ftDate, Value<std::int32_t>(-7), Value<std::int32_t>(1), 0},
        {"time", ftTime, Value<std::int32_t>(1000), Value<std::int32_t>(999), 1},
        {"date-time within half a ms", ftDateTime, Value(k18991230 + 1000.2), Value(k18991230 + 999.9), 0},
        {"date-time one ms apart", ftDateTime, Value(k18991230 + 1000.0), Value(k18991230 + 1001.0), -1},
        {"morning before noon before 1899-12-30", ftDateTime, Value(k18991230 - 0.75 * kDay),
         Value(k18991230 - 0.5 * kDay), -1},
        {"a day before the next", ftDateTime, Value(k18991230 - 0.25 * kDay), Value(k18991230 + 0.25 * kDay), -1},
        {"date-time NaN last", ftDateTime, Value(nan), Value(k18991230), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The field stays -1 and the offset 0. CompareValues reads only the type and size, and the
        // size matters only for the text types.
        KeyField key;
        key.type = c.type;
        key.size = 8;
        EXPECT_EQ(Sign(collation.CompareValues(key, c.a.data(), c.b.data())), c.expected);
        EXPECT_EQ(Sign(collation.CompareValues(key, c.b.data(), c.a.data())), -c.expected);
    }
}

// Two fields (integer, string) and the sequence, in slots laid out by RecordSlots.
class CollationKeys : public ::testing::Test {
protected:
    // Slots have an integer field n of 4 bytes and a string field s of 11 bytes. The geometry
    // supplies their offsets, the null flags and the place of the record identifier.
    CollationKeys() {
        const std::vector<FieldHeaderType> fields = {{std::string(1, 'n'), ftInteger, 4, false},
                                                     {std::string(1, 's'), ftString, 11, false}};
        geometry_ = RecordGeometry::Compute(fields, kCurrentVersion);
    }
    // n null when nullopt.
    std::vector<std::byte> Slot(std::optional<std::int32_t> n, std::string_view s, std::uint32_t id) const {
        // The slot starts all zero, so the copied text needs no terminator of its own.
        std::vector<std::byte> slot(static_cast<std::size_t>(geometry_.recInfoBufferSize));
        if (n) StoreLE<std::int32_t>(slot.data() + geometry_.fieldOffsets[0], *n);
        // Clears the null flag when n is given and sets it when n is nullopt.
        SetFieldNull(slot.data(), geometry_, 0, !n);
        std::memcpy(slot.data() + geometry_.fieldOffsets[1], s.data(), s.size());
        SetRecordId(slot.data(), geometry_, id);
        return slot;
    }
    // For field -1 the type, offset and size stay at their defaults, because CompareKeys reads
    // only the record identifier for the sequence.
    KeyField Key(std::int32_t field, bool descending) const {
        KeyField key;
        key.field = field;
        if (field >= 0) {
            key.type = field == 0 ? ftInteger : ftString;
            key.offset = geometry_.fieldOffsets[static_cast<std::size_t>(field)];
            key.size = field == 0 ? 4 : 11;
        }
        key.descending = descending;
        return key;
    }
    RecordGeometry geometry_;
};

TEST_F(CollationKeys, NullsDirectionsAndTheSequence) {
    const Collation collation(EngineLocale::Pinned());
    struct Case {
        const char* name;
        std::vector<KeyField> keys;
        std::vector<std::byte> a, b;
        int expected;
    };
    // Trace of "null last descending": the null a gives Order(false, true) = -1, and the
    // descending key negates that to 1. In "equal keys then the sequence", n is not a key, so
    // equal s values fall through to the identifiers 9 and 8. The sequence case expects identifier
    // 0xFFFFFFFF after 1 even though the key is descending.
    const std::vector<Case> cases = {
        {"null first ascending", {Key(0, false)}, Slot(std::nullopt, "", 1), Slot(-5, "", 2), -1},
        {"null last descending", {Key(0, true)}, Slot(std::nullopt, "", 1), Slot(-5, "", 2), 1},
        {"two nulls equal", {Key(0, false)}, Slot(std::nullopt, "a", 1), Slot(std::nullopt, "b", 2), 0},
        {"second field decides", {Key(0, false), Key(1, true)}, Slot(3, "a", 1), Slot(3, "b", 2), 1},
        {"first field decides", {Key(0, true), Key(1, false)}, Slot(3, "a", 1), Slot(4, "b", 2), 1},
        {"sequence ascending whatever the direction", {Key(-1, true)}, Slot(0, "", 1), Slot(0, "", 0xFFFFFFFF), -1},
        {"equal keys then the sequence", {Key(1, false), Key(-1, false)}, Slot(0, "x", 9), Slot(1, "x", 8), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sign(collation.CompareKeys(c.keys, geometry_, c.a.data(), c.b.data())), c.expected);
        // The swapped call must give the opposite sign, and this also checks that null handling
        // and descending keys are symmetric.
        EXPECT_EQ(Sign(collation.CompareKeys(c.keys, geometry_, c.b.data(), c.a.data())), -c.expected);
    }
}

}  // namespace
}  // namespace kelo
