/*
 * Exercises the password header: its fixed byte layout and round trip through EncodeTo and
 * DecodeFrom, recovery of the volume key by password, recovery of the password by the control
 * answer, the length limits, a frozen encoding of fixed inputs and the question pass phrase
 * setting. MakePasswordHeader fills a header from a password, a question, an answer and, where
 * given, a key, and the Decode functions read it back. The pass phrase is shared state used at
 * decode time, so the test that changes it restores the default before it ends.
 */
#include "crypto/PasswordHeader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/Exception.h"
#include "crypto/Checksum.h"
#include "crypto/StringFormat.h"

namespace kelo {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using namespace std::string_literals;

// Deterministic 32-byte key so results can be compared across runs: bytes run 0xA0, 0xA1, and so
// on up to 0xBF at index 31.
std::array<std::byte, 32> FixedKey() {
    std::array<std::byte, 32> key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::byte>(0xA0 + i);
    return key;
}

// The form DecodeVolumeKey is expected to return on success: the 32 key bytes followed by one zero
// byte, 33 bytes in all.
std::string KeyText(const std::array<std::byte, 32>& key) {
    return std::string(reinterpret_cast<const char*>(key.data()), key.size()) + '\0';
}

bool AllZero(std::span<const std::byte> field) {
    return std::all_of(field.begin(), field.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(TPasswordHeader, GoldenLayout) {
    TPasswordHeader h;
    h.Key.fill(std::byte{0x11});
    h.Pass.fill(std::byte{0x22});
    h.KeyCRC = 0x0000BEEF;
    h.PassCRC = 0x01020304;
    h.Question.fill(std::byte{0x33});
    std::array<std::byte, TPasswordHeader::kSize> bytes{};
    h.EncodeTo(bytes);
    // The expected stream is 32 + 32 + 4 + 4 + 100 = 172 bytes, with both CRCs little-endian, so
    // comparing the whole array also pins kSize to 172.
    const std::string expected = std::string(32, '\x11') + std::string(32, '\x22') + "\xEF\xBE\x00\x00"s +
                                 "\x04\x03\x02\x01" + std::string(100, '\x33');
    // Comparing hex strings makes any mismatch readable in the failure message.
    EXPECT_EQ(StrToFormat(bytes.data(), bytes.size(), kFormatHEX),
              StrToFormat(expected.data(), expected.size(), kFormatHEX));
    const TPasswordHeader back = TPasswordHeader::DecodeFrom(bytes);
    EXPECT_EQ(back.Key, h.Key);
    EXPECT_EQ(back.Pass, h.Pass);
    EXPECT_EQ(back.KeyCRC, h.KeyCRC);
    EXPECT_EQ(back.PassCRC, h.PassCRC);
    EXPECT_EQ(back.Question, h.Question);
}

TEST(TPasswordHeader, DecodesKeyWithTheRightPasswordOnly) {
    const auto key = FixedKey();
    TPasswordHeader h;
    MakePasswordHeader(h, "right password", "", "", key);
    // KeyCRC holds the CRC16 of the raw key, widened into its 32-bit field.
    EXPECT_EQ(h.KeyCRC, CRC16(key.data(), key.size()));
    std::string decoded;
    ASSERT_TRUE(DecodeVolumeKey(h, "right password", decoded));
    EXPECT_EQ(decoded, KeyText(key));
    EXPECT_FALSE(DecodeVolumeKey(h, "wrong password", decoded));
    EXPECT_EQ(decoded.size(), 33u);  // set anyway; the caller tests the result
    EXPECT_NE(decoded, KeyText(key));
    // With an empty password the call fails and the output is 33 zero bytes.
    EXPECT_FALSE(DecodeVolumeKey(h, "", decoded));
    EXPECT_EQ(decoded, std::string(33, '\0'));
}

TEST(TPasswordHeader, NewKeysAreRandom) {
    TPasswordHeader a, b;
    // Without a key argument MakePasswordHeader draws a new key each time, so two headers from the
    // same password decode to different keys.
    MakePasswordHeader(a, "pw", "", "");
    MakePasswordHeader(b, "pw", "", "");
    std::string key_a, key_b;
    ASSERT_TRUE(DecodeVolumeKey(a, "pw", key_a));
    ASSERT_TRUE(DecodeVolumeKey(b, "pw", key_b));
    EXPECT_NE(key_a, key_b);
}

TEST(TPasswordHeader, PasswordRecoveredByControlAnswer) {
    TPasswordHeader h;
    MakePasswordHeader(h, "my password", "Name of the first cat?", "Tiger", FixedKey());
    EXPECT_EQ(DecodeControlQuestion(h), "Name of the first cat?");
    std::string password = "unchanged";
    // The answer must match exactly: a change of case or an empty answer fails and leaves the
    // output password untouched.
    EXPECT_FALSE(DecodePasswordByAnswer(h, "tiger", password));
    EXPECT_FALSE(DecodePasswordByAnswer(h, "", password));
    EXPECT_EQ(password, "unchanged");
    ASSERT_TRUE(DecodePasswordByAnswer(h, "Tiger", password));
    EXPECT_EQ(password, "my password");
    std::string key;
    // The recovered password in turn unlocks the volume key.
    EXPECT_TRUE(DecodeVolumeKey(h, password, key));
}

TEST(TPasswordHeader, WithoutQuestionAndAnswerNothingIsRecoverable) {
    // An empty question, an empty answer or both turn recovery off: Pass, PassCRC and Question
    // stay zero, and no guess decodes, not even the real password.
    for (const auto& [question, answer] : {std::pair{"", "answer"}, std::pair{"question?", ""}, std::pair{"", ""}}) {
        SCOPED_TRACE(std::string(question) + "/" + answer);
        TPasswordHeader h;
        MakePasswordHeader(h, "pw", question, answer, FixedKey());
        EXPECT_TRUE(AllZero(h.Pass));
        EXPECT_EQ(h.PassCRC, 0u);
        EXPECT_TRUE(AllZero(h.Question));
        EXPECT_EQ(DecodeControlQuestion(h), "");
        std::string password;
        for (const char* guess : {"answer", "x", "pw"}) EXPECT_FALSE(DecodePasswordByAnswer(h, guess, password));
    }
}

TEST(TPasswordHeader, LengthLimits) {
    TPasswordHeader h;
    const std::string password32(32, 'p');
    // The limits are inclusive: a 32-character password and a 100-character question are kept
    // whole.
    MakePasswordHeader(h, password32, std::string(100, 'q'), "a");
    std::string password;
    ASSERT_TRUE(DecodePasswordByAnswer(h, "a", password));
    EXPECT_EQ(password, password32);
    EXPECT_EQ(DecodeControlQuestion(h), std::string(100, 'q'));

    // One character past either limit throws an Exception whose exact text is checked below.
    const std::string password33(33, 'p');
    EXPECT_THAT([&] { MakePasswordHeader(h, password33, "", ""); },
                ThrowsMessage<Exception>(StrEq("Password length should be shorter then 32")));
    EXPECT_THAT([&] { MakePasswordHeader(h, "pw", std::string(101, 'q'), "a"); },
                ThrowsMessage<Exception>(StrEq("Question length should be shorter then 100")));
}

// A header made from fixed inputs, frozen: the key, the password and the question enciphering
// (and the default question pass phrase) are part of the stored format.
TEST(TPasswordHeader, FrozenHeader) {
    TPasswordHeader h;
    MakePasswordHeader(h, "secret", "Pet?", "Rex", FixedKey());
    std::array<std::byte, TPasswordHeader::kSize> bytes{};
    h.EncodeTo(bytes);
    const std::string expected =
        "DFBFE5D34746B519653511E1D7A75E3C440BBE9963F04EA539AED5C76EEC860E"  // Key
        "C246383E44FA352BDD0F9A21111C368F3F0D0A04442AB2ADCBE4FEBD269184C6"  // Pass
        "DF370000"                                                          // KeyCRC
        "CC230000"                                                          // PassCRC
        "7ECAA66CCEE30FA15153009490774DEBE1F82B711DA5A6ECD16B97E5BFC3F9DE856B590450B6179772F03A88A8836DE32964"  // Question
        "285E512C7E7E8630D62F155255F8FF2FD76F1C5F319EB1256D4C54B9F16BEC22756450ACF148663185D5C98525F23DF1D25B";
    // The match must hold over all 172 bytes, the CRC fields included.
    EXPECT_EQ(StrToFormat(bytes.data(), bytes.size(), kFormatHEX), expected);
}

TEST(TPasswordHeader, QuestionPassPhraseIsASetting) {
    EXPECT_EQ(QuestionPassPhrase(), kDefaultQuestionPassPhrase);
    EXPECT_EQ(kDefaultQuestionPassPhrase.size(), 17u);
    TPasswordHeader h;
    MakePasswordHeader(h, "pw", "Question?", "answer", FixedKey());
    // A different phrase of the same length, 17 characters, garbles a question that was enciphered
    // under the default.
    SetQuestionPassPhrase("another phrase 17");
    EXPECT_NE(DecodeControlQuestion(h), "Question?");
    // The default must be restored, because the setting outlives this test and later tests decode
    // with it.
    SetQuestionPassPhrase(kDefaultQuestionPassPhrase);
    EXPECT_EQ(DecodeControlQuestion(h), "Question?");
}

}  // namespace
}  // namespace kelo
