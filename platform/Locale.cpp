#include "platform/Locale.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

#include "base/AnsiText.h"

namespace kelo {

namespace {

// Base letters of CP1252 0xC0..0xFF ('.' = not a letter: the multiplication and division signs).
constexpr char kLatin1Base[] = "AAAAAAACEEEEIIIIDNOOOOO.OUUUUYTSaaaaaaaceeeeiiiidnooooo.ouuuuyty";
static_assert(sizeof kLatin1Base == 64 + 1);

// Case pairs of CP1252 outside ASCII and the 0xC0..0xFE block.
constexpr std::pair<std::uint8_t, std::uint8_t> kExtraCasePairs[] = {
    {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x9F, 0xFF}};

bool IsControl(int c) { return c < 0x20 || c == 0x7F || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D; }

// The lower-case base letter of a letter byte, 0 for anything else.
char BaseLetter(int c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c);
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    switch (c) {
        case 0x83:
            return 'f';
        case 0x8A:
        case 0x9A:
            return 's';
        case 0x8C:
        case 0x9C:
            return 'o';
        case 0x8E:
        case 0x9E:
            return 'z';
        case 0x9F:
            return 'y';
        case 0xAA:
            return 'a';
        case 0xBA:
            return 'o';
        default:
            break;
    }
    if (c >= 0xC0) {
        const char base = kLatin1Base[c - 0xC0];
        return base == '.' ? 0 : static_cast<char>(base | 0x20);
    }
    return 0;
}

constexpr int kDotlessI = 0xFD, kDottedCapitalI = 0xDD;  // ı İ in code page 1254

// Rank by (class, letter, the upper-case form, upper after lower, byte), the case tables already
// set; letter(c) orders the letters, the plain form of each before its other forms (0: not a letter).
template <typename Letter>
void RankBy(EngineLocale& l, Letter letter) {
    auto key = [&](int c) {
        const int place = letter(c);
        const int cls = IsControl(c) ? 0 : place != 0 ? 3 : (c >= '0' && c <= '9') ? 2 : 1;
        return std::make_tuple(cls, place, l.UpperCase[c], l.LowerCase[c] != c, c);
    };
    std::array<int, 256> order;
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
    for (int r = 0; r < 256; ++r) l.Rank[order[r]] = static_cast<std::uint8_t>(r);
}

}  // namespace

EngineLocale EngineLocale::Pinned() {
    EngineLocale l;
    l.ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    l.LongMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                        "July",    "August",   "September", "October", "November", "December"};
    l.ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    l.LongDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

    for (int c = 0; c < 256; ++c) l.UpperCase[c] = l.LowerCase[c] = static_cast<std::uint8_t>(c);
    auto pair = [&](int upper, int lower) {
        l.UpperCase[lower] = static_cast<std::uint8_t>(upper);
        l.LowerCase[upper] = static_cast<std::uint8_t>(lower);
    };
    for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 0x20);
    for (int c = 0xC0; c <= 0xDE; ++c)
        if (c != 0xD7) pair(c, c + 0x20);
    for (const auto& [upper, lower] : kExtraCasePairs) pair(upper, lower);
    RankBy(l, [](int c) {
        const auto base = static_cast<unsigned char>(BaseLetter(c));
        return base == 0 ? 0 : 2 * base + (c >= 0x80 ? 1 : 0);
    });
    return l;
}

void SetTurkishCollation(EngineLocale& l) {
    for (int c = 0; c < 256; ++c) l.UpperCase[c] = l.LowerCase[c] = static_cast<std::uint8_t>(c);
    auto pair = [&](int upper, int lower) {
        l.UpperCase[lower] = static_cast<std::uint8_t>(upper);
        l.LowerCase[upper] = static_cast<std::uint8_t>(lower);
    };
    for (int c = 'A'; c <= 'Z'; ++c)
        if (c != 'I') pair(c, c + 0x20);
    pair('I', kDotlessI);
    pair(kDottedCapitalI, 'i');
    for (int c = 0xC0; c <= 0xDE; ++c)
        if (c != 0xD7 && c != kDottedCapitalI) pair(c, c + 0x20);
    pair(0x8A, 0x9A);  // Š š
    pair(0x8C, 0x9C);  // Œ œ
    pair(0x9F, 0xFF);  // Ÿ ÿ
    // The Turkish letters that 1252 does not order as letters of their own.
    static constexpr std::pair<int, int> kOwnLetters[] = {
        {0xE7, 0xE7}, {0xC7, 0xE7},              // ç Ç
        {0xF0, 0xF0}, {0xD0, 0xF0},              // ğ Ğ
        {kDotlessI, kDotlessI}, {'I', kDotlessI},  // ı I
        {'i', 'i'}, {kDottedCapitalI, 'i'},        // i İ
        {0xF6, 0xF6}, {0xD6, 0xF6},              // ö Ö
        {0xFE, 0xFE}, {0xDE, 0xFE},              // ş Ş
        {0xFC, 0xFC}, {0xDC, 0xFC},              // ü Ü
    };
    static constexpr std::array<int, 32> kAlphabet = {'a', 'b', 'c', 0xE7, 'd', 'e', 'f', 'g', 0xF0, 'h', kDotlessI,
                                                      'i', 'j', 'k', 'l', 'm', 'n', 'o', 0xF6, 'p', 'q', 'r',
                                                      's', 0xFE, 't', 'u', 0xFC, 'v', 'w', 'x', 'y', 'z'};
    RankBy(l, [](int c) {
        int base = static_cast<unsigned char>(BaseLetter(c));
        bool plain = c < 0x80;
        for (const auto& [byte, letter] : kOwnLetters)
            if (byte == c) base = letter, plain = true;
        if (base == 0) return 0;
        const auto ordinal = std::find(kAlphabet.begin(), kAlphabet.end(), base) - kAlphabet.begin();
        return 2 * (1 + static_cast<int>(ordinal)) + (plain ? 0 : 1);
    });
}

namespace {

EngineLocale& Installed() {
    static EngineLocale locale = EngineLocale::Pinned();
    return locale;
}

}  // namespace

const EngineLocale& CurrentEngineLocale() { return Installed(); }

EngineLocale SetEngineLocale(EngineLocale locale) {
    if (locale.LocaleId == kTurkishLocaleId) SetTurkishCollation(locale);
    return std::exchange(Installed(), std::move(locale));
}

bool AnsiSameText(std::string_view a, std::string_view b) {
    const auto& upper = CurrentEngineLocale().UpperCase;
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
        return upper[static_cast<std::uint8_t>(x)] == upper[static_cast<std::uint8_t>(y)];
    });
}

namespace {

// Two texts of n units each whose places (< 0x100: a byte of the rank table) come from place(text,
// i, fold): first by the places of their upper cases, then by length, then with case.
template <typename Text, typename Place>
int CompareByPlaces(const Text& a, const Text& b, bool case_insensitive, Place place) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto pa = place(a[i], true), pb = place(b[i], true);
        if (pa != pb) return pa < pb ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    if (!case_insensitive)
        for (std::size_t i = 0; i < n; ++i) {
            const auto pa = place(a[i], false), pb = place(b[i], false);
            if (pa != pb) return pa < pb ? -1 : 1;
        }
    return 0;
}

}  // namespace

int AnsiCompare(const EngineLocale& locale, std::string_view a, std::string_view b, bool case_insensitive) {
    return CompareByPlaces(a, b, case_insensitive, [&](char c, bool fold) {
        const auto b8 = static_cast<std::uint8_t>(c);
        return locale.Rank[fold ? locale.UpperCase[b8] : b8];
    });
}

int AnsiCompare(std::string_view a, std::string_view b, bool case_insensitive) {
    return AnsiCompare(CurrentEngineLocale(), a, b, case_insensitive);
}

int AnsiCompareWide(const EngineLocale& locale, std::u16string_view a, std::u16string_view b, bool case_insensitive) {
    return CompareByPlaces(a, b, case_insensitive, [&](char16_t unit, bool fold) -> std::uint32_t {
        char c = 0;
        if (!AnsiOfCodePoint(unit, c)) return 0x100u + unit;
        const auto b8 = static_cast<std::uint8_t>(c);
        return locale.Rank[fold ? locale.UpperCase[b8] : b8];
    });
}

}  // namespace kelo
