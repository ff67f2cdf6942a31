/*
 * Exercises the directory manager of a paged volume: the byte layout of a directory record, the
 * number of records per page, path splitting and wildcard masks, and path lookup relative to a
 * current folder. It also covers creating, renaming and removing files and folders, searching,
 * per-file passwords, reloading after a reopen, a long seeded random run, and loading deliberately
 * damaged pages. TestVolume builds the page file manager, then the free-space manager, then the
 * directory manager. Each later layer takes the earlier ones by reference, so they are destroyed
 * in the reverse order. The damage tests change stored bytes through the page layer and then
 * construct a fresh TDIRManager on the same layers. That construction runs the load, which must
 * throw an exact message and leave the header in memory unchanged.
 */
#include "volume/DIRManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "platform/Clock.h"
#include "volume/FreeSpaceManager.h"
#include "volume/PageFileManager.h"

namespace kelo {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A volume with its free-space and directory managers, in memory or in a file of the test's own.
class TestVolume {
public:
    // Each test gets its own file path built from its suite and test names, so tests never share
    // or inherit a volume file. The empty default password creates a plain volume. The in-memory
    // flag is passed through to the page file manager.
    explicit TestVolume(std::string password = "", std::int32_t page_size = 4096, bool in_memory = true)
        : password_(std::move(password)) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Parameterized suites produce names such as "PlainAndEncrypted/DirectoryReload" that
        // contain '/', which would otherwise be read as a subfolder of the temp directory.
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = ::testing::TempDir() + "dirmanager_" + name + ".kdb";
        // Clears a file left by an earlier run before the volume is created in create mode.
        std::filesystem::remove(path_);
        pfm =
            std::make_unique<TPageFileManager>(path_, kFileModeCreate, password_, "", "", in_memory, page_size, 8, -1);
        // The free-space manager borrows the page file manager, and the directory manager borrows
        // both, so they must be built in exactly this order.
        fsm = std::make_unique<TFreeSpaceManager>(*pfm);
        dir = std::make_unique<TDIRManager>(*pfm, *fsm);
    }
    // Close runs first so every manager is gone before its file is deleted.
    ~TestVolume() {
        Close();
        std::filesystem::remove(path_);
    }
    // Releases in the reverse order of construction: the directory manager still refers to the
    // other two until it is destroyed.
    void Close() {
        dir.reset();
        fsm.reset();
        pfm.reset();
    }
    // Opens the file from disk, never from memory, with a 4096-byte page size. It is only
    // meaningful for a volume created with in_memory set to false, as in the reload test. The
    // password kept from construction is passed again so an encrypted volume can be read.
    void Reopen() {
        Close();
        pfm = std::make_unique<TPageFileManager>(path_, fmOpenReadWrite, password_, "", "", false, 4096, 8, -1);
        fsm = std::make_unique<TFreeSpaceManager>(*pfm);
        dir = std::make_unique<TDIRManager>(*pfm, *fsm);
    }
    // Rewrites the stored bytes of record item_no through the page layer (checksum and cipher stay
    // valid), so that only the directory's own checks can catch the damage.
    template <class Edit>
    void EditStoredRecord(std::int32_t item_no, Edit edit) {
        // The page map lists the directory's pages in chain order. With 7 records per page, record
        // 8 lies on map entry 8 / 7 = 1 at byte offset (8 % 7) * 512 = 512.
        const std::int32_t page_no = dir->GetDIRPageMap()[item_no / dir->DIRElementsPerPage()];
        TFFPage page;
        pfm->AllocPageBuffer(page);
        // The page is read into a buffer sized for a whole directory page, so every record on it
        // can be edited and written back.
        ASSERT_TRUE(pfm->ReadPage(page, page_no, dir->DIRPageSize(), "", false));
        const auto offset = static_cast<std::size_t>(item_no % dir->DIRElementsPerPage()) * TDirectoryElement::kSize;
        // The callback sees exactly the 512 bytes of the one record, so edits cannot spill into
        // neighbouring records on the page.
        edit(std::span<std::byte>(page.Data).subspan(offset, TDirectoryElement::kSize));
        ASSERT_TRUE(pfm->WritePage(page, page_no, dir->DIRPageSize(), ""));
    }
    // Lets a test read the raw file after Close, as the reload test does to look for readable
    // names.
    const std::string& Path() const { return path_; }

    // These members are public so tests can reach each layer directly: the header through pfm, and
    // fresh loads over pfm and fsm.
    std::unique_ptr<TPageFileManager> pfm;
    std::unique_ptr<TFreeSpaceManager> fsm;
    std::unique_ptr<TDIRManager> dir;

private:
    // Kept so Reopen can open an encrypted volume with the same password it was created with.
    std::string password_;
    std::string path_;
};

// Collects names in the order the search yields them, stopping at the first nonzero result.
// FindClose is called even when FindFirst already failed, and the search tests rely on that.
std::vector<std::string> SearchNames(TDIRManager& dir, const std::string& path, std::uint32_t attr) {
    std::vector<std::string> names;
    TSearchRec F;
    for (std::int32_t r = dir.FindFirst(path, attr, F); r == 0; r = dir.FindNext(F)) names.push_back(F.Name);
    dir.FindClose(F);
    return names;
}

// Checks the on-disk record byte by byte. The fields are little-endian: FirstMapPageNo at 0,
// FileSize at 4, the three times at 12, 20 and 28, Attributes at 36, and ParentID at 40. The
// password header starts at 48 with KeyCRC at 48 + 64. The folder, deleted and encryption flags
// sit at 220 to 222, and the name field runs from 224 to 483.
TEST(TDirectoryElement, EncodesAtTheOffsetsOfTheRecordLayout) {
    TDirectoryElement e;
    e.FirstMapPageNo = -1;
    e.FileSize = 0x0102030405060708LL;
    e.CreationTime = 0x1111111111111111LL;
    e.LastModifiedTime = 0x2222222222222222LL;
    e.LastAccessTime = 0x3333333333333333LL;
    e.Attributes = 0x10;
    e.ParentID = 5;
    e.PasswordHeader.KeyCRC = 0xAABBCCDD;
    e.IsFolder = 1;
    e.IsDeleted = 1;
    e.EncMethod = 1;
    e.FileName = "Ab.dat";
    std::array<std::byte, TDirectoryElement::kSize> bytes{};
    // The buffer is prefilled with 0xEE so any byte EncodeTo skipped would show up. The zeros
    // expected at 37, 43, 44, 223 and from 484 to 511 prove that high bytes, gaps and the tail are
    // written out.
    bytes.fill(std::byte{0xEE});
    e.EncodeTo(bytes);

    const auto at = [&](std::size_t i) { return std::to_integer<int>(bytes[i]); };
    // Worked examples: -1 encodes as 0xFF at 0 and 3; FileSize ends 0x08 at 4 and begins 0x01 at
    // 11; "Ab.dat" is six characters, so its zero lands at 224 + 6 = 230 and the unused name bytes
    // through 483 stay zero.
    const std::vector<std::pair<std::size_t, int>> expected = {
        {0, 0xFF},       {3, 0xFF},  {4, 0x08},  {11, 0x01}, {12, 0x11}, {20, 0x22}, {28, 0x33},
        {35, 0x33},      {36, 0x10}, {37, 0x00}, {40, 0x05}, {43, 0x00}, {44, 0x00}, {48 + 64, 0xDD},
        {48 + 67, 0xAA}, {220, 1},   {221, 1},   {222, 1},   {223, 0},   {224, 'A'}, {229, 't'},
        {230, 0},        {483, 0},   {484, 0},   {511, 0}};
    for (const auto& [offset, value] : expected) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        EXPECT_EQ(at(offset), value);
    }

    // Decoding must reproduce the fields written above, and the zero at 230 makes NameTerminated
    // true.
    const TDirectoryElement d = TDirectoryElement::DecodeFrom(bytes);
    EXPECT_EQ(d.FileSize, e.FileSize);
    EXPECT_EQ(d.LastAccessTime, e.LastAccessTime);
    EXPECT_EQ(d.ParentID, 5);
    EXPECT_EQ(d.PasswordHeader.KeyCRC, 0xAABBCCDDu);
    EXPECT_EQ(d.FileName, "Ab.dat");
    EXPECT_TRUE(d.NameTerminated());
}

// The name field is 260 bytes, so EncodeTo keeps at most 259 characters and always writes the
// zero. A 300-character name keeps 'n' at 224 + 258, has 0 at 224 + 259, and decodes to 259
// characters.
TEST(TDirectoryElement, NameIsBoundedByItsField) {
    TDirectoryElement e;
    e.FileName = std::string(300, 'n');
    std::array<std::byte, TDirectoryElement::kSize> bytes{};
    e.EncodeTo(bytes);
    EXPECT_EQ(std::to_integer<int>(bytes[224 + 258]), 'n');
    EXPECT_EQ(std::to_integer<int>(bytes[224 + 259]), 0);  // at most 259 characters and the zero
    EXPECT_EQ(TDirectoryElement::DecodeFrom(bytes).FileName.size(), 259u);

    // A field without its zero yields the 260 bytes of the field and nothing beyond.
    std::fill(bytes.begin() + 224, bytes.end(), std::byte{'x'});
    const TDirectoryElement d = TDirectoryElement::DecodeFrom(bytes);
    // Without a zero the decoder takes the whole field and nothing past it. NameTerminated then
    // reports false, and the loader uses it to reject the record.
    EXPECT_EQ(d.FileName, std::string(260, 'x'));
    EXPECT_FALSE(d.NameTerminated());
}

TEST(TDIRManager, RecordsPerPageFollowThePageSize) {
    // Worked pairs: a 544-byte page holds 1 record, 4096 holds 7 and 8192 holds 15. DIRPageSize is
    // always that count times the 512-byte record, for example 15 * 512 = 7680.
    const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {{544, 1}, {4096, 7}, {8192, 15}};
    for (const auto& [page_size, per_page] : cases) {
        SCOPED_TRACE("page size " + std::to_string(page_size));
        TestVolume v("", page_size);
        EXPECT_EQ(v.dir->DIRElementsPerPage(), per_page);
        EXPECT_EQ(v.dir->DIRPageSize(), per_page * 512);
    }
}

// On a fresh 4096-byte volume FileCreate hands out record numbers 0, 1, 2 and so on in creation
// order. Seven records fill the first page, so the eighth forces a second page that must be
// counted in the header and linked from the first.
TEST(TDIRManager, EighthRecordGoesToASecondLinkedPage) {
    TestVolume v;
    // Appending to a one-character string builds the names "f0" to "f6".
    for (int i = 0; i < 7; ++i) ASSERT_EQ(v.dir->FileCreate(std::string(1, 'f') += std::to_string(i), "", "", ""), i);
    EXPECT_EQ(v.pfm->Header().DIRPageCount, 1);
    ASSERT_EQ(v.dir->FileCreate("f7", "", "", ""), 7);
    const TSingleFileHeader& h = v.pfm->Header();
    EXPECT_EQ(h.DIRPageCount, 2);
    EXPECT_EQ(h.DIRElementsCount, 8);
    ASSERT_EQ(v.dir->GetDIRPageMap().ItemCount(), 2);
    EXPECT_EQ(h.DIRFirstPageNo, v.dir->GetDIRPageMap()[0]);
    TFFPage first;
    // Only the header of the first page is inspected: its NextPageNo must name the second page,
    // and its PageType of 1 marks a directory page.
    ASSERT_TRUE(v.pfm->ReadPage(first, v.dir->GetDIRPageMap()[0], 0, "", false));
    EXPECT_EQ(first.Header.NextPageNo, v.dir->GetDIRPageMap()[1]);
    EXPECT_EQ(first.Header.PageType, 1);
}

// Both separators are accepted. A single leading separator yields the folder "\\" even when it was
// '/', and one trailing separator is dropped before splitting ("a\\b\\" gives "a" and "b"). Inner
// separators are kept as written ("a/b/c" gives "a/b"), and a bare root or an empty path gives two
// empty parts.
TEST(DirectoryPaths, SplitFilePath) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    const Case cases[] = {{"a", "", "a"},        {"\\a", "\\", "a"},   {"/a", "\\", "a"}, {"a\\b.dat", "a", "b.dat"},
                          {"a/b/c", "a/b", "c"}, {"a\\b\\", "a", "b"}, {"a\\", "", "a"},  {"\\", "", ""},
                          {"", "", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string folder, name;
        SplitFilePath(c.path, folder, name);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(name, c.name);
    }
}

// Matching ignores case and must cover the whole name: '*' matches any run including none, and '?'
// matches exactly one character. "*.*" matches "abc", which has no dot. "abab.x" against "*ab.x"
// needs the star retried after the first "ab" fails, and "x.dat.bak" fails "*.dat" because the
// mask must reach the end.
TEST(DirectoryPaths, MatchesMask) {
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    };
    const Case cases[] = {
        {"abc", "*.*", true},
        {"abc", "*", true},
        {"abc.dat", "*.dat", true},
        {"ABC.DAT", "*.dat", true},
        {"abc.dat", "*.da", false},
        {"abc.dat", "a?c.*", true},
        {"ac.dat", "a?c.*", false},
        {"abc", "abc*", true},
        {"abc", "?", false},
        {"a", "?", true},
        {"", "*", true},
        {"", "?", false},
        {"aaab", "*a*b", true},
        {"abab.x", "*ab.x", true},
        {"abac", "*ab", false},
        {"x.dat.bak", "*.dat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ~ " + c.mask);
        EXPECT_EQ(MatchesMask(c.name, c.mask), c.match);
    }
}

// \a (folder), \a\b (folder), \a\b\file.dat, \a\x.dat, \c (folder), \x2.dat
class DirectoryTree : public ::testing::Test {
protected:
    // Leading separators, '/' and relative names are mixed on purpose: all of them must reach the
    // same tree. Record numbers for the later lookups are taken from the manager rather than
    // assumed.
    void SetUp() override {
        TDIRManager& d = *v.dir;
        ASSERT_TRUE(d.CreateDir("a"));
        ASSERT_TRUE(d.CreateDir("a\\b"));
        file_ = d.FileCreate("\\a\\b\\file.dat", "", "", "");
        x_ = d.FileCreate("a/x.dat", "", "", "");
        ASSERT_TRUE(d.CreateDir("c"));
        ASSERT_GE(d.FileCreate("x2.dat", "", "", ""), 0);
        a_ = d.FindByName("a");
        b_ = d.FindByName("a\\b");
        c_ = d.FindByName("c");
    }
    TestVolume v;
    std::int32_t a_ = 0, b_ = 0, c_ = 0, file_ = 0, x_ = 0;
};

// Lookup codes: -1 is the root, -2 a path that cannot be resolved, and -3 a name that exists but
// not in the folder being searched. Empty components ("a\\\\b", "\\\\a"), an empty path and an
// over-long component all give -2. ".." climbs one level and stays put at the root, and a relative
// path starts from the current folder set by each case.
TEST_F(DirectoryTree, PathRules) {
    struct Case {
        const char* current;
        std::string path;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"\\", "\\", -1},
        {"\\", "/", -1},
        {"\\", "a", a_},
        {"\\", "A", a_},
        {"\\", "\\a\\b\\file.dat", file_},
        {"\\", "a/B/FILE.DAT", file_},
        {"\\", "a\\", a_},
        {"\\", "a\\\\b", -2},
        {"\\", "\\\\a", -2},
        {"\\", "", -2},
        {"\\", "zzz", -2},
        {"\\", "x.dat", -3},  // the name exists, but not in this folder
        {"\\", "..", -1},     // ".." at the root stays at the root
        {"\\", "..\\..\\a", a_},
        {"\\", "a\\..\\c", c_},
        {"\\", std::string(300, 'q'), -2},
        {"\\a\\b", "file.dat", file_},
        {"\\a\\b", "..\\x.dat", x_},
        {"\\a\\b", "..\\..\\c", c_},
        {"\\a\\b", "\\c", c_},
        {"\\a\\b", "x.dat", -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " : " + c.path);
        ASSERT_TRUE(v.dir->SetCurrentDir(c.current));
        EXPECT_EQ(v.dir->FindByName(c.path), c.expected);
    }
    // The current folder stays at whatever the last case set, and it is reported in stored
    // spelling with backslashes.
    EXPECT_EQ(v.dir->GetCurrentDir(), "\\a\\b");
    // ItemCount is the first record number past the end, so it tests a start folder just out of
    // range.
    EXPECT_EQ(v.dir->DIR().FindFileByName("a", v.dir->ItemCount()), -2);  // start folder out of range
}

// GetFullFilePath gives "\\" both for -1 and for a record number past the end. A failed
// SetCurrentDir leaves the current folder unchanged, while a successful one, given in any case and
// with '/', reports the stored spelling. A relative FileCreate then lands in the current folder.
TEST_F(DirectoryTree, FullPathAndCurrentFolder) {
    EXPECT_EQ(v.dir->GetFullFilePath(file_), "\\a\\b\\file.dat");
    EXPECT_EQ(v.dir->GetFullFilePath(-1), "\\");
    EXPECT_EQ(v.dir->GetFullFilePath(1000), "\\");
    EXPECT_FALSE(v.dir->SetCurrentDir("a\\x.dat"));  // a file is no folder
    EXPECT_FALSE(v.dir->SetCurrentDir("nope"));
    EXPECT_EQ(v.dir->GetCurrentDir(), "\\");
    ASSERT_TRUE(v.dir->SetCurrentDir("A/B"));
    EXPECT_EQ(v.dir->GetCurrentDir(), "\\a\\b");
    EXPECT_GE(v.dir->FileCreate("new.dat", "", "", ""), 0);
    EXPECT_EQ(v.dir->GetFullFilePath(v.dir->FindByName("\\a\\b\\new.dat")), "\\a\\b\\new.dat");
}

// FileCreate never creates a missing parent and returns -1 instead. ForceDirectories creates every
// missing level, accepts a trailing separator, and succeeds when the folders already exist. It
// returns false when the final component is a file, but throws when a file sits in the middle of
// the path.
TEST(TDIRManager, FilesInMissingFoldersNeedForceDirectories) {
    TestVolume v;
    TDIRManager& d = *v.dir;
    EXPECT_EQ(d.FileCreate("a\\b.dat", "", "", ""), -1);
    EXPECT_FALSE(d.DirectoryExists("a"));
    EXPECT_TRUE(d.ForceDirectories("a"));
    const std::int32_t f = d.FileCreate("a\\b.dat", "", "", "");
    ASSERT_GE(f, 0);
    EXPECT_EQ(d.GetFullFilePath(f), "\\a\\b.dat");
    EXPECT_TRUE(d.ForceDirectories("x\\y\\z\\"));
    EXPECT_TRUE(d.DirectoryExists("\\x\\y\\z"));
    EXPECT_TRUE(d.ForceDirectories("x\\y"));  // already there
    // A file in the way of a folder.
    EXPECT_FALSE(d.ForceDirectories("a\\b.dat"));
    EXPECT_THAT([&] { d.ForceDirectories("a\\b.dat\\c"); },
                ThrowsMessage<Exception>(StrEq("TDIRManager.ForceDirectories - ForceDirectories error!")));
    EXPECT_EQ(d.FileCreate("a\\b.dat\\c", "", "", ""), -1);  // a file is no folder
}

// Names are unique per folder regardless of case and regardless of whether the entry is a file or
// a folder. Renaming a record to a case variant of its own name is allowed and stores the new
// spelling. A target that names another record, or a missing source, is refused.
TEST(TDIRManager, NamesAreCaseInsensitiveAndUnique) {
    TestVolume v;
    TDIRManager& d = *v.dir;
    const std::int32_t f = d.FileCreate("A.DAT", "", "", "");
    ASSERT_GE(f, 0);
    EXPECT_EQ(d.FindByName("a.dat"), f);
    EXPECT_EQ(d.FileCreate("a.dat", "", "", ""), -1);
    EXPECT_FALSE(d.CreateDir("a.Dat"));
    ASSERT_TRUE(d.RenameFile("A.DAT", "a.dat"));
    TDirectoryElement e;
    d.ReadItem(f, e);
    EXPECT_EQ(e.FileName, "a.dat");
    ASSERT_GE(d.FileCreate("b.dat", "", "", ""), 0);
    EXPECT_FALSE(d.RenameFile("a.dat", "B.DAT"));  // names another file
    EXPECT_FALSE(d.RenameFile("missing", "c.dat"));
}

// Each refusal throws with the name of the calling method and the reason. Control characters are
// reported by code and 1-based position, so the tab in "a\tb" is at position 2. A 259-character
// name is the longest that fits the field, and ItemCount of 2 shows that no refused call left a
// record behind.
TEST(TDIRManager, RejectsNamesThatCannotBeStored) {
    TestVolume v;
    TDIRManager& d = *v.dir;
    const std::string long_name(300, 'n');
    EXPECT_THAT([&] { d.FileCreate(long_name, "", "", ""); },
                ThrowsMessage<Exception>(
                    StrEq("TDIRManager.FileCreate - invalid file name: longer than 259 characters (300)")));
    EXPECT_THAT([&] { d.CreateDir("a\tb"); },
                ThrowsMessage<Exception>(
                    StrEq("TDIRManager.CreateDir - invalid file name: control character #9 at position 2")));
    EXPECT_THAT([&] { d.FileCreate("..", "", "", ""); },
                ThrowsMessage<Exception>(StrEq("TDIRManager.FileCreate - invalid file name: \"..\"")));
    ASSERT_GE(d.FileCreate("ok", "", "", ""), 0);
    EXPECT_THAT([&] { d.RenameFile("ok", std::string("x\x01", 2)); },
                ThrowsMessage<Exception>(
                    StrEq("TDIRManager.RenameFile - invalid file name: control character #1 at position 2")));
    EXPECT_GE(d.FileCreate(std::string(259, 'n'), "", "", ""), 0);
    EXPECT_EQ(d.ItemCount(), 2);
}

// FileOpen returns -1 for a folder or a missing name. For a file it returns the record number,
// counts the open and clears the key output when the file has no password. A file opened twice
// cannot be renamed, and FileClose stops decreasing at zero. GetOpenFiles returns -1 for an
// unknown record.
TEST(TDIRManager, OpenCountsAndRenameOfOpenFiles) {
    TestVolume v;
    TDIRManager& d = *v.dir;
    const std::int32_t f = d.FileCreate("f.dat", "", "", "");
    ASSERT_TRUE(d.CreateDir("folder"));
    std::string key = "stale";
    EXPECT_EQ(d.FileOpen("folder", "", key), -1);
    EXPECT_EQ(d.FileOpen("missing", "", key), -1);
    EXPECT_EQ(d.FileOpen("F.DAT", "", key), f);
    EXPECT_EQ(key, "");
    EXPECT_EQ(d.FileOpen("f.dat", "", key), f);
    EXPECT_EQ(d.GetOpenFiles(f), 2);
    EXPECT_EQ(d.GetOpenFiles(99), -1);
    EXPECT_FALSE(d.RenameFile("f.dat", "g.dat"));
    d.FileClose(f);
    d.FileClose(f);
    d.FileClose(f);  // never below zero
    EXPECT_EQ(d.GetOpenFiles(f), 0);
    // Unlike FileCreate, RenameFile forces the missing target folders, and the moved file keeps
    // its record number.
    ASSERT_TRUE(d.RenameFile("f.dat", "folder\\new\\g.dat"));  // the missing folder is forced
    EXPECT_EQ(d.FindByName("\\folder\\new\\g.dat"), f);
    EXPECT_EQ(d.FindByName("f.dat"), -2);
}

// A folder may not move into its own subtree. This holds however the target is spelled, including
// through ".." and a current folder inside it. The check runs before any missing target folder
// would be forced, so ItemCount does not change.
TEST(TDIRManager, RenamingAFolderIntoItsOwnSubtreeIsRefused) {
    TestVolume v;
    TDIRManager& d = *v.dir;
    ASSERT_TRUE(d.ForceDirectories("a\\b"));
    const std::int32_t a = d.FindByName("a");
    const std::int32_t count = d.ItemCount();
    for (const char* target : {"a\\a2", "a\\b\\a2", "A\\B\\new\\deeper\\a2", "a\\b\\..\\a2"}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(d.RenameFile("a", target));
        EXPECT_EQ(d.ItemCount(), count);  // no folder was forced on the way
        EXPECT_EQ(d.GetFullFilePath(a), "\\a");
    }
    ASSERT_TRUE(d.SetCurrentDir("a\\b"));
    EXPECT_FALSE(d.RenameFile("\\a", "moved"));  // relative to the current folder, inside a
    ASSERT_TRUE(d.SetCurrentDir("\\"));
    // Moving a subfolder out to the root and then back under another folder must both succeed,
    // with paths following the move.
    ASSERT_TRUE(d.RenameFile("a\\b", "b2"));  // moving a folder out is fine
    EXPECT_EQ(d.GetFullFilePath(d.FindByName("b2")), "\\b2");
    ASSERT_TRUE(d.RenameFile("b2", "a\\b3"));
    EXPECT_EQ(d.GetFullFilePath(d.FindByName("a\\b3")), "\\a\\b3");
}

// RemoveDir refuses a folder that still holds anything (a hidden file counts), a file, a missing
// name, the root and the current folder. A removed folder stays as a deleted record, and the next
// FileCreate reuses its number without raising ItemCount.
TEST(TDIRManager, RemoveDirNeedsAnEmptyFolderAndReusesTheSlot) {
    TestVolume v;
    TDIRManager& d = *v.dir;
    ASSERT_TRUE(d.ForceDirectories("full\\sub"));
    ASSERT_TRUE(d.CreateDir("hid"));
    const std::int32_t hidden = d.FileCreate("hid\\h.dat", "", "", "");
    TDirectoryElement e;
    d.ReadItem(hidden, e);
    // Attributes change by reading the record, editing the copy and writing it back, here to mark
    // the file hidden.
    e.Attributes = faHidden;
    d.WriteItem(hidden, e);
    ASSERT_TRUE(d.CreateDir("empty"));
    const std::int32_t empty = d.FindByName("empty");
    ASSERT_GE(d.FileCreate("file", "", "", ""), 0);

    EXPECT_FALSE(d.RemoveDir("full"));
    EXPECT_FALSE(d.RemoveDir("hid"));  // a hidden file counts
    EXPECT_FALSE(d.RemoveDir("file"));
    EXPECT_FALSE(d.RemoveDir("missing"));
    EXPECT_FALSE(d.RemoveDir("\\"));
    ASSERT_TRUE(d.SetCurrentDir("empty"));
    EXPECT_FALSE(d.RemoveDir("\\empty"));  // the current folder
    ASSERT_TRUE(d.SetCurrentDir("\\"));
    ASSERT_TRUE(d.RemoveDir("EMPTY"));
    EXPECT_FALSE(d.DirectoryExists("empty"));
    const std::int32_t count = d.ItemCount();
    EXPECT_EQ(d.FileCreate("reuse.dat", "", "", ""), empty);
    EXPECT_EQ(d.ItemCount(), count);
    EXPECT_EQ(d.GetFullFilePath(empty), "\\reuse.dat");
}

// The root counts as a folder in either spelling and as ".". "b" is false because relative names
// start at the root and b lives under a, and "a\\f" is false because it is a file.
TEST(TDIRManager, DirectoryExists) {
    TestVolume v;
    TDIRManager& d = *v.dir;
    ASSERT_TRUE(d.ForceDirectories("a\\b"));
    ASSERT_GE(d.FileCreate("a\\f", "", "", ""), 0);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\\", true},     {"/", true},     {".", true},  {"a", true},     {"A\\B", true},
        {"\\a\\b", true}, {"a\\f", false}, {"b", false}, {"a\\c", false}, {"q\\b", false}};
    for (const auto& [name, exists] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(d.DirectoryExists(name), exists);
    }
}

// Results come in record order, which here is creation order, not name order: "beta.dat" is
// returned before "b.txt". Attribute 0 returns only visible files; faDirectory adds folders,
// faHidden adds hidden files, and faAnyFile adds both. A folder part before the mask redirects the
// search.
TEST(TDIRManager, FindFirstAndFindNextWithWildcards) {
    TestVolume v;
    TDIRManager& d = *v.dir;
    for (const char* name : {"alpha.dat", "ALPHA.idx", "beta.dat", "b.txt"})
        ASSERT_GE(d.FileCreate(name, "", "", ""), 0);
    ASSERT_TRUE(d.CreateDir("sub"));
    ASSERT_GE(d.FileCreate("sub\\inner.dat", "", "", ""), 0);
    const std::int32_t hidden = d.FileCreate("h.dat", "", "", "");
    TDirectoryElement e;
    d.ReadItem(hidden, e);
    e.Attributes = faHidden;
    d.WriteItem(hidden, e);

    using Names = std::vector<std::string>;
    struct Case {
        const char* path;
        std::uint32_t attr;
        Names names;
    };
    const std::vector<Case> cases = {
        {"*.*", 0, {"alpha.dat", "ALPHA.idx", "beta.dat", "b.txt"}},
        {"*", faAnyFile, {"alpha.dat", "ALPHA.idx", "beta.dat", "b.txt", "sub", "h.dat"}},
        {"*.DAT", 0, {"alpha.dat", "beta.dat"}},
        {"*.dat", faHidden, {"alpha.dat", "beta.dat", "h.dat"}},
        {"?.txt", 0, {"b.txt"}},
        {"b*.t?t", 0, {"b.txt"}},
        {"*a*", 0, {"alpha.dat", "ALPHA.idx", "beta.dat"}},
        {"*", faDirectory, {"alpha.dat", "ALPHA.idx", "beta.dat", "b.txt", "sub"}},
        {"\\sub\\*", 0, {"inner.dat"}},
        {"SUB/*.dat", 0, {"inner.dat"}},
        {"zz*", faAnyFile, {}},
        {"nofolder\\*", faAnyFile, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SearchNames(d, c.path, c.attr), c.names);
    }

    TSearchRec F;
    // A search into a missing folder and a search with no match return different codes. A search
    // that finds nothing leaves FindHandle at -1.
    EXPECT_EQ(d.FindFirst("nofolder\\*", faAnyFile, F), kSearchFolderNotFound);
    EXPECT_EQ(d.FindFirst("zz*", faAnyFile, F), kSearchNoMoreFiles);
    EXPECT_EQ(F.FindHandle, -1);
    // alpha.dat is record 0, so the search record can be checked against the stored size and
    // last-modified time. Time is that time converted to a local DOS date-time, and it must not
    // come back as -1.
    ASSERT_EQ(d.FindFirst("alpha.dat", 0, F), 0);
    d.ReadItem(0, e);
    EXPECT_EQ(F.Size, e.FileSize);
    EXPECT_EQ(F.FindData.LastWriteTime, e.LastModifiedTime);
    EXPECT_EQ(F.Time, FileTimeToLocalDosDateTime(e.LastModifiedTime));
    EXPECT_NE(F.Time, -1);
    EXPECT_EQ(d.FindNext(F), kSearchNoMoreFiles);
    TSearchRec G;
    // Two open searches get different handles and keep separate positions: closing F makes its
    // next FindNext report kSearchClosed, while G still advances from alpha.dat to beta.dat.
    ASSERT_EQ(d.FindFirst("*.dat", 0, G), 0);  // two searches at once
    EXPECT_NE(G.FindHandle, F.FindHandle);
    d.FindClose(F);
    EXPECT_EQ(d.FindNext(F), kSearchClosed);
    EXPECT_EQ(d.FindNext(G), 0);
    EXPECT_EQ(G.Name, "beta.dat");
    d.FindClose(G);
}

// FileCreate also takes the password, control question and answer. A file without a password
// accepts any password, and a missing file accepts none. The answer "cat" restores "pw". FileOpen
// returns the record even for a wrong password, but the 33-character key it derives then differs.
TEST(TDIRManager, PerFilePasswords) {
    TestVolume v;
    TDIRManager& d = *v.dir;
    const std::int32_t f = d.FileCreate("p.dat", "pw", "Pet?", "cat");
    ASSERT_GE(d.FileCreate("plain.dat", "", "", ""), 0);
    EXPECT_TRUE(d.IsFileEncrypted("P.DAT"));
    EXPECT_FALSE(d.IsFileEncrypted("plain.dat"));
    EXPECT_FALSE(d.IsFileEncrypted("missing"));
    EXPECT_TRUE(d.IsPasswordValid("p.dat", "pw"));
    EXPECT_FALSE(d.IsPasswordValid("p.dat", "wrong"));
    EXPECT_TRUE(d.IsPasswordValid("plain.dat", "anything"));
    EXPECT_FALSE(d.IsPasswordValid("missing", ""));
    EXPECT_EQ(d.GetControlQuestion("p.dat"), "Pet?");
    std::string password;
    ASSERT_TRUE(d.RestorePasswordByControlAnswer("p.dat", "cat", password));
    EXPECT_EQ(password, "pw");
    std::string key, wrong_key;
    EXPECT_EQ(d.FileOpen("p.dat", "pw", key), f);
    EXPECT_EQ(d.FileOpen("p.dat", "wrong", wrong_key), f);
    EXPECT_EQ(key.size(), 33u);
    EXPECT_NE(key, wrong_key);

    // A password header copied from one record to another must read back with the same Key.
    TPasswordHeader header;
    ASSERT_TRUE(d.GetPasswordHeader("p.dat", header));
    ASSERT_TRUE(d.SetPasswordHeader("plain.dat", header));
    TPasswordHeader copied;
    ASSERT_TRUE(d.GetPasswordHeader("plain.dat", copied));
    EXPECT_EQ(copied.Key, header.Key);
    EXPECT_FALSE(d.GetPasswordHeader("missing", copied));
}

// Every field of every record, and the indexes built from them, survive a reopen of the volume.
class DirectoryReload : public ::testing::TestWithParam<std::string> {};

// Runs on a file-backed volume, once plain and once encrypted. The 16 records (three folders,
// twelve tables and secret.dat) need three 7-record pages. The history includes a move, a folder
// removal and a direct field edit. Every record is snapshotted, as are the full paths in
// name-index order, so the reopened directory can be compared field for field.
TEST_P(DirectoryReload, ReopenedDirectoryEqualsWhatWasWritten) {
    TestVolume v(GetParam(), 4096, false);
    TDIRManager& d = *v.dir;
    ASSERT_TRUE(d.ForceDirectories("db\\tables\\old"));
    for (int i = 0; i < 12; ++i) ASSERT_GE(d.FileCreate("db\\tables\\T" + std::to_string(i) + ".dat", "", "", ""), 0);
    ASSERT_GE(d.FileCreate("db\\secret.dat", "filepw", "Q", "A"), 0);
    ASSERT_TRUE(d.RenameFile("db\\tables\\T3.dat", "db\\T3-renamed.dat"));
    ASSERT_TRUE(d.RemoveDir("db\\tables\\old"));
    TDirectoryElement e;
    // Record 5 is T2.dat, because db, tables and old took numbers 0 to 2; its size, map page and
    // attributes are set by hand to survive the reopen.
    d.ReadItem(5, e);
    e.FileSize = 123456789012LL;
    e.FirstMapPageNo = 42;
    e.Attributes = faArchive | faReadOnly;
    d.WriteItem(5, e);

    std::vector<TDirectoryElement> before(static_cast<std::size_t>(d.ItemCount()));
    for (std::int32_t i = 0; i < d.ItemCount(); ++i) d.ReadItem(i, before[static_cast<std::size_t>(i)]);
    const auto paths = [](TDIRManager& m) {
        std::vector<std::string> out;
        for (std::int32_t i : m.DIR().GetNameIndex()) out.push_back(m.GetFullFilePath(i));
        return out;
    };
    const std::vector<std::string> paths_before = paths(d);
    ASSERT_GT(d.GetDIRPageMap().ItemCount(), 2);

    v.Reopen();
    TDIRManager& r = *v.dir;
    ASSERT_EQ(r.ItemCount(), static_cast<std::int32_t>(before.size()));
    for (std::int32_t i = 0; i < r.ItemCount(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        TDirectoryElement a;
        r.ReadItem(i, a);
        const TDirectoryElement& b = before[static_cast<std::size_t>(i)];
        std::array<std::byte, TDirectoryElement::kSize> bytes_a{}, bytes_b{};
        a.EncodeTo(bytes_a);
        b.EncodeTo(bytes_b);
        // Comparing encoded bytes covers every stored field at once, including flags and the
        // password header; names are also compared as strings.
        EXPECT_EQ(bytes_a, bytes_b);
        EXPECT_EQ(a.FileName, b.FileName);
    }
    EXPECT_EQ(paths(r), paths_before);
    // The removed folder keeps its record but is left out of the index, so the index holds exactly
    // one fewer entry than ItemCount.
    EXPECT_EQ(r.DIR().GetIndexElementsCount(), r.ItemCount() - 1);  // the removed folder is not indexed
    EXPECT_TRUE(r.IsPasswordValid("\\db\\secret.dat", "filepw"));
    EXPECT_GE(r.FindByName("db\\T3-renamed.dat"), 0);

    // Directory pages of an encrypted volume are enciphered: no name is readable in the file.
    v.Close();
    // The whole file is read after Close, when every manager is gone. A stored name may appear in
    // the plain run only.
    std::ifstream in(v.Path(), std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(raw.find("T3-renamed.dat") != std::string::npos, GetParam().empty());
}

// The generated names become the suffixes "Plain" and "Encrypted", which TestVolume turns into
// separate file names.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, DirectoryReload, ::testing::Values(std::string(), std::string("secret")),
                         [](const auto& info) { return info.param.empty() ? "Plain" : "Encrypted"; });

// Seeded random operations; after each one the indexes must list exactly the live records in
// key order, every live record must be found again by its full path, and now and then a fresh
// load of the pages must give the same records.
TEST(TDIRManager, RandomOperationsKeepIndexesAndPagesConsistent) {
    // With 544-byte pages every new record needs a new page, so the chain grows long. The fixed
    // seed makes every run take the same 400 steps.
    TestVolume v("", 544);  // one record per page: many pages and links
    std::mt19937 rng(20261212);
    // Names repeat with changed case to provoke the case-insensitive uniqueness checks in the same
    // folder.
    const std::vector<std::string> names = {"a", "A", "b", "B.dat", "c", "x.dat", "X.DAT", "folder"};
    const auto pick = [&](std::size_t n) { return static_cast<std::int32_t>(rng() % n); };
    // Picks the root, returned as an empty string so the target becomes "\\name", or a live
    // folder's full path, with equal weight per candidate.
    const auto random_folder = [&](TDIRManager& d) {
        std::vector<std::int32_t> folders = {-1};
        for (std::int32_t i = 0; i < d.ItemCount(); ++i) {
            const TDirectoryElement& e = d.DIR().Item(i);
            if (e.IsFolder && !e.IsDeleted) folders.push_back(i);
        }
        const std::int32_t f = folders[static_cast<std::size_t>(pick(folders.size()))];
        return f < 0 ? std::string() : d.GetFullFilePath(f);
    };
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        TDIRManager& d = *v.dir;
        const std::string target = random_folder(d) + "\\" + names[static_cast<std::size_t>(pick(names.size()))];
        // The victim may be a deleted record; only live ones are renamed, removed or deleted.
        const std::int32_t victim = d.ItemCount() > 0 ? pick(static_cast<std::size_t>(d.ItemCount())) : -1;
        const bool live = victim >= 0 && !d.DIR().Item(victim).IsDeleted;
        // The five operations are: create a file, create a folder, rename, remove as a folder, or
        // mark a file deleted by writing its record directly. Return values are ignored because
        // refusals are expected and only the resulting state is checked.
        switch (pick(5)) {
            case 0:
                d.FileCreate(target, "", "", "");
                break;
            case 1:
                d.CreateDir(target);
                break;
            case 2:
                if (live) d.RenameFile(d.GetFullFilePath(victim), target);
                break;
            case 3:
                if (live) d.RemoveDir(d.GetFullFilePath(victim));
                break;
            default:
                if (live && !d.DIR().Item(victim).IsFolder) {
                    TDirectoryElement e = d.DIR().Item(victim);
                    e.IsDeleted = 1;
                    d.WriteItem(victim, e);
                }
        }
        const TDIRArray& a = d.DIR();
        std::vector<std::int32_t> live_records;
        for (std::int32_t i = 0; i < a.GetItemCount(); ++i) {
            if (a.Item(i).IsDeleted) continue;
            live_records.push_back(i);
            // Resolving a record's full path must lead back to the same record, which also
            // requires unique names per folder.
            ASSERT_EQ(d.FindByName(d.GetFullFilePath(i)), i) << d.GetFullFilePath(i);
            // IsInSubtree(x, root) asks whether x lies inside root's subtree, so a parent inside
            // its own child's subtree would be a cycle.
            ASSERT_FALSE(a.IsInSubtree(a.Item(i).ParentID, i));  // no cycle
        }
        for (const bool by_name : {true, false}) {
            const TIntegerArray& index = by_name ? a.GetNameIndex() : a.GetParentIndex();
            // Both indexes must hold exactly the live records. The name index is ordered by
            // CompareText and the parent index by ParentID, with ties broken by record number.
            std::vector<std::int32_t> sorted = live_records;
            std::sort(sorted.begin(), sorted.end(), [&](std::int32_t x, std::int32_t y) {
                const int c =
                    by_name ? CompareText(a.Item(x).FileName, a.Item(y).FileName)
                            : (a.Item(x).ParentID > a.Item(y).ParentID) - (a.Item(x).ParentID < a.Item(y).ParentID);
                return c != 0 ? c < 0 : x < y;
            });
            ASSERT_EQ(index.Items(), sorted);
        }
        // Every 50 steps a second manager loads from the same page layer, and its records must
        // encode identically to the ones held in memory.
        if (step % 50 == 49) {
            TDIRManager again(*v.pfm, *v.fsm);
            ASSERT_EQ(again.ItemCount(), d.ItemCount());
            for (std::int32_t i = 0; i < d.ItemCount(); ++i) {
                std::array<std::byte, TDirectoryElement::kSize> x{}, y{};
                again.DIR().Item(i).EncodeTo(x);
                d.DIR().Item(i).EncodeTo(y);
                ASSERT_EQ(x, y) << "record " << i;
            }
        }
    }
    // Guards against a run where most operations failed and left too little to test.
    EXPECT_GT(v.dir->ItemCount(), 10);
}

// ---- crafted damage ----

class DirectoryDamage : public ::testing::Test {
protected:
    // Records 0 (a) and 1 (b) come first, then seven files a\f0 to a\f6 as records 2 to 8, then
    // gone as record 9, marked deleted. Ten records at 7 per page need two pages, and the header
    // is saved for comparison after failed loads.
    void SetUp() override {
        ASSERT_TRUE(v.dir->ForceDirectories("a\\b"));  // records 0 (a) and 1 (b)
        for (int i = 0; i < 7; ++i) ASSERT_GE(v.dir->FileCreate("a\\f" + std::to_string(i), "", "", ""), 0);
        deleted_ = v.dir->FileCreate("gone", "", "", "");
        TDirectoryElement e;
        v.dir->ReadItem(deleted_, e);
        e.IsDeleted = 1;
        v.dir->WriteItem(deleted_, e);
        ASSERT_EQ(v.pfm->Header().DIRPageCount, 2);
        saved_ = v.pfm->Header();
    }
    // Construction performs the load and must throw the exact message. The header fields that a
    // load could update must still match saved_, so a rejected load leaves the header as it was.
    void ExpectLoadFails(const std::string& message) {
        EXPECT_THAT([&] { TDIRManager again(*v.pfm, *v.fsm); }, ThrowsMessage<Exception>(StrEq(message)));
        const TSingleFileHeader& h = v.pfm->Header();  // the header in memory is left as it was
        EXPECT_EQ(h.DIRPageCount, saved_.DIRPageCount);
        EXPECT_EQ(h.DIRElementsCount, saved_.DIRElementsCount);
        EXPECT_EQ(h.DIRFirstPageNo, saved_.DIRFirstPageNo);
    }
    TestVolume v;
    std::int32_t deleted_ = 0;
    TSingleFileHeader saved_;
};

// Shows the setup itself loads cleanly and yields the same record numbers, so each failure below
// comes from its own damage.
TEST_F(DirectoryDamage, UndamagedDirectoryLoads) {
    TDIRManager again(*v.pfm, *v.fsm);
    EXPECT_EQ(again.ItemCount(), 10);
    EXPECT_EQ(again.FindByName("a\\f6"), v.dir->FindByName("a\\f6"));
}

// The header in memory is altered together with saved_, so the unchanged-header check compares
// against the damaged values. The rejected cases are 15 records on 2 pages of 7 (at most 14),
// negative counts, 8 records on one page, and a page count far beyond 10 records.
TEST_F(DirectoryDamage, CountsThePagesCannotHold) {
    struct Case {
        std::int32_t pages, count;
    };
    for (const Case c : {Case{2, 15}, Case{2, -1}, Case{-1, 0}, Case{1, 8}, Case{1000000, 10}}) {
        SCOPED_TRACE(std::to_string(c.pages) + " / " + std::to_string(c.count));
        v.pfm->Header().DIRPageCount = saved_.DIRPageCount = c.pages;
        v.pfm->Header().DIRElementsCount = saved_.DIRElementsCount = c.count;
        ExpectLoadFails("TDIRManager.Load - invalid directory size: DIRElementsCount = " + std::to_string(c.count) +
                        ", DIRPageCount = " + std::to_string(c.pages) + ", records per page = 7");
    }
}

TEST_F(DirectoryDamage, NameWithoutItsZero) {
    // Filling from the name field to the record's end leaves no zero, so record 4 breaks the
    // terminating-zero rule.
    v.EditStoredRecord(4, [](std::span<std::byte> r) { std::fill(r.begin() + 224, r.end(), std::byte{'x'}); });
    ExpectLoadFails("TDIRManager.Load - file name without terminating zero, itemNo = 4");
}

TEST_F(DirectoryDamage, ParentThatIsNotALiveFolder) {
    const std::int32_t file = v.dir->FindByName("a\\f0");
    // Rejected parents are a file (record 2), the deleted record 9, 10 (one past the last record),
    // 1000 and -2; -1 is left out because it denotes the root. Each pass overwrites ParentID at
    // offset 40 of record 3 again.
    for (const std::int32_t parent : {file, deleted_, 10, 1000, -2}) {
        SCOPED_TRACE(parent);
        v.EditStoredRecord(3, [&](std::span<std::byte> r) { StoreLE<std::int32_t>(r, 40, parent); });
        ExpectLoadFails("TDIRManager.Load - invalid parent folder, itemNo = 3, ParentID = " + std::to_string(parent));
    }
}

// After the edit, a's parent is b and b's parent is still a. Both are live folders, so the load
// accepts the directory and the manager is replaced to see it. Walks must still terminate.
TEST_F(DirectoryDamage, ParentCycleCannotHangAWalk) {
    // a (0) becomes a child of its own child b (1): both are still live folders.
    v.EditStoredRecord(0, [](std::span<std::byte> r) { StoreLE<std::int32_t>(r, 40, 1); });
    v.dir = std::make_unique<TDIRManager>(*v.pfm, *v.fsm);
    TDIRManager& d = *v.dir;
    // Record 8 is a\f6, whose walk enters the cycle. The length bound shows the walk stops instead
    // of repeating.
    const std::string path = d.GetFullFilePath(8);  // a\f6: walks through the cycle
    EXPECT_LE(path.size(), static_cast<std::size_t>(d.ItemCount()) * 3);
    // a is no longer under the root, so the lookup fails with a code below -1 rather than finding
    // a.
    EXPECT_LT(d.FindByName("\\a"), -1);
    // b is inside a's subtree, but not inside the file f3 (record 5).
    EXPECT_FALSE(d.DIR().IsInSubtree(1, 5));
    EXPECT_TRUE(d.DIR().IsInSubtree(1, 0));
    // Creation at the root still works while a and b point at each other.
    EXPECT_GE(d.FileCreate("\\top", "", "", ""), 0);
    // A self-reference ends the walk at once.
    v.EditStoredRecord(0, [](std::span<std::byte> r) { StoreLE<std::int32_t>(r, 40, 0); });
    TDIRManager again(*v.pfm, *v.fsm);
    EXPECT_EQ(again.GetFullFilePath(1), "\\a\\b");
}

TEST_F(DirectoryDamage, NamesThatBreakTheRulesAreNotListed) {
    // Folder b (record 1) gets on disk a name no caller could give; a reader that listed it would
    // build paths from it that lead elsewhere (".." back up, so "ls -R" went round for ever).
    for (const std::string& name : std::vector<std::string>{"..", ".", "x\\y", "x/y", "t\tb", ""}) {
        SCOPED_TRACE(name);
        v.EditStoredRecord(1, [&](std::span<std::byte> r) {
            // The whole 260-byte name field is zeroed first so the new name is terminated and no
            // byte of "b" is left behind.
            std::fill(r.begin() + 224, r.begin() + 484, std::byte{0});
            std::transform(name.begin(), name.end(), r.begin() + 224, [](char c) { return std::byte(c); });
        });
        // Each pass loads a fresh manager, so the name written on disk is what it sees.
        TDIRManager d(*v.pfm, *v.fsm);
        EXPECT_FALSE(NameProblem(name).empty());
        EXPECT_EQ(SearchNames(d, "a\\*", faAnyFile),
                  (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6"}));
        // ".." inside a path is still parsed as the parent, so "a\\.." resolves to the root, -1.
        EXPECT_EQ(d.FindByName("a\\.."), -1);  // ".." in a path still means the parent
        EXPECT_FALSE(d.RemoveDir("a"));        // a still holds the entry, listed or not
    }
}

// The second directory page keeps a valid checksum but is marked as a file data page, and the load
// must refuse it by page number.
TEST_F(DirectoryDamage, PagesThatAreNotDirectoryPages) {
    const std::int32_t second = v.dir->GetDIRPageMap()[1];
    TFFPage page;
    v.pfm->AllocPageBuffer(page);
    ASSERT_TRUE(v.pfm->ReadPage(page, second, v.dir->DIRPageSize(), "", false));
    page.Header.PageType = static_cast<std::uint8_t>(PageType::FileData);
    ASSERT_TRUE(v.pfm->WritePage(page, second, v.dir->DIRPageSize(), ""));
    ExpectLoadFails("TDIRManager.Load - not a directory page, pageNo = " + std::to_string(second));

    // A page whose header was never written reads back as zeros with a matching checksum.
    TFFPage zero;
    v.pfm->AllocPageBuffer(zero);
    zero.Header = TPageHeader{};
    zero.Header.NextPageNo = 0;
    // This time the page carries an all-default header, and the load still rejects it as not a
    // directory page.
    ASSERT_TRUE(v.pfm->WritePage(zero, second, v.dir->DIRPageSize(), ""));
    ExpectLoadFails("TDIRManager.Load - not a directory page, pageNo = " + std::to_string(second));
    // A write through the old manager into that page notices it too.
    TDirectoryElement e;
    // Record 8 lies on the second page (8 / 7 = 1), so the manager loaded before the damage must
    // check the page type when it writes there.
    v.dir->ReadItem(8, e);
    EXPECT_THAT([&] { v.dir->WriteItem(8, e); },
                ThrowsMessage<Exception>(
                    StrEq("TDIRManager.WriteItem - not a directory page, pageNo = " + std::to_string(second))));
}

// The header still counts two pages, so the loader follows the first page's link. A link to 0, to
// -1, or to TOTALPageCount (one past the last page) cannot be loaded. A link back to the first
// page is reported as a repeat, not followed forever.
TEST_F(DirectoryDamage, BrokenChain) {
    const std::int32_t first = v.dir->GetDIRPageMap()[0];
    const std::int32_t total = v.pfm->Header().TOTALPageCount;
    for (const std::int32_t next : {0, -1, total, first}) {
        SCOPED_TRACE(next);
        TFFPage page;
        // Each pass rereads the first page and replaces only its link, so the cases do not build
        // on each other.
        ASSERT_TRUE(v.pfm->ReadPage(page, first, 0, "", false));
        page.Header.NextPageNo = next;
        ASSERT_TRUE(v.pfm->WritePage(page, first, 0, ""));
        ExpectLoadFails(next == first
                            ? "TDIRManager.Load - directory chain repeats page, pageNo = " + std::to_string(first)
                            : "TDIRManager.Load - can not load page, pageNo = " + std::to_string(next));
    }
}

}  // namespace
}  // namespace kelo
