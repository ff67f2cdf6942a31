/*
 * Checks TPFSManager, which hands out one shared plain file system per database and mode. Get
 * wraps GetPFSHandle in the dfmCompact format. MakeVolume writes a volume holding T.dat. Holding
 * forks a child with its own manager that keeps the volume open, so the parent meets a second
 * user. The tests cover one handle for every spelling of a database, a null answer that registers
 * nothing, the fall back to read-only, refusal while another process writes, creating, copying,
 * renaming and deleting volumes, in-memory volumes, and the reentrant lock.
 */
#include "filestore/PFSManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/Exception.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "filestore/TestProcess.h"
#include "platform/FileSystem.h"

namespace kelo {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// read_only goes in as the access asked for and, as the tests below expect, comes back as the
// access granted. The defaults ask for an on-disk volume without a password.
TAbstractPlainFileSystem* Get(TPFSManager& manager, const std::string& name, TovFileStoreMode mode, bool& read_only,
                              const std::string& password = "", bool in_memory = false) {
    return manager.GetPFSHandle(name, password, mode, read_only, in_memory, dfmCompact);
}

// For callers that ignore the access granted: it asks for write access and drops the answer.
TAbstractPlainFileSystem* Get(TPFSManager& manager, const std::string& name, TovFileStoreMode mode) {
    bool read_only = false;
    return Get(manager, name, mode, read_only);
}

// A volume on disk holding the file "T.dat" with the text "rows".
std::string MakeVolume(const TempDirectory& dir, const std::string& password = "") {
    const std::string path = dir.File("db.kdb");
    // Made directly rather than through a TPFSManager, so no manager in the tests has this volume
    // registered, and pfs is destroyed before the path is returned.
    TKSFSPlainFileSystem pfs(path, password, fsmKSFS, dfmCompact, false, false, true);
    // The tests compare later sizes against these 4 bytes.
    pfs.OpenFile("T.dat", true, false, false).WriteBuffer("rows", 4);
    return path;
}

// Another process that has the volume open through its own registry, for reading or writing.
OtherProcess Holding(const std::string& volume, bool read_only) {
    // Capturing volume and read_only by reference works because OtherProcess calls the function
    // inside its constructor, while both are still alive.
    return OtherProcess([&] {
        // Static, so the manager and the volume it holds outlive the lambda. The child keeps them
        // until the OtherProcess ends, because it exits with _exit.
        static TPFSManager held;
        bool opened_read_only = read_only;
        // Success needs both a handle and exactly the access asked for, so a reader given write
        // access, or a writer dropped to read-only, counts as not opened.
        return Get(held, volume, fsmKSFS, opened_read_only) != nullptr && opened_read_only == read_only;
    });
}

TEST(TPFSManager, UsersOfOneDatabaseSpeltDifferentlyShareOneFileSystem) {
    TempDirectory dir, links;
    std::filesystem::create_directory(dir.File("db"));
    // The link lives in another temporary directory, so the alias shares no path prefix with the
    // real directory.
    std::filesystem::create_directory_symlink(dir.File("db"), links.File("alias"));
    const std::string volume = MakeVolume(dir);
    TPFSManager manager;
    struct Case {
        TovFileStoreMode mode;
        std::vector<std::string> spellings;
    };
    // Trailing slashes, "." and ".." segments, doubled slashes, a symlinked directory and the
    // letter case of MEMORY must all lead to the handle of the first spelling.
    const Case cases[] = {
        {fsmDisk, {dir.File("db"), dir.File("db/"), dir.Path() + "/./db", dir.File("db/../db"), links.File("alias")}},
        {fsmTemporary, {dir.File("db"), links.File("alias/")}},
        {fsmInMemory, {"MEMORY", "memory", "Memory"}},
        {fsmKSFS, {volume, dir.Path() + "//db.kdb", dir.File("db/../db.kdb")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TAbstractPlainFileSystem* first = Get(manager, c.spellings.front(), c.mode);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->FileStoreMode, c.mode);
        for (const std::string& spelling : c.spellings) {
            SCOPED_TRACE(spelling);
            EXPECT_EQ(Get(manager, spelling, c.mode), first);
            // FindPFS must find the registered handle under every spelling too, not just
            // GetPFSHandle.
            EXPECT_EQ(manager.FindPFS(spelling, c.mode, false), first);
        }
    }
    // One database in two modes is two file systems.
    EXPECT_NE(Get(manager, dir.File("db"), fsmDisk), Get(manager, dir.File("db"), fsmTemporary));
    // Linux names are case-sensitive: another spelling of a path is another directory.
    EXPECT_NE(Get(manager, dir.File("DB"), fsmDisk), Get(manager, dir.File("db"), fsmDisk));

    // What one user writes the other sees.
    TAbstractPlainFileSystem* a = Get(manager, "MEMORY", fsmInMemory);
    a->OpenFile("T.dat", true, false, false).WriteBuffer("abc", 3);
    // "t.dat" in lower case reaches the file written as "T.dat", and its 3 bytes are visible
    // through the second user's handle.
    EXPECT_EQ(Get(manager, "memory", fsmInMemory)->OpenFile("t.dat", false, false, false).GetSize(), 3);
}

TEST(TPFSManager, GetPFSHandleAnswersNoneWhenTheFileSystemCannotBeMade) {
    TempDirectory dir;
    // The volume needs "secret", so a wrong password can be tried against a real file.
    const std::string volume = MakeVolume(dir, "secret");
    TPFSManager manager;
    bool read_only = false;
    EXPECT_EQ(Get(manager, dir.File("missing.kdb"), fsmKSFS, read_only), nullptr);
    EXPECT_FALSE(DiskFileExists(dir.File("missing.kdb")));  // never created
    EXPECT_EQ(Get(manager, volume, fsmKSFS, read_only, "wrong"), nullptr);
    // fsmDefault on an existing directory still gives no file system.
    EXPECT_EQ(Get(manager, dir.Path(), fsmDefault), nullptr);
    // None of the failed attempts left the volume registered, so the right password below opens it
    // fresh.
    EXPECT_EQ(manager.FindPFS(volume, fsmKSFS, false), nullptr);
    TAbstractPlainFileSystem* pfs = Get(manager, volume, fsmKSFS, read_only, "secret");
    ASSERT_NE(pfs, nullptr);
    EXPECT_FALSE(read_only);
    EXPECT_EQ(pfs->OpenFile("T.dat", false, false, false).GetSize(), 4);
}

TEST(TPFSManager, AVolumeThatCannotBeWrittenOpensReadOnly) {
    TempDirectory dir;
    const std::string volume = MakeVolume(dir);
    {
        // Another process reads the volume: writing it would change what that reader sees.
        const OtherProcess other = Holding(volume, true);
        // True only if the child got exactly read-only access, as Holding checks.
        ASSERT_TRUE(other.Opened());
        TPFSManager manager;
        bool read_only = false;
        TAbstractPlainFileSystem* pfs = Get(manager, volume, fsmKSFS, read_only);
        ASSERT_NE(pfs, nullptr);
        // Asked for write access, but the reader in the other process forced read-only.
        EXPECT_TRUE(read_only);
        TAbstractFile& file = pfs->OpenFile("T.dat", false, false, false);
        EXPECT_TRUE(file.ReadOnly());
        // A write through the read-only file reports 0 bytes rather than throwing.
        EXPECT_EQ(file.Write("x", 1), 0);
        // A later user of the same registered volume learns that it is read-only.
        read_only = false;
        EXPECT_EQ(Get(manager, volume, fsmKSFS, read_only), pfs);
        EXPECT_TRUE(read_only);
    }
    // The child has exited at the end of the block, so the only thing now keeping the volume from
    // being written is the file's own read-only attribute.
    ASSERT_TRUE(SetDiskFileReadOnly(volume, true));
    // A new manager, so nothing registered by the first one carries over.
    TPFSManager manager;
    bool read_only = false;
    ASSERT_NE(Get(manager, volume, fsmKSFS, read_only), nullptr);
    EXPECT_TRUE(read_only);
}

TEST(TPFSManager, AVolumeThatAnotherProgramWritesIsRefusedWithItsReason) {
    TempDirectory dir;
    const std::string volume = MakeVolume(dir);
    const OtherProcess writer = Holding(volume, false);
    ASSERT_TRUE(writer.Opened());
    TPFSManager manager;
    // Asking for read-only access does not avoid the refusal while a writer holds the volume.
    for (const bool asked_read_only : {false, true}) {
        bool read_only = asked_read_only;
        EXPECT_THAT([&] { Get(manager, volume, fsmKSFS, read_only); },
                    ThrowsMessage<VolumeInUse>(StrEq(
                        "TPageFileManager.Create - the database is in use by another program, file name = \"" +
                        volume + "\"")));
    }
    // The refused open registered nothing.
    EXPECT_EQ(manager.FindPFS(volume, fsmKSFS, false), nullptr);
}

TEST(TPFSManager, CreatesDeletesRenamesAndCopiesVolumesOnDisk) {
    TempDirectory dir;
    const std::string volume = dir.File("new.kdb");
    TPFSManager manager;
    // The arguments are path, password, in-memory flag and format.
    ASSERT_TRUE(manager.CreatePhysKSFS(volume, "", false, dfmLarge));
    EXPECT_EQ(manager.FindPFS(volume, fsmKSFS, false), nullptr);  // closed again at once
    // The file on disk is a volume even though the manager let it go.
    EXPECT_TRUE(IsKSFSFile(volume));
    // Fails when the parent directory does not exist.
    EXPECT_FALSE(manager.CreatePhysKSFS(dir.File("no/such/dir.kdb"), "", false, dfmNormal));

    EXPECT_FALSE(manager.CopyPhysKSFS(volume, false, dir.File("copy.kdb")));  // not open
    TAbstractPlainFileSystem* pfs = Get(manager, volume, fsmKSFS);
    ASSERT_NE(pfs, nullptr);
    pfs->OpenFile("T.dat", true, false, false).WriteBuffer("rows", 4);
    // Copying into a missing directory fails.
    EXPECT_FALSE(manager.CopyPhysKSFS(volume, false, dir.File("no/such/copy.kdb")));
    ASSERT_TRUE(manager.CopyPhysKSFS(volume, false, dir.File("copy.kdb")));
    TAbstractPlainFileSystem* copy = Get(manager, dir.File("copy.kdb"), fsmKSFS);
    ASSERT_NE(copy, nullptr);
    // The copy holds the file written before copying, found by a different letter case.
    EXPECT_TRUE(copy->FileExists("t.dat"));

    // The rename also drops the registration under the old name and removes the old file.
    EXPECT_TRUE(manager.RenamePhysKSFS(volume, false, dir.File("renamed.kdb")));
    EXPECT_EQ(manager.FindPFS(volume, fsmKSFS, false), nullptr);
    EXPECT_FALSE(DiskFileExists(volume));
    TAbstractPlainFileSystem* renamed = Get(manager, dir.File("renamed.kdb"), fsmKSFS);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->OpenFile("T.dat", false, false, false).GetSize(), 4);

    // Deleting an open, registered volume removes both the file and its registration.
    EXPECT_TRUE(manager.DeletePhysKSFS(dir.File("renamed.kdb"), false));
    EXPECT_FALSE(DiskFileExists(dir.File("renamed.kdb")));
    EXPECT_EQ(manager.FindPFS(dir.File("renamed.kdb"), fsmKSFS, false), nullptr);
}

TEST(TPFSManager, InMemoryVolumesStayRegisteredAndCannotBeRenamed) {
    TempDirectory dir;
    const std::string volume = dir.File("mem.kdb");
    TPFSManager manager;
    // The third argument true makes a volume that lives only in memory, registered under a path
    // that is never written.
    ASSERT_TRUE(manager.CreatePhysKSFS(volume, "", true, dfmNormal));
    bool read_only = false;
    TAbstractPlainFileSystem* pfs = Get(manager, volume, fsmKSFS, read_only, "", true);
    ASSERT_NE(pfs, nullptr);
    // In-memory volumes are found with FindPFS's last argument set to true.
    EXPECT_EQ(pfs, manager.FindPFS(volume, fsmKSFS, true));
    pfs->OpenFile("T.dat", true, false, false).WriteBuffer("abc", 3);
    EXPECT_FALSE(DiskFileExists(volume));

    // Renaming an in-memory volume throws, and the next line checks that the registration was left
    // as it was.
    EXPECT_THAT([&] { manager.RenamePhysKSFS(volume, true, dir.File("other.kdb")); },
                ThrowsMessage<Exception>(StrEq("TPFSManager.RenamePhysKSFS - Cannot rename in-memory database.")));
    EXPECT_EQ(manager.FindPFS(volume, fsmKSFS, true), pfs);  // untouched

    EXPECT_TRUE(manager.DeletePhysKSFS(volume, true));  // only forgets it
    EXPECT_EQ(manager.FindPFS(volume, fsmKSFS, true), nullptr);
    EXPECT_FALSE(DiskFileExists(volume));
}

TEST(TPFSManager, TheLockIsReentrant) {
    TPFSManager manager;
    // Two nested locks from one thread, then a handle request inside them. The test can only
    // finish if the holder of the lock may take it again. Each LockSection is matched by its own
    // UnlockSection.
    manager.LockSection();
    manager.LockSection();
    EXPECT_NE(Get(manager, "MEMORY", fsmInMemory), nullptr);
    manager.UnlockSection();
    manager.UnlockSection();
    // PFSManager() returns the same instance on every call.
    EXPECT_EQ(&PFSManager(), &PFSManager());
}

}  // namespace
}  // namespace kelo
