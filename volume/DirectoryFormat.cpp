/*
 * Converts a directory record to and from its fixed 512-byte little-endian layout. EncodeTo and
 * DecodeFrom use the same offsets, so a record whose name fits and holds no zero byte decodes to
 * the values it was encoded from. The password header is handed its own 172-byte subspan.
 */
#include "volume/DirectoryFormat.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"

namespace kelo {

void TDirectoryElement::EncodeTo(std::span<std::byte, kSize> out) const {
    // Zeroing first keeps Reserved1, Reserved2 and every name byte past the copied length at zero,
    // so the name always ends with a terminator.
    std::fill(out.begin(), out.end(), std::byte{0});
    StoreLE<std::int32_t>(out, 0, FirstMapPageNo);
    StoreLE<std::int64_t>(out, 4, FileSize);
    StoreLE<std::int64_t>(out, 12, CreationTime);
    StoreLE<std::int64_t>(out, 20, LastModifiedTime);
    StoreLE<std::int64_t>(out, 28, LastAccessTime);
    StoreLE<std::uint32_t>(out, 36, Attributes);
    StoreLE<std::int32_t>(out, 40, ParentID);
    StoreLE<std::uint32_t>(out, 44, FileCRC);
    PasswordHeader.EncodeTo(out.subspan<48, TPasswordHeader::kSize>());
    out[220] = std::byte{IsFolder};
    out[221] = std::byte{IsDeleted};
    out[222] = std::byte{EncMethod};
    // Capping at 259 keeps the field's last byte zero; a 300-character name is stored as its first
    // 259.
    const std::size_t length = std::min(FileName.size(), kMaxFileNameLength);
    std::memcpy(out.data() + kFileNameOffset, FileName.data(), length);  // the zero is already there
}

TDirectoryElement TDirectoryElement::DecodeFrom(std::span<const std::byte, kSize> in) {
    TDirectoryElement e;
    e.FirstMapPageNo = LoadLE<std::int32_t>(in, 0);
    e.FileSize = LoadLE<std::int64_t>(in, 4);
    e.CreationTime = LoadLE<std::int64_t>(in, 12);
    e.LastModifiedTime = LoadLE<std::int64_t>(in, 20);
    e.LastAccessTime = LoadLE<std::int64_t>(in, 28);
    e.Attributes = LoadLE<std::uint32_t>(in, 36);
    e.ParentID = LoadLE<std::int32_t>(in, 40);
    e.FileCRC = LoadLE<std::uint32_t>(in, 44);
    e.PasswordHeader = TPasswordHeader::DecodeFrom(in.subspan<48, TPasswordHeader::kSize>());
    e.IsFolder = std::to_integer<std::uint8_t>(in[220]);
    e.IsDeleted = std::to_integer<std::uint8_t>(in[221]);
    e.EncMethod = std::to_integer<std::uint8_t>(in[222]);
    const auto* name = reinterpret_cast<const char*>(in.data() + kFileNameOffset);
    // A name with an embedded zero comes back cut at that zero.
    e.FileName.assign(name, std::find(name, name + kFileNameField, '\0'));
    return e;
}

}  // namespace kelo
