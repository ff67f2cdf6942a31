// The same file operations over every kind of plain file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "filestore/DiskFile.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "filestore/MemoryFile.h"
#include "platform/FileSystem.h"

namespace kelo {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;

// One kind of plain file system for the parameterized suite: how to make it, and the behaviors
// where kinds differ, which tests read to pick their expectations.
struct Kind {
    const char* name;
    // Called in SetUp with the fixture's fresh directory. Kinds that keep no files on disk ignore
    // it.
    std::function<std::unique_ptr<TAbstractPlainFileSystem>(const TempDirectory&)> make;
    bool files_outlive_close;  // CloseFile keeps the file, OpenFile of an open name hands it back
    // The message of opening a file that does not exist ("" = names the path, as disk files do).
    std::string missing_message;
    bool names_are_paths;  // names from callers become paths on disk or in a volume
};

// Test names and CTest entries show the kind by name, not as the struct's bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// Rewinds, reads GetSize bytes and leaves the position at the end of the file. WritesSeeksAndReads
// relies on this for its final Read returning 0.
std::string Text(TAbstractFile& file) {
    file.SetPosition(0);
    // Sized up front, so ReadBuffer fills the string in place.
    std::string text(static_cast<std::size_t>(file.GetSize()), '\0');
    file.ReadBuffer(text.data(), static_cast<std::int32_t>(text.size()));
    return text;
}

// Writes at the current position and moves it past the text.
void Put(TAbstractFile& file, const std::string& text) {
    file.WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
}

class PlainFileSystemTest : public ::testing::TestWithParam<Kind> {
protected:
    // Each test gets a new directory and a new file system, so no files carry over between tests.
    void SetUp() override { pfs_ = GetParam().make(dir_); }
    // The second argument true creates the file. The file stays open, with its position just after
    // the text.
    TAbstractFile& Create(const std::string& name, const std::string& text) {
        TAbstractFile& file = pfs_->OpenFile(name, true, false, false);
        Put(file, text);
        return file;
    }

    // Declared before pfs_, so it is destroyed after it: the file system goes before its directory
    // object does.
    TempDirectory dir_;
    std::unique_ptr<TAbstractPlainFileSystem> pfs_;
};

TEST_P(PlainFileSystemTest, WritesSeeksAndReads) {
    TAbstractFile& file = Create("T.dat", "hello world");
    EXPECT_EQ(file.GetPosition(), 11);
    EXPECT_EQ(file.GetSize(), 11);
    // 11 bytes minus 5 from the end gives position 6, the "w" of "world".
    EXPECT_EQ(file.Seek(-5, kSeekFromEnd), 6);
    char got[8] = {};
    EXPECT_EQ(file.Read(got, 8), 5);  // short at the end
    EXPECT_STREQ(got, "world");
    // After the read the position is 11, and moving back 6 gives 5, the space, which "_" then
    // overwrites.
    EXPECT_EQ(file.Seek(-6, kSeekFromCurrent), 5);
    Put(file, "_");
    EXPECT_EQ(Text(file), "hello_world");
    EXPECT_EQ(file.Read(got, 1), 0);
}

TEST_P(PlainFileSystemTest, ZeroByteWriteWritesNothingAndSetSizeCutsOrExtends) {
    TAbstractFile& file = Create("T.dat", "abcdef");
    file.SetPosition(2);
    // A zero-length write changes neither the size 6 nor the position 2.
    EXPECT_EQ(file.Write("x", 0), 0);
    EXPECT_EQ(file.GetSize(), 6);
    EXPECT_EQ(file.GetPosition(), 2);
    file.SetSize(3);
    EXPECT_EQ(Text(file), "abc");
    // Growing from 3 to 5 fills the new bytes with zeros.
    file.SetSize(5);
    EXPECT_EQ(Text(file), std::string("abc\0\0", 5));
}

TEST_P(PlainFileSystemTest, CopyFromZeroCopiesTheWholeSourceFromItsBeginning) {
    TAbstractFile& source = Create("S.dat", "0123456789");
    TAbstractFile& target = Create("D.dat", "");
    source.SetPosition(7);
    // A count of 0 ignores the source position 7 and copies all 10 bytes from position 0.
    EXPECT_EQ(target.CopyFrom(source, 0), 10);
    EXPECT_EQ(Text(target), "0123456789");
    source.SetPosition(4);
    target.SetSize(0);
    EXPECT_EQ(target.CopyFrom(source, 3), 3);  // a count copies from the source's position
    EXPECT_EQ(Text(target), "456");
    source.SetPosition(8);
    // From position 8 only 2 of the 3 bytes exist. CopyFrom throws instead of copying a short
    // count.
    EXPECT_THAT([&] { target.CopyFrom(source, 3); },
                ThrowsMessage<Exception>(StrEq("TAbstractFile.ReadBuffer - Stream read error")));
}

TEST_P(PlainFileSystemTest, CopiesMoreThanOneBuffer) {
    // 150000 bytes are meant to span more than one copy buffer. The pattern i * 7 makes a
    // misplaced or repeated chunk show up in the comparison.
    std::string big(150000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    TAbstractFile& source = Create("S.dat", big);
    TAbstractFile& target = Create("D.dat", "");
    EXPECT_EQ(target.CopyFrom(source, 0), 150000);
    EXPECT_EQ(Text(target), big);
}

TEST_P(PlainFileSystemTest, ClosedFilesOpenAgainWithTheirContent) {
    pfs_->CloseFile(Create("T.dat", "kept"));
    // Names match without regard to case: "t.DAT" finds "T.dat".
    EXPECT_TRUE(pfs_->FileExists("t.DAT"));
    TAbstractFile& again = pfs_->OpenFile("t.dat", false, false, false);
    // A file opened again starts at position 0, not where it was closed.
    EXPECT_EQ(again.GetPosition(), 0);
    EXPECT_EQ(Text(again), "kept");
}

TEST_P(PlainFileSystemTest, OpeningAnOpenFileHandsItBackOrRefuses) {
    TAbstractFile& file = Create("T.dat", "abc");
    // Temporary and memory kinds hand back the open object; disk and volume kinds refuse a second
    // open.
    if (GetParam().files_outlive_close) {
        TAbstractFile& same = pfs_->OpenFile("t.dat", false, false, false);
        EXPECT_EQ(&same, &file);
        EXPECT_EQ(same.GetPosition(), 0);
        // Opening the open name with create returns the same object, emptied.
        EXPECT_EQ(&pfs_->OpenFile("T.DAT", true, false, false), &file);
        EXPECT_EQ(file.GetSize(), 0);  // created anew
    } else {
        EXPECT_THAT([&] { pfs_->OpenFile("T.dat", false, false, false); },
                    ThrowsMessage<Exception>(::testing::HasSubstr("T.dat\" is already open.")));
    }
}

TEST_P(PlainFileSystemTest, OpeningAMissingFileWithoutCreateFails) {
    // An empty message means only the prefix "Cannot open file \"" is checked.
    const std::string expected = GetParam().missing_message;
    EXPECT_THAT([&] { pfs_->OpenFile("None.dat", false, false, false); },
                ThrowsMessage<Exception>(expected.empty() ? ::testing::StartsWith("Cannot open file \"")
                                                          : ::testing::StartsWith(expected)));
    EXPECT_FALSE(pfs_->FileExists("None.dat"));
}

TEST_P(PlainFileSystemTest, DeletesRenamesAndLists) {
    // Each file holds its own name as content, so the rename below can be checked by reading it.
    for (const char* name : {"A.dat", "B.DAT", "C.idx"}) pfs_->CloseFile(Create(name, name));
    // The list starts non-empty to show that GetFilesListByExt replaces its contents rather than
    // adding to them. It gives names without their extension and matches ".dat" in any case, as
    // B.DAT shows.
    std::vector<std::string> list{"stale"};
    pfs_->GetFilesListByExt(".dat", list);
    EXPECT_THAT(list, UnorderedElementsAre("A", "B"));

    EXPECT_FALSE(pfs_->RenameFile("A.dat", "b.dat"));  // never replaces another file
    // The source name matches in any case.
    EXPECT_TRUE(pfs_->RenameFile("a.DAT", "E.dat"));
    EXPECT_FALSE(pfs_->FileExists("A.dat"));
    TAbstractFile& renamed = pfs_->OpenFile("E.dat", false, false, false);
    EXPECT_EQ(Text(renamed), "A.dat");
    pfs_->CloseFile(renamed);

    EXPECT_TRUE(pfs_->DeleteFile("b.dat"));
    // After the first delete, a second one of the same file answers false.
    EXPECT_FALSE(pfs_->DeleteFile("B.dat"));
    EXPECT_FALSE(pfs_->RenameFile("B.dat", "F.dat"));
    // ".DAT" matches only E.dat now that B is gone. C.idx never matches.
    pfs_->GetFilesListByExt(".DAT", list);
    EXPECT_THAT(list, ElementsAre("E"));
    pfs_->GetFilesListByExt(".idx", list);
    EXPECT_THAT(list, ElementsAre("C"));
}

TEST_P(PlainFileSystemTest, PositionsPastTheSignedLimitAreRefused) {
    TAbstractFile& file = Create("T.dat", "abc");
    // 2147483647 is the largest signed 32-bit value. Seeking there is allowed even though the file
    // holds 3 bytes.
    EXPECT_EQ(file.Seek(2147483647, kSeekFromBeginning), 2147483647);
    // One more would be 2147483648, so the seek throws and the position stays at 2147483647.
    EXPECT_THAT([&] { file.Seek(1, kSeekFromCurrent); },
                ThrowsMessage<Exception>(::testing::HasSubstr("position 2147483648 is outside 0..2147483647")));
    // 2147483647 - 100 = 2147483547.
    EXPECT_EQ(file.Seek(-100, kSeekFromCurrent), 2147483547);
    // 2147483547 + 101 = 2147483648, one past the limit, so the whole write is refused.
    EXPECT_THAT(
        [&] { Put(file, std::string(101, 'x')); },
        ThrowsMessage<Exception>(::testing::HasSubstr("101 bytes at position 2147483547 would pass 2147483647 bytes")));
    // Size 3 minus 4 gives -1, below the range.
    EXPECT_THAT([&] { file.Seek(-4, kSeekFromEnd); },
                ThrowsMessage<Exception>(::testing::HasSubstr("position -1 is outside")));
    EXPECT_THAT([&] { file.SetSize(-1); }, ThrowsMessage<Exception>(::testing::HasSubstr("position -1 is outside")));
    // A seek origin of 3 throws.
    EXPECT_THROW(file.Seek(0, 3), Exception);
    EXPECT_EQ(file.GetSize(), 3);  // nothing wrapped or written
}

TEST_P(PlainFileSystemTest, NamesThatBecomePathsCannotLeaveTheirDirectory) {
    // Memory and temporary kinds use names only as keys, so there is nothing to escape.
    if (!GetParam().names_are_paths) GTEST_SKIP() << "names are only keys";
    // A parent step, a subdirectory, a backslash form and a drive prefix are each refused.
    for (const char* name : {"../T.dat", "sub/T.dat", "..\\T.dat", "c:T.dat"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT([&] { pfs_->OpenFile(name, true, false, false); },
                    ThrowsMessage<Exception>(
                        ::testing::HasSubstr("OpenFile - File name \"" + std::string(name) + "\" is refused: it ")));
        // FileExists and DeleteFile throw for such names rather than answering false.
        EXPECT_THROW(pfs_->FileExists(name), Exception);
        EXPECT_THROW(pfs_->DeleteFile(name), Exception);
    }
}

std::unique_ptr<TAbstractPlainFileSystem> MakeDisk(const TempDirectory& dir) {
    return std::make_unique<TDiskPlainFileSystem>(dir.Path());
}
std::unique_ptr<TAbstractPlainFileSystem> MakeTemporary(const TempDirectory& dir) {
    return std::make_unique<TTemporaryPlainFileSystem>(dir.Path());
}
std::unique_ptr<TAbstractPlainFileSystem> MakeVolume(const TempDirectory& dir) {
    // An unencrypted volume in the compact format, built with the same arguments as the volumes in
    // the PFSManager tests.
    return std::make_unique<TKSFSPlainFileSystem>(dir.File("db.kdb"), "", fsmKSFS, dfmCompact, false, false, true);
}
std::unique_ptr<TAbstractPlainFileSystem> MakeEncryptedVolume(const TempDirectory& dir) {
    // Adds the password "secret" and uses the dfmNormal format.
    return std::make_unique<TKSFSPlainFileSystem>(dir.File("db.kdb"), "secret", fsmKSFS, dfmNormal, false, false, true);
}
std::unique_ptr<TAbstractPlainFileSystem> MakeMemoryVolume(const TempDirectory& dir) {
    // Differs from MakeEncryptedVolume only in the sixth argument and the empty password. The
    // suite runs it as the in-memory volume kind.
    return std::make_unique<TKSFSPlainFileSystem>(dir.File("db.kdb"), "", fsmKSFS, dfmNormal, false, true, true);
}
std::unique_ptr<TAbstractPlainFileSystem> MakeMemory(const TempDirectory&) {
    return std::make_unique<TMemoryPlainFileSystem>("MEMORY");
}

// The last argument makes test names from kind.name, as PrintTo does for messages.
INSTANTIATE_TEST_SUITE_P(AllKinds, PlainFileSystemTest,
                         ::testing::Values(Kind{"Disk", MakeDisk, false, "", true},
                                           Kind{"Temporary", MakeTemporary, true, "", false},
                                           Kind{"Volume", MakeVolume, false, "", true},
                                           Kind{"EncryptedVolume", MakeEncryptedVolume, false, "", true},
                                           Kind{"VolumeInMemory", MakeMemoryVolume, false, "", true},
                                           Kind{"Memory", MakeMemory, true,
                                                "TMemoryFile.Open - File cannot be open, only creation is available.",
                                                false}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelo
