/*
 * Tests pin down the tagged value and its helpers: the byte layout of each payload, nulls, links
 * and copies, the errors the getters raise, the common-type tables, conversions, comparisons, the
 * day-count calendar and unique names. Small builders (Str, Int, Date, Memo and the rest) create
 * each value through one setter via Make. Show turns a result into one "Type:text" string, so a
 * case can expect either that text or an exception message. NativeOf turns a raised KTblException
 * into its native error code. Expected date and float texts follow the engine locale, which only
 * the decimal-separator test changes, restoring it at its end.
 */
#include "sql/KTblCommon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "platform/Locale.h"
#include "sql/KTblExcept.h"

namespace kelo {
namespace {

using ::testing::MatchesRegex;

// "Type:text" with the value's own text, "Type:NULL" for null; the tag's message name.
std::string Show(const TKTblDataValue& v) {
    // The name is taken before the null check so a null still shows its tag, e.g. Null(ftDate)
    // shows "Date:NULL".
    const std::string name = DataTypeName(v.DataType());
    if (v.IsNull()) return name + ":NULL";
    // Each case calls the getter for that exact tag, because getters raise on any other tag;
    // strings and memos fall to the default, and memo's message name prints as "unknown".
    switch (v.DataType()) {
        case ftSmallint: return name + ":" + std::to_string(v.AsSmallInt());
        case ftWord: return name + ":" + std::to_string(v.AsWord());
        case ftLargeint: return name + ":" + std::to_string(v.AsLargeInt());
        case ftInteger:
        case ftAutoInc: return name + ":" + std::to_string(v.AsInteger());
        case ftBoolean: return name + (v.AsBoolean() ? ":true" : ":false");
        case ftFloat:
        case ftCurrency: return name + ":" + FloatToText(v.AsFloat());
        case ftDate: return name + ":" + DateToText(v.AsDateTime());
        case ftTime: return name + ":" + TimeToText(v.AsDateTime());
        case ftDateTime: return name + ":" + DateTimeToText(v.AsDateTime());
        // The UTF-16 units become 8-bit text so the result fits a std::string; the conversion
        // cases expect "\x80x" to come back unchanged this way.
        case ftWideString: return name + ":" + WideToAnsi(v.AsWideString());
        default: return name + ":" + v.AsString();
    }
}

// Runs one setter on a fresh value and returns it, so each builder below is a single expression
// usable inside case tables.
template <typename Set>
TKTblDataValue Make(Set set) {
    TKTblDataValue v;
    set(v);
    return v;
}
TKTblDataValue Str(std::string_view s) { return Make([&](auto& v) { v.SetString(s); }); }
TKTblDataValue Int(std::int32_t n) { return Make([&](auto& v) { v.SetInteger(n); }); }
TKTblDataValue Small(std::int16_t n) { return Make([&](auto& v) { v.SetSmallInt(n); }); }
TKTblDataValue Large(std::int64_t n) { return Make([&](auto& v) { v.SetLargeInt(n); }); }
TKTblDataValue Flt(double x) { return Make([&](auto& v) { v.SetFloat(x); }); }
TKTblDataValue Cur(double x) { return Make([&](auto& v) { v.SetCurrency(x); }); }
TKTblDataValue Bool(bool b) { return Make([&](auto& v) { v.SetBoolean(b); }); }
// EncodeDate gives the day-count form (2024-01-01 is 45292); the payload adds 693594 to it, so
// 45292 + 693594 = 738886, the day number the layout test expects.
TKTblDataValue Date(int y, int m, int d) { return Make([&](auto& v) { v.SetDate(EncodeDate(y, m, d)); }); }
TKTblDataValue Time(int h, int n, int s, int ms) { return Make([&](auto& v) { v.SetTime(EncodeTime(h, n, s, ms)); }); }
// The two day counts add up: 00:00:01 is 1/86400 of a day, so the stamp is 45292 + 1/86400.
TKTblDataValue Stamp(int y, int m, int d, int h, int n, int s, int ms) {
    return Make([&](auto& v) { v.SetDateTime(EncodeDate(y, m, d) + EncodeTime(h, n, s, ms)); });
}
TKTblDataValue Null(TFieldType t) { return Make([&](auto& v) { v.SetNull(t); }); }
// A memo has no setter of its own, so its bytes are copied as an ftMemo payload; memo text carries
// no zero byte, so DataSize equals the text length.
TKTblDataValue Memo(std::string_view s) {
    return Make([&](auto& v) { v.SetPayload(ftMemo, std::as_bytes(std::span<const char>(s.data(), s.size()))); });
}
TKTblDataValue Wide(std::u16string_view s) { return Make([&](auto& v) { v.SetWideString(s); }); }

// Returns 0 when f raises nothing, so a missing error fails against any nonzero expected code;
// exceptions of other types are not caught and fail the test.
std::int32_t NativeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KTblException& e) {
        return e.NativeError();
    }
    return 0;
}

// Each case gives the expected DataSize and the payload bytes in hex, little-endian, e.g. Int(258)
// = 0x0102 gives "02010000". Date and time hold 32-bit numbers but report DataSize 8, with the
// last four bytes zero.
TEST(TKTblDataValue, PayloadsUseTheRecordLayouts) {
    struct Case {
        TKTblDataValue value;
        std::int32_t size;
        std::string bytes;  // hex of the first `size` bytes
    };
    // Formats exactly DataSize bytes as two uppercase hex digits each, so a null value yields "".
    auto hex = [](const TKTblDataValue& v) {
        std::string out;
        char b[4];
        for (std::int32_t i = 0; i < v.DataSize(); ++i) {
            std::snprintf(b, sizeof b, "%02X", std::to_integer<unsigned>(v.Data()[i]));
            out += b;
        }
        return out;
    };
    const std::vector<Case> cases = {
        {Str("ab"), 3, "616200"},
        {Wide(u"a\u20AC"), 6, "6100AC200000"},
        {Small(-2), 2, "FEFF"},
        {Int(258), 4, "02010000"},
        {Large(-1), 8, "FFFFFFFFFFFFFFFF"},
        {Bool(true), 1, "01"},
        {Flt(1.0), 8, "000000000000F03F"},
        // 2024-01-01 is day 738886 counting 0001-01-01 as day 1.
        {Date(2024, 1, 1), 8, "46460B0000000000"},
        {Time(1, 0, 0, 5), 8, "85EE360000000000"},
        // Day number x 86,400,000 + milliseconds: 738886 x 86400000 + 1000 as a double.
        {Stamp(2024, 1, 1, 0, 0, 1, 0), 8, "00F495D2EC07CD42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.value));
        EXPECT_EQ(c.value.DataSize(), c.size);
        EXPECT_EQ(hex(c.value), c.bytes);
    }
    // Reads the stamp payload back as a little-endian double, checking the day x 86,400,000 +
    // milliseconds formula apart from the hex text.
    EXPECT_EQ(LoadDoubleLE(Stamp(2024, 1, 1, 0, 0, 1, 0).Data()), 738886.0 * 86400000 + 1000);
}

TEST(TKTblDataValue, NullsEmptyTextsCopiesAndLinks) {
    EXPECT_TRUE(Str("").IsNull());
    // The text ends at its first zero byte, so a view starting with one is empty and therefore
    // null.
    EXPECT_TRUE(Str(std::string_view("\0x", 2)).IsNull());  // text ends at a zero byte
    // "ab\0c" keeps only "ab", plus its terminating zero: 2 + 1 = 3 bytes.
    EXPECT_EQ(Str(std::string_view("ab\0c", 4)).DataSize(), 3);
    EXPECT_EQ(Str("").DataType(), ftString);
    EXPECT_TRUE(Wide(u"").IsNull());
    const TKTblDataValue null_date = Null(ftDate);
    EXPECT_EQ(null_date.DataSize(), 0);
    EXPECT_EQ(null_date.DataType(), ftDate);

    // Link reads these bytes in place: once 78 is stored, the linked value sees 78, while the copy
    // taken earlier still reads 77 because copies are deep.
    std::array<std::byte, 4> record{};
    StoreLE<std::int32_t>(record.data(), 77);
    TKTblDataValue linked;
    linked.Link(ftInteger, record.data(), 4);
    EXPECT_TRUE(linked.IsDataLinked());
    const TKTblDataValue copy = linked;
    EXPECT_FALSE(copy.IsDataLinked());
    StoreLE<std::int32_t>(record.data(), 78);
    EXPECT_EQ(linked.AsInteger(), 78);
    EXPECT_EQ(copy.AsInteger(), 77);

    // Unlike SetNull, which keeps the tag, Clear also resets the tag to ftUnknown.
    TKTblDataValue cleared = Int(5);
    cleared.Clear();
    EXPECT_TRUE(cleared.IsNull());
    EXPECT_EQ(cleared.DataType(), ftUnknown);
}

// Each pair holds a getter call and the native error it must raise; getters never convert, so even
// the string "1" raises 2107 from AsInteger.
TEST(TKTblDataValue, GettersRaiseForNullOrAnotherTag) {
    const std::vector<std::pair<std::function<void()>, std::int32_t>> cases = {
        {[] { (void)Str("1").AsInteger(); }, 2107},  {[] { (void)Null(ftInteger).AsInteger(); }, 2107},
        {[] { (void)Int(1).AsFloat(); }, 60},        {[] { (void)Int(1).AsSmallInt(); }, 61},
        {[] { (void)Int(1).AsLargeInt(); }, 62},     {[] { (void)Int(1).AsWord(); }, 63},
        {[] { (void)Int(1).AsBoolean(); }, 2113},    {[] { (void)Flt(1).AsDateTime(); }, 2140},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(NativeOf(cases[i].first), cases[i].second);
    }
    // Retag only changes the tag; AsInteger accepts ftAutoInc as well as ftInteger.
    TKTblDataValue autoinc = Int(9);
    autoinc.Retag(ftAutoInc);
    EXPECT_EQ(autoinc.AsInteger(), 9);
    EXPECT_EQ(Cur(2.5).AsFloat(), 2.5);
    // A time value's day part is 1899-12-30.
    EXPECT_DOUBLE_EQ(Time(12, 0, 0, 0).AsDateTime(), 0.5);
    EXPECT_EQ(Int(-4).AsString(), "-4");
    EXPECT_EQ(Flt(0.5).AsString(), "0.5");
    // AsString returns "" for a Boolean, since it is neither text, an integer nor a float.
    EXPECT_EQ(Bool(true).AsString(), "");
}

// Checks symmetry over every pair, including blob, BCD and unknown; the trace adds the numeric
// tags because several message names print as "unknown".
TEST(CommonDataType, IsSymmetricAndMeetsWordAsInteger) {
    const TFieldType all[] = {ftString,  ftWideString, ftMemo,  ftFmtMemo, ftSmallint, ftInteger,
                              ftWord,    ftAutoInc,    ftLargeint, ftBoolean, ftFloat, ftCurrency,
                              ftDate,    ftTime,       ftDateTime, ftBlob,    ftBCD,   ftUnknown};
    for (TFieldType a : all)
        for (TFieldType b : all) {
            SCOPED_TRACE(DataTypeName(a) + "/" + DataTypeName(b) + " " + std::to_string(a) + "/" + std::to_string(b));
            EXPECT_EQ(CommonDataType(a, b), CommonDataType(b, a));
        }
    struct Case {
        TFieldType a, b, common;
    };
    // Word meets either signed 16-bit or 32-bit integers as Integer, which holds both ranges; memo
    // meets only strings; date meets time as DateTime.
    const Case cases[] = {
        {ftWord, ftSmallint, ftInteger},   {ftWord, ftInteger, ftInteger},   {ftWord, ftAutoInc, ftInteger},
        {ftWord, ftWord, ftWord},          {ftWord, ftBoolean, ftWord},      {ftSmallint, ftSmallint, ftSmallint},
        {ftInteger, ftLargeint, ftLargeint}, {ftLargeint, ftFloat, ftFloat}, {ftFloat, ftCurrency, ftCurrency},
        {ftString, ftInteger, ftString},   {ftWideString, ftString, ftWideString}, {ftMemo, ftString, ftString},
        {ftMemo, ftMemo, ftUnknown},       {ftMemo, ftInteger, ftUnknown},   {ftDate, ftTime, ftDateTime},
        {ftDate, ftDate, ftDate},          {ftInteger, ftDate, ftDateTime},  {ftBoolean, ftCurrency, ftUnknown},
        {ftBoolean, ftDate, ftUnknown},    {ftCurrency, ftDateTime, ftUnknown}, {ftBlob, ftString, ftUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(DataTypeName(c.a) + "/" + DataTypeName(c.b));
        EXPECT_EQ(CommonDataType(c.a, c.b), c.common);
    }
    // Only comparison lets a string meet a date type as that date type; for other operators string
    // against date stays String.
    EXPECT_EQ(CommonCompareType(ftString, ftDate), ftDate);
    EXPECT_EQ(CommonCompareType(ftTime, ftString), ftTime);
    EXPECT_EQ(CommonDataType(ftString, ftDate), ftString);
}

TEST(ConvertDataValue, ConvertsOrRaisesItsNative) {
    struct Case {
        TKTblDataValue value;
        TFieldType target;
        std::string expected;  // Show() of the result, or the exception text
    };
    // Each entry holds either Show of the result or the exception text. 2092 marks a pair that is
    // never converted (String to AutoInc); 2093 marks one that failed inside (out of range, bad
    // parse). Floats round ties to even (2.5 to 2, 3.5 to 4), so the 18:00 stamp 45292.75 becomes
    // 45293 and 06:00 (0.25) becomes 0. An integer converted to a date is read as a day count.
    const std::vector<Case> cases = {
        // From strings.
        {Str("42"), ftInteger, "Integer:42"},
        {Str(" -7 "), ftSmallint, "SmallInt:-7"},
        {Str("$FF"), ftWord, "Word:255"},
        {Str("5000000000"), ftLargeint, "LargeInt:5000000000"},
        {Str("5000000000"), ftInteger, "Can't convert data type from 'String' to 'Integer' - Native error: 02093"},
        {Str("70000"), ftSmallint, "Can't convert data type from 'String' to 'SmallInt' - Native error: 02093"},
        {Str("-1"), ftWord, "Can't convert data type from 'String' to 'Word' - Native error: 02093"},
        {Str("12x"), ftInteger, "Can't convert data type from 'String' to 'Integer' - Native error: 02093"},
        {Str("TRUE"), ftBoolean, "Boolean:true"},
        {Str("yes"), ftBoolean, "Boolean:false"},
        {Str("2.5"), ftFloat, "Float:2.5"},
        {Str("1e3"), ftCurrency, "Currency:1000"},
        {Str("2,5"), ftFloat, "Can't convert data type from 'String' to 'Float' - Native error: 02093"},
        {Str("2024-02-29"), ftDate, "Date:2024-02-29"},
        {Str("2023-02-29"), ftDate, "Can't convert data type from 'String' to 'Date' - Native error: 02093"},
        {Str("2024-02-29 13:45:10"), ftDateTime, "DateTime:2024-02-29 13:45:10"},
        {Str("13:45"), ftTime, "Time:13:45:00"},
        {Str("1:05 PM"), ftTime, "Time:13:05:00"},
        {Str("abc"), ftMemo, "unknown:abc"},
        {Str("\x80x"), ftWideString, "WideString:\x80x"},
        {Str("1"), ftAutoInc, "Can't convert data type from 'String' to 'AutoInc' - Native error: 02092"},
        {Str("1"), ftBlob, "Can't convert data type from 'String' to 'unknown' - Native error: 02092"},
        // From integers: range-checked narrowing.
        {Int(70000), ftSmallint, "Can't convert data type from 'Integer' to 'SmallInt' - Native error: 02093"},
        {Int(-1), ftWord, "Can't convert data type from 'Integer' to 'Word' - Native error: 02093"},
        {Large(1LL << 40), ftInteger, "Can't convert data type from 'LargeInt' to 'Integer' - Native error: 02093"},
        {Small(-5), ftLargeint, "LargeInt:-5"},
        {Int(70000), ftString, "String:70000"},
        {Int(0), ftBoolean, "Boolean:false"},
        {Int(3), ftFloat, "Float:3"},
        {Int(45292), ftDate, "Date:2024-01-01"},
        {Int(5), ftAutoInc, "AutoInc:5"},
        {Small(5), ftAutoInc, "Can't convert data type from 'SmallInt' to 'AutoInc' - Native error: 02092"},
        {Int(5), ftMemo, "Can't convert data type from 'Integer' to 'unknown' - Native error: 02092"},
        // From Boolean.
        {Bool(true), ftString, "String:true"},
        {Bool(true), ftWord, "Word:1"},
        {Bool(false), ftFloat, "Float:0"},
        {Bool(true), ftDate, "Can't convert data type from 'Boolean' to 'Date' - Native error: 02093"},
        {Bool(true), ftCurrency, "Can't convert data type from 'Boolean' to 'Currency' - Native error: 02093"},
        // From floats: ties to even, range-checked.
        {Flt(2.5), ftInteger, "Integer:2"},
        {Flt(3.5), ftInteger, "Integer:4"},
        {Flt(-2.5), ftSmallint, "SmallInt:-2"},
        {Flt(1e10), ftInteger, "Can't convert data type from 'Float' to 'Integer' - Native error: 02093"},
        {Flt(1e10), ftLargeint, "LargeInt:10000000000"},
        {Flt(1e300), ftLargeint, "Can't convert data type from 'Float' to 'LargeInt' - Native error: 02093"},
        {Flt(0.25), ftString, "String:0.25"},
        {Flt(1e20), ftString, "String:1E20"},
        {Flt(45292.5), ftDateTime, "DateTime:2024-01-01 12:00:00"},
        {Cur(1.5), ftFloat, "Float:1.5"},
        {Cur(1.5), ftDate, "Can't convert data type from 'Currency' to 'Date' - Native error: 02093"},
        {Flt(1e9), ftDate, "Can't convert data type from 'Float' to 'Date' - Native error: 02093"},
        // From dates and times.
        {Stamp(2024, 1, 1, 18, 0, 0, 0), ftDate, "Date:2024-01-01"},
        {Stamp(2024, 1, 1, 18, 0, 0, 0), ftTime, "Time:18:00:00"},
        {Stamp(2024, 1, 1, 18, 0, 0, 0), ftInteger, "Integer:45293"},
        {Date(2024, 1, 1), ftFloat, "Float:45292"},
        {Date(2024, 1, 1), ftString, "String:2024-01-01"},
        {Time(6, 0, 0, 0), ftFloat, "Float:0.25"},
        {Time(6, 0, 0, 0), ftInteger, "Integer:0"},
        {Time(6, 30, 0, 0), ftString, "String:06:30:00"},
        // From memo and wide strings.
        {Memo("text"), ftString, "String:text"},
        {Memo("text"), ftInteger, "Can't convert data type from 'unknown' to 'Integer' - Native error: 02092"},
        {Wide(u"12"), ftInteger, "Integer:12"},
        {Wide(u"a\u4E2D"), ftString, "String:a?"},
        // Nulls take the tag only.
        {Null(ftBoolean), ftDate, "Date:NULL"},
        {Null(ftString), ftAutoInc, "AutoInc:NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.value) + " to " + DataTypeName(c.target));
        // ConvertDataValue changes its argument in place and the case table is const, so each case
        // converts a copy.
        TKTblDataValue v = c.value;
        try {
            ConvertDataValue(v, c.target);
            EXPECT_EQ(Show(v), c.expected);
        } catch (const KTblException& e) {
            // If a conversion succeeds where an error was expected, the Show check above fails
            // instead.
            EXPECT_EQ(e.what(), c.expected);
        }
    }
    TKTblDataValue memo = Memo("text");
    // A memo carries no terminating zero; as a string it gains one, so "text" grows from 4 to 5
    // bytes.
    ConvertDataValue(memo, ftString);
    EXPECT_EQ(memo.DataSize(), 5);  // a terminating zero is added
}

TEST(ConvertDataValue, FollowsTheLocaleDecimalSeparator) {
    // Starts from the pinned locale and changes only the decimal separator, so parsing and float
    // text both use ','.
    EngineLocale comma = EngineLocale::Pinned();
    comma.DecimalSeparator = ',';
    const EngineLocale previous = SetEngineLocale(comma);
    TKTblDataValue v = Str("2,5");
    ConvertDataValue(v, ftFloat);
    EXPECT_EQ(v.AsFloat(), 2.5);
    ConvertDataValue(v, ftString);
    EXPECT_EQ(v.AsString(), "2,5");
    TKTblDataValue dot = Str("2.5");
    // With ',' as the separator, "2.5" no longer parses and raises 2093.
    EXPECT_EQ(NativeOf([&] { ConvertDataValue(dot, ftFloat); }), 2093);
    // Puts back the locale SetEngineLocale returned, so the following tests see the earlier
    // separator.
    SetEngineLocale(previous);
}

TEST(CompareDataValues, ResultsByCommonType) {
    struct Case {
        TKTblDataValue left, right;
        bool case_insensitive = false, partial_key = false;
        TKTblCompareResult expected;
    };
    // A null side never raises, even for a blob. "2" against 10 compares as strings, so "2" is
    // greater. Case only breaks ties: "Ab" < "az". With partial_key only the right operand's
    // length counts, so "abcdef" equals "abc", but the shorter "ab" is lower than "abc".
    const std::vector<Case> cases = {
        {Null(ftInteger), Null(ftInteger), false, false, kcrBothNull},
        {Null(ftBlob), Str("x"), false, false, kcrLeftNull},     // never raises for a null side
        {Flt(1), Null(ftMemo), false, false, kcrRightNull},
        {Str("2"), Int(10), false, false, kcrGreater},            // as strings
        {Int(2), Flt(10), false, false, kcrLower},
        {Large(1LL << 40), Int(5), false, false, kcrGreater},
        {Small(-1), Int(-1), false, false, kcrEqual},
        {Bool(false), Bool(true), false, false, kcrLower},
        {Str("abc"), Str("ABC"), false, false, kcrLower},
        {Str("abc"), Str("ABC"), true, false, kcrEqual},
        {Str("Ab"), Str("az"), false, false, kcrLower},            // case only breaks ties
        {Str("abcdef"), Str("abc"), false, true, kcrEqual},
        {Str("ab"), Str("abc"), false, true, kcrLower},
        {Wide(u"\u00E9t\u00E9"), Str("\xC9T\xC9"), true, false, kcrEqual},
        {Wide(u"abc"), Wide(u"ab"), false, true, kcrEqual},
        {Str("2024-01-01"), Date(2024, 1, 1), false, false, kcrEqual},
        {Date(2024, 1, 2), Str("2024-01-01"), false, false, kcrGreater},
        {Stamp(2024, 1, 1, 18, 0, 0, 0), Date(2024, 1, 1), false, false, kcrGreater},
        {Stamp(2024, 1, 1, 0, 0, 0, 1), Stamp(2024, 1, 1, 0, 0, 0, 0), false, false, kcrGreater},
        {Time(1, 0, 0, 0), Time(1, 0, 0, 0), false, false, kcrEqual},
        {Int(5), Int(5), false, false, kcrEqual},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // CompareDataValues converts both operands in place, so each case works on copies of the
        // table's values.
        Case c = cases[i];
        EXPECT_EQ(CompareDataValues(c.left, c.right, c.case_insensitive, c.partial_key), c.expected);
    }
    // A date set from a day count with a time of day keeps the day only.
    TKTblDataValue d1 = Date(2024, 1, 1), d2;
    // 0.75 is 18:00, which SetDate drops, keeping the day only.
    d2.SetDate(EncodeDate(2024, 1, 1) + 0.75);
    EXPECT_EQ(CompareDataValues(d1, d2, false, false), kcrEqual);

    TKTblDataValue memo1 = Memo("a"), memo2 = Memo("a"), b = Bool(true), c = Cur(1);
    // Memo against memo, and Boolean against Currency, have no common type and raise 25 instead of
    // comparing.
    EXPECT_EQ(NativeOf([&] { CompareDataValues(memo1, memo2, false, false); }), 25);
    EXPECT_EQ(NativeOf([&] { CompareDataValues(b, c, false, false); }), 25);
    TKTblDataValue bad = Str("soon"), date = Date(2024, 1, 1);
    // "soon" must be parsed as a date to meet the date and cannot be, so it raises 2093.
    EXPECT_EQ(NativeOf([&] { CompareDataValues(bad, date, false, false); }), 2093);
}

TEST(DayCount, CalendarAndClock) {
    // 1899-12-30 is day 0 of the day-count form and 0001-01-01 is day -693593.
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
    EXPECT_EQ(EncodeDate(2024, 1, 1), 45292);
    EXPECT_EQ(EncodeDate(1, 1, 1), -693593);
    int y = 0, m = 0, d = 0;
    // Each day count decodes to a calendar date that encodes back to the same count, including
    // negative counts.
    for (double dc : {-693593.0, -1.0, 0.0, 59.0, 60.0, 45351.0, 2958465.0}) {
        SCOPED_TRACE(dc);
        DecodeDate(dc, y, m, d);
        EXPECT_EQ(EncodeDate(y, m, d), dc);
    }
    // The fraction of a negative day count is the time of day by its magnitude.
    DecodeDate(-1.25, y, m, d);
    EXPECT_EQ(d, 29);
    int h = 0, n = 0, s = 0, ms = 0;
    DecodeTime(-1.25, h, n, s, ms);
    EXPECT_EQ(h, 6);
    DecodeTime(EncodeTime(23, 59, 59, 999), h, n, s, ms);
    EXPECT_EQ(std::vector<int>({h, n, s, ms}), std::vector<int>({23, 59, 59, 999}));
    // DayOfWeekMonday numbers Monday as 1, so 1899-12-30 with 6 is a Saturday.
    EXPECT_EQ(DayOfWeekMonday(EncodeDate(2024, 1, 1)), 1);  // a Monday
    EXPECT_EQ(DayOfWeekMonday(EncodeDate(1899, 12, 30)), 6);
    EXPECT_EQ(DayOfWeekMonday(EncodeDate(1, 1, 1)), 1);
    // 2024 is a leap year, so its last day is day 366.
    EXPECT_EQ(DayOfYear(EncodeDate(2024, 12, 31)), 366);
    EXPECT_THROW(EncodeDate(2023, 2, 29), Exception);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), Exception);
}

TEST(MakeUniqueName, AppendsARandomNumber) {
    const std::string a = MakeUniqueName("@TABLE");
    EXPECT_THAT(a, MatchesRegex("@TABLE[0-9]+"));
    // substr(6) skips the six characters of "@TABLE" and leaves only the number.
    EXPECT_LT(std::stoll(a.substr(6)), 2147483647LL);
}

}  // namespace
}  // namespace kelo
