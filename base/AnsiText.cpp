/*
 * Converts engine text between single-byte CP1252 and UTF-8 or UTF-16, compares names ignoring
 * ASCII case only, and wipes secrets from memory. Decoding goes through CodePointOfAnsi, which
 * maps bytes 0x80..0x9F through kCp1252High and every other byte to itself. Encoding goes through
 * AnsiOfCodePoint, which reads the same table, so the two directions stay in step. AppendUtf8
 * never needs more than three bytes because every code point it gets comes from a single byte or
 * the table.
 */
#include "base/AnsiText.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kelo {

// Only 'a'..'z' and 'A'..'Z' change; bytes 0x80 and above, such as accented CP1252 letters, pass
// through unchanged.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

// Compares upper-cased bytes as unsigned, so bytes 0x80 and above sort after ASCII; when one text
// is a prefix of the other, the shorter is smaller, e.g. "ABC" against "abcd" gives -1.
int CompareText(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(AsciiUpper(a[i]));
        const auto cb = static_cast<unsigned char>(AsciiUpper(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// The size test settles most unequal pairs without walking the bytes.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

namespace {

// Code points of CP1252 bytes 0x80..0x9F; the five undefined bytes keep their C1 value.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(std::string& out, std::uint32_t cp) {
    // One byte below 0x80, two below 0x800, else three; e.g. 0xE9 gives 0xC0|(0xE9>>6) = 0xC3,
    // then 0x80|(0xE9&0x3F) = 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char16_t CodePointOfAnsi(char ch) {
    // The cast to unsigned char keeps bytes 0x80 and above from turning negative before the range
    // test.
    const auto b = static_cast<unsigned char>(ch);
    return (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b;
}

}  // namespace

// A code point in 0x80..0x9F converts only when the table holds it, to the byte 0x80 plus its
// index; anything else outside 0x00..0xFF gives false and leaves out unchanged.
bool AnsiOfCodePoint(std::uint32_t cp, char& out) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        out = static_cast<char>(cp);
        return true;
    }
    for (std::size_t k = 0; k < kCp1252High.size(); ++k) {
        if (kCp1252High[k] == cp) {
            out = static_cast<char>(0x80 + k);
            return true;
        }
    }
    return false;
}

std::string AnsiToUtf8(std::string_view ansi) {
    std::string out;
    out.reserve(ansi.size());
    for (char ch : ansi) AppendUtf8(out, CodePointOfAnsi(ch));
    return out;
}

std::u16string AnsiToWide(std::string_view ansi) {
    std::u16string out;
    out.reserve(ansi.size());
    for (char ch : ansi) out += CodePointOfAnsi(ch);
    return out;
}

std::string WideToAnsi(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (char16_t unit : wide) {
        // AnsiOfCodePoint leaves ch alone on failure, so a unit with no CP1252 byte becomes '?'.
        char ch = '?';
        AnsiOfCodePoint(unit, ch);
        out += ch;
    }
    return out;
}

// Writes ansi only on full success, so on any failure it keeps its former value. Leads of
// four-byte sequences and stray continuation bytes match neither mask below and fail.
bool Utf8ToAnsi(std::string_view utf8, std::string& ansi) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if (b0 < 0x80) {
            cp = b0, len = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F, len = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F, len = 3;
        } else {
            return false;
        }
        if (i + len > utf8.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto bk = static_cast<unsigned char>(utf8[i + k]);
            if ((bk & 0xC0) != 0x80) return false;
            // E.g. C3 A9: the lead gives 0x03, then (0x03<<6)|0x29 = 0xE9.
            cp = (cp << 6) | (bk & 0x3F);
        }
        i += len;
        char ch = 0;
        if (!AnsiOfCodePoint(cp, ch)) return false;
        out += ch;
    }
    ansi = std::move(out);
    return true;
}

void SecureWipe(void* data, std::size_t size) {
    if (size == 0) return;
    std::memset(data, 0, size);
    // The empty asm with a memory clobber keeps the compiler from treating the stores as dead.
    asm volatile("" : : "r"(data) : "memory");
}

// Wipes the bytes of the current length, then empties the string.
void SecureWipe(std::string& text) {
    SecureWipe(text.data(), text.size());
    text.clear();
}

}  // namespace kelo
