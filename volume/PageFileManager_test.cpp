/*
 * Tests TPageFileManager through a fixture that creates or opens one volume file in a temporary
 * directory, reads and patches its raw bytes behind the manager, and fills pages with a seeded
 * byte pattern so that a read can be compared with what was written. The tests cover round trips
 * in plain, encrypted, multi-part and in-memory volumes, refusal of bad geometry and damaged
 * headers, the page error codes of checksum, cipher and short-transfer faults, growth limits, the
 * writer/reader lock and its wait, and stream load, rename and delete. Inner braces destroy a
 * manager before its file is reopened, because a live manager holds the volume's lock.
 */
#include "volume/PageFileManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "crypto/Checksum.h"
#include "platform/FaultyFile.h"
#include "platform/FileSystem.h"
#include "volume/KSFSFile.h"

namespace kelo {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Page 0 starts here too and File().Size() counts from here, so page p of a 544-byte-page volume
// lies at kPartHeader + p * 544 in part 0.
constexpr std::int64_t kPartHeader = 280;  // the volume header follows the part header of part 0

class PageFileManagerTest : public ::testing::Test {
protected:
    // Declared before path_ so that it is constructed first: path_'s initializer calls dir_.File.
    TempDirectory dir_;
    std::string path_ = dir_.File("v.kdb");

    // Always kFileModeCreate with extent page count 2; the default page size 544 is the smallest
    // allowed, which gives a page data size of 512.
    std::unique_ptr<TPageFileManager> Create(const std::string& password = {}, std::int32_t page_size = 544,
                                             std::int64_t part_size = -1, bool in_memory = false) {
        return std::make_unique<TPageFileManager>(path_, kFileModeCreate, password, "", "", in_memory, page_size, 2,
                                                  part_size);
    }
    // The page size and extent count given here are the creation arguments only; an existing
    // volume keeps the ones in its stored header.
    std::unique_ptr<TPageFileManager> Open(std::uint32_t mode = fmOpenReadWrite, const std::string& password = {}) {
        return std::make_unique<TPageFileManager>(path_, mode, password, "", "", false, 544, 2, -1);
    }
    // Reads or changes bytes of the physical file, past the sharing mode of an open volume.
    std::vector<std::byte> Peek(std::int64_t at, std::size_t count) {
        // Value-initialized, so bytes past the end of the file read as zero.
        std::vector<std::byte> bytes(count);
        std::ifstream in(path_, std::ios::binary);
        in.seekg(at);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
        return bytes;
    }
    void Poke(std::int64_t at, const std::vector<std::byte>& bytes) {
        // in together with out opens the existing file without truncating it; out alone would
        // empty it.
        std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(at);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Toggles the lowest bit, enough to break a checksum while changing one byte only.
    void FlipByte(std::int64_t at) { Poke(at, {Peek(at, 1)[0] ^ std::byte{0x01}}); }
    // Rewrites the stored volume header after change, with a valid checksum.
    void PatchHeader(const std::function<void(TSingleFileHeader&)>& change) {
        // The 256 bytes of the volume header, which part 0 stores right after its part header.
        auto raw = Peek(kPartHeader, TSingleFileHeader::kSize);
        auto header = TSingleFileHeader::DecodeFrom(std::span<const std::byte, 256>(raw.data(), 256));
        change(header);
        header.EncodeTo(std::span<std::byte, 256>(raw.data(), 256));
        // The checksum covers bytes 12 .. 255 (12 + 244 = 256) and is stored little-endian at
        // offset 8, so the patched header passes the checksum test and only the soundness checks
        // of LoadSFHeader can refuse it.
        StoreLE<std::uint32_t>(raw.data() + 8, CalcChecksum(raw.data() + 12, 244, 0));
        Poke(kPartHeader, raw);
    }
    // Byte i is i * 7 + seed, cut to 8 bits: with seed 3, byte 40 is 283, stored as 27. Seed 0
    // with enc_type 0 is used as a read buffer whose content a read overwrites.
    static TFFPage Pattern(const TPageFileManager& pfm, int seed, std::uint8_t enc_type) {
        TFFPage page;
        pfm.AllocPageBuffer(page);
        page.Header.PageType = static_cast<std::uint8_t>(PageType::FileData);
        page.Header.EncType = enc_type;
        for (std::size_t i = 0; i < page.Data.size(); ++i) page.Data[i] = static_cast<std::byte>(i * 7 + seed);
        return page;
    }
    // Offset in part 0 of a single-part volume with 544-byte pages, e.g. page 2 at 280 + 1088 =
    // 1368.
    std::int64_t PageOffset(std::int32_t page_no) const { return kPartHeader + page_no * std::int64_t{544}; }
};

TEST_F(PageFileManagerTest, WrittenPagesReadBackInEveryKindOfVolume) {
    struct Case {
        const char* name;
        std::string password;
        std::int64_t part_size;
        bool in_memory;
    };
    const Case cases[] = {{"plain", "", -1, false},
                          {"encrypted", "secret", -1, false},
                          {"multi-part", "", 1000, false},
                          {"encrypted in memory", "secret", -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 1 is the encryption type the volume key enciphers with; 0 stores pages plain.
        const std::uint8_t enc = c.password.empty() ? 0 : 1;
        {
            auto pfm = Create(c.password, 544, c.part_size, c.in_memory);
            ASSERT_TRUE(pfm->AppendPages(5));
            // Page 0 plus the five appended ones.
            EXPECT_EQ(pfm->Header().TOTALPageCount, 6);
            EXPECT_EQ(pfm->File().Size(), 6 * 544);
            for (int p = 1; p <= 5; ++p) {
                TFFPage page = Pattern(*pfm, p, enc);
                // Checked after reopening, to show that page header fields survive alongside the
                // data.
                page.Header.NextPageNo = p + 1;
                ASSERT_TRUE(pfm->WritePage(page, p, -1, "")) << pfm->LastError();
            }
            // Nothing reaches the disk, so the in-memory case reads back through the same manager
            // and skips the reopen below.
            if (c.in_memory) {
                TFFPage got = Pattern(*pfm, 0, 0);
                ASSERT_TRUE(pfm->ReadPage(got, 3, -1, "", false)) << pfm->LastError();
                EXPECT_EQ(got.Data, Pattern(*pfm, 3, 0).Data);
                EXPECT_FALSE(DiskFileExists(path_));
                continue;
            }
        }
        if (c.part_size > 0) {
            // Each 1000-byte part keeps 720 bytes for pages after its 280-byte part header; 3264
            // bytes need five parts, numbered 0 to 4, and part 0 has the bare name.
            EXPECT_TRUE(DiskFileExists(path_ + "4"));  // 6 * 544 bytes over 720-byte capacities
        }
        auto pfm = Open(fmOpenRead, c.password);
        // Opening with the password restores a 33-character key; a volume made without one has
        // none.
        EXPECT_EQ(pfm->Key().size(), c.password.empty() ? 0u : 33u);
        for (int p = 1; p <= 5; ++p) {
            TFFPage got = Pattern(*pfm, 0, 0);
            // An empty password makes the read decipher with the volume key.
            ASSERT_TRUE(pfm->ReadPage(got, p, -1, "", false)) << pfm->LastError();
            EXPECT_EQ(got.Data, Pattern(*pfm, p, 0).Data);
            EXPECT_EQ(got.Header.NextPageNo, p + 1);
            EXPECT_EQ(got.Header.EncType, enc);
        }
        // Released before deleting, so the next case can create a volume at the same path.
        pfm.reset();
        DeleteDiskFile(path_);
        for (int i = 1; i <= 4; ++i) DeleteDiskFile(path_ + std::to_string(i));
    }
}

TEST_F(PageFileManagerTest, PageSizeBelow544IsRefused) {
    EXPECT_THAT([&] { Create("", 543); },
                ThrowsMessage<Exception>(StrEq("TPageFileManager.Create - page size should be >= 544bytes .")));
    EXPECT_THAT([&] { TPageFileManager(path_, kFileModeCreate, "", "", "", false, 544, 0, -1); },
                ThrowsMessage<Exception>(StrEq("TPageFileManager.Create - extent page count should be >= 1 Page.")));
    // 544 minus the 32-byte page header.
    EXPECT_EQ(Create("", 544)->GetPageDataSize(), 512);
    auto reopened = Open();
    EXPECT_EQ(reopened->Header().PageSize, 544);  // kept from the file, not from the argument
}

// The first part file holds the whole volume header, so that a save of the header is one write
// to one file. A volume of smaller parts (the library once made them) is read, never written.
TEST_F(PageFileManagerTest, PartsTooSmallForTheVolumeHeader) {
    {
        auto pfm = Create();
        ASSERT_TRUE(pfm->AppendPages(3));
        TFFPage page = Pattern(*pfm, 5, 0);
        ASSERT_TRUE(pfm->WritePage(page, 2, -1, "", PageWrite::Fresh));
    }
    // Part header and four pages, compared again after the refused creation.
    const auto kept = Peek(0, kPartHeader + 4 * 544);
    EXPECT_THAT([&] { Create("", 544, kMinVolumePartSize - 1); },
                ThrowsMessage<Exception>(StrEq("TPageFileManager.Create - part size should be >= 536 bytes, so "
                                               "that the first part holds the volume header.")));
    EXPECT_EQ(Peek(0, kept.size()), kept) << "a refused creation replaces nothing";

    const std::string smallest = dir_.File("smallest.kdb");
    {
        // Exactly kMinVolumePartSize: the first part then holds its part header and the whole
        // volume header, so the volume stays writable.
        TPageFileManager pfm(smallest, kFileModeCreate, "", "", "", false, 544, 2, kMinVolumePartSize);
        ASSERT_TRUE(pfm.AppendPages(3));
        TFFPage page = Pattern(pfm, 6, 0);
        ASSERT_TRUE(pfm.WritePage(page, 3, -1, "", PageWrite::Fresh));
    }
    TPageFileManager reopened(smallest, fmOpenReadWrite, "", "", "", false, 544, 2, -1);
    EXPECT_EQ(reopened.ReadOnlyReason(), "");
    EXPECT_EQ(reopened.Header().TOTALPageCount, 4);
    TFFPage page;
    reopened.AllocPageBuffer(page);
    EXPECT_TRUE(reopened.ReadPage(page, 3, -1, "", false));
    EXPECT_EQ(page.Data, Pattern(reopened, 6, 0).Data);

    // The first volume copied into parts of 400 bytes: its header spans the first two.
    const std::string split = dir_.File("split.kdb");
    {
        TKSFSHugeFile source(path_, true, false, false, -1);
        ASSERT_TRUE(source.Open(false, false));
        // 400-byte parts: the volume header at 280 .. 535 of the byte stream runs past the end of
        // part 0.
        TKSFSHugeFile target(split, false, true, false, 400);
        ASSERT_TRUE(target.Open(true, false));
        // Four pages of 544 bytes: page 0 and the three appended.
        ASSERT_EQ(target.CopyFrom(source, 0), 4 * 544);
    }
    TPageFileManager pfm(split, fmOpenReadWrite, "", "", "", false, 544, 2, -1);
    // Opened for writing but kept read only, with the reason below; reads still work.
    EXPECT_TRUE(pfm.ReadOnly());
    EXPECT_EQ(pfm.ReadOnlyReason(),
              "part \"split.kdb\" cannot hold the volume header (part size 400 bytes, at least 536 needed)");
    EXPECT_FALSE(pfm.AppendPages(1));
    // page was sized by a manager with the same page size, so its buffer fits.
    EXPECT_TRUE(pfm.ReadPage(page, 2, -1, "", false));
    EXPECT_EQ(page.Data, Pattern(pfm, 5, 0).Data);
}

TEST_F(PageFileManagerTest, MissingAndDamagedFilesAreRefused) {
    // Nothing was created yet in this test's directory.
    EXPECT_THAT([&] { Open(); }, ThrowsMessage<Exception>(StrEq("File '" + path_ + "' not found")));
    Create()->AppendPages(1);
    // Byte 0 of part 0 belongs to the part header, not the volume header, which gives a different
    // message from the checks of LoadSFHeader.
    Poke(0, {std::byte{'X'}});  // the part signature
    EXPECT_THAT([&] { Open(); }, ThrowsMessage<Exception>(StrEq("File v.kdb has corrupted header.")));
}

TEST_F(PageFileManagerTest, UnsoundHeadersAreRefused) {
    struct Case {
        const char* name;
        std::function<void(TSingleFileHeader&)> change;
    };
    const Case cases[] = {
        {"Version byte changed without checksum", {}},
        {"page size 543", [](TSingleFileHeader& h) { h.PageSize = 543; }},
        {"page size above 1 MiB", [](TSingleFileHeader& h) { h.PageSize = (1 << 20) + 1; }},
        {"extent page count 0", [](TSingleFileHeader& h) { h.ExtentPageCount = 0; }},
        {"extent beyond one map page", [](TSingleFileHeader& h) { h.ExtentPageCount = 8 * 512 + 1; }},
        {"two header pages", [](TSingleFileHeader& h) { h.HDRPageCount = 2; }},
        {"negative GAM count", [](TSingleFileHeader& h) { h.GAMPageCount = -1; }},
        {"PFS count beyond total", [](TSingleFileHeader& h) { h.PFSPageCount = 5; }},
        {"directory records without pages", [](TSingleFileHeader& h) { h.DIRElementsCount = 1; }},
        {"first directory page beyond total", [](TSingleFileHeader& h) { h.DIRPageCount = 1, h.DIRFirstPageNo = 4; }},
        {"first directory page 0", [](TSingleFileHeader& h) { h.DIRPageCount = 1, h.DIRFirstPageNo = 0; }},
        {"encryption method 2", [](TSingleFileHeader& h) { h.EncMethod = 2; }},
        {"total page count 0", [](TSingleFileHeader& h) { h.TOTALPageCount = 0; }},
    };
    const std::string corrupted = "TKSingleFileSystem.LoadHeader - Invalid KSFS file, header is corrupted.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh four-page volume; the temporary manager closes at the end
        // of the statement, before the patch.
        Create()->AppendPages(3);
        if (c.change) {
            PatchHeader(c.change);
        } else {
            // Offset 12 is the first byte the checksum covers; the checksum stays unchanged, so
            // the check fails.
            FlipByte(kPartHeader + 12);
        }
        EXPECT_THAT([&] { Open(); }, ThrowsMessage<Exception>(StrEq(corrupted)));
    }
    Create()->AppendPages(3);
    // Page 3 is the last page of a four-page volume, and one directory page with one record is
    // consistent.
    PatchHeader([](TSingleFileHeader& h) { h.DIRPageCount = 1, h.DIRFirstPageNo = 3, h.DIRElementsCount = 1; });
    EXPECT_NO_THROW(Open());  // the boundary values pass
}

TEST_F(PageFileManagerTest, FlippedStoredByteIsAChecksumMismatch) {
    for (const std::string password : {"", "secret"}) {
        SCOPED_TRACE(password);
        const std::uint8_t enc = password.empty() ? 0 : 1;
        {
            auto pfm = Create(password);
            pfm->AppendPages(2);
            TFFPage page = Pattern(*pfm, 9, enc);
            // Size 100 writes and checksums only the first 100 data bytes.
            ASSERT_TRUE(pfm->WritePage(page, 2, 100, ""));
            if (enc) {
                EXPECT_NE(page.Data, Pattern(*pfm, 9, 0).Data);  // the caller's buffer holds cipher text
                TFFPage raw = Pattern(*pfm, 0, 0);
                // ignore_encrypted verifies the checksum over the stored bytes but leaves them
                // enciphered, so they equal what WritePage left in the caller's buffer.
                ASSERT_TRUE(pfm->ReadPage(raw, 2, 100, "", true));  // checked, not deciphered
                EXPECT_TRUE(std::equal(page.Data.begin(), page.Data.begin() + 100, raw.Data.begin()));
            } else {
                EXPECT_EQ(page.Data, Pattern(*pfm, 9, 0).Data);
            }
        }
        // Byte 50 of page 2's data, which follows the 32-byte page header; it lies inside the 100
        // checksummed bytes.
        FlipByte(PageOffset(2) + 32 + 50);
        auto pfm = Open(fmOpenRead, password);
        TFFPage got = Pattern(*pfm, 0, 0);
        EXPECT_FALSE(pfm->ReadPage(got, 2, 100, "", false));
        EXPECT_EQ(pfm->LastError(), kChecksumMismatch);
        // The checksum is verified even when deciphering is skipped.
        EXPECT_FALSE(pfm->ReadPage(got, 2, 100, "", true));
        EXPECT_EQ(pfm->LastError(), kChecksumMismatch);
        EXPECT_TRUE(pfm->ReadPage(got, 2, 0, "", false));  // the header alone carries no checksum
    }
}

TEST_F(PageFileManagerTest, UnknownChecksumTypeIsAMismatch) {
    {
        auto pfm = Create();
        pfm->AppendPages(1);
        TFFPage page = Pattern(*pfm, 1, 0);
        page.Header.CrcType = 1;  // CRC-16 is read as well
        ASSERT_TRUE(pfm->WritePage(page, 1, -1, ""));
        TFFPage got = Pattern(*pfm, 0, 0);
        EXPECT_TRUE(pfm->ReadPage(got, 1, -1, "", false));
        EXPECT_EQ(got.Header.CRC, CRC16(got.Data.data(), got.Data.size()));
    }
    // Byte 10 of page 1's stored header set to 7; the read then fails with the code an unknown
    // CrcType gets.
    Poke(PageOffset(1) + 10, {std::byte{7}});
    auto pfm = Open();
    TFFPage got = Pattern(*pfm, 0, 0);
    EXPECT_FALSE(pfm->ReadPage(got, 1, -1, "", false));
    EXPECT_EQ(pfm->LastError(), kChecksumMismatch);
}

TEST_F(PageFileManagerTest, PageNumbersAndSizesOutsideTheVolumeAreRefused) {
    auto pfm = Create();
    // TOTALPageCount becomes 3, so only pages 1 and 2 are valid; 3 is the first number past the
    // end.
    pfm->AppendPages(2);
    TFFPage page = Pattern(*pfm, 1, 0);
    for (const std::int32_t page_no : {0, -1, 3, 1 << 30}) {
        SCOPED_TRACE(page_no);
        EXPECT_FALSE(pfm->WritePage(page, page_no, -1, ""));
        EXPECT_EQ(pfm->LastError(), kInvalidPageNo);
        EXPECT_FALSE(pfm->ReadPage(page, page_no, -1, "", false));
        EXPECT_EQ(pfm->LastError(), kInvalidPageNo);
    }
    // One byte more than the 512-byte page data size.
    EXPECT_FALSE(pfm->WritePage(page, 1, 513, ""));
    EXPECT_EQ(pfm->LastError(), kInvalidPageNo);
    page.Data.resize(10);
    // The buffer of 10 bytes is shorter than the 11 requested, which raises instead of returning
    // false; exactly 10 passes at 520.
    EXPECT_THAT([&] { pfm->ReadPage(page, 1, 11, "", false); },
                ThrowsMessage<Exception>(StrEq("TPageFileManager.ReadPage - pData is nil.")));
    EXPECT_THAT([&] { pfm->WritePage(page, 1, 11, ""); },
                ThrowsMessage<Exception>(StrEq("TPageFileManager.WritePage - pData is nil.")));
    EXPECT_TRUE(pfm->WritePage(page, 1, 10, ""));
}

TEST_F(PageFileManagerTest, ShortTransfersGiveThePageErrorCodes) {
    auto pfm = Create();
    pfm->AppendPages(2);
    TFFPage page = Pattern(*pfm, 3, 0);
    ASSERT_TRUE(pfm->WritePage(page, 2, -1, ""));
    FaultyFile* faulty = nullptr;
    // Puts a FaultyFile around the OS handle of part 0 so that a read or write can be made to stop
    // at a chosen offset of that part file.
    dynamic_cast<TKSFSDiskFile&>(pfm->File().PartFile(0)).WrapHandle([&](std::unique_ptr<OsFile> inner) {
        auto wrapper = std::make_unique<FaultyFile>(std::move(inner));
        faulty = wrapper.get();
        return wrapper;
    });
    ASSERT_NE(faulty, nullptr);
    // Part-file offsets including the part header, as FaultyFile sees them.
    const std::int64_t header = PageOffset(2), data = PageOffset(2) + 32;
    struct Case {
        const char* name;
        bool read;
        std::int64_t fault;
        std::int32_t code;
    };
    // Faults at the last header byte, inside the data, at the first header byte and at the last
    // data byte (32 + 511), each giving the code of the half it hits.
    const Case cases[] = {{"header read", true, header + 31, kShortHeaderRead},
                          {"data read", true, data + 200, kShortDataRead},
                          {"header write", false, header, kShortHeaderWrite},
                          {"data write", false, data + 511, kShortDataWrite}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's fault so that only one fault is active.
        faulty->Heal();
        if (c.read) {
            faulty->FailReadsAt(c.fault);
            EXPECT_FALSE(pfm->ReadPage(page, 2, -1, "", false));
        } else {
            faulty->FailWritesAt(c.fault);
            EXPECT_FALSE(pfm->WritePage(page, 2, -1, ""));
        }
        EXPECT_EQ(pfm->LastError(), c.code);
    }
    faulty->Heal();
    // A later good read clears FLastError back to 0.
    EXPECT_TRUE(pfm->ReadPage(page, 1, -1, "", false));
    EXPECT_EQ(pfm->LastError(), 0);
}

TEST_F(PageFileManagerTest, CipherFailuresGiveTheirCodes) {
    auto pfm = Create();  // no volume key
    pfm->AppendPages(1);
    // Encryption type 1 asked for, but the volume has no key, so enciphering fails.
    TFFPage page = Pattern(*pfm, 1, 1);
    EXPECT_FALSE(pfm->WritePage(page, 1, -1, ""));
    EXPECT_EQ(pfm->LastError(), kEncipherFailed);
    page.Header.EncType = 5;
    EXPECT_FALSE(pfm->WritePage(page, 1, -1, ""));
    EXPECT_EQ(pfm->LastError(), kEncipherFailed);
    // EncodeBuffer raises on an unknown type, while DecodeBuffer, below, reports it by returning
    // false.
    EXPECT_THAT([&] { pfm->EncodeBuffer(page.Data.data(), 16, 5, "k"); },
                ThrowsMessage<Exception>(StrEq("TPageFileManager.EncodeBuffer - Unknown encryption type")));
    EXPECT_FALSE(pfm->DecodeBuffer(page.Data.data(), 16, 5, "k"));
    // The page is enciphered with the given text instead of the volume key.
    ASSERT_TRUE(pfm->WritePage(page = Pattern(*pfm, 1, 1), 1, -1, "file key"));  // a protected file's own key
    // Byte 9 of page 1's stored header set to 1; a read with the volume key, here none, then fails
    // to decipher, while the file's own key reads the plain pattern.
    Poke(PageOffset(1) + 9, {std::byte{1}});
    EXPECT_FALSE(pfm->ReadPage(page, 1, -1, "", false));
    EXPECT_EQ(pfm->LastError(), kDecipherFailed);
    EXPECT_TRUE(pfm->ReadPage(page, 1, -1, "file key", false));
    EXPECT_EQ(page.Data, Pattern(*pfm, 1, 0).Data);
}

TEST_F(PageFileManagerTest, AppendPagesKeepsTheHeaderWhenItCannotGrow) {
    Create()->AppendPages(2);
    {
        auto pfm = Open(fmOpenRead);
        EXPECT_FALSE(pfm->AppendPages(1));
        EXPECT_EQ(pfm->Header().TOTALPageCount, 3);
        EXPECT_EQ(pfm->File().Size(), 3 * 544);
    }
    auto pfm = Open();
    // 3 + 2147483645 = 2147483648, one past 2^31 - 1.
    EXPECT_FALSE(pfm->AppendPages(2147483647 - 2));  // beyond 2^31 - 1 pages
    EXPECT_FALSE(pfm->AppendPages(-1));
    EXPECT_EQ(pfm->Header().TOTALPageCount, 3);
    EXPECT_TRUE(pfm->AppendPages(1));
    pfm.reset();
    // The appended page was counted in the stored header, not only in memory.
    EXPECT_EQ(Open(fmOpenRead)->Header().TOTALPageCount, 4);
}

TEST_F(PageFileManagerTest, OneWriterOrManyReadersHoldAVolume) {
    const std::string in_use = "TPageFileManager.Create - the database is in use by another program, file name = \"" +
                               path_ + "\"";
    constexpr std::uint32_t kCreate = kFileModeCreate;
    struct Case {
        const char* name;
        std::uint32_t holder;
        std::uint32_t second;
        bool refused;
    };
    // Whatever sharing the mode word asks for, a writer holds the volume alone and readers share it.
    const Case cases[] = {
        {"writer refuses a writer", fmOpenReadWrite | fmShareDenyNone, fmOpenReadWrite | fmShareDenyWrite, true},
        {"writer refuses a reader", fmOpenReadWrite | fmShareDenyWrite, fmOpenRead | fmShareDenyNone, true},
        {"writer refuses creation", fmOpenReadWrite | fmShareDenyNone, kCreate, true},
        {"creation refuses a reader", kCreate, fmOpenRead, true},
        {"reader refuses a writer", fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, true},
        {"reader refuses creation", fmOpenRead, kCreate, true},
        {"exclusive reader refuses a reader", fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, true},
        {"readers share", fmOpenRead | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two pages; a holder made by creation appends one too, so every holder counts 2.
        Create()->AppendPages(1);
        auto holder = c.holder == kCreate ? Create() : Open(c.holder);
        if (c.holder == kCreate) holder->AppendPages(1);
        // The manager it returns is destroyed at once, so a successful second opening holds
        // nothing afterwards.
        const auto second = [&] { return c.second == kCreate ? Create() : Open(c.second); };
        if (c.refused)
            EXPECT_THAT([&] { second(); }, ThrowsMessage<VolumeInUse>(StrEq(in_use)));
        else
            EXPECT_NO_THROW(second());
        EXPECT_EQ(holder->Header().TOTALPageCount, 2);  // a refused creation deleted nothing
        holder.reset();
        // Once the holder is gone, every second opening succeeds.
        EXPECT_NO_THROW(second());
    }
}

TEST_F(PageFileManagerTest, AnOpeningWaitsForTheHolderUpToTheSetTime) {
    Create()->AppendPages(1);
    auto holder = Open();
    // Process-wide, so it is set back to 0 before the test ends.
    SetVolumeOpenWait(std::chrono::seconds(20));
    std::thread release([&] {
        // 200 ms is far below the 20 s wait, so the opening below succeeds once the holder goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder.reset();
    });
    std::unique_ptr<TPageFileManager> waited;
    EXPECT_NO_THROW(waited = Open());
    release.join();
    SetVolumeOpenWait({});
    // waited now holds the volume for writing and the wait is 0 again, so even a reader is refused
    // at once.
    EXPECT_THROW(Open(fmOpenRead), VolumeInUse);
}

TEST_F(PageFileManagerTest, StreamRenameAndDelete) {
    TKSFSDiskFile stream(dir_.File("saved"), false, false);
    ASSERT_TRUE(stream.Open(true));
    {
        auto pfm = Create("pw");
        pfm->AppendPages(1);
        TFFPage page = Pattern(*pfm, 4, 1);
        pfm->WritePage(page, 1, -1, "");
        pfm->File().SaveToStream(stream);
    }
    auto target =
        std::make_unique<TPageFileManager>(dir_.File("other.kdb"), kFileModeCreate, "pw", "", "", false, 4096, 8, -1);
    target->LoadFromStream(stream);
    EXPECT_EQ(target->Header().PageSize, 544);
    TFFPage got = Pattern(*target, 0, 0);
    // An empty password deciphers with the key reloaded from the stream, made from "pw".
    EXPECT_TRUE(target->ReadPage(got, 1, -1, "", false));
    EXPECT_EQ(got.Data, Pattern(*target, 4, 0).Data);
    // A bare name: the renamed file stays in the same directory, as FileName() shows.
    EXPECT_TRUE(target->RenameFile("renamed.kdb"));
    EXPECT_EQ(target->FileName(), dir_.File("renamed.kdb"));
    EXPECT_TRUE(target->ReadPage(got, 1, -1, "", false));
    EXPECT_TRUE(target->DeleteFile());
    EXPECT_FALSE(DiskFileExists(dir_.File("renamed.kdb")));
    // A fresh volume in the temporary directory, only to query the free space of its disk.
    EXPECT_GT(Create()->DiskFree(), 0);
}

}  // namespace
}  // namespace kelo
