// Stored structures of a volume: the 256-byte volume header at offset 0 and the 32-byte page
// header that starts every page from page 1 on, with the in-memory page buffer TFFPage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/PasswordHeader.h"

namespace kelo {

// The first 8 bytes of a volume header.
inline constexpr std::string_view kVolumeSignature = "OVSFSSGN";

// Volume header, 256 bytes at logical offset 0, little-endian.
//   off size field:  0 8 Signature "OVSFSSGN" | 8 4 CRC (word XOR of bytes 12..255) |
//   12 4 Version (float, 3.0) | 16 4 PageSize | 20 4 ExtentPageCount | 24 4 HDRPageCount |
//   28 4 GAMPageCount | 32 4 PFSPageCount | 36 4 DIRPageCount | 40 4 DIRFirstPageNo |
//   44 4 DIRElementsCount | 48 4 TOTALPageCount | 52 172 PasswordHeader | 224 1 EncMethod |
//   225 1 CompressionLevel | 226 30 Reserved
struct TSingleFileHeader {
    static constexpr std::size_t kSize = 256;
    std::array<char, 8> Signature{};
    std::uint32_t CRC = 0;
    float Version = 0;
    std::int32_t PageSize = 0;
    std::int32_t ExtentPageCount = 0;
    std::int32_t HDRPageCount = 0;
    std::int32_t GAMPageCount = 0;
    std::int32_t PFSPageCount = 0;
    std::int32_t DIRPageCount = 0;
    std::int32_t DIRFirstPageNo = 0;
    std::int32_t DIRElementsCount = 0;
    std::int32_t TOTALPageCount = 0;
    TPasswordHeader PasswordHeader;
    std::uint8_t EncMethod = 0;
    std::uint8_t CompressionLevel = 0;
    std::array<std::byte, 30> Reserved{};

    void EncodeTo(std::span<std::byte, kSize> out) const;
    static TSingleFileHeader DecodeFrom(std::span<const std::byte, kSize> in);
};

// Page types of TPageHeader::PageType.
enum class PageType : std::uint8_t { Directory = 1, GAM = 2, SGAM = 3, PFS = 4, PageMap = 5, FileData = 6 };

// Page header, 32 bytes at the start of every page from page 1 on, little-endian.
//   off size field: 0 4 NextPageNo | 4 4 CRC (of the data as stored) | 8 1 PageType |
//   9 1 EncType | 10 1 CrcType | 11 1 reserved1 | 12 20 reserved2
struct TPageHeader {
    static constexpr std::size_t kSize = 32;
    std::int32_t NextPageNo = -1;
    std::uint32_t CRC = 0;
    std::uint8_t PageType = 0;
    std::uint8_t EncType = 0;
    std::uint8_t CrcType = 0;

    void EncodeTo(std::span<std::byte, kSize> out) const;
    static TPageHeader DecodeFrom(std::span<const std::byte, kSize> in);
};

// The in-memory page buffer: a header and the page data (empty = no data buffer).
struct TFFPage {
    TPageHeader Header;
    std::vector<std::byte> Data;
};

// Whether a page found in a file's page map can hold that file's data: a data page (PageType 6)
// enciphered as the file is (enc_type), or a plain page of zeros, as appended pages are written
// before any data reaches them. Anything else (a page never written, another structure's page,
// cipher text marked plain) is damage even when its checksum holds.
bool IsFileDataPage(const TPageHeader& header, std::span<const std::byte> data, std::uint8_t enc_type);
bool IsFileDataPage(const TFFPage& page, std::uint8_t enc_type);

}  // namespace kelo
