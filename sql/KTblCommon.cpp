/*
 * Implements the engine's tagged value TKTblDataValue and the functions built on it: type names
 * and kind tests, the table of common types for mixed operands, locale-aware text for dates, times
 * and floats, conversion between types, and the ordering of two values. A value either owns its
 * little-endian payload bytes in FOwned or, after Link, points at bytes held elsewhere.
 * ConvertDataValue rewrites a value in place and reports any failure as native error 2093 or 2092.
 * CompareDataValues first converts both sides to their common compare type, so the call changes
 * its arguments.
 */
#include "sql/KTblCommon.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "platform/Locale.h"
#include "platform/Random.h"
#include "sql/KTblExcept.h"

namespace kelo {

namespace {

// Payloads are little-endian in every kind; doubles go through their own load and store helpers.
template <typename T>
T LoadPayload(const std::byte* data) {
    if constexpr (std::is_same_v<T, double>) return LoadDoubleLE(data);
    else return LoadLE<T>(data);
}

template <typename T>
void StorePayload(std::byte* data, T value) {
    if constexpr (std::is_same_v<T, double>) StoreDoubleLE(data, value);
    else StoreLE<T>(data, value);
}

}  // namespace

// ---- The value ----

TKTblDataValue::TKTblDataValue(const TKTblDataValue& other) { *this = other; }

// A copy always owns its bytes: a linked source's payload is copied, so the copy does not depend
// on the linked buffer. A null source copies no bytes and gets size 0.
TKTblDataValue& TKTblDataValue::operator=(const TKTblDataValue& other) {
    if (this == &other) return *this;
    const std::byte* data = other.Data();
    std::vector<std::byte> copy(data, data + (other.FIsNull ? 0 : other.FDataSize));
    FDataType = other.FDataType;
    FDataSize = other.FIsNull ? 0 : other.FDataSize;
    FIsNull = other.FIsNull;
    FIsDataLinked = false;
    FLinked = nullptr;
    FOwned = std::move(copy);
    // Date and time payloads are padded to 8 owned bytes, the same room SetPayload and the date
    // setters reserve, while FDataSize keeps the payload's own size.
    if (!FIsNull && FOwned.size() < 8 && (FDataType == ftDate || FDataType == ftTime)) FOwned.resize(8);
    return *this;
}

TKTblDataValue::TKTblDataValue(TKTblDataValue&& other) noexcept { *this = std::move(other); }

// A move keeps a link as a link, so the target points at the same outside bytes; the source is
// then cleared.
TKTblDataValue& TKTblDataValue::operator=(TKTblDataValue&& other) noexcept {
    if (this == &other) return *this;
    FDataType = other.FDataType;
    FDataSize = other.FDataSize;
    FIsNull = other.FIsNull;
    FIsDataLinked = other.FIsDataLinked;
    FLinked = other.FLinked;
    FOwned = std::move(other.FOwned);
    other.Clear();
    return *this;
}

// Leaves a null ftUnknown value with no bytes and no link; SetNull, Allocate and Link all start
// from it, so no earlier payload or link survives a setter.
void TKTblDataValue::Clear() {
    FDataType = ftUnknown;
    FDataSize = 0;
    FIsNull = true;
    FIsDataLinked = false;
    FLinked = nullptr;
    FOwned.clear();
}

void TKTblDataValue::SetNull(TFieldType type) {
    Clear();
    FDataType = type;
}

// size is the number of zero-filled bytes reserved; data_size is the payload size recorded, which
// can be smaller, as for padded dates.
std::byte* TKTblDataValue::Allocate(TFieldType type, std::size_t size, std::int32_t data_size) {
    Clear();
    FDataType = type;
    FIsNull = false;
    FOwned.assign(size, std::byte{0});
    FDataSize = data_size;
    return FOwned.data();
}

void TKTblDataValue::SetInteger(std::int32_t value) { StorePayload(Allocate(ftInteger, 4, 4), value); }
void TKTblDataValue::SetSmallInt(std::int16_t value) { StorePayload(Allocate(ftSmallint, 2, 2), value); }
void TKTblDataValue::SetWord(std::uint16_t value) { StorePayload(Allocate(ftWord, 2, 2), value); }
void TKTblDataValue::SetLargeInt(std::int64_t value) { StorePayload(Allocate(ftLargeint, 8, 8), value); }
void TKTblDataValue::SetBoolean(bool value) { Allocate(ftBoolean, 1, 1)[0] = std::byte{value ? std::uint8_t{1} : std::uint8_t{0}}; }
void TKTblDataValue::SetFloat(double value) { StorePayload(Allocate(ftFloat, 8, 8), value); }
void TKTblDataValue::SetCurrency(double value) { StorePayload(Allocate(ftCurrency, 8, 8), value); }

// Dates, times and stamps are stored in their own units, converted from the day count: a day
// number, milliseconds of the day, and a millisecond stamp held as a double.
void TKTblDataValue::SetDate(double day_count) { StorePayload(Allocate(ftDate, 8, 8), DayCountToDayNumber(day_count)); }
void TKTblDataValue::SetTime(double day_count) { StorePayload(Allocate(ftTime, 8, 8), DayCountToMsOfDay(day_count)); }
void TKTblDataValue::SetDateTime(double day_count) { StorePayload(Allocate(ftDateTime, 8, 8), DayCountToMsStamp(day_count)); }

void TKTblDataValue::SetString(std::string_view text) {
    // Text ends at the first NUL, and empty text becomes a null string, so an empty string and
    // NULL are the same value. The recorded size counts a terminating zero: "abc" takes 4 bytes.
    text = text.substr(0, text.find('\0'));
    if (text.empty()) return SetNull(ftString);
    std::byte* data = Allocate(ftString, text.size() + 1, static_cast<std::int32_t>(text.size() + 1));
    std::memcpy(data, text.data(), text.size());
}

void TKTblDataValue::SetWideString(std::u16string_view text) {
    // Likewise for UTF-16: units are stored little-endian with a zero unit after them, so two
    // units take 2 × (2 + 1) = 6 bytes.
    text = text.substr(0, text.find(u'\0'));
    if (text.empty()) return SetNull(ftWideString);
    const std::size_t bytes = 2 * (text.size() + 1);
    std::byte* data = Allocate(ftWideString, bytes, static_cast<std::int32_t>(bytes));
    for (std::size_t i = 0; i < text.size(); ++i) StorePayload<std::uint16_t>(data + 2 * i, text[i]);
}

// Stores raw payload bytes under a given tag; dates and times get at least 8 bytes reserved, while
// the recorded size stays the payload's.
void TKTblDataValue::SetPayload(TFieldType type, std::span<const std::byte> payload) {
    const bool short_date = type == ftDate || type == ftTime;
    std::byte* data = Allocate(type, std::max<std::size_t>(payload.size(), short_date ? 8 : 0),
                               static_cast<std::int32_t>(payload.size()));
    std::memcpy(data, payload.data(), payload.size());
}

// Nothing is copied: the value points at payload, which must outlive it and any value moved from
// it; copying the value makes an owned one.
void TKTblDataValue::Link(TFieldType type, const std::byte* payload, std::int32_t size) {
    Clear();
    FDataType = type;
    FIsNull = false;
    FIsDataLinked = true;
    FLinked = payload;
    FDataSize = size;
}

// Every typed accessor raises KTblException with its own native error number for a null value or a
// wrong tag.
void TKTblDataValue::CheckTag(bool ok, std::int32_t native_error) const {
    if (FIsNull || !ok) throw KTblException(native_error);
}

std::int32_t TKTblDataValue::AsInteger() const {
    // ftAutoInc uses the same 4-byte integer layout.
    CheckTag(FDataType == ftInteger || FDataType == ftAutoInc, 2107);
    return LoadPayload<std::int32_t>(Data());
}

double TKTblDataValue::AsFloat() const {
    // Currency is held as a double, like Float.
    CheckTag(FDataType == ftFloat || FDataType == ftCurrency, 60);
    return LoadPayload<double>(Data());
}

std::int16_t TKTblDataValue::AsSmallInt() const {
    CheckTag(FDataType == ftSmallint, 61);
    return LoadPayload<std::int16_t>(Data());
}

std::int64_t TKTblDataValue::AsLargeInt() const {
    CheckTag(FDataType == ftLargeint, 62);
    return LoadPayload<std::int64_t>(Data());
}

std::uint16_t TKTblDataValue::AsWord() const {
    CheckTag(FDataType == ftWord, 63);
    return LoadPayload<std::uint16_t>(Data());
}

bool TKTblDataValue::AsBoolean() const {
    CheckTag(FDataType == ftBoolean, 2113);
    return Data()[0] != std::byte{0};
}

double TKTblDataValue::AsDateTime() const {
    CheckTag(IsDateKind(FDataType), 2140);
    const std::byte* data = Data();
    // A day number becomes a day count by subtracting the day number of 1899-12-30, the zero of
    // day counts.
    if (FDataType == ftDate) return LoadPayload<std::int32_t>(data) - static_cast<double>(kDayNumberOf18991230);
    if (FDataType == ftTime) return ComposeDayCount(0, LoadPayload<std::int32_t>(data));
    // A date-time is a millisecond stamp: the quotient by kMsPerDay is the day number and the
    // remainder the time of day, so 3 × kMsPerDay + 500 gives day number 3 and 500 ms.
    const auto total = static_cast<std::int64_t>(LoadPayload<double>(data));
    return ComposeDayCount(total / kMsPerDay - kDayNumberOf18991230, static_cast<std::int32_t>(total % kMsPerDay));
}

// Only these tags give text; any other tag, and null, give an empty string. A String stops at its
// NUL within FDataSize, while a memo takes all FDataSize bytes, NULs included.
std::string TKTblDataValue::AsString() const {
    if (FIsNull) return {};
    const auto* text = reinterpret_cast<const char*>(Data());
    switch (FDataType) {
        case ftString:
            return std::string(text, strnlen(text, static_cast<std::size_t>(FDataSize)));
        case ftMemo:
        case ftFmtMemo:
            return std::string(text, static_cast<std::size_t>(FDataSize));
        case ftInteger:
            return std::to_string(AsInteger());
        case ftFloat:
            return FloatToText(AsFloat());
        default:
            return {};
    }
}

std::u16string TKTblDataValue::AsWideString() const {
    if (FIsNull || FDataType != ftWideString) return {};
    std::u16string out;
    // Reads whole 2-byte units up to the first zero unit; an odd trailing byte is ignored.
    for (std::int32_t i = 0; i + 1 < FDataSize; i += 2) {
        const auto unit = LoadPayload<std::uint16_t>(Data() + i);
        if (unit == 0) break;
        out += static_cast<char16_t>(unit);
    }
    return out;
}

// Compares the bytes of type, null flag, size and payload: two nulls of one type are the same, and
// so are a linked and an owned value with equal bytes.
bool TKTblDataValue::SameAs(const TKTblDataValue& other) const {
    if (FDataType != other.FDataType || FIsNull != other.FIsNull || FDataSize != other.FDataSize) return false;
    return FIsNull || std::memcmp(Data(), other.Data(), static_cast<std::size_t>(FDataSize)) == 0;
}

// ---- Types ----

std::string DataTypeName(std::uint8_t type) {
    // Names for messages; the memo types, ftUnknown and any other value print as "unknown".
    switch (type) {
        case ftString: return "String";
        case ftSmallint: return "SmallInt";
        case ftInteger: return "Integer";
        case ftWord: return "Word";
        case ftBoolean: return "Boolean";
        case ftFloat: return "Float";
        case ftCurrency: return "Currency";
        case ftDate: return "Date";
        case ftTime: return "Time";
        case ftDateTime: return "DateTime";
        case ftAutoInc: return "AutoInc";
        case ftWideString: return "WideString";
        case ftLargeint: return "LargeInt";
        default: return "unknown";
    }
}

// ftAutoInc counts as an integer kind; ftBoolean does not.
bool IsIntegerKind(TFieldType t) {
    return t == ftSmallint || t == ftInteger || t == ftWord || t == ftAutoInc || t == ftLargeint;
}
bool IsNumericKind(TFieldType t) { return IsIntegerKind(t) || t == ftFloat || t == ftCurrency; }
bool IsStringKind(TFieldType t) { return t == ftString || t == ftWideString || t == ftMemo || t == ftFmtMemo; }
bool IsDateKind(TFieldType t) { return t == ftDate || t == ftTime || t == ftDateTime; }

// Widens any integer kind to 64 bits. The default branch serves ftInteger and ftAutoInc, and for
// any other tag AsInteger raises 2107.
std::int64_t IntegerKindValue(const TKTblDataValue& v) {
    switch (v.DataType()) {
        case ftSmallint: return v.AsSmallInt();
        case ftWord: return v.AsWord();
        case ftLargeint: return v.AsLargeInt();
        default: return v.AsInteger();
    }
}

namespace {

// Rows and columns in this order; '-' (ftUnknown) marks incompatible pairs.
constexpr std::array<TFieldType, 15> kTableTypes = {ftString,  ftWideString, ftMemo,    ftFmtMemo, ftSmallint,
                                                    ftInteger, ftWord,       ftAutoInc, ftLargeint, ftBoolean,
                                                    ftFloat,   ftCurrency,   ftDate,    ftTime,    ftDateTime};
// One- and two-letter aliases so each row of the table fits on one line.
constexpr TFieldType S = ftString, WS = ftWideString, SI = ftSmallint, I = ftInteger, W = ftWord, LI = ftLargeint,
                     B = ftBoolean, F = ftFloat, C = ftCurrency, D = ftDate, T = ftTime, DT = ftDateTime,
                     X = ftUnknown;
// Word meets small integer, integer and auto-increment as integer from either side; Boolean is
// incompatible with currency and the date types from either side (it converts to none of them).
constexpr TFieldType kCommonTypes[15][15] = {
    //        S   WS  M   FM  SI  I   W   AI  LI  B   F   C   D   T   DT
    /* S  */ {S, WS, S, S, S, S, S, S, S, S, S, S, S, S, S},
    /* WS */ {WS, WS, WS, WS, WS, WS, WS, WS, WS, WS, WS, WS, WS, WS, WS},
    /* M  */ {S, WS, X, X, X, X, X, X, X, X, X, X, X, X, X},
    /* FM */ {S, WS, X, X, X, X, X, X, X, X, X, X, X, X, X},
    /* SI */ {S, WS, X, X, SI, I, I, I, LI, SI, F, C, DT, DT, DT},
    /* I  */ {S, WS, X, X, I, I, I, I, LI, I, F, C, DT, DT, DT},
    /* W  */ {S, WS, X, X, I, I, W, I, LI, W, F, C, DT, DT, DT},
    /* AI */ {S, WS, X, X, I, I, I, I, LI, I, F, C, DT, DT, DT},
    /* LI */ {S, WS, X, X, LI, LI, LI, LI, LI, LI, F, C, DT, DT, DT},
    /* B  */ {S, WS, X, X, SI, I, W, I, LI, B, F, X, X, X, X},
    /* F  */ {S, WS, X, X, F, F, F, F, F, F, F, C, DT, DT, DT},
    /* C  */ {S, WS, X, X, C, C, C, C, C, X, C, C, X, X, X},
    /* D  */ {S, WS, X, X, DT, DT, DT, DT, DT, X, DT, X, D, DT, DT},
    /* T  */ {S, WS, X, X, DT, DT, DT, DT, DT, X, DT, X, DT, T, DT},
    /* DT */ {S, WS, X, X, DT, DT, DT, DT, DT, X, DT, X, DT, DT, DT},
};

// Maps a type to its row and column in kTableTypes, or -1 for a type the table does not list.
int TableIndex(TFieldType t) {
    const auto it = std::find(kTableTypes.begin(), kTableTypes.end(), t);
    return it == kTableTypes.end() ? -1 : static_cast<int>(it - kTableTypes.begin());
}

}  // namespace

// Row left, column right. For example SmallInt with Float gives Float, Memo with Memo gives
// ftUnknown because memos join only string kinds, and any unlisted type gives ftUnknown.
TFieldType CommonDataType(TFieldType left, TFieldType right) {
    const int l = TableIndex(left), r = TableIndex(right);
    return (l < 0 || r < 0) ? ftUnknown : kCommonTypes[l][r];
}

// Text meeting a date kind compares as that date kind, so the text is parsed as a date rather than
// the date being printed: String with ftDate gives ftDate, where CommonDataType gives String.
// ftWideString gets no such exception.
TFieldType CommonCompareType(TFieldType left, TFieldType right) {
    if (left == ftString && IsDateKind(right)) return right;
    if (right == ftString && IsDateKind(left)) return left;
    return CommonDataType(left, right);
}

// ---- Locale texts ----

namespace {

// Pads to at least two digits: 7 gives "07" and 123 stays "123".
std::string TwoDigits(int n) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", n);
    return buffer;
}

// Locale patterns: yyyy yy, mmmm mmm mm m, dddd ddd dd d, hh h, nn n, ss s, zzz z, AM/PM; text in
// quotes and other characters are copied.
std::string FormatPattern(std::string_view pattern, double day_count) {
    // Letters match without regard to case, and the length of a run of one letter picks the form:
    // for 2024-03-05, "d/m/yy" gives 5/3/24, and "dd mmm yyyy" gives 05, the third ShortMonthNames
    // entry and 2024.
    const EngineLocale& locale = CurrentEngineLocale();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    DecodeDate(day_count, y, mo, d);
    DecodeTime(day_count, h, mi, s, ms);
    // An AM/PM anywhere in the pattern puts every hour field into 12-hour form: hour 0 shows as 12
    // and hour 13 as 1.
    const bool twelve = UpperCase(pattern).find("AM/PM") != std::string::npos;
    std::string out;
    std::size_t i = 0;
    auto run = [&](char c) {
        std::size_t n = 0;
        while (i + n < pattern.size() && AsciiLower(pattern[i + n]) == c) ++n;
        return n;
    };
    while (i < pattern.size()) {
        const char c = AsciiLower(pattern[i]);
        // Quoted text is copied without its quotes; an unclosed quote copies everything to the
        // end.
        if (pattern[i] == '"' || pattern[i] == '\'') {
            const std::size_t end = pattern.find(pattern[i], i + 1);
            const std::size_t stop = end == std::string_view::npos ? pattern.size() : end;
            out += pattern.substr(i + 1, stop - i - 1);
            i = stop + 1;
            continue;
        }
        if (UpperCase(pattern.substr(i, 5)) == "AM/PM") {
            out += h < 12 ? locale.TimeAMString : locale.TimePMString;
            i += 5;
            continue;
        }
        // n counts the run of the same letter from here, case ignored; "m" is always the month,
        // and minutes are "n".
        const std::size_t n = (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 'n' || c == 's' || c == 'z')
                                  ? run(c)
                                  : 0;
        const int hour = twelve ? (h % 12 == 0 ? 12 : h % 12) : h;
        switch (c) {
            // One or two y give two digits (2024 gives 24); three or more give the full year.
            case 'y': out += n <= 2 ? TwoDigits(y % 100) : std::to_string(y); break;
            case 'm':
                out += n >= 4   ? locale.LongMonthNames[mo - 1]
                       : n == 3 ? locale.ShortMonthNames[mo - 1]
                       : n == 2 ? TwoDigits(mo)
                                : std::to_string(mo);
                break;
            case 'd': {
                const int dow = DayOfWeekMonday(day_count) % 7;  // Sunday = 0
                out += n >= 4   ? locale.LongDayNames[dow]
                       : n == 3 ? locale.ShortDayNames[dow]
                       : n == 2 ? TwoDigits(d)
                                : std::to_string(d);
                break;
            }
            case 'h': out += n >= 2 ? TwoDigits(hour) : std::to_string(hour); break;
            case 'n': out += n >= 2 ? TwoDigits(mi) : std::to_string(mi); break;
            case 's': out += n >= 2 ? TwoDigits(s) : std::to_string(s); break;
            case 'z': {
                char buffer[8];
                // "z" and "zz" print the milliseconds unpadded, and three or more z pad them to
                // three digits: 5 ms gives "5" or "005".
                std::snprintf(buffer, sizeof buffer, n >= 3 ? "%03d" : "%d", ms);
                out += buffer;
                break;
            }
            // Any other character, including letters that are not fields, is copied one at a time.
            default: out += pattern[i]; i += 1; continue;
        }
        // A field consumes its whole run, so "yyyyy" is one year field.
        i += n;
    }
    return out;
}

}  // namespace

std::string DateToText(double day_count) { return FormatPattern(CurrentEngineLocale().ShortDateFormat, day_count); }
std::string TimeToText(double day_count) { return FormatPattern(CurrentEngineLocale().LongTimeFormat, day_count); }

// The time is shown only when the milliseconds of the day are nonzero, so midnight prints as a
// date alone.
std::string DateTimeToText(double day_count) {
    std::int64_t days = 0;
    std::int32_t ms = 0;
    SplitDayCount(day_count, days, ms);
    return ms == 0 ? DateToText(day_count) : DateToText(day_count) + " " + TimeToText(day_count);
}

// %.15g keeps up to 15 significant digits without trailing zeros. The exponent is rewritten
// (1.5e+20 becomes 1.5E20, 1e-07 becomes 1E-7), and the point becomes the locale's separator, so
// 2.5 prints as "2,5" where the separator is ','.
std::string FloatToText(double value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    std::string text = buffer;
    const std::size_t e = text.find('e');
    if (e != std::string::npos) {
        std::string exponent = text.substr(e + 1);
        const bool negative = exponent[0] == '-';
        exponent.erase(0, exponent.find_first_not_of("+-0"));
        text = text.substr(0, e) + "E" + (negative ? "-" : "") + exponent;
    }
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos) text[dot] = CurrentEngineLocale().DecimalSeparator;
    return text;
}

// ---- Conversion ----

namespace {

// Day counts of 0001-01-01 and of the day after 9999-12-31.
constexpr double kMinDayCount = -693593, kMaxDayCount = 2958466;

// A conversion that failed inside: the caller raises 2093.
struct ConversionFailure {};

// Throws the file's own ConversionFailure, which ConvertDataValue turns into 2093.
void Require(bool ok) {
    if (!ok) throw ConversionFailure{};
}

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    // Only spaces are trimmed; all-space text becomes empty, which both parsers reject.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Decimal with an optional sign, or hexadecimal after '$' or '0x'; blanks around are allowed.
std::int64_t ParseInteger(std::string_view text) {
    text = Trimmed(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (!text.empty() && text[0] == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    Require(!text.empty() && error == std::errc() && end == text.data() + text.size());
    // The limit is 2^63 for negatives so that INT64_MIN parses, and 2^63 - 1 otherwise.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    // An unsigned hexadecimal literal takes all 64 bits, so "$FFFFFFFFFFFFFFFF" gives -1, while
    // "-$10" goes on to the range check and gives -16.
    if (base == 16 && !negative) return static_cast<std::int64_t>(magnitude);  // two's complement
    Require(magnitude <= limit);
    // The negation is done in unsigned arithmetic before the cast, so a magnitude of 2^63 gives
    // INT64_MIN.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

double ParseFloat(std::string_view text) {
    std::string s(Trimmed(text));
    const char separator = CurrentEngineLocale().DecimalSeparator;
    // The locale separator becomes '.', and a literal '.' becomes a character from_chars rejects:
    // with ',' as the separator, "1,5" parses as 1.5 and "1.5" fails.
    for (char& c : s) {
        if (c == separator) c = '.';
        else if (c == '.') c = '\x01';  // a '.' that is not the separator is not part of a number
    }
    std::string_view v = s;
    // from_chars takes a leading '-' but not '+', so '+' is removed here.
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), value);
    // Texts such as "inf" or "nan" parse but fail the isfinite test; values beyond the double
    // range fail through the error code.
    Require(!v.empty() && error == std::errc() && end == v.data() + v.size() && std::isfinite(value));
    return value;
}

// Stores n as an integer kind; out of the kind's range is a failure.
void SetIntegerKind(TKTblDataValue& v, TFieldType target, std::int64_t n) {
    // Each narrow target checks its own range: 70000 or -1 into ftWord fails, and 40000 into
    // ftSmallint fails. ftLargeint and any other target take any value.
    switch (target) {
        case ftSmallint:
            Require(n >= INT16_MIN && n <= INT16_MAX);
            return v.SetSmallInt(static_cast<std::int16_t>(n));
        case ftWord:
            Require(n >= 0 && n <= UINT16_MAX);
            return v.SetWord(static_cast<std::uint16_t>(n));
        case ftInteger:
            Require(n >= INT32_MIN && n <= INT32_MAX);
            return v.SetInteger(static_cast<std::int32_t>(n));
        default:
            return v.SetLargeInt(n);
    }
}

// A double rounded to the nearest integer, ties to even, into an integer kind.
void SetRoundedIntegerKind(TKTblDataValue& v, TFieldType target, double x) {
    // Ties go to even under the default rounding mode (2.5 gives 2, 3.5 gives 4). The bounds are
    // ±2^63, so the cast to int64 is defined.
    const double r = std::nearbyint(x);
    Require(std::isfinite(r) && r >= -9223372036854775808.0 && r < 9223372036854775808.0);
    SetIntegerKind(v, target, static_cast<std::int64_t>(r));
}

void SetDateKind(TKTblDataValue& v, TFieldType target, double day_count) {
    // Day counts above kMinDayCount - 1 and below kMaxDayCount pass, so any day outside the years
    // 1 to 9999 fails.
    Require(std::isfinite(day_count) && day_count > kMinDayCount - 1 && day_count < kMaxDayCount);
    if (target == ftDate) return v.SetDate(day_count);
    if (target == ftTime) return v.SetTime(day_count);
    v.SetDateTime(day_count);
}

// Memo targets get the raw bytes with no terminating zero, unlike ftString.
void SetText(TKTblDataValue& v, TFieldType target, const std::string& text) {
    if (target == ftWideString) return v.SetWideString(AnsiToWide(text));
    if (target == ftString) return v.SetString(text);
    v.SetPayload(target, std::as_bytes(std::span<const char>(text.data(), text.size())));
}

bool IsTextTarget(TFieldType t) { return t == ftString || t == ftWideString; }

// Returns false for an unsupported pair; raises ConversionFailure for a failure inside.
bool ConvertInside(TKTblDataValue& v, TFieldType target) {
    const TFieldType source = v.DataType();
    // Only an integer becomes auto-increment, by retagging its 4-byte payload; any other source is
    // unsupported and ends in 2092.
    if (target == ftAutoInc) {
        if (source != ftInteger && source != ftAutoInc) return false;
        v.Retag(ftAutoInc);
        return true;
    }
    // A memo converts only to string kinds; memo to a number is unsupported rather than parsed.
    if (source == ftMemo || source == ftFmtMemo) {
        if (!IsStringKind(target)) return false;
        SetText(v, target, v.AsString());
        return true;
    }
    if (source == ftString || source == ftWideString) {
        const std::string text = source == ftString ? v.AsString() : WideToAnsi(v.AsWideString());
        if (IsStringKind(target)) SetText(v, target, text);
        else if (IsIntegerKind(target)) SetIntegerKind(v, target, ParseInteger(text));
        else if (target == ftBoolean) v.SetBoolean(SameText(text, "true"));
        else if (target == ftFloat) v.SetFloat(ParseFloat(text));
        else if (target == ftCurrency) v.SetCurrency(ParseFloat(text));
        else if (IsDateKind(target)) {
            double day_count = 0;
            // A text that TextToDateTime cannot read fails with 2093, as does a day outside the
            // accepted range.
            Require(TextToDateTime(text, day_count));
            SetDateKind(v, target, day_count);
        } else {
            return false;
        }
        return true;
    }
    if (IsIntegerKind(source)) {
        const std::int64_t n = IntegerKindValue(v);
        if (IsTextTarget(target)) SetText(v, target, std::to_string(n));
        else if (IsIntegerKind(target)) SetIntegerKind(v, target, n);
        else if (target == ftBoolean) v.SetBoolean(n != 0);
        else if (target == ftFloat) v.SetFloat(static_cast<double>(n));
        else if (target == ftCurrency) v.SetCurrency(static_cast<double>(n));
        else if (IsDateKind(target)) SetDateKind(v, target, static_cast<double>(n));
        else return false;
        return true;
    }
    if (source == ftBoolean) {
        const bool b = v.AsBoolean();
        if (IsTextTarget(target)) SetText(v, target, b ? "true" : "false");
        else if (IsIntegerKind(target)) SetIntegerKind(v, target, b ? 1 : 0);
        else if (target == ftFloat) v.SetFloat(b ? 1 : 0);
        else if (target == ftCurrency || IsDateKind(target)) throw ConversionFailure{};
        else return false;
        return true;
    }
    if (source == ftFloat || source == ftCurrency) {
        const double x = v.AsFloat();
        if (IsTextTarget(target)) SetText(v, target, FloatToText(x));
        else if (IsIntegerKind(target)) SetRoundedIntegerKind(v, target, x);
        else if (target == ftBoolean) v.SetBoolean(x != 0);
        else if (target == ftFloat) v.SetFloat(x);
        else if (target == ftCurrency) v.SetCurrency(x);
        else if (IsDateKind(target)) {
            // Currency cannot become a date; only ftFloat passes.
            Require(source == ftFloat);
            SetDateKind(v, target, x);
        } else {
            return false;
        }
        return true;
    }
    if (IsDateKind(source)) {
        const double dc = v.AsDateTime();
        if (IsTextTarget(target))
            SetText(v, target, source == ftDate ? DateToText(dc) : source == ftTime ? TimeToText(dc) : DateTimeToText(dc));
        else if (IsIntegerKind(target)) SetRoundedIntegerKind(v, target, source == ftTime ? 0 : dc);
        else if (target == ftBoolean) v.SetBoolean(dc != 0);
        else if (target == ftFloat) v.SetFloat(dc);
        else if (target == ftCurrency) v.SetCurrency(dc);
        else if (IsDateKind(target)) SetDateKind(v, target, dc);
        else return false;
        return true;
    }
    return false;
}

}  // namespace

void ConvertDataValue(TKTblDataValue& value, TFieldType target) {
    // A null converts by changing its tag alone and never fails.
    if (value.IsNull()) return value.SetNull(target);
    const TFieldType source = value.DataType();
    if (source == target) return;
    bool supported = false;
    // Every failure inside becomes 2093 naming both types, whether it is a ConversionFailure, a
    // KTblException from an accessor or another engine Exception.
    try {
        supported = ConvertInside(value, target);
    } catch (const ConversionFailure&) {
        throw KTblException(2093, {DataTypeName(source), DataTypeName(target)});
    } catch (const KTblException&) {
        throw KTblException(2093, {DataTypeName(source), DataTypeName(target)});
    } catch (const Exception&) {
        throw KTblException(2093, {DataTypeName(source), DataTypeName(target)});
    }
    // An unsupported pair, or a conversion that left a different tag, raises 2092 naming the
    // value's current type.
    if (!supported || value.DataType() != target)
        throw KTblException(2092, {DataTypeName(value.DataType()), DataTypeName(target)});
}

// ---- Comparison ----

int CompareWideText(std::u16string_view a, std::u16string_view b, bool case_insensitive) {
    // Collates with the installed locale, so the result follows whatever SetEngineLocale last set.
    return AnsiCompareWide(CurrentEngineLocale(), a, b, case_insensitive);
}

namespace {

template <typename T>
TKTblCompareResult Order(T a, T b) {
    return a == b ? kcrEqual : a > b ? kcrGreater : kcrLower;
}

TKTblCompareResult OrderOfSign(int sign) { return sign == 0 ? kcrEqual : sign > 0 ? kcrGreater : kcrLower; }

}  // namespace

// Nulls are reported before any conversion: both null gives kcrBothNull, otherwise the null side
// is named. Both values are then converted in place to the common compare type, and a pair with
// none raises 25.
TKTblCompareResult CompareDataValues(TKTblDataValue& left, TKTblDataValue& right, bool case_insensitive,
                                     bool partial_key) {
    if (left.IsNull() && right.IsNull()) return kcrBothNull;
    if (left.IsNull()) return kcrLeftNull;
    if (right.IsNull()) return kcrRightNull;
    const TFieldType type = CommonCompareType(left.DataType(), right.DataType());
    if (type == ftUnknown) throw KTblException(25);
    ConvertDataValue(left, type);
    ConvertDataValue(right, type);
    switch (type) {
        case ftString: {
            std::string a = left.AsString();
            const std::string b = right.AsString();
            // A partial key cuts only the left text to the right's length: "abcd" against "ab" is
            // equal, while "ab" against "abcd" stays lower.
            if (partial_key && a.size() > b.size()) a.resize(b.size());
            return OrderOfSign(AnsiCompare(a, b, case_insensitive));
        }
        case ftWideString: {
            std::u16string a = left.AsWideString(), b = right.AsWideString();
            // Wide texts are both cut to the shorter length, so "ab" against "abcd" is equal here
            // as well.
            if (partial_key) {
                const std::size_t n = std::min(a.size(), b.size());
                a.resize(n);
                b.resize(n);
            }
            return OrderOfSign(CompareWideText(a, b, case_insensitive));
        }
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftAutoInc:
        case ftLargeint:
            return Order(IntegerKindValue(left), IntegerKindValue(right));
        case ftFloat:
        case ftCurrency:
            return Order(left.AsFloat(), right.AsFloat());
        case ftBoolean:
            return Order(left.AsBoolean(), right.AsBoolean());
        case ftDate:
            // Dates compare by whole days, with any time part truncated.
            return Order(std::trunc(left.AsDateTime()), std::trunc(right.AsDateTime()));
        case ftTime: {
            std::int64_t da = 0, db = 0;
            std::int32_t ma = 0, mb = 0;
            SplitDayCount(left.AsDateTime(), da, ma);
            SplitDayCount(right.AsDateTime(), db, mb);
            // Times compare by the milliseconds of the day alone; the day parts are ignored.
            return Order(ma, mb);
        }
        case ftDateTime: {
            std::int64_t da = 0, db = 0;
            std::int32_t ma = 0, mb = 0;
            const double a = left.AsDateTime(), b = right.AsDateTime();
            SplitDayCount(a, da, ma);
            SplitDayCount(b, db, mb);
            // Stamps that match to the millisecond are equal even if their doubles differ in a
            // finer fraction.
            if (da == db && ma == mb) return kcrEqual;
            return Order(a, b);
        }
        default:
            throw KTblException(28);
    }
}

std::string MakeUniqueName(std::string_view base) {
    std::uint32_t random = 0;
    SecureRandomBytes(&random, sizeof random);
    // The number comes from SecureRandomBytes, so separate processes do not share a sequence, and
    // it stays below 2147483647, e.g. "tmp" plus "123456789".
    return std::string(base) + std::to_string(random % 2147483647u);
}

std::string_view DataOperatorName(TKTblDataOperator op) {
    // A linear search of a small fixed table; an operator with no entry gives "unknown".
    static constexpr std::pair<TKTblDataOperator, std::string_view> kNames[] = {
        {doEQ, "="},          {doNE, "<>"},           {doGT, ">"},          {doLT, "<"},
        {doGE, ">="},         {doLE, "<="},           {doNOT, "NOT"},       {doAND, "AND"},
        {doOR, "OR"},         {doLIKE, "LIKE"},       {doNOTLIKE, "NOT LIKE"}, {doISNULLFUNCTION, "ISNULL"},
        {doISNULL, "IS NULL"}, {doISNOTNULL, "IS NOT NULL"}, {doADD, "+"}, {doSUB, "-"},
        {doMUL, "*"},         {doDIV, "/"},           {doCONCAT, "||"},     {doUPPER, "UPPER"},
        {doLOWER, "LOWER"},   {doTRIM, "TRIM"},       {doLTRIM, "LTRIM"},   {doRTRIM, "RTRIM"},
        {doSUM, "SUM"},       {doAVG, "AVG"},         {doMIN, "MIN"},       {doMAX, "MAX"},
        {doCOUNT, "COUNT"},   {doCOUNTALL, "COUNT(*)"}, {doYEAR, "YEAR"},   {doQUARTER, "QUARTER"},
        {doMONTH, "MONTH"},   {doDAY, "DAY"},         {doWEEKDAY, "WEEKDAY"}, {doDAYOFWEEK, "DAYOFWEEK"},
        {doDAYNAME, "DAYNAME"}, {doMONTHNAME, "MONTHNAME"}, {doHOUR, "HOUR"}, {doMINUTE, "MINUTE"},
        {doSECOND, "SECOND"}, {doMSECOND, "MSECOND"}, {doABS, "ABS"},       {doCEILING, "CEILING"},
        {doFLOOR, "FLOOR"},   {doMOD, "MOD"},         {doPOWER, "POWER"},   {doRANDOM, "RANDOM"},
        {doROUND, "ROUND"},   {doSIGN, "SIGN"},       {doTRUNCATE, "TRUNCATE"}, {doSHL, "SHL"},
        {doSHR, "SHR"},       {doXOR, "XOR"},         {doHEX, "HEX"},       {doCASE, "CASE"},
        {doCOALESCE, "COALESCE"}, {doNULLIF, "NULLIF"},
    };
    for (const auto& [code, name] : kNames)
        if (code == op) return name;
    return "unknown";
}

}  // namespace kelo
