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

void MakePasswordHeader(TPasswordHeader& header, std::string_view password, std::string_view question,
                        std::string_view answer);
// The same, keeping an existing 32-byte volume key instead of drawing a new one.
void MakePasswordHeader(TPasswordHeader& header, std::string_view password, std::string_view question,
                        std::string_view answer, std::span<const std::byte, 32> existing_key);
// key receives 33 characters (the 32 key bytes and a zero) whether or not the password is right.
bool DecodeVolumeKey(const TPasswordHeader& header, std::string_view password, std::string& key);
bool DecodePasswordByAnswer(const TPasswordHeader& header, std::string_view answer, std::string& password);
std::string DecodeControlQuestion(const TPasswordHeader& header);
void MakeRandomKey(void* buffer, std::size_t size);

}  // namespace kelo
