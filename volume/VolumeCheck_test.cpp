/*
 * Tests CheckVolume on real volumes built through TKSingleFileSystem. Damage opens the same file
 * read-write through the lower-level managers, breaks one thing, and releases the file before the
 * check runs. Each damage case starts from a fresh volume and deletes it afterwards, so no case
 * sees another's damage. Assertions look for a substring of one problem line, not for the whole
 * report.
 */
#include "volume/VolumeCheck.h"

#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "platform/FileSystem.h"
#include "volume/DIRManager.h"
#include "volume/FreeSpaceManager.h"
#include "volume/KSingleFileSystem.h"
#include "volume/UserFilePageMapManager.h"

namespace kelo {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A volume with two files of a few pages each and a folder, made through the file system.
class VolumeCheckTest : public ::testing::Test {
protected:
    TempDirectory dir{"volcheck"};
    std::string path = dir.File("v.kdb");

    void Make(const std::string& password) {
        // Each page loses 32 bytes to its header, so each 20000-byte file spans at least five data
        // pages. The damage cases index up to b[3].
        TKSingleFileSystem fs(path, kFileModeCreate, false, password, "", "", ksfsNone, 4096, 8, -1);
        ASSERT_TRUE(fs.ForceDirectories("docs"));
        for (const char* name : {"docs\\a.bin", "b.bin"}) {
            const std::int32_t h = fs.FileOpen(name, kFileModeCreate);
            ASSERT_GE(h, 0);
            // Each file is filled with the first character of its name: 'd' for docs\a.bin and 'b'
            // for b.bin.
            const std::string content(20000, name[0]);
            ASSERT_EQ(fs.FileWrite(h, content.data(), static_cast<std::int32_t>(content.size())), 20000);
            fs.FileClose(h);
        }
    }

    // Opens the volume's managers read-write and hands them to damage, with the data pages of
    // the two files.
    void Damage(const std::function<void(TPageFileManager&, TFreeSpaceManager&, const TIntegerArray& a_pages,
                                         const TIntegerArray& b_pages, TDirectoryElement& b_rec)>& damage) {
        // The open is exclusive, and the managers are destroyed when Damage returns, before
        // CheckVolume opens the file. The empty password limits damage to volumes made without
        // one.
        TPageFileManager pfm(path, fmOpenReadWrite | fmShareExclusive, "", "", "", false, 4096, 8, -1);
        TFreeSpaceManager fsm(pfm);
        TDIRManager dm(pfm, fsm);
        TUserFilePageMapManager ufm(pfm, fsm);
        TDirectoryElement a_rec, b_rec;
        dm.ReadItem(dm.FindByName("docs\\a.bin"), a_rec);
        dm.ReadItem(dm.FindByName("b.bin"), b_rec);
        TIntegerArray a_pages, b_pages;
        // GetPages lists the file's data pages in file order, so a[1] is the second data page of
        // docs\a.bin.
        ASSERT_TRUE(ufm.GetPages(a_rec, 0, a_rec.FileSize, false, a_pages));
        ASSERT_TRUE(ufm.GetPages(b_rec, 0, b_rec.FileSize, false, b_pages));
        damage(pfm, fsm, a_pages, b_pages, b_rec);
    }

    // Overwrites entry j of the first map page of the record's file.
    static void SetMapEntry(TPageFileManager& pfm, const TDirectoryElement& rec, int j, std::int32_t page_no) {
        TFFPage map;
        pfm.AllocPageBuffer(map);
        // The raw map page is read and written back with an empty password argument, which matches
        // the unencrypted volumes these cases make.
        ASSERT_TRUE(pfm.ReadPage(map, rec.FirstMapPageNo, -1, "", true));
        // Entry j sits at byte 4*j of the data, little-endian, as CheckFile reads it.
        StoreLE<std::int32_t>(map.Data.data() + 4 * j, page_no);
        ASSERT_TRUE(pfm.WritePage(map, rec.FirstMapPageNo, -1, ""));
    }

    // Rewrites the stored record of folder "docs" (record 0).
    static void EditFolderRecord(TPageFileManager& pfm, TFreeSpaceManager& fsm,
                                 const std::function<void(TDirectoryElement&)>& edit) {
        TDIRManager dm(pfm, fsm);
        TDirectoryElement e;
        // Record 0 is the folder docs, made first in Make; the assertion guards that order.
        dm.ReadItem(0, e);
        ASSERT_EQ(e.FileName, "docs");
        edit(e);
        dm.WriteItem(0, e);
    }

    std::vector<std::string> Problems(const std::string& password = "") { return CheckVolume(path, password).Problems; }
};

TEST_F(VolumeCheckTest, FreshVolumesAreClean) {
    // Both a plain volume and an enciphered one must come out clean with their own password.
    for (const std::string password : {"", "secret"}) {
        SCOPED_TRACE(password);
        Make(password);
        const VolumeCheckReport report = CheckVolume(path, password);
        EXPECT_TRUE(report.Clean()) << ::testing::PrintToString(report.Problems);
        EXPECT_EQ(report.FilesChecked, 2);
        EXPECT_EQ(report.FoldersChecked, 1);
        // The volume is deleted so that the next Make creates a new one.
        ASSERT_TRUE(DeleteKSFSFile(path));
    }
}

TEST_F(VolumeCheckTest, WrongPasswordIsReportedNotRaised) {
    Make("secret");
    EXPECT_THAT(Problems("guess"), Contains(HasSubstr("password is missing or wrong")));
    // An empty password is reported the same way as a wrong one.
    EXPECT_THAT(Problems(""), Contains(HasSubstr("password is missing or wrong")));
}

TEST_F(VolumeCheckTest, NotAVolumeIsReportedNotRaised) {
    // 5000 bytes with no signature make the open fail, which must become a problem line.
    std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
    EXPECT_THAT(Problems(), Contains(HasSubstr("cannot be opened")));
}

TEST_F(VolumeCheckTest, FindsEachKindOfDamage) {
    struct Case {
        const char* name;
        std::function<void(TPageFileManager&, TFreeSpaceManager&, const TIntegerArray&, const TIntegerArray&,
                           TDirectoryElement&)>
            damage;
        const char* expected;
    };
    const Case cases[] = {
        {"flipped data byte",
         [](TPageFileManager& pfm, TFreeSpaceManager&, const TIntegerArray& a, const TIntegerArray&,
            TDirectoryElement&) {
             TKSFSHugeFile& file = pfm.File();
             // Page start plus the 32-byte page header plus 77 lands inside the stored data of a's
             // second data page. XOR 1 flips one bit, so its checksum no longer holds.
             const std::int64_t at = static_cast<std::int64_t>(a[1]) * 4096 + 32 + 77;
             char byte = 0;
             file.Seek(at, SeekOrigin::Beginning);
             file.ReadBuffer(&byte, 1);
             byte = static_cast<char>(byte ^ 1);
             file.Seek(at, SeekOrigin::Beginning);
             file.WriteBuffer(&byte, 1);
         },
         "damaged (checksum mismatch)"},
        {"page shared by two files",
         [](TPageFileManager& pfm, TFreeSpaceManager&, const TIntegerArray& a, const TIntegerArray&,
            TDirectoryElement& b_rec) { SetMapEntry(pfm, b_rec, 0, a[0]); },
         "is used twice"},
        {"map entry naming a GAM page",
         [](TPageFileManager& pfm, TFreeSpaceManager&, const TIntegerArray&, const TIntegerArray&,
            TDirectoryElement& b_rec) { SetMapEntry(pfm, b_rec, 2, 2); },
         "names free-space map page 2"},
        {"map entry outside the volume",
         [](TPageFileManager& pfm, TFreeSpaceManager&, const TIntegerArray&, const TIntegerArray&,
            TDirectoryElement& b_rec) { SetMapEntry(pfm, b_rec, 1, 1 << 30); },
         "outside the volume"},
        {"referenced page marked free",
         [](TPageFileManager&, TFreeSpaceManager& fsm, const TIntegerArray&, const TIntegerArray& b,
            TDirectoryElement&) {
             TIntegerArray one;
             one.Append(b[3]);
             // Only the free bit of b's fourth data page is cleared; b's map still names it.
             fsm.FreePages(one);
         },
         "is marked free"},
        {"leaked page",
         [](TPageFileManager&, TFreeSpaceManager& fsm, const TIntegerArray&, const TIntegerArray&, TDirectoryElement&) {
             TIntegerArray taken;
             // Takes one page in use that no directory record refers to.
             ASSERT_TRUE(fsm.GetPages(1, 1, false, taken));
         },
         "belongs to nothing (leaked)"},
        {"folder record named \"..\"",
         [](TPageFileManager& pfm, TFreeSpaceManager& fsm, const TIntegerArray&, const TIntegerArray&,
            TDirectoryElement&) { EditFolderRecord(pfm, fsm, [](TDirectoryElement& e) { e.FileName = ".."; }); },
         "\"\\..\" has an invalid name: \"..\""},
        {"folder inside itself",
         [](TPageFileManager& pfm, TFreeSpaceManager& fsm, const TIntegerArray&, const TIntegerArray&,
            TDirectoryElement&) { EditFolderRecord(pfm, fsm, [](TDirectoryElement& e) { e.ParentID = 0; }); },
         "lies inside itself (its folders form a cycle)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make("");
        Damage(c.damage);
        EXPECT_THAT(Problems(), Contains(HasSubstr(c.expected)));
        ASSERT_TRUE(DeleteKSFSFile(path));
    }
}

}  // namespace
}  // namespace kelo
