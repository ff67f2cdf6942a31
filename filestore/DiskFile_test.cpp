/*
 * Tests the disk and temporary file systems against a real temporary directory. They cover refused
 * names, matching without regard to case, sharing with another process and the read-only fallback,
 * reopening on flag changes, and temporary files that leave nothing on disk. The helpers write
 * files and list entries through PosixFile and std::filesystem directly, so the results are
 * checked on disk rather than through the code under test.
 */
#include "filestore/DiskFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/Exception.h"
#include "filestore/TestProcess.h"

namespace kelo {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

void WriteText(const std::string& path, const std::string& text) {
    PosixFile::Open(path, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways)
        ->WriteAt(0, text.data(), text.size());
}

std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

// Another process holding path open in mode.
OtherProcess Holding(const std::string& path, OpenMode mode) {
    return OtherProcess([=] {
        // Static so the handle is not closed when the lambda returns and stays held in the other
        // process.
        static std::unique_ptr<PosixFile> held;
        held = PosixFile::Open(path, mode, FileCreation::OpenExisting);
        return true;
    });
}

TEST(TDiskPlainFileSystem, RefusesNamesThatCouldLeaveTheDirectory) {
    TempDirectory dir;
    TDiskPlainFileSystem pfs(dir.Path());
    struct Case {
        std::string name;
        std::string rule;
    };
    const Case cases[] = {
        {"../evil.dat", "it begins with \".\""},
        {"sub/evil.dat", "it contains \"/\""},
        {"sub\\evil.dat", "it contains \"\\\""},
        {"a..b.dat", "it contains \"..\""},
        {"c:evil.dat", "it contains \":\""},
        {".hidden.dat", "it begins with \".\""},
        {std::string("a\nb.dat"), "it contains a control character"},
        {"", "the name is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = "File name \"" + c.name + "\" is refused: " + c.rule;
        EXPECT_THAT([&] { pfs.OpenFile(c.name, true, false, false); },
                    ThrowsMessage<Exception>(StrEq("TDiskPlainFileSystem.OpenFile - " + message)));
        EXPECT_THAT([&] { pfs.DeleteFile(c.name); },
                    ThrowsMessage<Exception>(StrEq("TDiskPlainFileSystem.DeleteFile - " + message)));
        EXPECT_THAT([&] { pfs.FileExists(c.name); },
                    ThrowsMessage<Exception>(StrEq("TDiskPlainFileSystem.FileExists - " + message)));
        EXPECT_THAT([&] { pfs.RenameFile("ok.dat", c.name); },
                    ThrowsMessage<Exception>(StrEq("TDiskPlainFileSystem.RenameFile - " + message)));
    }
    // No refused name may leave an entry, not even through OpenFile with create.
    EXPECT_TRUE(Entries(dir.Path()).empty());
}

TEST(TDiskPlainFileSystem, MatchesFileNamesWithoutRegardToCase) {
    TempDirectory dir;
    WriteText(dir.File("Orders.DAT"), "rows");
    // Given with its slash, which the constructor must not double.
    TDiskPlainFileSystem pfs(dir.Path() + "/");
    EXPECT_EQ(pfs.Directory(), dir.Path() + "/");
    EXPECT_TRUE(pfs.FileExists("orders.dat"));
    TAbstractFile& file = pfs.OpenFile("ORDERS.dat", false, false, false);
    EXPECT_EQ(file.GetSize(), 4);
    pfs.CloseFile(file);
    // Creating under another case reuses the existing entry, so its spelling "Orders.DAT"
    // survives.
    pfs.CloseFile(pfs.OpenFile("orders.Dat", true, false, false));  // replaces the same file
    EXPECT_THAT(Entries(dir.Path()), ElementsAre("Orders.DAT"));
    EXPECT_TRUE(pfs.RenameFile("orders.dat", "orders.DAT"));  // a change of case only
    // The listing shows that the rename took the new spelling.
    EXPECT_THAT(Entries(dir.Path()), ElementsAre("orders.DAT"));
}

TEST(TDiskPlainFileSystem, AnotherProcessHoldingTheFileRefusesOrLeavesReadOnly) {
    TempDirectory dir;
    WriteText(dir.File("T.dat"), "abc");
    TDiskPlainFileSystem pfs(dir.Path());
    {
        OtherProcess other = Holding(dir.File("T.dat"), {FileAccess::ReadWrite, FileShare::Exclusive});
        ASSERT_TRUE(other.Opened());
        // An exclusive holder refuses both the read-write open and the read-only retry, so the
        // plain open failure is raised.
        EXPECT_THAT([&] { pfs.OpenFile("T.dat", false, false, false); },
                    ThrowsMessage<Exception>(StrEq("Cannot open file \"" + dir.File("T.dat") + "\"")));
    }
    {
        // This holder allows reading but denies writing, so the first open fails and the read-only
        // retry succeeds.
        OtherProcess other = Holding(dir.File("T.dat"), {FileAccess::Read, FileShare::DenyWrite});
        ASSERT_TRUE(other.Opened());
        TAbstractFile& file = pfs.OpenFile("T.dat", false, false, false);
        EXPECT_TRUE(file.ReadOnly());  // the fallback, never a second writer
        // A write on the read-only file returns 0 rather than raising.
        EXPECT_EQ(file.Write("x", 1), 0);
        pfs.CloseFile(file);
    }
    TAbstractFile& exclusive = pfs.OpenFile("T.dat", false, true, false);
    EXPECT_FALSE(exclusive.ReadOnly());
    // Exclusive sharing keeps even a reader in another process out.
    EXPECT_FALSE(Holding(dir.File("T.dat"), {FileAccess::Read, FileShare::DenyNone}).Opened());
    exclusive.SetExclusive(false);  // reopens with sharing
    EXPECT_TRUE(Holding(dir.File("T.dat"), {FileAccess::Read, FileShare::DenyNone}).Opened());
}

TEST(TDiskFile, ChangingReadOnlyReopensKeepingThePosition) {
    TempDirectory dir;
    TDiskPlainFileSystem pfs(dir.Path());
    TAbstractFile& file = pfs.OpenFile("T.dat", true, false, false);
    file.WriteBuffer("abcdef", 6);
    file.SetPosition(2);
    file.SetReadOnly(true);
    // The reopen kept position 2, so the later write lands on the third byte.
    EXPECT_EQ(file.GetPosition(), 2);
    EXPECT_EQ(file.Write("x", 1), 0);
    file.SetReadOnly(false);
    file.WriteBuffer("X", 1);
    char got[7] = {};
    file.SetPosition(0);
    file.ReadBuffer(got, 6);
    EXPECT_STREQ(got, "abXdef");
}

TEST(TTemporaryPlainFileSystem, FilesLeaveNothingOnDiskAndKeepTheirContentWhenRenamed) {
    TempDirectory dir;
    std::string private_directory;
    {
        TTemporaryPlainFileSystem pfs(dir.Path());
        private_directory = pfs.Directory();
        // The private directory is a new one, not the directory given as the database name.
        EXPECT_NE(private_directory, dir.Path() + "/");
        TAbstractFile& file = pfs.OpenFile("T.dat", true, false, false);
        file.WriteBuffer("abc", 3);
        EXPECT_TRUE(pfs.RenameFile("T.dat", "U.dat"));
        // Found under another case after the rename; it is the same object and keeps its content.
        EXPECT_EQ(&pfs.OpenFile("u.dat", false, false, false), &file);
        EXPECT_EQ(file.GetSize(), 3);
        // The data lives only in unlinked files, so the private directory stays empty while they
        // are open.
        EXPECT_TRUE(Entries(private_directory).empty());
    }
    EXPECT_TRUE(Entries(dir.Path()).empty());
    // Ending the file system also removes its private directory.
    EXPECT_FALSE(std::filesystem::exists(private_directory));
}

}  // namespace
}  // namespace kelo
