/*
 * Converts record fields between their stored binary form and text for the command line.
 * FieldToText reads a field at its geometry offset according to its type and returns text, or
 * nullopt for a null field. TextToField parses text, zero-fills the slot, writes the stored form
 * and then clears the null mark. Numbers are stored little-endian; ftString goes through
 * Windows-1252 and ftWideString through UTF-16. BCD is a count scaled by 10,000, dates are day
 * numbers, and date-times are millisecond stamps. Parse failures raise FieldTextError with a short
 * reason.
 */
#include "cli/FieldText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "crypto/StringFormat.h"
#include "platform/DayCount.h"

namespace kelo::cli {
namespace {

constexpr std::int64_t kBcdScale = 10000;  // BCD holds a whole count of 1/10,000

// Every whole-number type is parsed as int64 and checked against [low, high] before narrowing, so
// the final cast never truncates. from_chars accepts no leading '+' or spaces, so "+5" and " 5"
// are not whole numbers.
template <typename T>
T WholeNumber(const std::string& text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // A range complaint is given only when the whole text parsed, or when it overflows int64
    // itself. For example, "70000" for a smallint is out of range, while "70000x" is not a whole
    // number.
    if (error == std::errc::result_out_of_range || (error == std::errc() && at == end && (value < low || value > high)))
        throw FieldTextError("out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
    if (error != std::errc() || at != end) throw FieldTextError("not a whole number");
    return static_cast<T>(value);
}

double Number(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error == std::errc::result_out_of_range) throw FieldTextError("out of range for a double");
    // Trailing characters make the text not a number, even when a valid number comes first.
    if (error != std::errc() || at != end) throw FieldTextError("not a number");
    return value;
}

// The shortest text that reads back as the same double.
std::string NumberText(double value) {
    // 32 characters hold any shortest round-trip double. On a conversion error the text returned
    // is empty.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, error == std::errc() ? end : text);
}

std::string BcdText(std::int64_t scaled) {
    const bool negative = scaled < 0;
    // The magnitude is negated in unsigned arithmetic, so the most negative int64 still converts
    // without overflow.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
    std::string text(negative ? 1 : 0, '-');
    text += std::to_string(magnitude / kBcdScale);
    // Adding kBcdScale keeps the fraction's leading zeros: 5 becomes "10005", and after the first
    // digit is dropped, "0005". For example, -12500 gives "-1" plus ".25", that is "-1.25".
    std::string fraction = std::to_string(magnitude % kBcdScale + kBcdScale);
    fraction.erase(0, 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text.append(1, '.').append(fraction);
    return text;
}

std::int64_t TextToBcd(const std::string& text) {
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    // A fraction longer than 4 digits is refused rather than rounded, because BCD stores exactly
    // four decimals.
    if (fraction.size() > 4) throw FieldTextError("more than 4 decimals");
    // "5." is refused as having an empty fraction. ".5" passes, and its empty whole part is read
    // as 0 below.
    if (fraction.find_first_not_of("0123456789") != std::string::npos || (dot != std::string::npos && fraction.empty()))
        throw FieldTextError("not a decimal number");
    fraction.resize(4, '0');
    // Whole units are limited to int64 max divided by kBcdScale, so multiplying by the scale
    // cannot overflow.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / kBcdScale;
    // The sign is taken from the text and not from units, because "-0.5" has 0 units and would
    // otherwise lose its sign. That case gives -5000.
    const bool negative = !whole.empty() && whole[0] == '-';
    const std::int64_t units = WholeNumber<std::int64_t>(whole.empty() || whole == "-" ? whole + "0" : whole, -limit, limit);
    const std::int64_t parts = std::stoll(fraction);
    // For example, "-1.5" gives -1 × 10000 − 5000 = -15000.
    return units * kBcdScale + (negative ? -parts : parts);
}

// Reads exactly `digits` decimal digits at text[at].
int Digits(const std::string& text, std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        // Reading past the end counts as a bad digit, so short input fails here without needing
        // its own length check.
        if (i >= text.size() || text[i] < '0' || text[i] > '9') throw FieldTextError("bad date or time");
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

void Expect(const std::string& text, std::size_t at, char c) {
    if (at >= text.size() || text[at] != c) throw FieldTextError("bad date or time");
}

// YYYY-MM-DD as a day-count value.
double TextToDate(const std::string& text, const char* form) {
    // The length is checked first. Any std::exception raised inside, from the digit checks or from
    // EncodeDate, is reported with the expected form.
    if (text.size() != 10) throw FieldTextError(std::string("not a date (") + form + ")");
    try {
        Expect(text, 4, '-');
        Expect(text, 7, '-');
        return EncodeDate(Digits(text, 0, 4), Digits(text, 5, 2), Digits(text, 8, 2));
    } catch (const std::exception&) {
        throw FieldTextError(std::string("not a date (") + form + ")");
    }
}

// HH:MM:SS.mmm (the milliseconds may be left out) as milliseconds of the day.
std::int32_t TextToMsOfDay(const std::string& text, const char* form) {
    try {
        // Only 8 characters (no milliseconds) or 12 characters (with them) are accepted. Any
        // failure inside is reported with the expected form.
        if (text.size() != 8 && text.size() != 12) throw FieldTextError("");
        Expect(text, 2, ':');
        Expect(text, 5, ':');
        const int hour = Digits(text, 0, 2), minute = Digits(text, 3, 2), second = Digits(text, 6, 2);
        int ms = 0;
        if (text.size() == 12) {
            Expect(text, 8, '.');
            ms = Digits(text, 9, 3);
        }
        // A second of 60 is refused, as is any hour above 23. For example, "12:34:56.789" gives
        // ((12×60+34)×60+56)×1000+789 = 45296789.
        if (hour > 23 || minute > 59 || second > 59) throw FieldTextError("");
        return ((hour * 60 + minute) * 60 + second) * 1000 + ms;
    } catch (const std::exception&) {
        throw FieldTextError(std::string("not a time (") + form + ")");
    }
}

std::string DateText(std::int32_t day_number) {
    int year = 0, month = 0, day = 0;
    // The stored day number is shifted by kDayNumberOf18991230 into the day count that DecodeDate
    // takes.
    DecodeDate(static_cast<double>(day_number) - kDayNumberOf18991230, year, month, day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

std::string TimeText(std::int64_t ms_of_day) {
    char text[16];
    // Hours are not wrapped at 24, so a value of a full day or more prints an hour of 24 or above.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(ms_of_day / 3600000),
                  static_cast<int>(ms_of_day / 60000 % 60), static_cast<int>(ms_of_day / 1000 % 60),
                  static_cast<int>(ms_of_day % 1000));
    return text;
}

// UTF-8 to UTF-16 units; raises on malformed text.
std::u16string Utf8ToUtf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx
        // is 4. A continuation byte or a larger lead byte gives 0 and is rejected.
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) throw FieldTextError("not UTF-8 text");
        // 0x7F >> length masks the lead byte's payload bits: 0x1F for two bytes, 0x0F for three
        // and 0x07 for four.
        char32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) throw FieldTextError("not UTF-8 text");
            code = code << 6 | (next & 0x3F);
        }
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // kLeast rejects overlong forms; for example, C0 80 decodes to 0, which is below 0x80.
        // Code points above U+10FFFF and surrogate code points are rejected too.
        if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            throw FieldTextError("not UTF-8 text");
        // Code points above the BMP become a surrogate pair. For example, U+1F600 minus 0x10000 is
        // 0xF600, which gives D83D and DE00.
        if (code >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}

// UTF-16 units to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t code = units[i];
        // Only a high surrogate followed by a low one is combined. Each unit that is left unpaired
        // maps to U+FFFD on its own.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
        else if (code >= 0xD800 && code <= 0xDFFF)
            code = 0xFFFD;
        AppendUtf8(out, code);
    }
    return out;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t code) {
    // The number of bytes follows the code point's range: below 0x80 one byte, below 0x800 two,
    // below 0x10000 three, otherwise four.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

JsonKind JsonKindOf(TFieldType type) {
    // ftCurrency and ftBCD count as JSON numbers together with the integer and float types. Dates,
    // strings and bytes fall to Text.
    switch (type) {
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftFloat:
        case ftCurrency:
        case ftBCD:
        case ftLargeint:
        case ftAutoInc: return JsonKind::Number;
        case ftBoolean: return JsonKind::Boolean;
        default: return JsonKind::Text;
    }
}

// Only types with a nonzero fixed size live inside the record slot.
bool IsRecordFieldType(TFieldType type) { return FixedFieldSize(type) != 0; }

std::optional<std::string> FieldToText(const std::byte* slot, const RecordGeometry& g, const FieldHeaderType& field,
                                       std::int32_t field_no) {
    if (IsFieldNull(slot, g, field_no)) return std::nullopt;
    const std::byte* p = slot + g.fieldOffsets[static_cast<std::size_t>(field_no)];
    switch (field.type) {
        case ftString: {
            const auto* chars = reinterpret_cast<const char*>(p);
            // strnlen is bounded by field.size, so a slot filled to the end without a terminator
            // still stops at the field's edge.
            return AnsiToUtf8(std::string(chars, strnlen(chars, static_cast<std::size_t>(field.size))));
        }
        case ftWideString: {
            std::u16string units;
            // Two-byte units are read while a whole unit fits in the field, stopping at the first
            // zero unit.
            for (std::int32_t i = 0; i + 1 < field.size; i += 2) {
                const auto unit = LoadLE<std::uint16_t>(p + i);
                if (unit == 0) break;
                units += static_cast<char16_t>(unit);
            }
            return Utf16ToUtf8(units);
        }
        case ftSmallint: return std::to_string(LoadLE<std::int16_t>(p));
        case ftWord: return std::to_string(LoadLE<std::uint16_t>(p));
        case ftInteger: return std::to_string(LoadLE<std::int32_t>(p));
        case ftLargeint: return std::to_string(LoadLE<std::int64_t>(p));
        case ftBoolean: return p[0] != std::byte{0} ? "true" : "false";
        case ftFloat:
        // Float and currency are both stored as a little-endian double.
        case ftCurrency: return NumberText(LoadDoubleLE(p));
        case ftBCD: return BcdText(LoadLE<std::int64_t>(p));
        case ftDate: return DateText(LoadLE<std::int32_t>(p));
        case ftTime: return TimeText(LoadLE<std::int32_t>(p));
        case ftDateTime: {
            // A stamp whose day has no day number (not a number, or beyond one) is no date and
            // time: bytes never written as one, or damage.
            constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int32_t>::max() - 1) * kMsPerDay;
            const double stamp = LoadDoubleLE(p);
            // Written as !(x < limit) so that a NaN stamp also fails the test.
            if (!(std::abs(stamp) < kLimit)) throw FieldTextError("not a date and time");
            const auto ms = static_cast<std::int64_t>(std::floor(stamp));
            // Floored division keeps the time of day between 0 and kMsPerDay. For example, a stamp
            // of -1 ms gives day -1 and time 23:59:59.999, shown with day number 0.
            const std::int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
            return DateText(static_cast<std::int32_t>(days + 1)) + "T" + TimeText(ms - days * kMsPerDay);
        }
        // Bytes are shown in full field length as base64, including any zero padding.
        case ftBytes: return StrToFormat(p, static_cast<std::size_t>(field.size), kFormatMIME64);
        default: return std::nullopt;
    }
}

void TextToField(const std::string& text, std::byte* slot, const RecordGeometry& g, const FieldHeaderType& field,
                 std::int32_t field_no) {
    std::byte* p = slot + g.fieldOffsets[static_cast<std::size_t>(field_no)];
    // The slot is cleared first, so a shorter value leaves zeros behind it and string fields stay
    // terminated.
    std::memset(p, 0, static_cast<std::size_t>(field.size));
    switch (field.type) {
        case ftString: {
            std::string ansi;
            if (!Utf8ToAnsi(text, ansi))
                throw FieldTextError("holds a character that Windows-1252 (Western) cannot store");
            if (ansi.find('\0') != std::string::npos) throw FieldTextError("holds a zero character");
            // One byte is kept for the terminator, so a field of size 21 holds 20 characters.
            if (static_cast<std::int32_t>(ansi.size()) > field.size - 1)
                throw FieldTextError("longer than " + std::to_string(field.size - 1) + " characters");
            std::memcpy(p, ansi.data(), ansi.size());
            break;
        }
        case ftWideString: {
            const std::u16string units = Utf8ToUtf16(text);
            if (units.find(u'\0') != std::u16string::npos) throw FieldTextError("holds a zero character");
            // Each unit takes two bytes and one unit is kept for the terminator, so a field of
            // size 42 holds 20 units.
            if (static_cast<std::int32_t>(units.size()) > field.size / 2 - 1)
                throw FieldTextError("longer than " + std::to_string(field.size / 2 - 1) + " UTF-16 units");
            for (std::size_t i = 0; i < units.size(); ++i) StoreLE<std::uint16_t>(p + 2 * i, units[i]);
            break;
        }
        case ftSmallint: StoreLE(p, WholeNumber<std::int16_t>(text, -32768, 32767)); break;
        case ftWord: StoreLE(p, WholeNumber<std::uint16_t>(text, 0, 65535)); break;
        case ftInteger:
            StoreLE(p, WholeNumber<std::int32_t>(text, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
            break;
        case ftLargeint:
            StoreLE(p, WholeNumber<std::int64_t>(text, std::numeric_limits<std::int64_t>::min(),
                                                 std::numeric_limits<std::int64_t>::max()));
            break;
        case ftBoolean:
            if (text != "true" && text != "false") throw FieldTextError("not true or false");
            p[0] = std::byte{text == "true" ? std::uint8_t{1} : std::uint8_t{0}};
            break;
        case ftFloat:
        case ftCurrency: StoreDoubleLE(p, Number(text)); break;
        case ftBCD: StoreLE(p, TextToBcd(text)); break;
        case ftDate: StoreLE(p, DayCountToDayNumber(TextToDate(text, "YYYY-MM-DD"))); break;
        case ftTime: StoreLE(p, TextToMsOfDay(text, "HH:MM:SS.mmm")); break;
        case ftDateTime: {
            const char* form = "YYYY-MM-DDTHH:MM:SS.mmm";
            if (text.size() < 11 || text[10] != 'T') throw FieldTextError(std::string("not a date and time (") + form + ")");
            const std::int64_t day_number = DayCountToDayNumber(TextToDate(text.substr(0, 10), form));
            // This is the inverse of FieldToText: the stored day number minus one, times
            // kMsPerDay, plus the milliseconds of the day.
            StoreDoubleLE(p, static_cast<double>((day_number - 1) * kMsPerDay + TextToMsOfDay(text.substr(11), form)));
            break;
        }
        case ftBytes: {
            std::string bytes;
            try {
                bytes = FormatToStr(text.data(), text.size(), kFormatMIME64);
            } catch (const std::exception&) {
                throw FieldTextError("not base64");
            }
            // Decoded bytes may be shorter than the field; the rest stays zero from the clear
            // above.
            if (static_cast<std::int32_t>(bytes.size()) > field.size)
                throw FieldTextError("longer than " + std::to_string(field.size) + " bytes");
            std::memcpy(p, bytes.data(), bytes.size());
            break;
        }
        default: throw FieldTextError("cannot be given as text here");
    }
    // The null mark is cleared only after a value was written; any error leaves it as it was.
    SetFieldNull(slot, g, field_no, false);
}

std::uint32_t TextToRecordId(const std::string& text) {
    // Record ids run from 1 to the int32 maximum, so 0, negative values and larger values are
    // refused.
    return WholeNumber<std::uint32_t>(text, 1, std::numeric_limits<std::int32_t>::max());
}

}  // namespace kelo::cli
