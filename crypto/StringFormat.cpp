/*
 * Converts byte strings to and from text in hexadecimal, MIME Base 64 and UU/XX line coding. It
 * also maps numeric format ids to one shared instance of each converter. The encoders share
 * AppendGroup, which packs three bytes into four 6-bit characters of a given alphabet. The UU and
 * XX decoders share one line parser and differ only in their character table. Every decoder
 * reports text outside its format through InvalidInput, which throws EStringFormat carrying the
 * format's Name. StrToFormat encodes and FormatToStr decodes; both look up the converter through
 * StringFormat.
 */
#include "crypto/StringFormat.h"

#include <algorithm>
#include <array>

#include "crypto/Protection.h"

namespace kelo {

namespace {

// Marked noreturn so a decoder may leave a value unset on the path that calls it, as HEX StrTo
// does with v.
[[noreturn]] void InvalidInput(const TStringFormat& format) {
    throw EStringFormat("Input is not an valid " + format.Name() + " Format.");
}

bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Value of each character in a 64-character alphabet, -1 outside it.
std::array<int, 256> ReverseTable(const char* alphabet) {
    std::array<int, 256> values;
    values.fill(-1);
    // Only the first 64 characters of the alphabet are read; a character repeated in it would keep
    // its last index.
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
}

// Reads past the end as zero, so AppendGroup can encode a final group of one or two bytes; the
// callers then overwrite or ignore the surplus characters.
std::uint8_t Byte(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0; }

// Three bytes (zero beyond the end) as four 6-bit characters.
void AppendGroup(std::string& out, const char* alphabet, std::string_view bytes, std::size_t i) {
    // v holds 24 bits; shifts of 18, 12, 6 and 0 pick the four 6-bit indexes, most significant
    // first.
    const std::uint32_t v =
        (std::uint32_t{Byte(bytes, i)} << 16) | (std::uint32_t{Byte(bytes, i + 1)} << 8) | Byte(bytes, i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
}

constexpr const char* kMime64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kUULineBytes = 45;

}  // namespace

// ---- hexadecimal -------------------------------------------------------------------------------

std::string TStringFormat_HEX::ToStr(std::string_view bytes) const {
    const char* digits = Digits();
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string TStringFormat_HEX::StrTo(std::string_view text) const {
    static constexpr std::string_view kSeparators = " \t\r\n$x()[]{}<>,;:.-_/\\'\"";
    std::string out;
    out.reserve(text.size() / 2);
    // high holds the pending high nibble, or -1 when none, so digits pair up across skipped
    // separators: "1 F" gives the single byte 1F.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (kSeparators.find(c) != std::string_view::npos)
            continue;
        else
            InvalidInput(*this);
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    // An odd number of digits leaves a nibble pending and is refused, as with "123".
    if (high >= 0) InvalidInput(*this);
    return out;
}

// ---- MIME Base 64 ------------------------------------------------------------------------------

std::string TStringFormat_MIME64::ToStr(std::string_view bytes) const {
    std::string out;
    // Four characters per started group of three bytes: 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) AppendGroup(out, kMime64Alphabet, bytes, i);
    const std::size_t rest = bytes.size() % 3;
    // A final group of rest bytes yields 3 - rest characters made only from zero fill, and these
    // are overwritten with '='; for "f", rest is 1, so "Zg" is followed by "==".
    if (rest != 0) out.replace(out.size() - (3 - rest), 3 - rest, 3 - rest, '=');
    return out;
}

std::string TStringFormat_MIME64::StrTo(std::string_view text) const {
    // Built once on first use; '=' lies outside the alphabet and is handled only by the padding
    // branch below.
    static const std::array<int, 256> kValues = ReverseTable(kMime64Alphabet);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int count = 0, padding = 0;
    for (char c : text) {
        if (IsLineSpace(c)) continue;
        int v = kValues[static_cast<unsigned char>(c)];
        // '=' counts as padding only in the third or fourth place of a group, so "Z===" fails.
        // padding is never reset, so any data character after it fails, as in "Zg==Zg==".
        if (c == '=' && count >= 2) {
            ++padding;
            v = 0;
        } else if (v < 0 || padding > 0) {
            InvalidInput(*this);  // a foreign character, or data after the padding
        }
        group = group << 6 | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            // Emits 3 - padding bytes from the 24-bit group, highest byte first: two '=' leave one
            // byte.
            for (int k = 0; k < 3 - padding; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // A trailing partial group, such as "Zm9", is refused.
    if (count != 0) InvalidInput(*this);
    return out;
}

// ---- UU and XX coding --------------------------------------------------------------------------

const char* TStringFormat_UU::CharTable() const {
    return "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
}

const char* TStringFormat_XX::CharTable() const {
    return "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
}

std::string TStringFormat_UU::ToStr(std::string_view bytes) const {
    const char* table = CharTable();
    std::string out;
    // Cuts the input into lines of kUULineBytes bytes, each led by the table character for its
    // byte count: 46 bytes make a line of 45 and a line of 1.
    for (std::size_t start = 0; start < bytes.size(); start += kUULineBytes) {
        const std::string_view line = bytes.substr(start, kUULineBytes);
        if (start > 0) out += "\r\n";
        out += table[line.size()];
        for (std::size_t i = 0; i < line.size(); i += 3) AppendGroup(out, table, line, i);
    }
    return out;
}

std::string TStringFormat_UU::StrTo(std::string_view text) const {
    // Built on each call because it depends on the virtual CharTable and on which format this
    // object is.
    std::array<int, 256> values = ReverseTable(CharTable());
    if (Format() == kFormatUU) values[' '] = 0;  // older uuencoders write a blank for zero
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\r' || text[pos] == '\n') {
            ++pos;
            continue;
        }
        // A line runs to the next CR or LF, or to the end of the text; line breaks themselves are
        // skipped above, so a line is never empty here.
        const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        const int count = values[static_cast<unsigned char>(line[0])];
        // Characters needed for count bytes. In "#0V%T" the count is 3, so 4 characters must
        // follow the length character; "#0V%" is too short and is refused.
        const std::size_t chars = (static_cast<std::size_t>(count) + 2) / 3 * 4;
        if (count < 0 || line.size() < 1 + chars) InvalidInput(*this);
        for (std::size_t i = 0; i < chars; i += 4) {
            std::uint32_t group = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                const int v = values[static_cast<unsigned char>(line[1 + i + k])];
                if (v < 0) InvalidInput(*this);
                group = group << 6 | static_cast<std::uint32_t>(v);
            }
            // Bytes this group still owes: with count 4, the first group gives 3 bytes and the
            // second gives 1.
            const std::size_t have = std::min<std::size_t>(3, static_cast<std::size_t>(count) - i / 4 * 3);
            for (std::size_t k = 0; k < have; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
        }
    }
    return out;
}

// ---- registry ----------------------------------------------------------------------------------

const TStringFormat& StringFormat(std::int32_t format) {
    // Constructed once on the first call, so the returned references stay valid afterwards.
    static const TStringFormat kCopy;
    static const TStringFormat_HEX kHex;
    static const TStringFormat_HEXL kHexL;
    static const TStringFormat_MIME64 kMime64;
    static const TStringFormat_UU kUU;
    static const TStringFormat_XX kXX;
    static const TStringFormat* const kAll[] = {&kCopy, &kHex, &kHexL, &kMime64, &kUU, &kXX};
    // -1 selects kFormatDefault, MIME Base 64; any id matching no instance falls through to the
    // throw.
    if (format == -1) format = kFormatDefault;
    for (const TStringFormat* f : kAll)
        if (f->Format() == format) return *f;
    throw EStringFormat("String Format \"" + std::to_string(format) + "\" not exists.");
}

std::string StrToFormat(const void* value, std::size_t len, std::int32_t format) {
    // Encodes the len bytes at value into text of the chosen format.
    return StringFormat(format).ToStr(std::string_view(static_cast<const char*>(value), len));
}

std::string FormatToStr(const void* value, std::size_t len, std::int32_t format) {
    // Decodes text of the chosen format at value back to bytes; it throws EStringFormat for
    // invalid text or an unknown id.
    return StringFormat(format).StrTo(std::string_view(static_cast<const char*>(value), len));
}

}  // namespace kelo
