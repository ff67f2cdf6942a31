// The part header at the start of every part file of a volume's byte file (after the program in
// front of part 0, if any), and the rule for the next-part names it carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelo {

// Part header, 280 bytes, little-endian.
//   off size field: 0 8 signature "OVMVHFSS" | 8 8 part size (Int64, the same in every part) |
//   16 261 next part name (zero-terminated, name only; all zero in the last part) | 277 3 reserved (zero)
struct PartHeader {
    static constexpr std::size_t kSize = 280;
    static constexpr std::size_t kNameFieldSize = 261;
    static constexpr std::string_view kSignature = "OVMVHFSS";

    bool signature_ok = false;  // read: the signature matched; EncodeTo always writes it
    std::int64_t part_size = 0;
    // Read: the bytes before the first zero, or all 261 when there is none (then not a valid name).
    std::string next_part_name;

    // Raises kelo::Exception when next_part_name does not fit its field with the final zero.
    void EncodeTo(std::span<std::byte, kSize> out) const;
    static PartHeader DecodeFrom(std::span<const std::byte, kSize> in);
};

// Whether a name read from or written to a part header may name a part: a bare file name (no
// '/', '\\', ':' or NUL, not "." or "..") that fits the field with its final zero. Empty ends a chain.
bool IsValidNextPartName(std::string_view name);

}  // namespace kelo
