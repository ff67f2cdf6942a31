/*
 * Tests the format registry through StrToFormat and FormatToStr. It checks fixed encodings in both
 * directions and round trips of longer inputs across the UU line length. It also covers separator
 * skipping in HEX and MIME64, the exact EStringFormat messages for invalid text, and the refusal
 * of an unknown format id.
 */
#include "crypto/StringFormat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/Protection.h"

namespace kelo {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One known pair: encoding bytes must give text, and decoding that text must give the same bytes
// back.
struct FormatCase {
    std::int32_t format;
    std::string bytes;
    std::string text;
};

// The copy case holds an embedded zero byte, so lengths must come from the strings and not from a
// terminator; the -1 case checks that the default format is MIME Base 64.
const FormatCase kCases[] = {
    {kFormatCopy, std::string("a\0b", 3), std::string("a\0b", 3)},
    {kFormatHEX, "", ""},
    {kFormatHEX, "\x01\xAB\xff", "01ABFF"},
    {kFormatHEXL, "\x01\xAB\xff", "01abff"},
    {kFormatMIME64, "", ""},  // RFC 4648 section 10
    {kFormatMIME64, "f", "Zg=="},
    {kFormatMIME64, "fo", "Zm8="},
    {kFormatMIME64, "foo", "Zm9v"},
    {kFormatMIME64, "foobar", "Zm9vYmFy"},
    {kFormatMIME64, "\xff\xfe", "//4="},
    {-1, "foob", "Zm9vYg=="},
    {kFormatUU, "Cat", "#0V%T"},
    {kFormatUU, std::string(3, '\0'), "#````"},
    {kFormatXX, "Cat", "1Eq3o"},
};

TEST(TStringFormat, EncodesAndDecodesKnownTexts) {
    for (const FormatCase& c : kCases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + c.text);
        EXPECT_EQ(StrToFormat(c.bytes.data(), c.bytes.size(), c.format), c.text);
        EXPECT_EQ(FormatToStr(c.text.data(), c.text.size(), c.format), c.bytes);
    }
}

TEST(TStringFormat, LongInputsRoundTrip) {
    std::string bytes;
    // Multiples of 13 wrap through all char values, so the input mixes low and high bytes.
    for (int i = 0; i < 200; ++i) bytes += static_cast<char>(i * 13);
    for (std::int32_t format : {kFormatCopy, kFormatHEX, kFormatHEXL, kFormatMIME64, kFormatUU, kFormatXX}) {
        SCOPED_TRACE(format);
        // 44, 45 and 46 sit around the 45-byte UU line, and 90 fills two lines exactly.
        for (std::size_t size : {1u, 44u, 45u, 46u, 90u, 200u}) {
            const std::string text = StrToFormat(bytes.data(), size, format);
            EXPECT_EQ(FormatToStr(text.data(), text.size(), format), bytes.substr(0, size));
        }
    }
    // UU and XX write lines of 45 bytes: a length character and 60 characters.
    const std::string uu = StrToFormat(bytes.data(), 46, kFormatUU);
    // A full line of 45 bytes is led by the table character at index 45, which is 'M'.
    EXPECT_EQ(uu.substr(0, 1), "M");
    // The first line is 1 length character plus 60 data characters, so CR LF starts at 61,
    // followed by the length character for the single remaining byte.
    EXPECT_EQ(uu.substr(61, 3), "\r\n!");
}

TEST(TStringFormat, HexSkipsSeparatorsAndTakesEitherCase) {
    const std::string text = "$1F 2a, [3C]\r\n";
    EXPECT_EQ(FormatToStr(text.data(), text.size(), kFormatHEX), "\x1F\x2A\x3C");
    // MIME64 decoding skips the line break between groups.
    const std::string spaced = "Zm9v\r\nYmFy";
    EXPECT_EQ(FormatToStr(spaced.data(), spaced.size(), kFormatMIME64), "foobar");
}

TEST(TStringFormat, InvalidInputIsRefusedWithTheFormatName) {
    const struct {
        std::int32_t format;
        std::string text;
        std::string message;
    } kInvalid[] = {
        {kFormatHEX, "1G", "Input is not an valid Hexadecimal Format."},
        {kFormatHEX, "123", "Input is not an valid Hexadecimal Format."},
        {kFormatHEXL, "zz", "Input is not an valid Hexadecimal lowercase Format."},
        {kFormatMIME64, "Zm9", "Input is not an valid MIME Base 64 Format."},
        {kFormatMIME64, "Z===", "Input is not an valid MIME Base 64 Format."},
        {kFormatMIME64, "Zg==Zg==", "Input is not an valid MIME Base 64 Format."},
        {kFormatMIME64, "Zm9*", "Input is not an valid MIME Base 64 Format."},
        {kFormatUU, "#0V%", "Input is not an valid UU Coding Format."},
        {kFormatXX, "1Eq3~", "Input is not an valid XX Coding Format."},
    };
    for (const auto& c : kInvalid) {
        SCOPED_TRACE(c.text);
        // Each invalid text must throw EStringFormat whose message names the format it was decoded
        // as.
        EXPECT_THAT([&] { FormatToStr(c.text.data(), c.text.size(), c.format); },
                    ThrowsMessage<EStringFormat>(StrEq(c.message)));
    }
}

TEST(TStringFormat, UnknownFormatIdIsRefused) {
    // 17 matches no registered format id.
    EXPECT_THAT([] { StrToFormat("a", 1, 17); },
                ThrowsMessage<EStringFormat>(StrEq("String Format \"17\" not exists.")));
    EXPECT_EQ(StringFormat(-1).Name(), "MIME Base 64");
    EXPECT_EQ(StringFormat(kFormatCopy).Name(), "copy Input to Output");
}

}  // namespace
}  // namespace kelo
