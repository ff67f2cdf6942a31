// TPasswordHeader: a random 32-byte key stored enciphered under a password, with an optional
// control question and answer from which the password can be read back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelo {

//   off size field: 0 32 Key | 32 32 Pass | 64 4 KeyCRC | 68 4 PassCRC | 72 100 Question
struct TPasswordHeader {
    static constexpr std::size_t kSize = 172;
    std::array<std::byte, 32> Key{};
    std::array<std::byte, 32> Pass{};
    std::uint32_t KeyCRC = 0;
    std::uint32_t PassCRC = 0;
    std::array<std::byte, 100> Question{};
    void EncodeTo(std::span<std::byte, kSize> out) const;
    static TPasswordHeader DecodeFrom(std::span<const std::byte, kSize> in);
};

// The pass phrase under which every header's control question is enciphered: an engine setting
// with a fixed default of 17 characters. It only hides the question text and is no secret.
// Headers written under one value are read only under the same value, so set it, if at all, once
// at start-up before any header is made or read.
inline constexpr std::string_view kDefaultQuestionPassPhrase = "KeloTable-Q-Guard";
std::string QuestionPassPhrase();
void SetQuestionPassPhrase(std::string_view pass_phrase);

// The longest password and control question a header holds.
constexpr std::size_t kMaxPasswordLength = 32, kMaxQuestionLength = 100;

// Raises kelo::Exception "Password length should be shorter then 32" for a password longer than 32
// characters and "Question length should be shorter then 100" for a question longer than 100:
// what MakePasswordHeader refuses, for callers that check before they destroy anything.
void CheckPasswordHeaderInput(std::string_view password, std::string_view question);
// Raises as CheckPasswordHeaderInput does. The
// key is enciphered under TCipher_Rijndael(password); the question and the password (recoverable
// with the answer) are stored only when both question and answer are non-empty.
void MakePasswordHeader(TPasswordHeader& header, std::string_view password, std::string_view question,
                        std::string_view answer);
// The same, keeping an existing 32-byte volume key instead of drawing a new one.
void MakePasswordHeader(TPasswordHeader& header, std::string_view password, std::string_view question,
                        std::string_view answer, std::span<const std::byte, 32> existing_key);
// key receives 33 characters (the 32 key bytes and a zero) whether or not the password is right
// (33 zeros for an empty password, which always fails). Pages and files enciphered under the
// volume key use TCipher_Rijndael(key) with all 33 characters.
bool DecodeVolumeKey(const TPasswordHeader& header, std::string_view password, std::string& key);
// True when the answer is right; only then is password set (the text before the first zero).
// A header without a question fails for every answer.
bool DecodePasswordByAnswer(const TPasswordHeader& header, std::string_view answer, std::string& password);
// The question text up to its first zero; empty when the header has none.
std::string DecodeControlQuestion(const TPasswordHeader& header);
// Bytes from the operating system's secure random source.
void MakeRandomKey(void* buffer, std::size_t size);

}  // namespace kelo
