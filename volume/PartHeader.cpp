/*
 * Writes and reads the fixed 280-byte part header at its set offsets, and decides which names may
 * link one part to the next; DecodeFrom records a signature mismatch instead of throwing.
 */
#include "volume/PartHeader.h"

#include <algorithm>

#include "base/ByteOrder.h"
#include "base/Exception.h"

namespace kelo {

void PartHeader::EncodeTo(std::span<std::byte, kSize> out) const {
    // Using >= keeps room for the final zero, so a 260-byte name is the longest accepted.
    if (next_part_name.size() >= kNameFieldSize)
        throw Exception("PartHeader.EncodeTo - next part name does not fit: " + next_part_name);
    // Zero-filling first makes the name's terminator and the reserved bytes zero.
    std::fill(out.begin(), out.end(), std::byte{0});
    std::copy_n(AsBytes(kSignature.data()), kSignature.size(), out.data());
    StoreLE<std::int64_t>(out, 8, part_size);
    std::copy_n(AsBytes(next_part_name.data()), next_part_name.size(), out.data() + 16);
}

PartHeader PartHeader::DecodeFrom(std::span<const std::byte, kSize> in) {
    PartHeader header;
    header.signature_ok = std::equal(kSignature.begin(), kSignature.end(), in.begin(),
                                     [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
    header.part_size = LoadLE<std::int64_t>(in, 8);
    const char* name = reinterpret_cast<const char*>(in.data() + 16);
    // The search stops at 261 bytes, so a field without a zero yields a 261-byte name that
    // IsValidNextPartName rejects.
    header.next_part_name.assign(name, std::find(name, name + kNameFieldSize, '\0'));
    return header;
}

bool IsValidNextPartName(std::string_view name) {
    if (name.size() >= PartHeader::kNameFieldSize || name == "." || name == "..") return false;
    // The explicit length 4 keeps the NUL in the set; the literal alone would end before it.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace kelo
