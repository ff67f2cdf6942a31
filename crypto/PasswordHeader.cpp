/*
 * Builds and reads TPasswordHeader records. A key is enciphered under the password with a CRC-16
 * check, and optionally the question under the shared pass phrase and the password under the
 * answer. Plaintext copies live in fixed-size SecretBlock fields, so they are wiped on every exit
 * path. The pass phrase is a mutex-guarded global read on each make and decode, so the value at
 * decode time must match the one in use when the header was made.
 */
#include "crypto/PasswordHeader.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "crypto/Checksum.h"
#include "crypto/Cipher.h"
#include "platform/Random.h"

namespace kelo {

namespace {

constexpr std::size_t kKeySize = 32, kPassSize = 32, kQuestionSize = 100;

// Function-local statics are initialised once on first use, even from several threads, so the lock
// and default value exist before any caller touches them.
std::mutex& PassPhraseLock() {
    static std::mutex lock;
    return lock;
}

std::string& PassPhraseValue() {
    static std::string value(kDefaultQuestionPassPhrase);
    return value;
}

// A fixed-size field holding a secret, wiped when it goes out of scope.
template <std::size_t N>
struct SecretBlock {
    std::array<std::byte, N> bytes{};
    SecretBlock() = default;
    SecretBlock(const SecretBlock&) = delete;
    SecretBlock& operator=(const SecretBlock&) = delete;
    ~SecretBlock() { SecureWipe(bytes.data(), N); }
    // Text longer than N is cut to N bytes. Shorter text keeps the zero bytes the array started
    // with, which act as terminator and padding.
    void Fill(std::string_view text) { std::memcpy(bytes.data(), text.data(), std::min(text.size(), N)); }
    // The characters before the first zero.
    std::string Text() const {
        const auto* chars = reinterpret_cast<const char*>(bytes.data());
        // A field filled to all N bytes has no zero, so the whole field is returned, as for a
        // 32-character password.
        return std::string(chars, std::find(chars, chars + N, '\0'));
    }
};

template <std::size_t N>
bool AllZero(const std::array<std::byte, N>& field) {
    return std::all_of(field.begin(), field.end(), [](std::byte b) { return b == std::byte{0}; });
}

}  // namespace

void CheckPasswordHeaderInput(std::string_view password, std::string_view question) {
    // The limits are inclusive: exactly 32 and 100 characters pass.
    if (password.size() > kMaxPasswordLength) throw Exception("Password length should be shorter then 32");
    if (question.size() > kMaxQuestionLength) throw Exception("Question length should be shorter then 100");
}

namespace {

void MakeHeader(TPasswordHeader& header, std::string_view password, std::string_view question, std::string_view answer,
                std::span<const std::byte, kKeySize> key) {
    CheckPasswordHeaderInput(password, question);
    // Everything is built in a local copy and assigned at the end. If the check or a cipher
    // raises, the caller's header stays unchanged; an empty password is one such case, as it makes
    // the key cipher raise.
    TPasswordHeader made;
    made.KeyCRC = CRC16(key.data(), key.size());
    TCipher_Rijndael(password).EncodeBuffer(key.data(), made.Key.data(), kKeySize);
    // Without both a question and an answer, Pass, Question and PassCRC stay all zero, which the
    // decoders use to recognise a header with no question.
    if (!question.empty() && !answer.empty()) {
        SecretBlock<kQuestionSize> question_field;
        question_field.Fill(question);
        TCipher_Rijndael(QuestionPassPhrase())
            .EncodeBuffer(question_field.bytes.data(), made.Question.data(), kQuestionSize);
        SecretBlock<kPassSize> pass;
        pass.Fill(password);
        // PassCRC covers all 32 padded bytes, so the zero padding is checked too when an answer is
        // tried.
        made.PassCRC = CRC16(pass.bytes.data(), kPassSize);
        TCipher_Rijndael(answer).EncodeBuffer(pass.bytes.data(), made.Pass.data(), kPassSize);
    }
    header = made;
}

}  // namespace

std::string QuestionPassPhrase() {
    std::lock_guard guard(PassPhraseLock());
    return PassPhraseValue();
}

void SetQuestionPassPhrase(std::string_view pass_phrase) {
    std::lock_guard guard(PassPhraseLock());
    PassPhraseValue() = pass_phrase;
}

void TPasswordHeader::EncodeTo(std::span<std::byte, kSize> out) const {
    std::ranges::copy(Key, out.begin());
    std::ranges::copy(Pass, out.begin() + 32);
    StoreLE<std::uint32_t>(out, 64, KeyCRC);
    StoreLE<std::uint32_t>(out, 68, PassCRC);
    std::ranges::copy(Question, out.begin() + 72);
}

TPasswordHeader TPasswordHeader::DecodeFrom(std::span<const std::byte, kSize> in) {
    TPasswordHeader h;
    std::copy_n(in.begin(), 32, h.Key.begin());
    std::copy_n(in.begin() + 32, 32, h.Pass.begin());
    h.KeyCRC = LoadLE<std::uint32_t>(in, 64);
    h.PassCRC = LoadLE<std::uint32_t>(in, 68);
    std::copy_n(in.begin() + 72, 100, h.Question.begin());
    return h;
}

void MakePasswordHeader(TPasswordHeader& header, std::string_view password, std::string_view question,
                        std::string_view answer) {
    SecretBlock<kKeySize> key;
    MakeRandomKey(key.bytes.data(), kKeySize);
    MakeHeader(header, password, question, answer, key.bytes);
}

void MakePasswordHeader(TPasswordHeader& header, std::string_view password, std::string_view question,
                        std::string_view answer, std::span<const std::byte, 32> existing_key) {
    MakeHeader(header, password, question, answer, existing_key);
}

bool DecodeVolumeKey(const TPasswordHeader& header, std::string_view password, std::string& key) {
    // Old contents are wiped before reuse; the 33rd character stays zero because only 32 bytes are
    // deciphered.
    SecureWipe(key);
    key.assign(kKeySize + 1, '\0');
    if (password.empty()) return false;
    TCipher_Rijndael(password).DecodeBuffer(header.Key.data(), key.data(), kKeySize);
    // A wrong password still deciphers to 32 bytes; only the CRC-16 comparison tells it apart.
    return CRC16(key.data(), kKeySize) == header.KeyCRC;
}

bool DecodePasswordByAnswer(const TPasswordHeader& header, std::string_view answer, std::string& password) {
    // Returning here avoids building a cipher from an empty answer, which would raise on decoding.
    if (answer.empty() || AllZero(header.Pass)) return false;
    SecretBlock<kPassSize> pass;
    TCipher_Rijndael(answer).DecodeBuffer(header.Pass.data(), pass.bytes.data(), kPassSize);
    if (CRC16(pass.bytes.data(), kPassSize) != header.PassCRC) return false;
    SecureWipe(password);
    password = pass.Text();
    return true;
}

std::string DecodeControlQuestion(const TPasswordHeader& header) {
    if (AllZero(header.Question)) return {};
    SecretBlock<kQuestionSize> question;
    TCipher_Rijndael(QuestionPassPhrase()).DecodeBuffer(header.Question.data(), question.bytes.data(), kQuestionSize);
    return question.Text();
}

void MakeRandomKey(void* buffer, std::size_t size) { SecureRandomBytes(buffer, size); }

}  // namespace kelo
