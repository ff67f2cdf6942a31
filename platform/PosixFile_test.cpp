/*
 * Tests open-mode decoding, PosixFile transfers and sizes, sharing between processes, the link
 * refusal of the private creations, and FaultyFile's cut transfers. For the sharing checks the
 * second opener runs in a forked child, so it is a different process with its own open file
 * description.
 */
#include "platform/PosixFile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/Exception.h"
#include "platform/FaultyFile.h"
#include "platform/FileSystem.h"

namespace kelo {
namespace {

// Result of opening path with mode in a child process: 0 opened, the error number otherwise.
int OpenInOtherProcess(const std::string& path, OpenMode mode) {
    // The child reports only through its exit code: 0 opened, 1 refused for sharing, 2 any other
    // OsError. The parent maps an abnormal exit to 3.
    const pid_t child = fork();
    if (child == 0) {
        int code = 0;
        try {
            // The returned file is a temporary, so it closes and gives up its locks before _exit.
            PosixFile::Open(path, mode, FileCreation::OpenExisting);
        } catch (const OsError& e) {
            code = e.ErrorNumber() == PosixFile::kSharingViolation ? 1 : 2;
        }
        // _exit skips the atexit handlers and static destructors of the copied test process.
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(OsFile, DecodesOpenModeWords) {
    struct Case {
        std::uint32_t word;
        FileAccess access;
        FileShare share;
    };
    // 0x01 shows write-only access granted as read and write; 0x42 shows that sharing value 0x40
    // shares all.
    const Case cases[] = {
        {0x00, FileAccess::Read, FileShare::DenyNone},       {0x01, FileAccess::ReadWrite, FileShare::DenyNone},
        {0x12, FileAccess::ReadWrite, FileShare::Exclusive}, {0x20, FileAccess::Read, FileShare::DenyWrite},
        {0x32, FileAccess::ReadWrite, FileShare::DenyRead},  {0x42, FileAccess::ReadWrite, FileShare::DenyNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const OpenMode mode = DecodeOpenMode(c.word);
        EXPECT_EQ(mode.access, c.access);
        EXPECT_EQ(mode.share, c.share);
    }
}

TEST(PosixFile, ReadsWritesAndSizes) {
    TempDirectory dir;
    const std::string path = dir.File("a.bin");
    auto file = PosixFile::Open(path, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways);
    EXPECT_EQ(file->WriteAt(5000000000LL, "xyz", 3), 3u);  // beyond 4 GiB: 64-bit offsets
    EXPECT_EQ(file->Size(), 5000000003LL);
    char got[4] = {};
    EXPECT_EQ(file->ReadAt(5000000001LL, got, 4), 2u);  // short at end of file
    EXPECT_STREQ(got, "yz");
    file->SetSize(2);
    EXPECT_EQ(file->Size(), 2);
    file->Flush();
    // Without O_CREAT, a missing file makes open(2) fail.
    EXPECT_THROW(PosixFile::Open(dir.File("missing"), {}, FileCreation::OpenExisting), OsError);
    auto reader = PosixFile::Open(path, {}, FileCreation::OpenExisting);
    EXPECT_EQ(reader->WriteAt(0, "a", 1), 0u);  // opened for reading only
}

TEST(PosixFile, SharingModesHoldAcrossProcesses) {
    TempDirectory dir;
    const std::string path = dir.File("shared.bin");
    // The temporary file closes at the end of the statement, so no lock from the setup stays
    // behind.
    PosixFile::Open(path, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways)
        ->WriteAt(0, "data", 4);
    const OpenMode read_all{FileAccess::Read, FileShare::DenyNone};
    const OpenMode write_all{FileAccess::ReadWrite, FileShare::DenyNone};
    const OpenMode read_deny_write{FileAccess::Read, FileShare::DenyWrite};
    struct Case {
        const char* name;
        OpenMode first;
        OpenMode second;
        int expected;  // 0 opened, 1 refused for sharing
    };
    // Each case opens the first mode in this process and the second in a child; 1 means
    // kSharingViolation. Example: after read_deny_write, a write_all child takes kHasWrite, finds
    // kDeniesWrite held and exits 1.
    const Case cases[] = {
        {"exclusive refuses a reader", {FileAccess::ReadWrite, FileShare::Exclusive}, read_all, 1},
        {"exclusive refuses a writer", {FileAccess::ReadWrite, FileShare::Exclusive}, write_all, 1},
        {"deny write refuses a writer", read_deny_write, write_all, 1},
        {"deny write admits a reader", read_deny_write, read_all, 0},
        {"deny write admits another deny write reader", read_deny_write, read_deny_write, 0},
        {"deny read refuses a reader", {FileAccess::ReadWrite, FileShare::DenyRead}, read_all, 1},
        {"a writer refuses deny write", write_all, read_deny_write, 1},
        {"a reader refuses exclusive", read_all, {FileAccess::ReadWrite, FileShare::Exclusive}, 1},
        {"share all admits a writer", write_all, write_all, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto first = PosixFile::Open(path, c.first, FileCreation::OpenExisting);
            // No wait is passed, so the child makes a single attempt.
            EXPECT_EQ(OpenInOtherProcess(path, c.second), c.expected);
        }
        EXPECT_EQ(OpenInOtherProcess(path, c.second), 0);  // closing releases the sharing mode
    }
}

TEST(PosixFile, RefusedCreateLeavesTheContent) {
    TempDirectory dir;
    const std::string path = dir.File("kept.bin");
    // The holder's Exclusive mode refuses the second CreateAlways before its emptying step, so the
    // four bytes survive.
    auto holder = PosixFile::Open(path, {FileAccess::ReadWrite, FileShare::Exclusive}, FileCreation::CreateAlways);
    holder->WriteAt(0, "keep", 4);
    // OFD locks also separate two openers in one process.
    EXPECT_THROW(PosixFile::Open(path, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways),
                 OsError);
    EXPECT_EQ(holder->Size(), 4);
}

TEST(PosixFile, PrivateCreationRefusesLinks) {
    TempDirectory dir;
    const std::string target = dir.File("target.bin");
    PosixFile::Open(target, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways)->WriteAt(0, "keep", 4);
    const std::string link = dir.File("side.bin");
    // ASSERT stops the test here when no link can be made, since every check below needs it.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const OpenMode mode{FileAccess::ReadWrite, FileShare::DenyNone};
    // O_NOFOLLOW makes opening the link fail before anything could empty the target.
    EXPECT_THROW(PosixFile::Open(link, mode, FileCreation::CreatePrivate), OsError);
    EXPECT_EQ(PosixFile::Open(target, {}, FileCreation::OpenExisting)->Size(), 4);  // not emptied through the link
    EXPECT_THROW(PosixFile::Open(link, {}, FileCreation::OpenPrivate), OsError);
    auto created = PosixFile::Open(dir.File("new.bin"), mode, FileCreation::CreatePrivate);
    EXPECT_EQ(created->Size(), 0);
    EXPECT_EQ(created->Permissions(), 0600u);  // whatever the umask allows others
    EXPECT_EQ(created->OwnerId(), getuid());
    // OpenPrivate accepts the regular file just created.
    EXPECT_EQ(PosixFile::Open(dir.File("new.bin"), {}, FileCreation::OpenPrivate)->Size(), 0);
}

TEST(FaultyFile, CutsTransfersAtTheFaultOffset) {
    TempDirectory dir;
    // FaultyFile takes ownership of the PosixFile it wraps.
    auto faulty = std::make_unique<FaultyFile>(
        PosixFile::Open(dir.File("f.bin"), {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways));
    // Writes are cut at offset 10: 16 bytes at offset 4 cover 4 to 19, so 10 - 4 = 6 bytes pass.
    faulty->FailWritesAt(10);
    const char data[16] = "0123456789abcde";
    EXPECT_EQ(faulty->WriteAt(4, data, 16), 6u);
    EXPECT_EQ(faulty->WriteAt(11, data, 4), 4u);  // a range beyond the fault passes
    faulty->Heal();
    EXPECT_EQ(faulty->WriteAt(0, data, 16), 16u);
    // Reads stop at offset 3: a read from 0 gives 3 bytes and a read starting at 3 gives none.
    faulty->FailReadsAt(3);
    char got[16];
    EXPECT_EQ(faulty->ReadAt(0, got, 16), 3u);
    EXPECT_EQ(faulty->ReadAt(3, got, 16), 0u);
}

}  // namespace
}  // namespace kelo
