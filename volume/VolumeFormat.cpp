/*
 * Converts the volume header and the page header to and from fixed-size little-endian byte spans,
 * at the offsets listed in VolumeFormat.h. Both encoders zero the whole span first, so gaps and
 * reserved bytes come out as 0. The decoders check neither the signature nor the CRC.
 * IsFileDataPage judges a page read from a file's page map by its type, its encipher type and, for
 * plain pages, its content.
 */
#include "volume/VolumeFormat.h"

#include <algorithm>

#include "base/ByteOrder.h"

namespace kelo {

void TSingleFileHeader::EncodeTo(std::span<std::byte, kSize> out) const {
    // Zeroing first keeps bytes that no field covers at 0.
    std::fill(out.begin(), out.end(), std::byte{0});
    std::copy_n(AsBytes(Signature.data()), Signature.size(), out.data());
    StoreLE<std::uint32_t>(out, 8, CRC);
    // Stored as the bit pattern of the float: 3.0 becomes 00 00 40 40.
    StoreFloatLE(out.data() + 12, Version);
    StoreLE<std::int32_t>(out, 16, PageSize);
    StoreLE<std::int32_t>(out, 20, ExtentPageCount);
    StoreLE<std::int32_t>(out, 24, HDRPageCount);
    StoreLE<std::int32_t>(out, 28, GAMPageCount);
    StoreLE<std::int32_t>(out, 32, PFSPageCount);
    StoreLE<std::int32_t>(out, 36, DIRPageCount);
    StoreLE<std::int32_t>(out, 40, DIRFirstPageNo);
    StoreLE<std::int32_t>(out, 44, DIRElementsCount);
    StoreLE<std::int32_t>(out, 48, TOTALPageCount);
    // The password header fills bytes 52 to 223, 172 bytes.
    PasswordHeader.EncodeTo(out.subspan<52, TPasswordHeader::kSize>());
    out[224] = std::byte{EncMethod};
    out[225] = std::byte{CompressionLevel};
    // The 30 reserved bytes fill 226 to 255 and are kept as given.
    std::copy(Reserved.begin(), Reserved.end(), out.begin() + 226);
}

TSingleFileHeader TSingleFileHeader::DecodeFrom(std::span<const std::byte, kSize> in) {
    TSingleFileHeader h;
    // The signature is copied raw, with no terminator and no check.
    std::transform(in.begin(), in.begin() + 8, h.Signature.begin(), [](std::byte b) { return static_cast<char>(b); });
    h.CRC = LoadLE<std::uint32_t>(in, 8);
    h.Version = LoadFloatLE(in.data() + 12);
    h.PageSize = LoadLE<std::int32_t>(in, 16);
    h.ExtentPageCount = LoadLE<std::int32_t>(in, 20);
    h.HDRPageCount = LoadLE<std::int32_t>(in, 24);
    h.GAMPageCount = LoadLE<std::int32_t>(in, 28);
    h.PFSPageCount = LoadLE<std::int32_t>(in, 32);
    h.DIRPageCount = LoadLE<std::int32_t>(in, 36);
    h.DIRFirstPageNo = LoadLE<std::int32_t>(in, 40);
    h.DIRElementsCount = LoadLE<std::int32_t>(in, 44);
    h.TOTALPageCount = LoadLE<std::int32_t>(in, 48);
    h.PasswordHeader = TPasswordHeader::DecodeFrom(in.subspan<52, TPasswordHeader::kSize>());
    h.EncMethod = std::to_integer<std::uint8_t>(in[224]);
    h.CompressionLevel = std::to_integer<std::uint8_t>(in[225]);
    // The 30 bytes from 226 to the end of the 256-byte span go back into Reserved.
    std::copy(in.begin() + 226, in.end(), h.Reserved.begin());
    return h;
}

void TPageHeader::EncodeTo(std::span<std::byte, kSize> out) const {
    std::fill(out.begin(), out.end(), std::byte{0});
    StoreLE<std::int32_t>(out, 0, NextPageNo);
    StoreLE<std::uint32_t>(out, 4, CRC);
    out[8] = std::byte{PageType};
    out[9] = std::byte{EncType};
    // Bytes 11 to 31 stay zero.
    out[10] = std::byte{CrcType};
}

TPageHeader TPageHeader::DecodeFrom(std::span<const std::byte, kSize> in) {
    TPageHeader h;
    h.NextPageNo = LoadLE<std::int32_t>(in, 0);
    h.CRC = LoadLE<std::uint32_t>(in, 4);
    h.PageType = std::to_integer<std::uint8_t>(in[8]);
    // The reserved bytes 11 to 31 are not read.
    h.EncType = std::to_integer<std::uint8_t>(in[9]);
    h.CrcType = std::to_integer<std::uint8_t>(in[10]);
    return h;
}

// A wrong page type always fails. A matching EncType passes whatever the data holds, and only a
// plain page made entirely of zero bytes passes otherwise.
bool IsFileDataPage(const TPageHeader& header, std::span<const std::byte> data, std::uint8_t enc_type) {
    if (header.PageType != static_cast<std::uint8_t>(PageType::FileData)) return false;
    if (header.EncType == enc_type) return true;
    // A plain page holding any non-zero byte fails for an enciphered file. A plain page also
    // passes when its data is empty, since all_of is true on an empty range.
    return header.EncType == 0 && std::all_of(data.begin(), data.end(), [](std::byte b) { return b == std::byte{0}; });
}

bool IsFileDataPage(const TFFPage& page, std::uint8_t enc_type) {
    return IsFileDataPage(page.Header, page.Data, enc_type);
}

}  // namespace kelo
