// 8-bit text helpers: engine text is bytes in the ANSI code page (CP1252), not UTF-8.
// Name comparisons ignore ASCII case only; conversion to UTF-8 is for the operating system's names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelo {

char AsciiUpper(char c);
char AsciiLower(char c);
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// < 0, 0, > 0 like strcmp, ignoring ASCII case.
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);

// CP1252 bytes to UTF-8 and back. Bytes CP1252 leaves undefined (81 8D 8F 90 9D) map to the
// C1 controls of the same value so that every byte string survives the round trip; text that
// cannot be expressed in CP1252 gives false.
std::string AnsiToUtf8(std::string_view ansi);
bool Utf8ToAnsi(std::string_view utf8, std::string& ansi);
// CP1252 bytes to UTF-16 and back; a code unit CP1252 cannot express becomes '?'.
std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);
// The CP1252 byte of a code point; false when CP1252 has none.
bool AnsiOfCodePoint(std::uint32_t cp, char& out);

// Overwrites memory that held a secret in a way the optimiser cannot drop.
void SecureWipe(void* data, std::size_t size);
void SecureWipe(std::string& text);

}  // namespace kelo
