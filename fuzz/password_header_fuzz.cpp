// The password header on arbitrary bytes: the first 172 bytes are the stored header, the rest a
// password and a control answer separated by a zero byte. Decoding and re-encoding must give the
// same bytes; the three readers must cope with any content.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/PasswordHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kelo::TPasswordHeader;
    if (size < TPasswordHeader::kSize) return 0;
    std::byte stored[TPasswordHeader::kSize];
    std::memcpy(stored, data, sizeof stored);
    const TPasswordHeader header = TPasswordHeader::DecodeFrom(stored);
    std::byte again[TPasswordHeader::kSize];
    header.EncodeTo(again);
    if (std::memcmp(stored, again, sizeof stored) != 0) __builtin_trap();

    const std::string_view rest(reinterpret_cast<const char*>(data) + sizeof stored, size - sizeof stored);
    const std::size_t cut = rest.find('\0');
    const std::string_view password = rest.substr(0, cut);
    const std::string_view answer = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

    std::string key;
    kelo::DecodeVolumeKey(header, password, key);
    if (key.size() != 33) __builtin_trap();
    const std::string question = kelo::DecodeControlQuestion(header);
    if (question.size() > 100) __builtin_trap();
    std::string recovered;
    if (kelo::DecodePasswordByAnswer(header, answer, recovered) && recovered.size() > 32) __builtin_trap();
    return 0;
}
