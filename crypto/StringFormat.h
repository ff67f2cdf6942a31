// Text forms of byte strings: copy, hexadecimal (upper and lower case), MIME Base 64, UU and XX
// coding, each known by a numeric format id. The format set is fixed; -1 names the default, MIME64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo {

// Format ids.
inline constexpr std::int32_t kFormatCopy = 1;
inline constexpr std::int32_t kFormatHEX = 16;
inline constexpr std::int32_t kFormatHEXL = 1016;
inline constexpr std::int32_t kFormatMIME64 = 4196;
inline constexpr std::int32_t kFormatUU = 21845;
inline constexpr std::int32_t kFormatXX = 22616;
inline constexpr std::int32_t kFormatDefault = kFormatMIME64;

// "copy Input to Output": bytes unchanged. Descendants override the two conversions.
class TStringFormat {
public:
    virtual ~TStringFormat() = default;
    virtual std::int32_t Format() const { return kFormatCopy; }
    virtual std::string Name() const { return "copy Input to Output"; }
    virtual std::string ToStr(std::string_view bytes) const { return std::string(bytes); }
    // Raises EStringFormat "Input is not an valid <Name> Format." for text outside the format.
    virtual std::string StrTo(std::string_view text) const { return std::string(text); }
};

// Two digits per byte, high nibble first. Decoding takes either case and skips the separators
// listed after the digits in the character table (blanks, line breaks, "$", "x", brackets and
// punctuation), so "$1F 2A" and "[1f,2a]" both read as the bytes 1F 2A.
class TStringFormat_HEX : public TStringFormat {
public:
    std::int32_t Format() const override { return kFormatHEX; }
    std::string Name() const override { return "Hexadecimal"; }
    std::string ToStr(std::string_view bytes) const override;
    std::string StrTo(std::string_view text) const override;

protected:
    virtual const char* Digits() const { return "0123456789ABCDEF"; }
};

class TStringFormat_HEXL : public TStringFormat_HEX {
public:
    std::int32_t Format() const override { return kFormatHEXL; }
    std::string Name() const override { return "Hexadecimal lowercase"; }

protected:
    const char* Digits() const override { return "0123456789abcdef"; }
};

// RFC 2045 alphabet, a short final group filled with "="; decoding skips blanks and line breaks.
class TStringFormat_MIME64 : public TStringFormat {
public:
    std::int32_t Format() const override { return kFormatMIME64; }
    std::string Name() const override { return "MIME Base 64"; }
    std::string ToStr(std::string_view bytes) const override;
    std::string StrTo(std::string_view text) const override;
};

// uuencode body lines (no "begin"/"end" lines): a length character, then 4 characters for each 3
// bytes; lines of up to 45 bytes separated by CR LF.
class TStringFormat_UU : public TStringFormat {
public:
    std::int32_t Format() const override { return kFormatUU; }
    std::string Name() const override { return "UU Coding"; }
    std::string ToStr(std::string_view bytes) const override;
    std::string StrTo(std::string_view text) const override;

protected:
    virtual const char* CharTable() const;
};

// The same line layout as UU with the xxencode alphabet.
class TStringFormat_XX : public TStringFormat_UU {
public:
    std::int32_t Format() const override { return kFormatXX; }
    std::string Name() const override { return "XX Coding"; }

protected:
    const char* CharTable() const override;
};

// The format with this id (-1: the default); raises EStringFormat "String Format "<id>" not exists.".
const TStringFormat& StringFormat(std::int32_t format);

// Bytes to text in a format, and text in a format back to bytes.
std::string StrToFormat(const void* value, std::size_t len, std::int32_t format = -1);
std::string FormatToStr(const void* value, std::size_t len, std::int32_t format = -1);

}  // namespace kelo
