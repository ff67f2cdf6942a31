// Golden bytes of the stored structures of a volume, written by hand from their offset tables.
#include "volume/VolumeFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "platform/FileSystem.h"
#include "volume/PageFileManager.h"
#include "volume/PartHeader.h"

namespace kelo {
namespace {

// "4F 56 ..." to bytes; "*N" repeats the previous byte N more times.
std::vector<std::byte> HexBytes(const std::string& text) {
    // Tokens are whitespace-separated, so groups and spacing in the strings are only for reading.
    std::vector<std::byte> bytes;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        if (token[0] == '*') {
            // "00 *254" yields 255 zero bytes: the byte itself, then 254 copies.
            bytes.insert(bytes.end(), std::stoul(token.substr(1)), bytes.back());
        } else {
            // Each other token is read as hexadecimal.
            bytes.push_back(static_cast<std::byte>(std::stoul(token, nullptr, 16)));
        }
    }
    return bytes;
}

// Reads stored bytes, part header included. A read past the end leaves the remaining bytes zero.
std::vector<std::byte> FileBytes(const std::string& path, std::size_t at, std::size_t count) {
    std::vector<std::byte> bytes(count);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return bytes;
}

TEST(VolumeFormat, PartHeaderBytes) {
    PartHeader header;
    // 380 is stored as 7C 01 at offset 8, and the name starts at offset 16.
    header.part_size = 380;
    header.next_part_name = "a.kdb1";
    std::vector<std::byte> out(PartHeader::kSize);
    header.EncodeTo(std::span<std::byte, PartHeader::kSize>(out));
    const auto golden = HexBytes(
        "4F 56 4D 56 48 46 53 53  7C 01 00 00 00 00 00 00  61 2E 6B 64 62 31 00 *254 "  // name field ends at 277
        "00 00 00");
    EXPECT_EQ(out, golden);
    const PartHeader back = PartHeader::DecodeFrom(std::span<const std::byte, PartHeader::kSize>(golden));
    EXPECT_TRUE(back.signature_ok);
    EXPECT_EQ(back.part_size, 380);
    EXPECT_EQ(back.next_part_name, "a.kdb1");
    auto unterminated = golden;
    // Filling the name field to 277 with 'x' leaves no terminator, and changing byte 0 breaks the
    // signature.
    std::fill(unterminated.begin() + 16, unterminated.begin() + 277, std::byte{'x'});
    unterminated[0] = std::byte{'X'};
    const PartHeader bad = PartHeader::DecodeFrom(std::span<const std::byte, PartHeader::kSize>(unterminated));
    EXPECT_FALSE(bad.signature_ok);
    // With no terminator the decoded name takes the whole field: 277 - 16 = 261 bytes.
    EXPECT_EQ(bad.next_part_name.size(), 261u);
    EXPECT_FALSE(IsValidNextPartName(bad.next_part_name));
}

TEST(VolumeFormat, NextPartNamesMustBeBareNamesThatFit) {
    struct Case {
        std::string name;
        bool valid;
    };
    // 260 bytes is the longest name that fits. Path separators, drive colons, dot names and
    // embedded NUL are rejected.
    const Case cases[] = {{"a.kdb1", true},
                          {"", true},  // ends the chain
                          {std::string(260, 'n'), true},
                          {std::string(261, 'n'), false},
                          {"../a.kdb1", false},
                          {"/etc/passwd", false},
                          {"dir\\a", false},
                          {"c:a", false},
                          {".", false},
                          {"..", false},
                          {std::string("a\0b", 3), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidNextPartName(c.name), c.valid);
    }
    PartHeader header;
    header.next_part_name = std::string(261, 'n');
    std::vector<std::byte> out(PartHeader::kSize);
    // A name that would not fit makes encoding throw.
    EXPECT_THROW(header.EncodeTo(std::span<std::byte, PartHeader::kSize>(out)), Exception);
}

TEST(VolumeFormat, VolumeHeaderBytes) {
    TSingleFileHeader h;
    std::copy(kVolumeSignature.begin(), kVolumeSignature.end(), h.Signature.begin());
    // EncodeTo stores CRC as given (44 33 22 11 in the golden bytes) and does not compute it.
    h.CRC = 0x11223344;
    h.Version = 3.0f;
    h.PageSize = 4096;
    h.ExtentPageCount = 8;
    h.HDRPageCount = 1;
    h.GAMPageCount = 2;
    h.PFSPageCount = 3;
    h.DIRPageCount = 4;
    h.DIRFirstPageNo = 5;
    h.DIRElementsCount = 6;
    // Distinct bytes show the order: stored as 04 03 02 01.
    h.TOTALPageCount = 0x01020304;
    h.PasswordHeader.Key[0] = std::byte{0xAA};
    // These land at 52 and 223, the first and last bytes of the password header.
    h.PasswordHeader.Question[99] = std::byte{0xBB};
    h.EncMethod = 1;
    std::vector<std::byte> out(TSingleFileHeader::kSize);
    h.EncodeTo(std::span<std::byte, TSingleFileHeader::kSize>(out));
    const auto golden = HexBytes(
        "4F 56 53 46 53 53 47 4E  44 33 22 11  00 00 40 40  00 10 00 00  08 00 00 00  01 00 00 00 "
        "02 00 00 00  03 00 00 00  04 00 00 00  05 00 00 00  06 00 00 00  04 03 02 01 "
        "AA 00 *169 BB "  // password header, 52..223: Key[0] and Question[99]
        "01 00 00 *29");
    ASSERT_EQ(golden.size(), TSingleFileHeader::kSize);
    EXPECT_EQ(out, golden);
    // Decoding and encoding again must give the same bytes.
    const auto back = TSingleFileHeader::DecodeFrom(std::span<const std::byte, TSingleFileHeader::kSize>(golden));
    std::vector<std::byte> again(TSingleFileHeader::kSize);
    back.EncodeTo(std::span<std::byte, TSingleFileHeader::kSize>(again));
    EXPECT_EQ(again, golden);
    EXPECT_EQ(back.TOTALPageCount, 0x01020304);
    EXPECT_EQ(back.Version, 3.0f);
}

TEST(VolumeFormat, PageHeaderBytes) {
    TPageHeader h;
    h.NextPageNo = -1;
    h.CRC = 0xDEADBEEF;
    h.PageType = 6;
    h.EncType = 1;
    h.CrcType = 0;
    std::vector<std::byte> out(TPageHeader::kSize);
    h.EncodeTo(std::span<std::byte, TPageHeader::kSize>(out));
    // -1 is FF FF FF FF. After 06 01 00 come 21 zero bytes up to 32.
    const auto golden = HexBytes("FF FF FF FF  EF BE AD DE  06 01 00 00  00 *19");
    EXPECT_EQ(out, golden);
    const auto back = TPageHeader::DecodeFrom(std::span<const std::byte, TPageHeader::kSize>(golden));
    EXPECT_EQ(back.NextPageNo, -1);
    EXPECT_EQ(back.CRC, 0xDEADBEEFu);
    EXPECT_EQ(back.EncType, 1);
}

// A new 544-byte volume as stored: part header, volume header with its word-XOR checksum, and a
// page whose checksum covers only the whole words of the bytes written.
TEST(VolumeFormat, NewVolumeOnDisk) {
    TempDirectory dir;
    const std::string path = dir.File("g.kdb");
    {
        // The part header records 1000 (E8 03) as its part size and g.kdb1 as the next part name.
        TPageFileManager pfm(path, kFileModeCreate, "", "", "", false, 544, 2, 1000);
        ASSERT_TRUE(pfm.AppendPages(1));
        TFFPage page;
        pfm.AllocPageBuffer(page);
        page.Header.PageType = 6;
        const auto data = HexBytes("01 02 03 04  10 20 30 40  FF FF");
        std::copy(data.begin(), data.end(), page.Data.begin());
        // Only 10 data bytes are written: two whole words and FF FF, which the checksum leaves
        // out.
        ASSERT_TRUE(pfm.WritePage(page, 1, 10, ""));
    }
    EXPECT_EQ(FileBytes(path, 0, 24),
              HexBytes("4F 56 4D 56 48 46 53 53  E8 03 00 00 00 00 00 00  67 2E 6B 64 62 31 00 00"));
    // CRC = 40400000 ^ 00000220 ^ 00000002 ^ 00000001 (HDRPageCount) ^ 00000002 (TOTALPageCount)
    EXPECT_EQ(FileBytes(path, 280, 256),
              HexBytes("4F 56 53 46 53 53 47 4E  21 02 40 40  00 00 40 40  20 02 00 00  02 00 00 00  01 00 00 00 "
                       "00 *19  02 00 00 00  00 *203"));
    // The page starts at 280 + 544; CRC = 04030201 ^ 40302010.
    EXPECT_EQ(FileBytes(path, 824, 42), HexBytes("FF FF FF FF  11 22 33 44  06 00 00 00  00 *19 "
                                                 "01 02 03 04  10 20 30 40  FF FF"));
}

}  // namespace
}  // namespace kelo
