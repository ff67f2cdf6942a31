// The directory record of a volume: one 512-byte TDirectoryElement per file or folder, stored
// side by side in the data of directory pages (PageType 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/PasswordHeader.h"

namespace kelo {

// Directory record, 512 bytes, little-endian.
//   off size field: 0 4 FirstMapPageNo (signed, -1 = no pages) | 4 8 FileSize | 12 8 CreationTime |
//   20 8 LastModifiedTime | 28 8 LastAccessTime (file times, UTC, 100 ns) | 36 4 Attributes |
//   40 4 ParentID (signed, -1 = root) | 44 4 FileCRC (0) | 48 172 PasswordHeader | 220 1 IsFolder |
//   221 1 IsDeleted | 222 1 EncMethod | 223 1 Reserved1 | 224 260 FileName (zero-terminated ANSI,
//   at most 259 characters) | 484 28 Reserved2
struct TDirectoryElement {
    static constexpr std::size_t kSize = 512;
    static constexpr std::size_t kFileNameOffset = 224;
    static constexpr std::size_t kFileNameField = 260;
    static constexpr std::size_t kMaxFileNameLength = kFileNameField - 1;  // 259
    static constexpr std::uint32_t kDirectoryAttribute = 16;

    std::int32_t FirstMapPageNo = -1;
    std::int64_t FileSize = 0;
    std::int64_t CreationTime = 0;
    std::int64_t LastModifiedTime = 0;
    std::int64_t LastAccessTime = 0;
    std::uint32_t Attributes = 0;
    std::int32_t ParentID = -1;
    std::uint32_t FileCRC = 0;
    TPasswordHeader PasswordHeader;
    std::uint8_t IsFolder = 0;
    std::uint8_t IsDeleted = 0;
    std::uint8_t EncMethod = 0;
    // The name bytes up to the terminating zero. EncodeTo stores at most kMaxFileNameLength of
    // them. DecodeFrom never reads past the field: a field without a zero yields all 260 bytes,
    // which the directory loader rejects as damage (NameTerminated() is false).
    std::string FileName;

    bool NameTerminated() const { return FileName.size() <= kMaxFileNameLength; }

    void EncodeTo(std::span<std::byte, kSize> out) const;
    static TDirectoryElement DecodeFrom(std::span<const std::byte, kSize> in);
};

}  // namespace kelo
