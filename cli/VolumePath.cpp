/*
 * Turns command-line text into checked names inside a database, and turns those names back for the
 * volume, the host and messages. Parse checks that the whole text is UTF-8 and within
 * kMaxPathBytes, splits it on either separator, drops empty and "." pieces, refuses "..", converts
 * each piece to CP1252 and passes it to CheckName. Every refusal throws CliError naming the quoted
 * path. The stored names are joined with '\' by Engine, with '/' in UTF-8 by Utf8, and quoted by
 * Show.
 */
#include "cli/VolumePath.h"

#include "base/AnsiText.h"
#include "cli/Console.h"
#include "cli/Messages.h"

namespace kelo::cli {

namespace {

// Both characters split a path, so "dir\file.txt" and "dir/file.txt" give the same names.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, code = c & 0x07;
        } else {
            // A continuation byte (10xxxxxx) or a byte from 0xF8 up cannot begin a character.
            return false;
        }
        // The character needs bytes i+1 to i+extra; when i+extra reaches the end of text, the
        // sequence is cut short.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        // kLeast is the smallest code point each length may carry, which refuses overlong forms:
        // "\xC0\x80" decodes to 0, below 0x80, and fails.
        if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The first character of utf8 that CP1252 lacks, for the message.
std::string FirstMissingCharacter(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length. Every caller has passed IsUtf8 first, so each piece
        // taken is one whole character and the message names exactly the one that fails.
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        const std::string_view one = utf8.substr(i, len);
        std::string ignored;
        if (!Utf8ToAnsi(one, ignored)) return std::string(one);
        i += len;
    }
    return {};
}

std::string Quote(const std::string& shown) { return "'" + shown + "'"; }

}  // namespace

VolumePath VolumePath::Parse(std::string_view utf8) {
    // Made before any check, so even text that is not UTF-8 can be named in the message.
    const std::string shown = Quote(Shown(utf8));
    if (!IsUtf8(utf8)) throw CliError(Say(Msg::NotUtf8, {shown}));
    if (utf8.size() > kMaxPathBytes) throw CliError(Say(Msg::PathTooLong, {shown, std::to_string(utf8.size())}));
    VolumePath path;
    std::size_t pos = 0;
    // A separator at the very end leaves an empty last piece, which adds no name; the break below
    // ends the loop, not this test.
    while (pos <= utf8.size()) {
        std::size_t end = pos;
        while (end < utf8.size() && !IsSeparator(utf8[end])) ++end;
        const std::string_view piece = utf8.substr(pos, end - pos);
        if (piece == "..") throw CliError(Say(Msg::DotDot, {shown}));
        if (!piece.empty() && piece != ".") {
            std::string ansi;
            if (!Utf8ToAnsi(piece, ansi))
                throw CliError(Say(Msg::NotCp1252, {shown, Quote(FirstMissingCharacter(piece))}));
            CheckName(ansi, shown);
            path.names_.push_back(std::move(ansi));
        }
        if (end == utf8.size()) break;
        pos = end + 1;
    }
    std::size_t last = utf8.size();
    while (last > 0 && utf8[last - 1] == '.' && (last == 1 || IsSeparator(utf8[last - 2]))) --last;
    path.means_folder_ = last > 0 && IsSeparator(utf8[last - 1]);
    return path;
}

VolumePath VolumePath::Parent() const {
    VolumePath parent = *this;
    // The parent of the top folder is the top folder; a parent always counts as a folder.
    if (!parent.names_.empty()) parent.names_.pop_back();
    parent.means_folder_ = true;
    return parent;
}

VolumePath VolumePath::Child(const std::string& ansi_name) const {
    VolumePath child = *this;
    child.names_.push_back(ansi_name);
    child.means_folder_ = false;
    return child;
}

std::string VolumePath::Engine() const {
    // Only the top folder gets a leading '\': names {"a", "b"} give "a\b".
    if (names_.empty()) return "\\";
    std::string path;
    for (const std::string& name : names_) {
        if (!path.empty()) path += '\\';
        path += name;
    }
    return path;
}

std::string VolumePath::Utf8() const {
    std::string path;
    for (const std::string& name : names_) {
        if (!path.empty()) path += '/';
        path += AnsiToUtf8(name);
    }
    return path;
}

std::string VolumePath::Show() const { return Quote(names_.empty() ? "/" : Shown(Utf8())); }

void CheckName(const std::string& ansi_name, const std::string& shown) {
    for (const char ch : ansi_name) {
        const auto c = static_cast<unsigned char>(ch);
        // Control characters, and the bytes CP1252 leaves undefined (they stand for C1 controls).
        if (c < 0x20 || c == 0x7F || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D)
            throw CliError(Say(Msg::ControlCharacter, {shown}));
        if (c == '\\' || c == '/') throw CliError(Say(Msg::BackslashInName, {shown}));
    }
    // A host file name reaches here without passing Parse, so "." and ".." are refused here as
    // well.
    if (ansi_name == "." || ansi_name == "..") throw CliError(Say(Msg::DotDot, {shown}));
    const std::string utf8 = AnsiToUtf8(ansi_name);
    // Measured in UTF-8, where a CP1252 byte above 0x7F takes two or three bytes; the message
    // quotes only the first 24 bytes.
    if (utf8.size() > kMaxNameBytes)
        throw CliError(Say(Msg::NameTooLong, {shown, Quote(Shown(utf8.substr(0, 24)) + "..."), std::to_string(utf8.size())}));
}

std::string VolumeNameFromHost(const std::string& host_name, const std::string& shown) {
    std::string ansi;
    // Pure ASCII is valid UTF-8 and passes unchanged; bytes that are not UTF-8 are kept one for
    // one as CP1252.
    if (IsUtf8(host_name)) {
        if (!Utf8ToAnsi(host_name, ansi))
            throw CliError(Say(Msg::NotCp1252, {shown, Quote(FirstMissingCharacter(host_name))}));
    } else {
        ansi = host_name;
    }
    CheckName(ansi, shown);
    return ansi;
}

std::string HostNameFromVolume(const std::string& ansi_name) { return AnsiToUtf8(ansi_name); }

std::string ShowHost(const std::string& host_path) { return Quote(Shown(host_path)); }

std::string AnsiArgument(std::string_view utf8) {
    const std::string shown = Quote(Shown(utf8));
    if (!IsUtf8(utf8)) throw CliError(Say(Msg::NotUtf8, {shown}));
    // No CheckName here, so separators and control characters pass through.
    std::string ansi;
    if (!Utf8ToAnsi(utf8, ansi)) throw CliError(Say(Msg::NotCp1252, {shown, Quote(FirstMissingCharacter(utf8))}));
    return ansi;
}

}  // namespace kelo::cli
