#include "volume/PageJournal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "crypto/Checksum.h"
#include "platform/FileSystem.h"
#include "volume/KSingleFileSystem.h"
#include "volume/PageFileManager.h"
#include "volume/PartHeader.h"
#include "volume/SampleVolumes.h"

namespace kelo {
namespace {

constexpr std::int32_t kPageSize = 4096;  // spans two page-cache pages behind the part header

TJournalRecord SampleRecord() {
    TJournalRecord record;
    record.PageNo = 7;
    record.PageSize = kPageSize;
    record.VolumeHeaderCrc = 0xA5A55A5Au;
    for (int i = 0; i < 100; ++i) record.Image.push_back(static_cast<std::byte>(i * 7));
    return record;
}

TEST(JournalRecord, RoundTripsAndRefusesEveryDamage) {
    const TJournalRecord record = SampleRecord();
    const std::vector<std::byte> bytes = record.Encode();
    ASSERT_EQ(bytes.size(), TJournalRecord::kHeaderSize + record.Image.size());
    const auto back = TJournalRecord::Decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->PageNo, 7);
    EXPECT_EQ(back->PageSize, kPageSize);
    EXPECT_EQ(back->VolumeHeaderCrc, 0xA5A55A5Au);
    EXPECT_EQ(back->Image, record.Image);

    // A longer file (an earlier, longer record) behind the record changes nothing.
    std::vector<std::byte> longer = bytes;
    longer.resize(bytes.size() + 50, std::byte{0x77});
    EXPECT_TRUE(TJournalRecord::Decode(longer));

    // A record cut by a killed write, or changed anywhere, is no record.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{8}, TJournalRecord::kHeaderSize, bytes.size() - 1})
        EXPECT_FALSE(TJournalRecord::Decode(std::span(bytes).first(cut))) << "cut at " << cut;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::vector<std::byte> damaged = bytes;
        damaged[at] ^= std::byte{0x10};
        EXPECT_FALSE(TJournalRecord::Decode(damaged)) << "byte " << at;
    }
    // An image length beyond any page, with a matching CRC, is refused before it is trusted.
    TJournalRecord huge = record;
    huge.Image.assign(std::size_t{1} << 21, std::byte{1});
    EXPECT_FALSE(TJournalRecord::Decode(huge.Encode()));
}

class PageJournalTest : public ::testing::Test {
protected:
    TempDirectory dir_;
    std::string path_ = dir_.File("v.kdb");
    std::string journal_ = TPageJournal::PathFor(path_);

    std::unique_ptr<TPageFileManager> Open(std::uint32_t mode, const std::string& path, const std::string& password) {
        return std::make_unique<TPageFileManager>(path, mode, password, "", "", false, kPageSize, 2, -1);
    }
    static void WriteFilled(TPageFileManager& pfm, std::int32_t page_no, std::uint8_t fill, PageWrite how) {
        TFFPage page;
        pfm.AllocPageBuffer(page);
        page.Header.PageType = static_cast<std::uint8_t>(PageType::FileData);
        page.Header.EncType = pfm.Header().EncMethod;
        page.Data = Filled(fill);
        ASSERT_TRUE(pfm.WritePage(page, page_no, -1, "", how));
    }
    static std::vector<std::byte> Read(TPageFileManager& pfm, std::int32_t page_no) {
        TFFPage page;
        pfm.AllocPageBuffer(page);
        if (!pfm.ReadPage(page, page_no, -1, "", false)) return {};
        return page.Data;
    }
    // Varied bytes: a torn mix of two pages of one repeated byte can keep the word-XOR checksum.
    static std::vector<std::byte> Filled(std::uint8_t fill) {
        std::vector<std::byte> data(kPageSize - TPageHeader::kSize);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>((i + 1) * fill + (i >> 7));
        return data;
    }
    // The files as a writer killed now would leave them, under the name crash.kdb, with page_no
    // torn: its stored bytes from offset tear on are those of old_page_image.
    std::string CopyAsKilled(std::int32_t page_no, std::size_t tear, const std::vector<char>& old_page_image) {
        const std::string crashed = dir_.File("crash.kdb");
        std::filesystem::copy_file(path_, crashed, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(journal_, TPageJournal::PathFor(crashed),
                                   std::filesystem::copy_options::overwrite_existing);
        if (tear >= old_page_image.size()) return crashed;
        std::fstream out(crashed, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(PartHeader::kSize + std::size_t{kPageSize} * page_no + tear));
        out.write(old_page_image.data() + tear, static_cast<std::streamsize>(old_page_image.size() - tear));
        return crashed;
    }
    std::vector<char> StoredPage(const std::string& path, std::int32_t page_no) {
        std::vector<char> image(kPageSize);
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(PartHeader::kSize + std::size_t{kPageSize} * page_no));
        in.read(image.data(), kPageSize);
        return image;
    }
};

// A page torn by a kill reads whole through the journal (read only) and is written back by the
// next writer, for a plain and an encrypted volume.
TEST_F(PageJournalTest, TornRewriteIsRepairedFromTheJournal) {
    for (const std::string password : {"", "journal secret"}) {
        SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
        auto pfm = std::make_unique<TPageFileManager>(path_, kFileModeCreate, password, "", "", false, kPageSize, 2, -1);
        ASSERT_TRUE(pfm->AppendPages(4));
        WriteFilled(*pfm, 2, 0x11, PageWrite::Fresh);
        const std::vector<char> old_image = StoredPage(path_, 2);
        WriteFilled(*pfm, 2, 0x22, PageWrite::InPlace);
        ASSERT_TRUE(DiskFileExists(journal_));
        if (!password.empty()) {  // the journal holds the page as stored: cipher text
            std::ifstream in(journal_, std::ios::binary);
            const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(stored.find(std::string(64, '\x22')), std::string::npos);
        }
        const std::string crashed = CopyAsKilled(2, 3000, old_image);
        pfm.reset();
        EXPECT_FALSE(DiskFileExists(journal_)) << "a clean close leaves no journal";

        {
            const std::string unjournaled = dir_.File("alone.kdb");
            std::filesystem::copy_file(crashed, unjournaled, std::filesystem::copy_options::overwrite_existing);
            auto reader = Open(fmOpenRead | fmShareDenyNone, unjournaled, password);
            EXPECT_TRUE(Read(*reader, 2).empty()) << "the copy is torn";
        }
        {
            auto reader = Open(fmOpenRead | fmShareDenyNone, crashed, password);
            EXPECT_EQ(Read(*reader, 2), Filled(0x22));
            std::vector<std::byte> run_page;  // the same page inside a run of pages read at once
            EXPECT_EQ(reader->ReadPageRun(2, 2, "", [&](std::int32_t k, const TPageHeader&, std::span<std::byte> data) {
                if (k == 0) run_page.assign(data.begin(), data.end());
                return true;
            }), 2);
            EXPECT_EQ(run_page, Filled(0x22));
        }
        EXPECT_NE(StoredPage(crashed, 2), StoredPage(path_, 2)) << "a reader changes nothing";
        EXPECT_TRUE(DiskFileExists(TPageJournal::PathFor(crashed)));
        {
            auto writer = Open(fmOpenReadWrite, crashed, password);
            EXPECT_FALSE(DiskFileExists(TPageJournal::PathFor(crashed)));
        }
        EXPECT_EQ(StoredPage(crashed, 2), StoredPage(path_, 2));
        auto reopened = Open(fmOpenRead | fmShareDenyNone, crashed, password);
        EXPECT_EQ(Read(*reopened, 2), Filled(0x22));
    }
}

// A record must not outlive the state it was made for: a later fresh write of its page, or any
// change of the volume header, leaves it unused.
TEST_F(PageJournalTest, StaleRecordsAreNotApplied) {
    auto pfm = std::make_unique<TPageFileManager>(path_, kFileModeCreate, "", "", "", false, kPageSize, 2, -1);
    ASSERT_TRUE(pfm->AppendPages(4));
    WriteFilled(*pfm, 2, 0x11, PageWrite::Fresh);
    WriteFilled(*pfm, 2, 0x22, PageWrite::InPlace);
    WriteFilled(*pfm, 2, 0x33, PageWrite::Fresh);  // the page went to a new owner
    std::string crashed = CopyAsKilled(2, kPageSize, {});
    {
        auto writer = Open(fmOpenReadWrite, crashed, "");
        EXPECT_EQ(Read(*writer, 2), Filled(0x33));
    }

    WriteFilled(*pfm, 3, 0x44, PageWrite::InPlace);
    ASSERT_TRUE(pfm->AppendPages(1));  // saves the header: the record now describes an older volume
    const std::vector<char> before = StoredPage(path_, 3);
    crashed = CopyAsKilled(3, 1000, std::vector<char>(kPageSize, 0x55));
    {
        auto writer = Open(fmOpenReadWrite, crashed, "");
        EXPECT_TRUE(Read(*writer, 3).empty()) << "the torn page stays damaged";
        EXPECT_EQ(writer->LastError(), kChecksumMismatch);
    }
    EXPECT_NE(StoredPage(crashed, 3), before);
}

// Volumes handled by name take their journal along, and a new volume drops one left by an
// earlier volume of its name.
TEST_F(PageJournalTest, JournalFollowsTheVolumeByName) {
    auto make_pending = [&](const std::string& path) {
        std::ofstream(TPageJournal::PathFor(path)) << "left by a killed writer";
    };
    make_pending(path_);
    auto pfm = std::make_unique<TPageFileManager>(path_, kFileModeCreate, "", "", "", false, kPageSize, 2, -1);
    EXPECT_FALSE(DiskFileExists(journal_));
    pfm.reset();

    const std::string moved = dir_.File("moved.kdb");
    make_pending(path_);
    make_pending(moved);
    ASSERT_TRUE(RenameKSFSFile(path_, moved));
    EXPECT_FALSE(DiskFileExists(journal_));
    std::ifstream in(TPageJournal::PathFor(moved));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "left by a killed writer");
    ASSERT_TRUE(DeleteKSFSFile(moved));
    EXPECT_FALSE(DiskFileExists(TPageJournal::PathFor(moved)));
}

// A link planted where the journal goes is not written through; the page write still succeeds.
TEST_F(PageJournalTest, PlantedLinkIsNotFollowed) {
    auto pfm = std::make_unique<TPageFileManager>(path_, kFileModeCreate, "", "", "", false, kPageSize, 2, -1);
    ASSERT_TRUE(pfm->AppendPages(2));
    const std::string target = dir_.File("victim.txt");
    std::ofstream(target) << "victim";
    ASSERT_EQ(symlink(target.c_str(), journal_.c_str()), 0);
    WriteFilled(*pfm, 1, 0x66, PageWrite::InPlace);
    EXPECT_EQ(std::filesystem::file_size(target), 6u);
    EXPECT_EQ(Read(*pfm, 1), Filled(0x66));
}

// Only a journal that the volume's own writer could have left is applied: whoever may merely read
// the volume can compute every CRC of a record, so the record's file and shape must vouch for it.
TEST_F(PageJournalTest, PlantedJournalIsRefusedAndReported) {
    auto pfm = std::make_unique<TPageFileManager>(path_, kFileModeCreate, "", "", "", false, kPageSize, 2, -1);
    ASSERT_TRUE(pfm->AppendPages(4));
    WriteFilled(*pfm, 2, 0x11, PageWrite::Fresh);
    const std::vector<char> old_image = StoredPage(path_, 2);
    WriteFilled(*pfm, 2, 0x22, PageWrite::InPlace);
    const std::string crashed = CopyAsKilled(2, 3000, old_image);
    const std::string crashed_journal = TPageJournal::PathFor(crashed);
    const std::string valid_record = samples::ReadHostFile(crashed_journal);
    const std::vector<char> torn = StoredPage(crashed, 2);
    pfm.reset();

    // Re-encodes the valid record after edit: its CRCs hold, as a planter would make them.
    const auto plant = [&](const std::function<void(TJournalRecord&)>& edit) {
        auto record = TJournalRecord::Decode(std::as_bytes(std::span(valid_record)));
        ASSERT_TRUE(record);
        edit(*record);
        const std::vector<std::byte> bytes = record->Encode();
        samples::WriteHostFile(crashed_journal,
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        chmod(crashed_journal.c_str(), 0600);
    };
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* reason;
    };
    const Case cases[] = {
        {"a link to a valid record",
         [&] {
             const std::string elsewhere = dir_.File("elsewhere");
             samples::WriteHostFile(elsewhere, valid_record);
             ASSERT_EQ(symlink(elsewhere.c_str(), crashed_journal.c_str()), 0);
         },
         "it is not a regular file that can be read"},
        {"writable by others",
         [&] {
             plant([](TJournalRecord&) {});
             chmod(crashed_journal.c_str(), 0666);
         },
         "other users may write it"},
        {"another user's file",
         [&] {
             plant([](TJournalRecord&) {});
             ASSERT_EQ(chown(crashed_journal.c_str(), 4242, 4242), 0);
         },
         "it belongs to another user"},
        {"an image of many pages",
         [&] { plant([](TJournalRecord& r) { r.Image.resize(3 * kPageSize, std::byte{0}); }); },
         "its image is not one page of this volume"},
        {"a page beyond the volume", [&] { plant([](TJournalRecord& r) { r.PageNo = 5000; }); },
         "page 5000 is not a page of this volume"},
        {"the volume header's page", [&] { plant([](TJournalRecord& r) { r.PageNo = 0; }); },
         "its image is not a volume header"},
        {"an image failing its page checksum", [&] { plant([](TJournalRecord& r) { r.Image[100] ^= std::byte{1}; }); },
         "its image of page 2 is not a valid page"},
        {"an image of no page type", [&] { plant([](TJournalRecord& r) { r.Image[8] = std::byte{9}; }); },
         "its image of page 2 is not a valid page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.reason) == "it belongs to another user" && getuid() != 0) continue;  // needs root
        std::filesystem::remove(crashed_journal);
        c.setup();
        {
            auto reader = Open(fmOpenRead | fmShareDenyNone, crashed, "");
            EXPECT_EQ(reader->JournalWarning(), "the journal '" + crashed_journal + "' was ignored: " + c.reason);
            EXPECT_TRUE(Read(*reader, 2).empty()) << "the torn page is not read through the planted record";
        }
        auto writer = Open(fmOpenReadWrite, crashed, "");
        EXPECT_EQ(writer->JournalWarning(), "the journal '" + crashed_journal + "' was ignored: " + c.reason);
        EXPECT_EQ(StoredPage(crashed, 2), torn) << "nothing was written from it";
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(crashed_journal)));
    }
    // The record as its writer left it is applied without a word.
    plant([](TJournalRecord&) {});
    auto writer = Open(fmOpenReadWrite, crashed, "");
    EXPECT_EQ(writer->JournalWarning(), "");
    EXPECT_EQ(Read(*writer, 2), Filled(0x22));
}

// Behind a program stub the volume header may cross a 4 KiB boundary of the file, where a kill
// can cut its write: a save then leaves a record of the old and the new header in the journal
// first, and a header that is either of them, or torn between them, opens as the new one.
TEST_F(PageJournalTest, TornHeaderBehindAStubOpensAsTheNewHeader) {
    constexpr std::int64_t kStub = 4096 - 280 - 20;  // the boundary falls after the header's checksum
    constexpr std::int64_t kAt = kStub + 280;         // where the volume header is stored
    const std::string plain = dir_.File("plain.kdb"), stub = dir_.File("program"), sfx = dir_.File("sfx.kdb");
    { TKSingleFileSystem made(plain, kFileModeCreate, false, "", "", "", ksfsNone, kPageSize, 2, -1); }
    samples::WriteHostFile(stub, std::string(kStub, 'P'));
    MakeSFX(plain, stub, sfx);
    const auto stored_header = [&](const std::string& path) {
        return samples::ReadHostFile(path).substr(kAt, TSingleFileHeader::kSize);
    };
    const std::string old_header = stored_header(sfx);
    const std::string sfx_journal = TPageJournal::PathFor(sfx), kept = dir_.File("kept-journal");
    std::string new_header;
    {
        auto pfm = Open(fmOpenReadWrite, sfx, "");
        EXPECT_TRUE(pfm->HeaderMayTear());
        ASSERT_TRUE(pfm->AppendPages(3));
        new_header = stored_header(sfx);
        const std::string left = samples::ReadHostFile(sfx_journal);
        EXPECT_FALSE(TJournalRecord::Decode(std::as_bytes(std::span(left)))) << "the record goes once the header is saved";
    }
    ASSERT_NE(new_header, old_header);
    // The record a save writes before its header, kept as a writer killed then leaves it.
    {
        TPageJournal journal(sfx);
        ASSERT_TRUE(journal.RecordHeader(std::as_bytes(std::span(old_header)), std::as_bytes(std::span(new_header)),
                                         kPageSize));
        std::filesystem::copy_file(sfx_journal, kept);
    }
    std::string other_header = old_header;  // a third state: the record was made for another header
    other_header[48] = 2;                    // TOTALPageCount, low byte
    StoreLE<std::uint32_t>(reinterpret_cast<std::byte*>(other_header.data()) + 8,
                           CalcChecksum(other_header.data() + 12, 244, 0));
    const std::string torn_after = new_header.substr(0, 20) + old_header.substr(20);
    const std::string torn_before = old_header.substr(0, 20) + new_header.substr(20);
    struct Case {
        const char* name;
        std::string stored;
        bool journal;
        std::string opens_as;  // empty: does not open
    };
    const Case cases[] = {
        {"killed before the header was written", old_header, true, new_header},
        {"torn at the 4 KiB boundary", torn_after, true, new_header},
        {"torn the other way", torn_before, true, new_header},
        {"killed before the record went", new_header, true, new_header},
        {"a record of another header", other_header, true, other_header},
        {"torn without a record", torn_after, false, ""},
    };
    const auto put_header = [&](const std::string& header) {
        std::fstream out(sfx, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(kAt);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_header(c.stored);
        std::filesystem::remove(sfx_journal);
        if (c.journal) std::filesystem::copy_file(kept, sfx_journal);
        if (c.opens_as.empty()) {
            EXPECT_THROW(Open(fmOpenRead | fmShareDenyNone, sfx, ""), Exception);
            continue;
        }
        const std::int32_t pages = static_cast<std::uint8_t>(c.opens_as[48]);
        {
            auto reader = Open(fmOpenRead | fmShareDenyNone, sfx, "");
            EXPECT_EQ(reader->Header().TOTALPageCount, pages);
            EXPECT_EQ(reader->JournalWarning(), "");
        }
        EXPECT_EQ(stored_header(sfx), c.stored) << "a reader writes nothing";
        {
            auto writer = Open(fmOpenReadWrite, sfx, "");
            EXPECT_EQ(writer->Header().TOTALPageCount, pages);
        }
        EXPECT_EQ(stored_header(sfx), c.opens_as);
        EXPECT_FALSE(DiskFileExists(sfx_journal));
    }
}

// A writer whose journal cannot be made still works, and says that it is unprotected.
TEST_F(PageJournalTest, JournalThatCannotBeCreatedIsReported) {
    const std::string long_name = dir_.File(std::string(250, 'v'));  // with "-journal" beyond a name's limit
    auto pfm = std::make_unique<TPageFileManager>(long_name, kFileModeCreate, "", "", "", false, kPageSize, 2, -1);
    EXPECT_THAT(pfm->JournalWarning(),
                ::testing::StartsWith("the journal '" + TPageJournal::PathFor(long_name) + "' cannot be written ("));
    ASSERT_TRUE(pfm->AppendPages(2));
    WriteFilled(*pfm, 1, 0x66, PageWrite::InPlace);
    EXPECT_EQ(Read(*pfm, 1), Filled(0x66));
}

}  // namespace
}  // namespace kelo
