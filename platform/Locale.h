// EngineLocale: the number and date formats, month and day names and 8-bit collation tables the
// engine uses, fixed by the program rather than read from the machine, so that no result
// depends on where it runs. The manager and the tool install one; tests pin their own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo {

struct EngineLocale {
    std::uint16_t LocaleId = 1033;
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '-';
    char TimeSeparator = ':';
    // Date and time patterns: y year, m month, d day, h hour, n minute, s second, z millisecond,
    // AM/PM a 12-hour clock; other text is copied.
    std::string ShortDateFormat = "yyyy-mm-dd";
    std::string LongDateFormat = "dddd, mmmm d, yyyy";
    std::string ShortTimeFormat = "hh:nn";
    std::string LongTimeFormat = "hh:nn:ss";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    std::array<std::string, 12> ShortMonthNames;
    std::array<std::string, 12> LongMonthNames;
    std::array<std::string, 7> ShortDayNames;  // Sunday first
    std::array<std::string, 7> LongDayNames;
    // 8-bit text (CP1252 bytes): Rank[c] is the place of byte c in the order of one-character
    // strings, compared with case; UpperCase and LowerCase map each byte.
    std::array<std::uint8_t, 256> Rank{};
    std::array<std::uint8_t, 256> UpperCase{};
    std::array<std::uint8_t, 256> LowerCase{};

    // English names, ISO dates, a 24-hour clock, '.' for decimals, and this collation: control
    // bytes, then punctuation and symbols, then digits, then letters by their base letter
    // (other forms after the plain one, by the byte of their upper case; lower case before upper
    // case: a A á Á b B); ties keep byte order, so Rank is a permutation of 0..255.
    static EngineLocale Pinned();
};

// Turkish: its collation is fixed by the program, whatever tables the locale carries.
constexpr std::uint16_t kTurkishLocaleId = 1055;
// The Turkish collation of code page 1254 (which has Ğ ğ İ ı Ş ş where 1252 has Ð ð Ý ý Þ þ):
// the letters a b c ç d e f g ğ h ı i j k l m n o ö p q r s ş t u ü v w x y z, each with its other
// forms after it and lower case before upper case; i pairs with İ and ı with I.
void SetTurkishCollation(EngineLocale& locale);

// The locale in force (Pinned() until another is installed). Install before the engine is used
// from several threads: the engine reads it without a lock.
const EngineLocale& CurrentEngineLocale();
// Installs a locale and returns the one it replaces. A locale of kTurkishLocaleId gets the
// Turkish collation.
EngineLocale SetEngineLocale(EngineLocale locale);

// Whether two 8-bit texts are equal without regard to case, by the locale in force.
bool AnsiSameText(std::string_view a, std::string_view b);
// Orders two 8-bit texts by the collation in force (< 0, 0, > 0): letters first by their upper
// case rank, so that case only breaks ties (a < B < b < c); without case, ties stay equal. SQL
// comparison and index keys both order text this way.
int AnsiCompare(std::string_view a, std::string_view b, bool case_insensitive);
int AnsiCompare(const EngineLocale& locale, std::string_view a, std::string_view b, bool case_insensitive);
// The same order for UTF-16 texts: a unit of a CP1252 character takes that character's place; any
// other unit sorts after all of them by its code, and has no case.
int AnsiCompareWide(const EngineLocale& locale, std::u16string_view a, std::u16string_view b, bool case_insensitive);

}  // namespace kelo
