// Faults found by the storage fuzz targets and the damage and kill campaigns, one case each: a
// volume damaged in the way that exposed the fault, and what the library must do with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "platform/FaultyFile.h"
#include "platform/FileSystem.h"
#include "volume/CampaignSupport_test.h"
#include "volume/PartHeader.h"
#include "volume/VolumeCheck.h"

namespace kelo {
namespace {

using campaign::Outcome;

class StorageRegression : public ::testing::Test {
protected:
    static constexpr std::size_t kSeveral = 4;  // a\b\several.bin: six data pages

    void Build(const std::string& password) {
        password_ = password;
        samples::BuildSampleVolume(path_, samples::kGeometries[1], password, sample_);
        TKSingleFileSystem fs(path_, campaign::kReadShared, false, password, "", "", ksfsNone, kMinPageSize, 1, -1);
        TDirectoryElement rec;
        fs.DIRManager().ReadItem(fs.DIRManager().FindByName(sample_.files[kSeveral].path), rec);
        map_page_ = rec.FirstMapPageNo;
        TIntegerArray pages;
        fs.PageMapManager().GetPages(rec, 0, rec.FileSize, false, pages);
        data_page_ = pages[1];
    }

    // Offset in the disk file of byte `at` of page page_no.
    std::int64_t At(std::int32_t page_no, std::int64_t at = 0) const {
        return static_cast<std::int64_t>(PartHeader::kSize) + std::int64_t{page_no} * 4096 + at;
    }

    std::string Bytes() const { return samples::ReadHostFile(path_); }
    void Store(const std::string& bytes) const { samples::WriteHostFile(path_, bytes); }

    Outcome ReadSeveral(std::string& detail) const {
        TKSingleFileSystem fs(path_, campaign::kReadShared, false, password_, "", "", ksfsNone, kMinPageSize, 1, -1);
        return campaign::ReadBack(fs, sample_.files[kSeveral], detail);
    }

    TempDirectory dir_{"kelo-regression"};
    std::string path_ = dir_.File("v.kdb");
    std::string password_;
    samples::SampleVolume sample_ = samples::MakeSampleVolume(4096 - 32, false);
    std::int32_t map_page_ = -1;
    std::int32_t data_page_ = -1;
};

// CheckVolume went on to the directory and the files with free-space maps that had failed to load,
// and dereferenced the missing free-space manager (SIGSEGV).
TEST_F(StorageRegression, CheckVolumeSurvivesUnreadableFreeSpaceMaps) {
    Build("");
    std::string bytes = Bytes();
    bytes[static_cast<std::size_t>(At(1, 100))] ^= 0x10;  // PFS page 1 fails its checksum
    Store(bytes);
    EXPECT_EXIT(std::exit(CheckVolume(path_, "").Clean() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

// Pages that pass their checksum but are not what the page map promises must fail the read, never
// reach the caller as file content: an all-zero page (never written, its checksum is 0), a page of
// another type put where a data page belongs, and in an encrypted volume a page whose EncType says
// plain (the read handed out the cipher text).
TEST_F(StorageRegression, FileReadRefusesPagesThatAreNotTheFilesData) {
    struct Case {
        const char* name;
        bool encrypted;
        void (*damage)(std::string& bytes, std::int64_t data_page, std::int64_t map_page);
    };
    const Case cases[] = {
        {"zeroed data page", false,
         [](std::string& b, std::int64_t data, std::int64_t) { std::fill_n(b.begin() + data, 4096, '\0'); }},
        {"map page copied over a data page", false,
         [](std::string& b, std::int64_t data, std::int64_t map) { b.replace(data, 4096, b.substr(map, 4096)); }},
        {"encrypted data page marked plain", true,
         [](std::string& b, std::int64_t data, std::int64_t) { b[static_cast<std::size_t>(data + 9)] = '\0'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(c.encrypted ? "volume secret" : "");
        std::string bytes = Bytes();
        c.damage(bytes, At(data_page_), At(map_page_));
        Store(bytes);
        std::string detail;
        EXPECT_EQ(ReadSeveral(detail), Outcome::Failed) << detail;
        EXPECT_FALSE(CheckVolume(path_, password_).Clean());
    }
}

// A rebuild copies data pages as stored, so a page with a damaged EncType (plain volume, EncType
// 4) survived it: afterwards CheckVolume found the volume clean while the file still failed to
// read (-12). With deletion of corrupted files the file must come out readable or be gone.
TEST_F(StorageRegression, RepairLeavesNoUnreadablePage) {
    Build("");
    std::string bytes = Bytes();
    bytes[static_cast<std::size_t>(At(data_page_, 9))] = '\x04';
    Store(bytes);
    {
        TKSingleFileSystem fs(path_, campaign::kReadWrite, false, "", "", "", ksfsNone, kMinPageSize, 1, -1);
        std::string log;
        ASSERT_TRUE(fs.Repair(log, true)) << log;
    }
    EXPECT_TRUE(CheckVolume(path_, "").Clean());
    TKSingleFileSystem fs(path_, campaign::kReadShared, false, "", "", "", ksfsNone, kMinPageSize, 1, -1);
    std::string detail;
    const Outcome outcome = campaign::ReadBack(fs, sample_.files[kSeveral], detail);
    EXPECT_TRUE(outcome == Outcome::Equal || !fs.FileExists(sample_.files[kSeveral].path)) << detail;
}

// Found by the kill campaign: FileSetSize cut a file by zeroing the tail of its new last page
// before the smaller size was saved, so an interruption in between (here: the directory write
// fails, as when the process dies there) left the file at its old size with zeros in the middle.
TEST_F(StorageRegression, ShrinkChangesNoContentBeforeTheSmallerSizeIsSaved) {
    Build("");
    {
        TKSingleFileSystem fs(path_, campaign::kReadWrite, false, "", "", "", ksfsNone, kMinPageSize, 1, -1);
        const std::int32_t h = fs.FileOpen(sample_.files[kSeveral].path, fmOpenReadWrite);
        ASSERT_GE(h, 0);
        const std::int32_t item = fs.DIRManager().FindByName(sample_.files[kSeveral].path);
        const std::int32_t directory_page = fs.DIRManager().GetDIRPageMap()[item / 7];
        auto& part = dynamic_cast<TKSFSDiskFile&>(fs.PageFileManager().File().PartFile(0));
        part.WrapHandle([&](std::unique_ptr<OsFile> inner) {
            auto faulty = std::make_unique<FaultyFile>(std::move(inner));
            faulty->FailWritesAt(At(directory_page));
            return faulty;
        });
        try {
            fs.FileSetSize(h, 5000);
        } catch (const std::exception&) {
        }
        fs.FileClose(h);
    }
    std::string detail;
    EXPECT_EQ(ReadSeveral(detail), Outcome::Equal) << detail;
}

// A directory record whose file times lie at the ends of the 64-bit range (damage that passes the
// page checksum; found by fuzz_directory) overflowed the conversion to a Unix time when a search
// or FileAge turned them into DOS date-times: signed overflow in UnixFromFileTime.
TEST_F(StorageRegression, SearchSurvivesFileTimesAtTheLimits) {
    Build("");
    {
        TKSingleFileSystem fs(path_, campaign::kReadWrite, false, "", "", "", ksfsNone, kMinPageSize, 1, -1);
        const std::int32_t item = fs.DIRManager().FindByName("readme.txt");
        TDirectoryElement rec;
        fs.DIRManager().ReadItem(item, rec);
        rec.LastModifiedTime = std::numeric_limits<std::int64_t>::min();
        rec.CreationTime = rec.LastAccessTime = std::numeric_limits<std::int64_t>::max();
        fs.DIRManager().WriteItem(item, rec);
    }
    TKSingleFileSystem fs(path_, campaign::kReadShared, false, "", "", "", ksfsNone, kMinPageSize, 1, -1);
    TSearchRec found;
    int entries = 0;
    for (std::int32_t r = fs.FindFirst("*", faAnyFile, found); r == 0; r = fs.FindNext(found)) ++entries;
    fs.FindClose(found);
    EXPECT_GT(entries, 0);
    EXPECT_EQ(fs.FileAge("readme.txt"), -1);
}

}  // namespace
}  // namespace kelo
