/*
 * Exercises TKSingleFileSystem, a file system kept inside one host file, split into numbered parts
 * or held in memory, through its handle-based file calls, searches, encryption, repair and
 * replacement. Helpers write and read whole files through handles, read raw host bytes, and map a
 * file to its volume pages so tests can check that every live page is in use. Classes derived from
 * OsFile are wrapped around the volume's first part to lose writes after a count, refuse growth,
 * or fail writes holding a marker, standing in for crashes, full disks and write errors. Most
 * tests end by reopening the volume or running CheckVolume, so each result is checked as it lands
 * on disk and not only in memory.
 */
#include "volume/KSingleFileSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "crypto/Checksum.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "volume/VolumeCheck.h"

namespace kelo {
namespace {

using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Exclusive read-write opening. Open uses it by default, and tests pass it to FileOpen when they
// need to write through a handle.
constexpr std::uint32_t kReadWrite = fmOpenReadWrite | fmShareExclusive;
// Read opening that denies nothing to others. Opening a volume this way makes it read-only, as
// WritesAreRefusedWithoutWriteAccess checks.
constexpr std::uint32_t kReadShared = fmOpenRead | fmShareDenyNone;
// Bytes of file data one 4096-byte page carries, with the other 32 bytes of each page not holding
// data, as the FlipHostByte offsets and DataPages counts assume. A size such as 3 * kDataSize +
// 100 therefore fills three pages and spills 100 bytes into a fourth.
constexpr std::int32_t kDataSize = 4096 - 32;

// Deterministic test bytes: byte i is (i * 31 + seed) % 251, so seed 1 gives 1, 32, 63, ... and
// the sequence repeats every 251 bytes. Different seeds give different contents of the same size,
// which lets tests tell versions of a file apart.
std::string Pattern(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
    return s;
}

// Reads the whole host file in binary, bypassing the volume, so tests can compare raw bytes before
// and after an operation that must change nothing.
std::string HostBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compares byte strings without printing them whole: sizes and the first difference.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    // at stops at the first differing byte or at the end of the shorter string: "abc" against
    // "abd" gives 2, and "ab" against "abc" also gives 2.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                         << ", first difference at offset " << at;
}

// Damages one host byte in place, underneath the volume. The stream is opened for both input and
// output so the rest of the file is kept and not truncated.
void FlipHostByte(const std::string& path, std::int64_t offset) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(offset);
    char c = 0;
    f.read(&c, 1);
    // XOR with a nonzero constant always changes the byte, whatever it held.
    c = static_cast<char>(c ^ 0x5A);
    // Seeks back to the same offset before writing, since the read moved the position on by one.
    f.seekp(offset);
    f.write(&c, 1);
}

// Creates or overwrites name with content through one handle, and a nonempty password becomes the
// file's own password. The whole content must go out in one FileWrite call.
void Put(TKSingleFileSystem& fs, const std::string& name, const std::string& content, std::string_view password = {}) {
    const std::int32_t h = fs.FileOpen(name, kFileModeCreate, password);
    // ASSERT in a void helper returns from Put only, so a failed open skips the write and the
    // close instead of using a negative handle.
    ASSERT_GE(h, 0) << name;
    EXPECT_EQ(fs.FileWrite(h, content.data(), static_cast<std::int32_t>(content.size())),
              static_cast<std::int32_t>(content.size()));
    fs.FileClose(h);
}

// Reads the whole file through a handle opened with the given file password. On a failed open the
// expectation fails and "<missing>" is returned, so the caller's comparison fails too.
std::string Get(TKSingleFileSystem& fs, const std::string& name, std::string_view password = {}) {
    const std::int32_t h = fs.FileOpen(name, fmOpenRead, password);
    EXPECT_GE(h, 0) << name;
    if (h < 0) return "<missing>";
    std::string out;
    // 7000 bytes is more than one page of data, so reads cross page boundaries and exercise the
    // page-spanning path.
    std::array<char, 7000> buffer;
    // Reads until FileRead returns 0 or a negative error, appending only the count each call
    // reported.
    for (std::int32_t got; (got = fs.FileRead(h, buffer.data(), buffer.size())) > 0;) out.append(buffer.data(), got);
    fs.FileClose(h);
    return out;
}

// Opens an existing volume with no control question or answer and no compression, exclusive
// read-write unless a mode is given.
std::unique_ptr<TKSingleFileSystem> Open(const std::string& path, std::string_view password = {},
                                         std::uint32_t mode = kReadWrite) {
    return std::make_unique<TKSingleFileSystem>(path, mode, password, "", "", ksfsNone);
}

// The data pages of a file, in file order.
std::vector<std::int32_t> DataPages(TKSingleFileSystem& fs, const std::string& name) {
    TDirectoryElement rec;
    fs.DIRManager().ReadItem(fs.DIRManager().FindByName(name), rec);
    TIntegerArray pages;
    // Asks the page map for the pages from offset 0 to the end of the file, in file order.
    fs.PageMapManager().GetPages(rec, 0, rec.FileSize, false, pages);
    // Rounds up: a file of 3 * kDataSize + 7 bytes needs 4 pages, and an empty file needs 0.
    const auto count = static_cast<std::size_t>((rec.FileSize + kDataSize - 1) / kDataSize);
    std::vector<std::int32_t> result(pages.begin(), pages.end());
    // Keeps only the pages that hold file data and drops any further ones the page map returned.
    result.resize(std::min(result.size(), count));
    return result;
}

// Every page of a live file must be in use: a free one would be handed to another file.
void ExpectLiveFilesOnUsedPages(TKSingleFileSystem& fs) {
    // Walks every directory record by index, deleted ones included, so those must be skipped
    // explicitly.
    const TDIRArray& dir = fs.DIRManager().DIR();
    for (std::int32_t n = 0; n < dir.GetItemCount(); ++n) {
        const TDirectoryElement& rec = dir.Item(n);
        // Deleted records and folders own no data pages to check.
        if (rec.IsDeleted || rec.IsFolder) continue;
        // Looks the file up again by its full path, since DataPages finds records by name.
        for (const std::int32_t page : DataPages(fs, fs.DIRManager().GetFullFilePath(n)))
            EXPECT_FALSE(fs.FreeSpaceManager().IsPageFree(page)) << rec.FileName << " page " << page;
    }
}

// Gives each test its own temporary directory, so volumes and their parts never collide between
// tests.
class TKSingleFileSystemTest : public ::testing::Test {
protected:
    // Host path of a file in the test's directory, vol.kdb by default, with any numbered parts
    // beside it.
    std::string Path(const std::string& name = "vol.kdb") const { return dir_.File(name); }
    TempDirectory dir_{"ksfs"};
};

// One way to build a volume: a host file or memory, with or without a volume password.
struct VolumeKind {
    const char* name;
    bool in_memory;
    const char* password;
};
// Index 0 is plain, 1 is encrypted with password s3cret, 2 lives in memory, and tests pick a kind
// by index.
constexpr VolumeKind kVolumeKinds[] = {{"plain", false, ""}, {"encrypted", false, "s3cret"}, {"in memory", true, ""}};

// Creates a new volume of the given kind with 4096-byte pages. The last argument, -1, keeps it in
// a single host file with no numbered parts.
std::unique_ptr<TKSingleFileSystem> Create(const std::string& path, const VolumeKind& kind) {
    return std::make_unique<TKSingleFileSystem>(path, kFileModeCreate, kind.in_memory, kind.password, "", "", ksfsNone,
                                                4096, 8, -1);
}

// Four threads share one encrypted volume object, each working in its own folder: write a file,
// read it back, delete every third one and count what the folder lists. The volume is then
// reopened read-only and checked, so a race in the shared directory, page map or free-space state
// would show as wrong content or a failed check.
TEST_F(TKSingleFileSystemTest, ThreadsShareOneVolume) {
    constexpr int kThreads = 4, kFiles = 24;
    const auto folder = [](int t) { return std::string("t").append(std::to_string(t)); };
    const auto name = [&](int t, int i) { return folder(t).append("\\f").append(std::to_string(i)); };
    // File i of thread t is 1000 + 1500 * i bytes, so later files span many pages, and the seeds
    // 10 * t + i keep every file's content distinct.
    const auto content = [](int t, int i) { return Pattern(static_cast<std::size_t>(1000 + 1500 * i), 10 * t + i); };
    {
        auto fs = Create(Path(), kVolumeKinds[1]);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value so each thread keeps its own index after the loop moves on;
            // everything else is shared by reference.
            threads.emplace_back([&, t] {
                // An ASSERT inside the lambda ends only this thread's body, not the whole test.
                ASSERT_TRUE(fs->ForceDirectories(folder(t)));
                for (int i = 0; i < kFiles; ++i) {
                    Put(*fs, name(t, i), content(t, i));
                    EXPECT_TRUE(SameBytes(Get(*fs, name(t, i)), content(t, i))) << name(t, i);
                    // Files 0, 3, 6, ... are deleted right after being read back.
                    if (i % 3 == 0) {
                        EXPECT_TRUE(fs->DeleteFile(name(t, i))) << name(t, i);
                    }
                    TSearchRec rec;
                    std::int32_t listed = 0;
                    for (std::int32_t r = fs->FindFirst(folder(t).append("\\*"), faAnyFile, rec); r == 0;
                         r = fs->FindNext(rec))
                        ++listed;
                    fs->FindClose(rec);
                    // After file i, i + 1 files were written and those numbered 0, 3, ... up to i
                    // were deleted, i / 3 + 1 of them: at i = 4 that leaves 5 - 2 = 3.
                    EXPECT_EQ(listed, i + 1 - (i / 3 + 1));
                }
            });
        }
        // All threads must finish before the volume leaves its scope and is closed.
        for (std::thread& thread : threads) thread.join();
    }
    // Reopening read-only checks that what reached the disk matches what the threads wrote.
    auto fs = Open(Path(), kVolumeKinds[1].password, kReadShared);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFiles; ++i)
            if (i % 3 != 0) {
                EXPECT_TRUE(SameBytes(Get(*fs, name(t, i)), content(t, i))) << name(t, i);
            }
    // The volume is closed first because CheckVolume opens the host file on its own.
    fs.reset();
    const VolumeCheckReport report = CheckVolume(Path(), kVolumeKinds[1].password);
    EXPECT_TRUE(report.Clean()) << ::testing::PrintToString(report.Problems);
}

// For each volume kind, a write 5000 bytes past the end of an empty file must leave zeros before
// it, both through the live volume and after reopening. The in-memory volume has no host file
// until SaveToFile writes one.
TEST_F(TKSingleFileSystemTest, WriteBeyondTheEndReadsZerosBeforeIt) {
    for (const VolumeKind& kind : kVolumeKinds) {
        SCOPED_TRACE(kind.name);
        const std::string path = Path(std::string(kind.name) + ".kdb");
        {
            auto fs = Create(path, kind);
            // Only the kind with a nonempty password is expected to be encrypted.
            EXPECT_EQ(fs->Encrypted(), *kind.password != '\0');
            const std::int32_t h = fs->FileOpen("f.dat", kFileModeCreate);
            ASSERT_EQ(h, 0);  // the first handle of a file system is 0
            // Origin 0 seeks from the start, and the seek alone allocates nothing.
            EXPECT_EQ(fs->FileSeek(h, 5000, 0), 5000);
            EXPECT_EQ(fs->FileWrite(h, "0123456789", 10), 10);
            // Origin 2 seeks from the end: 5000 skipped bytes plus 10 written give 5010.
            EXPECT_EQ(fs->FileSeek(h, 0, 2), 5010);
            fs->FileClose(h);
            EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), std::string(5000, '\0') + "0123456789"));
            // An in-memory volume must not have made its host file, and saving it gives the reopen
            // below something to read.
            if (kind.in_memory) {
                EXPECT_FALSE(DiskFileExists(path));
                fs->SaveToFile(path);
            }
        }
        auto reopened = Open(path, kind.password);
        EXPECT_TRUE(SameBytes(Get(*reopened, "f.dat"), std::string(5000, '\0') + "0123456789"));
    }
}

// Builds a folder tree and checks path forms, a rename across folders, the attribute rules for
// files and folders, file age, wildcard search with and without hidden files, and changing a
// file's date through a handle.
TEST_F(TKSingleFileSystemTest, FoldersNamesAttributesAndSearch) {
    auto fs = Create(Path(), kVolumeKinds[0]);
    EXPECT_TRUE(fs->ForceDirectories("a\\b"));
    // Folders made from a path without a leading backslash are found by the path from the root.
    EXPECT_TRUE(fs->DirectoryExists("\\a\\b"));
    Put(*fs, "a\\b\\one.dat", "1");
    Put(*fs, "a\\two.dat", "22");
    // Forward slashes work as separators as well as backslashes.
    EXPECT_TRUE(fs->FileExists("a/b/one.dat"));
    EXPECT_FALSE(fs->FileExists("a\\b"));  // a folder is not a file
    // One rename call moves a file into another folder and gives it a new name.
    EXPECT_TRUE(fs->RenameFile("a\\two.dat", "a\\b\\three.dat"));
    EXPECT_FALSE(fs->FileExists("a\\two.dat"));
    EXPECT_TRUE(SameBytes(Get(*fs, "a\\b\\three.dat"), "22"));

    // The directory bit in the request is dropped for a file, while hidden and read-only are kept.
    EXPECT_EQ(fs->FileSetAttr("a\\b\\one.dat", faHidden | faReadOnly | faDirectory), 0);
    EXPECT_EQ(fs->FileGetAttr("a\\b\\one.dat"), faHidden | faReadOnly);  // a file never becomes a folder
    // Clearing every attribute of a folder still leaves faDirectory set.
    EXPECT_EQ(fs->FileSetAttr("a", 0), 0);
    EXPECT_EQ(fs->FileGetAttr("a"), faDirectory);
    // -1 marks a name that does not exist; an existing file gives another value.
    EXPECT_NE(fs->FileAge("a\\b\\one.dat"), -1);
    EXPECT_EQ(fs->FileAge("missing"), -1);

    // Each entry found is recorded as name and size, so the sizes 1 and 2 also confirm that the
    // rename kept three.dat's content.
    TSearchRec F;
    std::vector<std::string> names;
    for (std::int32_t r = fs->FindFirst("a\\b\\*.*", faAnyFile, F); r == 0; r = fs->FindNext(F))
        names.push_back(F.Name + ":" + std::to_string(F.Size));
    fs->FindClose(F);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("one.dat:1", "three.dat:2"));
    // With attribute mask 0 the hidden one.dat is skipped, and the first match is three.dat.
    EXPECT_EQ(fs->FindFirst("a\\b\\*.*", 0, F), 0) << "hidden file excluded, three.dat found";
    EXPECT_EQ(F.Name, "three.dat");
    fs->FindClose(F);

    // A writing handle is used so its date can be set.
    const std::int32_t h = fs->FileOpen("a\\b\\one.dat", kReadWrite);
    const std::int32_t age = fs->FileGetDate(h);
    EXPECT_EQ(fs->FileSetDate(h, age - (1 << 16)), 0);  // one day earlier
    EXPECT_EQ(fs->FileGetDate(h), age - (1 << 16));
    fs->FileClose(h);
}

// Shrinks a four-page file to 1000 bytes and grows it again, checking that the handle's position
// follows the size, that freed trailing pages shrink the host file, and that the cut bytes come
// back as zeros and not as old data.
TEST_F(TKSingleFileSystemTest, ShrinkReturnsPagesAndMovesThePosition) {
    auto fs = Create(Path(), kVolumeKinds[0]);
    // 3 * kDataSize + 100 bytes take four pages, the last holding 100 bytes.
    const std::string content = Pattern(3 * kDataSize + 100, 1);
    Put(*fs, "f.dat", content);
    // Host size with all four pages in use, to compare with after the shrink.
    const std::int64_t grown = fs->DiskSize();
    const std::int32_t h = fs->FileOpen("f.dat", kReadWrite);
    EXPECT_EQ(fs->FileSeek(h, 0, 2), static_cast<std::int64_t>(content.size()));
    // 1000 bytes fit in one page, so three pages are released.
    EXPECT_EQ(fs->FileSetSize(h, 1000), 1000);
    // Origin 1 seeks from the current position, which was at the old end and has moved to the new
    // one.
    EXPECT_EQ(fs->FileSeek(h, 0, 1), 1000);
    EXPECT_LT(fs->DiskSize(), grown);  // the freed pages were the last ones of the volume
    EXPECT_EQ(fs->FileSetSize(h, 3 * kDataSize + 5), 3 * kDataSize + 5);  // grows a file that has pages
    EXPECT_EQ(fs->FileSeek(h, 0, 1), 3 * kDataSize + 5);
    fs->FileClose(h);
    EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), content.substr(0, 1000) + std::string(3 * kDataSize + 5 - 1000, '\0')))
        << "the cut bytes must not come back";
    const std::int32_t h2 = fs->FileOpen("f.dat", kReadWrite);
    // Cutting to 0 and then growing to two pages checks growth of a file that owns no pages at
    // all.
    EXPECT_EQ(fs->FileSetSize(h2, 0), 0);
    EXPECT_EQ(fs->FileSetSize(h2, 2 * kDataSize), 2 * kDataSize);
    fs->FileClose(h2);
    EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), std::string(2 * kDataSize, '\0')));
    // Handle 99 was never opened.
    EXPECT_EQ(fs->FileSetSize(99, 10), kKSFSHandleNotFound);
    // Confirms none of the kept pages of f.dat was left marked free by the shrinks.
    ExpectLiveFilesOnUsedPages(*fs);
}

// Two read handles on one file read independently, and the file can be neither deleted nor renamed
// while any handle is open.
TEST_F(TKSingleFileSystemTest, HandlesHaveTheirOwnPositionsAndKeepTheFileAlive) {
    auto fs = Create(Path(), kVolumeKinds[1]);
    Put(*fs, "f.dat", "abcdefghij");
    const std::int32_t h1 = fs->FileOpen("f.dat", fmOpenRead);
    const std::int32_t h2 = fs->FileOpen("f.dat", fmOpenRead);
    // Each FileOpen gives a new handle, even for a file that is already open.
    ASSERT_NE(h1, h2);
    char c[3] = {};
    EXPECT_EQ(fs->FileRead(h1, c, 3), 3);
    EXPECT_EQ(std::string(c, 3), "abc");
    // h2 still starts at offset 0 after h1 read three bytes.
    EXPECT_EQ(fs->FileRead(h2, c, 2), 2);
    EXPECT_EQ(std::string(c, 2), "ab");
    EXPECT_EQ(fs->FileSeek(h1, 0, 1), 3);
    // Delete refuses an open file and reports kKSFSFileBusy through LastError.
    EXPECT_FALSE(fs->DeleteFile("f.dat"));
    EXPECT_EQ(fs->LastError(), kKSFSFileBusy);
    EXPECT_FALSE(fs->RenameFile("f.dat", "g.dat"));
    fs->FileClose(h1);
    // One handle still open is enough to keep the file.
    EXPECT_FALSE(fs->DeleteFile("f.dat"));
    fs->FileClose(h2);
    EXPECT_TRUE(fs->DeleteFile("f.dat"));
    EXPECT_FALSE(fs->FileExists("f.dat"));
    // After deletion FileOpen signals failure with -1.
    EXPECT_EQ(fs->FileOpen("f.dat", fmOpenRead), -1);
}

// A wrong or empty password fails to open an encrypted volume with a fixed message, and none of
// the attempts changes a byte of the host file.
TEST_F(TKSingleFileSystemTest, WrongPasswordOpensNothing) {
    {
        auto fs = Create(Path(), kVolumeKinds[1]);
        Put(*fs, "f.dat", "data");
    }
    const std::string before = HostBytes(Path());
    // The message names the constructor and quotes the host path.
    EXPECT_THAT([&] { Open(Path(), "wrong"); },
                ThrowsMessage<Exception>(
                    StrEq("TKSingleFileSystem.Create - invalid password specified, file name = \"" + Path() + "\"")));
    EXPECT_THAT([&] { Open(Path(), ""); }, ThrowsMessage<Exception>(HasSubstr("invalid password")));
    EXPECT_FALSE(IsKSFSPasswordValid(Path(), "wrong"));
    EXPECT_TRUE(IsKSFSPasswordValid(Path(), "s3cret"));
    EXPECT_TRUE(IsKSFSFileEncrypted(Path()));
    // The failed opens and password checks left the host file byte for byte as it was.
    EXPECT_EQ(HostBytes(Path()), before);
    EXPECT_TRUE(SameBytes(Get(*Open(Path(), "s3cret"), "f.dat"), "data"));
}

// Edits the header so the wrong password passes the 16-bit key checksum, then checks that both
// IsKSFSPasswordValid and opening still refuse it, so the checksum alone does not accept a
// password.
TEST_F(TKSingleFileSystemTest, PasswordPassingTheKeyChecksumStillNeedsTheDirectory) {
    {
        auto fs = Create(Path(), kVolumeKinds[1]);
        Put(*fs, "f.dat", "data");
    }
    // Make "wrong" pass the 16-bit key check, as one wrong password in 65,536 does.
    {
        // Opens the page file layer directly so its header can be changed and saved.
        TPageFileManager pfm(Path(), kReadWrite, "wrong", "", "", false, 4096, 8, -1);
        std::string key;
        // Deciphers a volume key with the wrong password. The result is not the volume's key, and
        // the return value is ignored since the checksum does not match yet.
        DecodeVolumeKey(pfm.Header().PasswordHeader, "wrong", key);
        // Stores the checksum of the first 32 bytes of that key in the header.
        pfm.Header().PasswordHeader.KeyCRC = CRC16(key.data(), 32);
        // Confirms that DecodeVolumeKey now succeeds with the wrong password.
        ASSERT_TRUE(DecodeVolumeKey(pfm.Header().PasswordHeader, "wrong", key));
        // Writes the edited header to the host file.
        pfm.SaveSFHeader();
    }
    EXPECT_FALSE(IsKSFSPasswordValid(Path(), "wrong"));
    EXPECT_THAT([&] { Open(Path(), "wrong"); }, ThrowsMessage<Exception>(HasSubstr("invalid password")));
}

// A write through a read handle, and every changing call on a volume opened with read sharing, are
// refused with kKSFSWriteRefused, and the host file is left as it was.
TEST_F(TKSingleFileSystemTest, WritesAreRefusedWithoutWriteAccess) {
    {
        auto fs = Create(Path(), kVolumeKinds[0]);
        Put(*fs, "f.dat", "data");
        // A read handle on a writable volume: FileWrite reports 0 written and FileSetSize returns
        // the error code.
        const std::int32_t h = fs->FileOpen("f.dat", fmOpenRead | fmShareDenyNone);
        EXPECT_EQ(fs->FileWrite(h, "x", 1), 0);
        EXPECT_EQ(fs->LastError(), kKSFSWriteRefused);
        EXPECT_EQ(fs->FileSetSize(h, 0), kKSFSWriteRefused);
        fs->FileClose(h);
    }
    const std::string before = HostBytes(Path());
    {
        // Opening with kReadShared makes the whole volume read-only.
        auto fs = Open(Path(), "", kReadShared);
        EXPECT_TRUE(fs->ReadOnly());
        // Even a handle asked for with read-write opens, but its writes are refused.
        const std::int32_t h = fs->FileOpen("f.dat", kReadWrite);
        ASSERT_GE(h, 0);
        EXPECT_EQ(fs->FileWrite(h, "x", 1), 0);
        EXPECT_EQ(fs->LastError(), kKSFSWriteRefused);
        EXPECT_EQ(fs->FileSetSize(h, 0), kKSFSWriteRefused);
        fs->FileClose(h);
        EXPECT_FALSE(fs->DeleteFile("f.dat"));
        EXPECT_EQ(fs->LastError(), kKSFSWriteRefused);
        // FileCreate returns the error code in place of a handle.
        EXPECT_EQ(fs->FileCreate("g.dat"), kKSFSWriteRefused);
        EXPECT_FALSE(fs->RenameFile("f.dat", "g.dat"));
        EXPECT_FALSE(fs->ForceDirectories("d"));
        std::string log;
        // Repair and ChangeEncryption both rewrite the volume, so they are refused too.
        EXPECT_FALSE(fs->Repair(log, false));
        EXPECT_FALSE(fs->ChangeEncryption("new", "", ""));
        EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), "data"));
    }
    // Nothing, access times included, reached the host file.
    EXPECT_EQ(HostBytes(Path()), before);
}

// Seeks to negative positions and sizes past the largest the volume can address are refused with
// kKSFSOutOfRange, leave the position where it was, and allocate nothing.
TEST_F(TKSingleFileSystemTest, PositionsAndSizesStayInRange) {
    auto fs = Create(Path(), kVolumeKinds[0]);
    const std::int32_t h = fs->FileOpen("f.dat", kFileModeCreate);
    // The largest size: kDataSize bytes in each of 2147483647 pages, the largest std::int32_t page
    // count.
    const std::int64_t max_size = std::int64_t{kDataSize} * 2147483647;
    EXPECT_EQ(fs->FileSeek(h, 10, 0), 10);
    // From position 10, -11 relative would land at -1.
    EXPECT_EQ(fs->FileSeek(h, -11, 1), kKSFSOutOfRange);
    EXPECT_EQ(fs->FileSeek(h, -1, 0), kKSFSOutOfRange);
    // The file is still empty, so -1 from its end is also -1.
    EXPECT_EQ(fs->FileSeek(h, -1, 2), kKSFSOutOfRange);
    EXPECT_EQ(fs->FileSeek(h, 0, 1), 10) << "a refused seek leaves the position";
    EXPECT_EQ(fs->FileSetSize(h, -1), kKSFSOutOfRange);
    // One byte past the largest size is refused, while the seek below to just under it succeeds.
    EXPECT_EQ(fs->FileSetSize(h, max_size + 1), kKSFSOutOfRange);
    EXPECT_EQ(fs->FileSeek(h, max_size - 1, 0), max_size - 1);
    // Two bytes from max_size - 1 would end one byte past the limit, so nothing is written.
    EXPECT_EQ(fs->FileWrite(h, "ab", 2), 0);
    EXPECT_EQ(fs->LastError(), kKSFSOutOfRange);
    EXPECT_EQ(fs->FileSeek(h, 0, 2), 0) << "nothing was allocated";
    fs->FileClose(h);
}

// A file with its own password cannot be opened, deleted, renamed or given attributes without that
// password. OnPassword, when set, is asked again after each wrong answer until it gives the right
// one or sets skip.
TEST_F(TKSingleFileSystemTest, OwnPasswordGuardsOpenDeleteRenameAndAttributes) {
    auto fs = Create(Path(), kVolumeKinds[1]);
    Put(*fs, "p.dat", "private", "mine");
    EXPECT_TRUE(fs->IsFileEncrypted("p.dat"));
    // With no handler and no password given, the open fails at once.
    EXPECT_EQ(fs->FileOpen("p.dat", fmOpenRead), -1) << "no OnPassword handler: no prompt";
    EXPECT_EQ(fs->LastError(), kKSFSPasswordRequired);

    std::vector<std::string> asked;
    // The handler gives a wrong guess on its first call, the right password on its second, and
    // asks to skip on any later call.
    fs->OnPassword = [&](TKSingleFileSystem&, const std::string& name, std::string& password, bool& skip) {
        asked.push_back(name);
        if (asked.size() == 1)
            password = "guess";
        else if (asked.size() == 2)
            password = "mine";
        else
            skip = true;
    };
    // The wrong guess is turned down and the handler asked again, so it runs exactly twice for one
    // open.
    EXPECT_TRUE(SameBytes(Get(*fs, "p.dat"), "private"));
    EXPECT_EQ(asked, (std::vector<std::string>{"p.dat", "p.dat"}));
    // Sets the count to 2 so the next call is the third one and skips.
    asked.assign(2, "");
    // With a wrong password given and the handler skipping, the open fails.
    EXPECT_EQ(fs->FileOpen("p.dat", fmOpenRead, "bad"), -1) << "skipped";

    EXPECT_FALSE(fs->DeleteFile("p.dat"));
    EXPECT_EQ(fs->LastError(), kKSFSPasswordRequired);
    EXPECT_FALSE(fs->RenameFile("p.dat", "q.dat", "bad"));
    // FileSetAttr signals the refusal with -1.
    EXPECT_EQ(fs->FileSetAttr("p.dat", faHidden), -1);
    // FileCreate will not replace a file that has its own password.
    EXPECT_EQ(fs->FileCreate("p.dat"), kKSFSCannotReplaceFile);
    // Each operation succeeds once the file's own password is passed.
    EXPECT_EQ(fs->FileSetAttr("p.dat", faHidden, "mine"), 0);
    EXPECT_TRUE(fs->RenameFile("p.dat", "q.dat", "mine"));
    EXPECT_TRUE(fs->DeleteFile("q.dat", "mine"));
}

// FileCreate on an existing file empties it and frees its pages for reuse, and it refuses both a
// folder and a file that is open.
TEST_F(TKSingleFileSystemTest, FileCreateReplacesAnExistingFile) {
    auto fs = Create(Path(), kVolumeKinds[0]);
    Put(*fs, "f.dat", Pattern(3 * kDataSize, 2));
    const std::int64_t size = fs->DiskSize();
    // Any handle is 0 or more.
    EXPECT_GE(fs->FileCreate("f.dat"), 0);
    EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), ""));
    Put(*fs, "f.dat", Pattern(3 * kDataSize, 3));
    // Three pages written again fit into the three pages freed, so the host file did not grow.
    EXPECT_EQ(fs->DiskSize(), size) << "the pages of the replaced file were reused";
    EXPECT_TRUE(fs->ForceDirectories("d"));
    EXPECT_EQ(fs->FileCreate("d"), kKSFSCannotReplaceFile);
    const std::int32_t h = fs->FileOpen("f.dat", fmOpenRead);
    EXPECT_EQ(fs->FileCreate("f.dat"), kKSFSCannotReplaceFile) << "an open file is not replaced";
    fs->FileClose(h);
}

// The constructor without page size, extent and part size arguments gives 4096-byte pages and
// 8-page extents, and stores compression level 0 even though zlibMax was passed.
TEST_F(TKSingleFileSystemTest, ShortFormCreatesTheNormalGeometryAndStoresNoCompression) {
    TKSingleFileSystem fs(Path(), kFileModeCreate, "", "", "", zlibMax);
    const TSingleFileHeader& h = fs.PageFileManager().Header();
    EXPECT_EQ(h.PageSize, 4096);
    EXPECT_EQ(h.ExtentPageCount, 8);
    EXPECT_EQ(h.CompressionLevel, 0);
    EXPECT_TRUE(fs.IsKSFSRelativeOffsets());
    EXPECT_FALSE(fs.Encrypted());
    EXPECT_FALSE(fs.InMemory());
}

// A write sink that loses every page write after the first `limit` ones, as a crash would.
// Pages are written whole or not at all (header and data of one page count as one write).
struct CrashPoint {
    std::int64_t limit = -1;  // -1: never crash
    // Page writes let through so far.
    std::int64_t pages_written = 0;
    // Whether the write that began the current page was lost; later writes into the same page and
    // SetSize follow that decision.
    bool refusing = false;
};

// Forwards everything to the real file until a set number of page writes, then loses writes by
// reporting 0 bytes and ignores SetSize.
class CrashingFile final : public OsFile {
public:
    CrashingFile(std::unique_ptr<OsFile> inner, CrashPoint& crash) : inner_(std::move(inner)), crash_(crash) {}
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        return inner_->ReadAt(offset, buffer, count);
    }
    std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) override {
        // A write starting 280 bytes past a multiple of 4096 begins a page, the same offsets
        // FlipHostByte uses. Writes anywhere else, including header bytes below offset 280 where
        // the remainder is negative, are not counted and follow the last decision.
        if ((offset - 280) % 4096 == 0) {
            // Once pages_written reaches limit every later page write is refused; with limit 0 the
            // very first one is.
            crash_.refusing = crash_.limit >= 0 && crash_.pages_written >= crash_.limit;
            if (!crash_.refusing) ++crash_.pages_written;
        }
        return crash_.refusing ? 0 : inner_->WriteAt(offset, buffer, count);
    }
    std::int64_t Size() override { return inner_->Size(); }
    void SetSize(std::int64_t size) override {
        // Once writes are lost, a resize is lost as well.
        if (!crash_.refusing) inner_->SetSize(size);
    }
    void Flush() override { inner_->Flush(); }

private:
    std::unique_ptr<OsFile> inner_;
    CrashPoint& crash_;
};

// Runs a delete and two shrinks of a.dat with a crash after 0, 1, 2, ... page writes until a run
// completes. Each crash must leave a.dat whole, finished or in the one allowed middle state, and
// must never leave a live page marked free.
TEST_F(TKSingleFileSystemTest, CrashWhileFreeingPagesOnlyLeaksThem) {
    // a spans four pages and b two.
    const std::string a = Pattern(3 * kDataSize + 7, 4), b = Pattern(2 * kDataSize, 5);
    struct Operation {
        const char* name;
        std::function<void(TKSingleFileSystem&)> run;
        std::string after;   // content of a.dat once the operation completed; "-" = deleted
        std::string during;  // a third state a crash may leave, or empty
    };
    // Builds an operation that cuts a.dat to the given size through a writing handle.
    const auto shrink = [](std::int64_t size) {
        return [size](TKSingleFileSystem& fs) {
            const std::int32_t h = fs.FileOpen("a.dat", kReadWrite);
            fs.FileSetSize(h, size);
            fs.FileClose(h);
        };
    };
    // Cut at 100, the last kept page is first zeroed after byte 100 while the record still has the old size.
    std::string zeroed_tail = a;
    // Page 0's data ends at byte kDataSize, so only the first page is zeroed past byte 100 and the
    // other pages keep a's bytes.
    std::fill(zeroed_tail.begin() + 100, zeroed_tail.begin() + kDataSize, '\0');
    const Operation operations[] = {
        {"delete", [](TKSingleFileSystem& fs) { fs.DeleteFile("a.dat"); }, "-", ""},
        {"shrink", shrink(100), a.substr(0, 100), zeroed_tail},
        {"shrink to 0", shrink(0), "", ""},
    };
    for (const Operation& op : operations) {
        // No upper bound: the loop ends at the break once an operation runs without losing a
        // write.
        for (std::int64_t limit = 0;; ++limit) {
            SCOPED_TRACE(std::string(op.name) + ", crash after page write " + std::to_string(limit));
            {
                // Each run starts from a fresh volume, since the previous run may have left it
                // damaged.
                auto fs = Create(Path(), kVolumeKinds[0]);
                Put(*fs, "a.dat", a);
                Put(*fs, "b.dat", b);
            }
            // Sets limit only; pages_written starts at 0 and refusing at false.
            CrashPoint crash{limit};
            {
                auto fs = Open(Path());
                // The first part's handle is wrapped after opening, so the open itself writes
                // through unhindered.
                dynamic_cast<TKSFSDiskFile&>(fs->PageFileManager().File().PartFile(0))
                    .WrapHandle([&](std::unique_ptr<OsFile> inner) {
                        return std::make_unique<CrashingFile>(std::move(inner), crash);
                    });
                // A lost write may surface as an Exception. Leaving the scope then destroys the
                // volume while writes are still being lost.
                try {
                    op.run(*fs);
                } catch (const Exception&) {
                    // The crash: the process would have stopped here.
                }
            }
            auto fs = Open(Path());
            // A page freed while a live file still used it would fail here.
            ExpectLiveFilesOnUsedPages(*fs);
            const std::string now = fs->FileExists("a.dat") ? Get(*fs, "a.dat") : "-";
            // Only three outcomes are allowed: untouched, finished, or the extra state the
            // operation lists.
            EXPECT_TRUE(now == a || now == op.after || (!op.during.empty() && now == op.during))
                << "a.dat has " << now.size() << " bytes";
            // Allocating four pages would overwrite any page wrongly marked free, and the reads of
            // b.dat and a.dat after it would then differ.
            Put(*fs, "c.dat", Pattern(4 * kDataSize, 6));  // takes whatever pages are free
            EXPECT_TRUE(SameBytes(Get(*fs, "b.dat"), b));
            if (now != "-") {
                EXPECT_TRUE(SameBytes(Get(*fs, "a.dat"), now));
            }
            // refusing stays false only if no page write was lost in this run.
            if (!crash.refusing) break;  // the operation ran to its end
        }
    }
}

// A disk that is full: the file cannot grow.
class FullDiskFile final : public OsFile {
public:
    // Stands in for a full disk: writes are cut at the current end of the file, and any growth
    // throws OsError with code 28.
    explicit FullDiskFile(std::unique_ptr<OsFile> inner) : inner_(std::move(inner)) {}
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        return inner_->ReadAt(offset, buffer, count);
    }
    std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) override {
        // room is the number of bytes between offset and the end, so a write starting at or past
        // the end writes nothing.
        const std::int64_t room = std::max<std::int64_t>(0, inner_->Size() - offset);
        return inner_->WriteAt(offset, buffer, std::min<std::size_t>(count, static_cast<std::size_t>(room)));
    }
    std::int64_t Size() override { return inner_->Size(); }
    void SetSize(std::int64_t size) override {
        // Shrinking and same-size calls still go through.
        if (size > inner_->Size()) throw OsError("SetSize - No space left on device", 28);
        inner_->SetSize(size);
    }
    void Flush() override { inner_->Flush(); }

private:
    std::unique_ptr<OsFile> inner_;
};

// On a full disk both FileWrite and FileSetSize fail with kKSFSDiskFull, each calls OnDiskFull
// once, and the file keeps its one byte.
TEST_F(TKSingleFileSystemTest, OutOfSpaceFiresOnDiskFull) {
    auto fs = Create(Path(), kVolumeKinds[0]);
    // The file gets its page before the disk is made full.
    Put(*fs, "f.dat", "x");
    dynamic_cast<TKSFSDiskFile&>(fs->PageFileManager().File().PartFile(0))
        .WrapHandle([](std::unique_ptr<OsFile> inner) { return std::make_unique<FullDiskFile>(std::move(inner)); });
    int fired = 0;
    fs->OnDiskFull = [&](TKSingleFileSystem&) { ++fired; };
    const std::int32_t h = fs->FileOpen("f.dat", kReadWrite);
    const std::string big = Pattern(20 * kDataSize, 16);
    // Twenty pages cannot fit in the space left, so nothing is reported as written.
    EXPECT_EQ(fs->FileWrite(h, big.data(), static_cast<std::int32_t>(big.size())), 0);
    EXPECT_EQ(fs->LastError(), kKSFSDiskFull);
    EXPECT_EQ(fs->FileSetSize(h, big.size()), kKSFSDiskFull);
    // One call for the write and one for the resize.
    EXPECT_EQ(fired, 2);
    // The size stayed 1: the failed calls left no partial growth.
    EXPECT_EQ(fs->FileSeek(h, 0, 2), 1);
    fs->FileClose(h);
    EXPECT_EQ(Get(*fs, "f.dat"), "x");
}

// A disk whose writes fail for any buffer that holds the marker.
class MarkerFailingFile final : public OsFile {
public:
    // Fails every write whose buffer contains marker, reporting 0 written, and passes all other
    // writes through.
    MarkerFailingFile(std::unique_ptr<OsFile> inner, std::string marker)
        : inner_(std::move(inner)), marker_(std::move(marker)) {}
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        return inner_->ReadAt(offset, buffer, count);
    }
    std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) override {
        // The check is made per write call, so the write whose bytes hold the marker fails whole.
        if (std::string_view(static_cast<const char*>(buffer), count).find(marker_) != std::string_view::npos) return 0;
        return inner_->WriteAt(offset, buffer, count);
    }
    std::int64_t Size() override { return inner_->Size(); }
    void SetSize(std::int64_t size) override { inner_->SetSize(size); }
    void Flush() override { inner_->Flush(); }

private:
    std::unique_ptr<OsFile> inner_;
    std::string marker_;
};

// New pages of a write are not zeroed before their data goes in: when the write stops half-way,
// the pages it took beyond what it wrote go back, so neither a later growth nor the checker ever
// sees the bytes a deleted file left in them.
TEST_F(TKSingleFileSystemTest, WriteStoppedHalfWayLeavesNoStaleBytes) {
    // A plain volume whose free pages still hold old.dat's bytes, then a one-byte f.dat to append
    // to.
    auto fs = Create(Path(), kVolumeKinds[0]);
    // Eight pages of recognisable bytes, so any that leaked into f.dat would show in the
    // comparison.
    const std::string stale = Pattern(8 * kDataSize, 21);
    Put(*fs, "old.dat", stale);
    // Deleting leaves the eight pages free with their old bytes still on the disk.
    ASSERT_TRUE(fs->DeleteFile("old.dat"));
    Put(*fs, "f.dat", "y");
    std::string data = Pattern(5 * kDataSize, 22);
    const std::string marker = "<<stop here>>";
    // f.dat already holds 1 byte, so data index 3 * kDataSize - 1 + 100 is file offset 3 *
    // kDataSize + 100, byte 100 of the file's fourth page.
    data.replace(3 * kDataSize - 1 + 100, marker.size(), marker);  // in the fourth page of the file
    dynamic_cast<TKSFSDiskFile&>(fs->PageFileManager().File().PartFile(0))
        .WrapHandle([&](std::unique_ptr<OsFile> inner) {
            return std::make_unique<MarkerFailingFile>(std::move(inner), marker);
        });
    const std::int32_t h = fs->FileOpen("f.dat", kReadWrite);
    // Moves to the end, offset 1, so the write appends.
    fs->FileSeek(h, 0, 2);
    // The old last page is rewritten on its own; how much of the rest goes out before the failing
    // write depends on how the pages are grouped.
    const std::int32_t written = fs->FileWrite(h, data.data(), static_cast<std::int32_t>(data.size()));
    // At least the kDataSize - 1 bytes that complete the first page, which is rewritten on its
    // own.
    EXPECT_GE(written, kDataSize - 1);
    // The pages before the one holding the marker take 3 * kDataSize - 1 bytes of data, so the
    // count stays below 3 * kDataSize.
    EXPECT_LT(written, 3 * kDataSize);
    EXPECT_NE(fs->LastError(), 0);
    // The size is exactly the byte already there plus the count reported written.
    EXPECT_EQ(fs->FileSeek(h, 0, 2), 1 + written);
    const auto grown = static_cast<std::int64_t>(1 + data.size());
    // Growing over the pages the write took must show zeros, never old.dat's bytes.
    ASSERT_EQ(fs->FileSetSize(h, grown), grown);
    fs->FileClose(h);
    // Expected: the first byte, the reported part of data, then zeros up to the full length.
    const std::string expected = "y" + data.substr(0, static_cast<std::size_t>(written)) +
                                 std::string(data.size() - static_cast<std::size_t>(written), '\0');
    EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), expected));
    // Closed before CheckVolume, which reads the host file.
    fs.reset();
    const VolumeCheckReport report = CheckVolume(Path(), "");
    EXPECT_TRUE(report.Clean()) << report.Problems.front();
}

// Repair tests share one damaged encrypted volume: a.dat, d\b.dat, and c.dat under its own
// password.
class TKSingleFileSystemRepair : public TKSingleFileSystemTest {
protected:
    // An encrypted volume with three files and a folder; one byte of the second data page of
    // b.dat is flipped on the disk.
    void MakeDamagedVolume() {
        {
            auto fs = Create(Path(), kVolumeKinds[1]);
            ASSERT_TRUE(fs->ForceDirectories("d"));
            Put(*fs, "a.dat", a_);
            Put(*fs, "d\\b.dat", b_);
            Put(*fs, "c.dat", c_, "own");
            damaged_page_ = DataPages(*fs, "d\\b.dat").at(1);
        }
        // Skips the 280 bytes before page 0, then the page's 32 non-data bytes, and lands on data
        // byte 100 of b.dat's second page.
        FlipHostByte(Path(), 280 + std::int64_t{damaged_page_} * 4096 + 32 + 100);
    }
    // Lists which of these host names exist; a repair that ends well leaves only vol.kdb.
    std::vector<std::string> DirectoryListing() const {
        std::vector<std::string> names;
        for (const char* name : {"vol.kdb", "vol.kdb_new", "vol.kdb0", "vol.kdb1"})
            if (DiskFileExists(Path(name))) names.push_back(name);
        return names;
    }
    // a_ takes three pages, b_ exactly three, and c_ two, since 5000 is more than kDataSize.
    const std::string a_ = Pattern(2 * kDataSize + 5, 7), b_ = Pattern(3 * kDataSize, 8), c_ = Pattern(5000, 9);
    // Volume page number of b.dat's second data page, set by MakeDamagedVolume.
    std::int32_t damaged_page_ = 0;
};

// A repair that deletes damaged files drops only the file with the bad page, keeps its folder and
// the other files, and leaves a volume that reopens encrypted with no other host files beside it.
TEST_F(TKSingleFileSystemRepair, DeleteCorruptedFilesDropsTheDamagedFile) {
    MakeDamagedVolume();
    auto fs = Open(Path(), "s3cret");
    std::string log;
    ASSERT_TRUE(fs->Repair(log, true)) << log;
    // The log names the path from the root, and the line ends with a space before CR LF.
    EXPECT_EQ(log, "File \"\\d\\b.dat\" deleted. \r\n");
    EXPECT_FALSE(fs->FileExists("d\\b.dat"));
    EXPECT_TRUE(fs->DirectoryExists("d"));
    EXPECT_TRUE(SameBytes(Get(*fs, "a.dat"), a_));
    EXPECT_TRUE(SameBytes(Get(*fs, "c.dat", "own"), c_));
    fs.reset();
    // Only vol.kdb remains, with no temporary or numbered files.
    EXPECT_EQ(DirectoryListing(), std::vector<std::string>{"vol.kdb"});
    auto reopened = Open(Path(), "s3cret");
    EXPECT_TRUE(reopened->Encrypted());
    EXPECT_TRUE(SameBytes(Get(*reopened, "a.dat"), a_));
    ExpectLiveFilesOnUsedPages(*reopened);
}

// Without deletion the damaged file is kept. Reading across its bad page throws FileDamaged
// without moving the position, so pages before and after it still read.
TEST_F(TKSingleFileSystemRepair, WithoutDeleteCorruptedFilesTheDamageStaysVisible) {
    MakeDamagedVolume();
    auto fs = Open(Path(), "s3cret");
    std::string log;
    ASSERT_TRUE(fs->Repair(log, false)) << log;
    // The log names the page by its index within the file, counting from 0.
    EXPECT_EQ(log, "File \"\\d\\b.dat\" page 1 damaged\r\n");
    const std::int32_t h = fs->FileOpen("d\\b.dat", fmOpenRead);
    std::string buffer(b_.size(), '\0');
    // Reading the whole file reaches page 1 and throws.
    EXPECT_THAT([&] { fs->FileRead(h, buffer.data(), static_cast<std::int32_t>(buffer.size())); },
                ThrowsMessage<FileDamaged>(::testing::MatchesRegex(
                    "TKSingleFileSystem.FileRead - page [0-9]+ of the file is damaged, code -11")));
    // LastError holds the checksum code after the throw.
    EXPECT_EQ(fs->LastError(), kChecksumMismatch);
    // The read changed nothing: the pages before the damaged one still read, and so do those after.
    EXPECT_EQ(fs->FileRead(h, buffer.data(), kDataSize), kDataSize);
    EXPECT_EQ(buffer.substr(0, kDataSize), b_.substr(0, kDataSize));
    // Now at the damaged page, even a one-byte read throws.
    EXPECT_THROW(fs->FileRead(h, buffer.data(), 1), FileDamaged);
    // Seeking past the damaged page to page 2 reads normally.
    EXPECT_EQ(fs->FileSeek(h, 2 * kDataSize, 0), 2 * kDataSize);
    EXPECT_EQ(fs->FileRead(h, buffer.data(), kDataSize), kDataSize);
    EXPECT_EQ(buffer.substr(0, kDataSize), b_.substr(2 * kDataSize));
    fs->FileClose(h);
    EXPECT_TRUE(SameBytes(Get(*fs, "a.dat"), a_));
    EXPECT_TRUE(SameBytes(Get(*fs, "c.dat", "own"), c_));
}

// Repair must not touch an unrelated host file already named vol.kdb_new, nor pick another name
// beside it, and it must keep the current folder.
TEST_F(TKSingleFileSystemRepair, KeepsWhatSitsUnderTheNewVolumeNameAndTheCurrentFolder) {
    MakeDamagedVolume();
    { std::ofstream(Path("vol.kdb_new")) << "keep me"; }
    auto fs = Open(Path(), "s3cret");
    // The current folder is set before the repair so its survival can be checked.
    ASSERT_TRUE(fs->SetCurrentDir("d"));
    std::string log;
    ASSERT_TRUE(fs->Repair(log, true)) << log;
    EXPECT_EQ(HostBytes(Path("vol.kdb_new")), "keep me");
    EXPECT_EQ(fs->GetCurrentDir(), "\\d");
    // No other names were made.
    EXPECT_FALSE(DiskFileExists(Path("vol.kdb_new1")));
    EXPECT_FALSE(DiskFileExists(Path("vol.kdb0")));
}

// Repair refuses while a handle is open, and a repair cancelled from OnProgress restores the
// volume byte for byte and leaves no extra host files.
TEST_F(TKSingleFileSystemRepair, CancelLeavesTheOriginalAndOpenHandlesRefuse) {
    MakeDamagedVolume();
    auto fs = Open(Path(), "s3cret");
    const std::int32_t h = fs->FileOpen("a.dat", fmOpenRead);
    std::string log;
    // Checked before any rebuild, with the handle to a.dat still open.
    EXPECT_FALSE(fs->Repair(log, true));
    EXPECT_EQ(fs->LastError(), kKSFSFileBusy);
    fs->FileClose(h);
    // Opening a file in a writable volume records its access time, which may change the
    // directory's bytes: the original is taken once that is on the disk.
    fs.reset();
    // Taken after reopening and closing, so the access time recorded by the FileOpen above is
    // already in these bytes.
    const std::string before = HostBytes(Path());
    fs = Open(Path(), "s3cret");
    std::vector<double> progress;
    fs->OnProgress = [&](TKSingleFileSystem&, double percent, bool& cancel) {
        progress.push_back(percent);
        // Cancels on the second progress call.
        cancel = progress.size() == 2;
    };
    EXPECT_FALSE(fs->Repair(log, true));
    EXPECT_EQ(log, "RepairFile cancelled. Original file restored.\r\n");
    // No progress call came after the cancel.
    EXPECT_EQ(progress.size(), 2u);
    fs.reset();
    // The restored volume matches the saved bytes exactly.
    EXPECT_EQ(HostBytes(Path()), before);
    EXPECT_EQ(DirectoryListing(), std::vector<std::string>{"vol.kdb"});
    fs = Open(Path(), "s3cret");
    EXPECT_TRUE(SameBytes(Get(*fs, "a.dat"), a_));
}

// Repairing one 400-page file reports progress page by page: a cancel at 50 stops mid-file and
// restores the volume, and a full run rises in steps of at most one point to exactly 100.
TEST_F(TKSingleFileSystemTest, RebuildProgressMovesWithThePagesOfALargeFile) {
    {
        auto fs =
            std::make_unique<TKSingleFileSystem>(Path(), kFileModeCreate, false, "", "", "", ksfsNone, 4096, 8, -1);
        // 400 * 4064 is 400 full pages, 4064 being kDataSize.
        Put(*fs, "big.dat", Pattern(400 * 4064, 16));
    }
    const std::string before = HostBytes(Path());
    auto fs = Open(Path());
    std::vector<double> seen;
    fs->OnProgress = [&](TKSingleFileSystem&, double percent, bool& cancel) {
        seen.push_back(percent);
        // Cancels from the first report at or above 50.
        cancel = percent >= 50;
    };
    std::string log;
    EXPECT_FALSE(fs->Repair(log, false));
    EXPECT_EQ(log, "RepairFile cancelled. Original file restored.\r\n");
    ASSERT_GT(seen.size(), 100u) << "one step per page";
    // Stopped soon after 50: the last report is below 52.
    EXPECT_LT(seen.back(), 52.0) << "cancelled in the middle of the file";
    fs.reset();
    EXPECT_EQ(HostBytes(Path()), before);

    fs = Open(Path());
    seen.clear();
    fs->OnProgress = [&](TKSingleFileSystem&, double percent, bool&) { seen.push_back(percent); };
    ASSERT_TRUE(fs->Repair(log, false));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // No two reports in a row differ by more than one point.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i] - seen[i - 1], 1.0) << "a jump at step " << i;
    EXPECT_EQ(seen.back(), 100.0);
    EXPECT_TRUE(SameBytes(Get(*fs, "big.dat"), Pattern(400 * 4064, 16)));
}

// If the rebuilt volume's first part disappears just before the swap, Repair fails with
// kKSFSSwapFailed, the old volume stays open and whole with its part count, and the rebuilt
// volume's other parts are removed.
TEST_F(TKSingleFileSystemTest, FailedSwapReopensTheOldVolume) {
    {
        auto fs =
            std::make_unique<TKSingleFileSystem>(Path(), kFileModeCreate, false, "", "", "", ksfsNone, 4096, 8, 20000);
        Put(*fs, "f.dat", Pattern(30000, 15));
    }
    // vol.kdb1 is the second part.
    ASSERT_TRUE(DiskFileExists(Path("vol.kdb1")));
    auto fs = Open(Path());
    const std::size_t parts = fs->PageFileManager().File().PartCount();
    // Just before the swap, something else takes the rebuilt volume's first part away.
    int seen = 0;
    // The hook sees host paths as they change; on the second change to vol.kdb_new that file is
    // renamed away to taken.
    SetDiskChangeHook([&](const std::string& path) {
        if (ExtractFileName(path) == "vol.kdb_new" && ++seen == 2) std::filesystem::rename(path, Path("taken"));
    });
    std::string log;
    EXPECT_FALSE(fs->Repair(log, false));
    // Clears the hook so later tests run without it.
    SetDiskChangeHook({});
    EXPECT_EQ(fs->LastError(), kKSFSSwapFailed);
    EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), Pattern(30000, 15)));
    EXPECT_EQ(fs->PageFileManager().File().PartCount(), parts);
    fs.reset();
    // The old volume's parts, and what was taken; the rebuilt volume's later parts are gone.
    std::size_t names = 0;
    // Counts the regular files in the test directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) names += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(names, parts + 1);
}

// A new password re-enciphers every page, an empty password removes volume encryption while files
// with their own password stay enciphered, and a later password enciphers the volume again;
// content survives each change.
TEST_F(TKSingleFileSystemTest, ChangeEncryptionReenciphersOrRemovesIt) {
    // Markers are searched in raw host bytes, so they are found only where pages are stored plain.
    const std::string marker = "PLAIN-MARKER-" + Pattern(300, 10);
    const std::string own = "OWN-MARKER-" + Pattern(300, 11);
    {
        auto fs = Create(Path(), kVolumeKinds[1]);
        ASSERT_TRUE(fs->ForceDirectories("d"));
        Put(*fs, "d\\m.dat", marker);
        Put(*fs, "o.dat", own, "own");
        const std::int32_t h = fs->FileOpen("z.dat", kFileModeCreate);
        fs->FileSetSize(h, 3 * kDataSize);  // zero-filled pages are stored plain
        fs->FileClose(h);
    }
    // An encrypted volume shows no marker text in the host file.
    EXPECT_EQ(HostBytes(Path()).find("PLAIN-MARKER"), std::string::npos);

    auto fs = Open(Path(), "s3cret");
    // New password, control question and answer in one call.
    ASSERT_TRUE(fs->ChangeEncryption("other", "Q?", "A"));
    EXPECT_EQ(fs->Password(), "other");
    EXPECT_EQ(fs->GetControlQuestion(), "Q?");
    EXPECT_TRUE(SameBytes(Get(*fs, "d\\m.dat"), marker));
    fs.reset();
    // The old password no longer opens the volume.
    EXPECT_THAT([&] { Open(Path(), "s3cret"); }, ThrowsMessage<Exception>(HasSubstr("invalid password")));
    fs = Open(Path(), "other");
    EXPECT_TRUE(SameBytes(Get(*fs, "o.dat", "own"), own));
    EXPECT_TRUE(SameBytes(Get(*fs, "z.dat"), std::string(3 * kDataSize, '\0')));

    // An empty password removes the volume encryption.
    ASSERT_TRUE(fs->ChangeEncryption("", "", ""));
    EXPECT_FALSE(fs->Encrypted());
    EXPECT_EQ(fs->Password(), "");
    fs.reset();
    EXPECT_FALSE(IsKSFSFileEncrypted(Path()));
    const std::string bytes = HostBytes(Path());
    EXPECT_NE(bytes.find(marker), std::string::npos) << "pages are plain";
    EXPECT_EQ(bytes.find("OWN-MARKER"), std::string::npos) << "a file's own password still enciphers it";
    fs = Open(Path(), "");
    EXPECT_TRUE(SameBytes(Get(*fs, "d\\m.dat"), marker));
    EXPECT_TRUE(SameBytes(Get(*fs, "o.dat", "own"), own));
    EXPECT_TRUE(SameBytes(Get(*fs, "z.dat"), std::string(3 * kDataSize, '\0')));
    // The rebuild left no live page marked free.
    ExpectLiveFilesOnUsedPages(*fs);

    ASSERT_TRUE(fs->ChangeEncryption("again", "", ""));  // and back to an enciphered volume
    EXPECT_TRUE(fs->Encrypted());
    fs.reset();
    EXPECT_EQ(HostBytes(Path()).find("PLAIN-MARKER"), std::string::npos);
    fs = Open(Path(), "again");
    EXPECT_TRUE(SameBytes(Get(*fs, "d\\m.dat"), marker));
}

// A password or control question the header cannot take makes creation and ChangeEncryption throw,
// and leaves the existing volume and its directory exactly as before.
TEST_F(TKSingleFileSystemTest, APasswordHeaderThatCannotBeMadeChangesNothing) {
    {
        auto fs = Create(Path(), kVolumeKinds[1]);
        Put(*fs, "f", Pattern(5000, 1));
    }
    const std::string before = HostBytes(Path());
    // A 33-character password and a 101-character question, lengths these calls are expected to
    // refuse.
    const std::string too_long(33, 'p'), question(101, 'q');
    // Two creations over the existing file and two changes on an opened volume.
    const std::function<void()> attempts[] = {
        [&] { TKSingleFileSystem(Path(), kFileModeCreate, too_long, "", "", ksfsNone); },
        [&] { TKSingleFileSystem(Path(), kFileModeCreate, "pw", question, "answer", ksfsNone); },
        [&] { Open(Path(), kVolumeKinds[1].password)->ChangeEncryption(too_long, "", ""); },
        [&] { Open(Path(), kVolumeKinds[1].password)->ChangeEncryption("pw", question, "answer"); },
    };
    for (const auto& attempt : attempts) {
        EXPECT_THROW(attempt(), Exception);
        EXPECT_TRUE(SameBytes(HostBytes(Path()), before));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1);  // no "_new" left
    }
}

// Changing only the control question and answer while keeping the password keeps the volume key:
// no rebuild, pages still decipher, and the new answer recovers the password.
TEST_F(TKSingleFileSystemTest, SamePasswordKeepsTheVolumeKey) {
    {
        auto fs = Create(Path(), kVolumeKinds[1]);
        Put(*fs, "f.dat", Pattern(9000, 12));
    }
    const std::int64_t size = HostBytes(Path()).size();
    {
        auto fs = Open(Path(), "s3cret");
        int calls = 0;
        fs->OnProgress = [&](TKSingleFileSystem&, double, bool&) { ++calls; };
        ASSERT_TRUE(fs->ChangeEncryption("s3cret", "Colour?", "blue"));
        // A header-only change makes two progress reports.
        EXPECT_EQ(calls, 2);
    }
    EXPECT_EQ(static_cast<std::int64_t>(HostBytes(Path()).size()), size) << "no rebuild";
    auto fs = Open(Path(), "s3cret");
    EXPECT_EQ(fs->GetControlQuestion(), "Colour?");
    EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), Pattern(9000, 12))) << "pages still decipher: the key was kept";
    std::string password;
    // The answer blue deciphers the stored password.
    EXPECT_TRUE(DecodePasswordByAnswer(fs->PageFileManager().Header().PasswordHeader, "blue", password));
    EXPECT_EQ(password, "s3cret");
}

// MakeSFX puts a stub in front of a volume and the result still opens as a volume, SaveToFile
// copies the volume, both refuse to write over their own sources, and bad arguments throw fixed
// messages.
TEST_F(TKSingleFileSystemTest, MakeSFXAndSaveToFile) {
    const std::string stub = Path("stub.bin"), exe = Path("app.exe"), copy = Path("copy.kdb");
    {
        // A 3000-byte stub of S bytes, easy to find at the front of the result.
        std::ofstream(stub, std::ios::binary) << std::string(3000, 'S');
        auto fs = Create(Path(), kVolumeKinds[1]);
        Put(*fs, "f.dat", Pattern(7000, 13));
        fs->SaveToFile(copy);
        // SaveToFile refuses the volume's own host file.
        EXPECT_THAT([&] { fs->SaveToFile(Path()); }, ThrowsMessage<Exception>(HasSubstr("is a file of the volume")));
        // A path naming the same file through /./ is caught too.
        EXPECT_THAT([&] { fs->SaveToFile(dir_.Path() + "/./vol.kdb"); },
                    ThrowsMessage<Exception>(HasSubstr("is a file of the volume")));
    }
    const std::string volume_bytes = HostBytes(Path()), stub_bytes = HostBytes(stub);
    MakeSFX(Path(), stub, exe);
    // The executable starts with the stub unchanged.
    EXPECT_EQ(HostBytes(exe).substr(0, 3000), stub_bytes);
    for (const std::string& file : {exe, copy}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(IsKSFSFile(file));
        // Both the executable and the copy open with the volume password.
        auto fs = Open(file, "s3cret", kReadShared);
        EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), Pattern(7000, 13)));
    }

    EXPECT_THAT([&] { MakeSFX(Path(), "", exe); },
                ThrowsMessage<Exception>(StrEq("MakeSFX - SFXStub file name is blank")));
    EXPECT_THAT([&] { MakeSFX(Path(), Path("none"), exe); },
                ThrowsMessage<Exception>(StrEq("MakeSFX - Cannot open file " + Path("none"))));
    EXPECT_THAT([&] { MakeSFX(Path("none.kdb"), stub, exe); },
                ThrowsMessage<Exception>(StrEq("MakeSFX - Cannot open file " + Path("none.kdb"))));
    // A stub passed as the volume fails as a volume that cannot be opened.
    EXPECT_THAT([&] { MakeSFX(stub, stub, exe); },
                ThrowsMessage<Exception>(StrEq("MakeSFX - Cannot open file " + stub)));
    // The target may be neither the stub nor the volume, under any spelling of the path.
    for (const std::string& target : {stub, Path(), dir_.Path() + "/./stub.bin"})
        EXPECT_THAT([&] { MakeSFX(Path(), stub, target); },
                    ThrowsMessage<Exception>(HasSubstr("MakeSFX - the target is a source file")));
    // The failed calls left both sources unchanged.
    EXPECT_EQ(HostBytes(Path()), volume_bytes);
    EXPECT_EQ(HostBytes(stub), stub_bytes);
}

// An in-memory volume created over an existing host file loads its content, takes new files,
// refuses Repair, and never writes the host file.
TEST_F(TKSingleFileSystemTest, InMemoryVolumeLoadsAnExistingFileAndLeavesItAlone) {
    {
        auto fs = Create(Path(), kVolumeKinds[1]);
        Put(*fs, "f.dat", "on disk");
    }
    const std::string before = HostBytes(Path());
    // kFileModeCreate with in-memory set loads the existing file instead of replacing it.
    auto fs =
        std::make_unique<TKSingleFileSystem>(Path(), kFileModeCreate, true, "s3cret", "", "", ksfsNone, 4096, 8, -1);
    EXPECT_TRUE(fs->InMemory());
    EXPECT_TRUE(SameBytes(Get(*fs, "f.dat"), "on disk"));
    Put(*fs, "g.dat", "in memory");
    std::string log;
    // Repair fails on a volume held in memory.
    EXPECT_FALSE(fs->Repair(log, false));
    fs.reset();
    // g.dat stayed in memory, so the host file is as before.
    EXPECT_EQ(HostBytes(Path()), before);
}

// A writable opening that changes nothing leaves the volume file as it was, its modification
// time included: a page written again with the same bytes would move that time.
TEST_F(TKSingleFileSystemTest, WritableOpeningThatChangesNothingWritesNothing) {
    // Put on a temporary volume, which is closed when the statement ends.
    Put(*Create(Path(), kVolumeKinds[0]), "a.bin", Pattern(5000, 1));
    const auto modified = [&] { return std::filesystem::last_write_time(Path()); };
    // The kernel stamps modification times from a clock that moves every few milliseconds.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    std::string bytes = HostBytes(Path());
    auto stamp = modified();
    settle();
    // Opens writable and closes without any other call.
    Open(Path()).reset();
    EXPECT_TRUE(SameBytes(HostBytes(Path()), bytes)) << "opened and closed";
    EXPECT_EQ(modified(), stamp) << "opened and closed";
    // Opening a file records its access time, in steps of 2 seconds: a second opening within the
    // same step has nothing to record (an attempt that straddles a step is made again).
    bool same_step = false;
    // Up to five tries to get both file opens within one step of the clock.
    for (int attempt = 0; attempt < 5 && !same_step; ++attempt) {
        // NowFileTime is sampled before and after; equal samples mean no step boundary passed in
        // between.
        const std::int64_t step = NowFileTime();
        auto fs = Open(Path());
        fs->FileClose(fs->FileOpen("a.bin", fmOpenRead));
        bytes = HostBytes(Path());
        stamp = modified();
        settle();
        fs->FileClose(fs->FileOpen("a.bin", fmOpenRead));
        fs.reset();
        same_step = NowFileTime() == step;
        if (!same_step) continue;
        EXPECT_TRUE(SameBytes(HostBytes(Path()), bytes)) << "a file opened again";
        EXPECT_EQ(modified(), stamp) << "a file opened again";
    }
    // At least one attempt must have fallen within a single step.
    EXPECT_TRUE(same_step);
}

// On a volume split into parts, the free functions detect, check, rename and delete all of its
// parts together.
TEST_F(TKSingleFileSystemTest, FreeFunctionsWorkOnAllParts) {
    {
        auto fs =
            std::make_unique<TKSingleFileSystem>(Path(), kFileModeCreate, false, "", "", "", ksfsNone, 4096, 8, 20000);
        Put(*fs, "f.dat", Pattern(30000, 14));
    }
    ASSERT_TRUE(DiskFileExists(Path("vol.kdb1")));
    EXPECT_TRUE(IsKSFSFile(Path()));
    EXPECT_FALSE(IsKSFSFileEncrypted(Path()));
    // An unencrypted volume accepts any password.
    EXPECT_TRUE(IsKSFSPasswordValid(Path(), "anything"));
    // Renaming moves the numbered parts along with the first.
    EXPECT_TRUE(RenameKSFSFile(Path(), Path("moved.kdb")));
    EXPECT_FALSE(DiskFileExists(Path()));
    EXPECT_TRUE(DiskFileExists(Path("moved.kdb1")));
    EXPECT_TRUE(SameBytes(Get(*Open(Path("moved.kdb")), "f.dat"), Pattern(30000, 14)));
    EXPECT_TRUE(DeleteKSFSFile(Path("moved.kdb")));
    EXPECT_FALSE(DiskFileExists(Path("moved.kdb")));
    EXPECT_FALSE(DiskFileExists(Path("moved.kdb1")));
    EXPECT_FALSE(IsKSFSFile(Path("moved.kdb")));
}

// Names listed by a search of the root, in order.
std::vector<std::string> Listing(TKSingleFileSystem& fs) {
    std::vector<std::string> names;
    TSearchRec rec;
    // Searches the root for every name, in the order FindNext returns them.
    for (std::int32_t r = fs.FindFirst("\\*", faAnyFile, rec); r == 0; r = fs.FindNext(rec)) names.push_back(rec.Name);
    fs.FindClose(rec);
    return names;
}

// Writes content through a replacement of name and returns its handle (not committed).
std::int32_t StartReplace(TKSingleFileSystem& fs, const std::string& name, const std::string& content) {
    // The replacement handle is written like any file handle and left open for a commit or an
    // abort.
    const std::int32_t h = fs.BeginFileReplace(name);
    EXPECT_GE(h, 0) << "code " << fs.LastError();
    EXPECT_EQ(fs.FileWrite(h, content.data(), static_cast<std::int32_t>(content.size())),
              static_cast<std::int32_t>(content.size()));
    return h;
}

// BeginFileReplace writes into a temporary file that no listing shows: the old file stays until
// CommitFileReplace swaps the new one in, an abort keeps the old file, and an unfinished
// replacement is cleared by the next writable open.
TEST_F(TKSingleFileSystemTest, ReplacementIsWholeOrNothing) {
    const std::string old_content = Pattern(3 * kDataSize + 5, 1), new_content = Pattern(5 * kDataSize + 9, 2);
    Put(*Create(Path(), {"plain", false, ""}), "f.bin", old_content);
    const auto check_clean = [&] {
        EXPECT_TRUE(CheckVolume(Path(), "").Clean()) << CheckVolume(Path(), "").Problems[0];
    };
    {
        auto fs = Open(Path(), {}, fmOpenReadWrite | fmShareDenyWrite);
        // Until the commit the volume shows the old file and no temporary one.
        const std::int32_t h = StartReplace(*fs, "f.bin", new_content);
        EXPECT_TRUE(SameBytes(Get(*fs, "f.bin"), old_content));
        EXPECT_EQ(Listing(*fs), std::vector<std::string>{"f.bin"});
        ASSERT_TRUE(fs->CommitFileReplace(h));
        EXPECT_TRUE(SameBytes(Get(*fs, "f.bin"), new_content));
        EXPECT_EQ(Listing(*fs), std::vector<std::string>{"f.bin"});
        // Given up: the file stays as it was.
        fs->AbortFileReplace(StartReplace(*fs, "f.bin", old_content));
        EXPECT_TRUE(SameBytes(Get(*fs, "f.bin"), new_content));
        // A new file appears only with the commit.
        const std::int32_t n = StartReplace(*fs, "n.bin", "fresh");
        EXPECT_FALSE(fs->FileExists("n.bin"));
        EXPECT_TRUE(fs->CommitFileReplace(n));
        EXPECT_EQ(Get(*fs, "n.bin"), "fresh");
        // The committed file carries neither the hidden nor the system attribute.
        EXPECT_EQ(fs->FileGetAttr("n.bin") & (faHidden | faSysFile), 0u);
    }
    check_clean();
    // A writer that stops before its commit (it is killed, or it never commits) leaves the old file;
    // the next writable open deletes the temporary file and its pages.
    {
        // Two replacements begun and never committed before the volume closes.
        auto fs = Open(Path());
        StartReplace(*fs, "f.bin", old_content);
        StartReplace(*fs, "g.bin", "never listed");
    }
    {
        auto reader = Open(Path(), {}, kReadShared);
        // A read-only open still shows only the committed files.
        EXPECT_EQ(Listing(*reader), (std::vector<std::string>{"f.bin", "n.bin"}));
        EXPECT_TRUE(SameBytes(Get(*reader, "f.bin"), new_content));
    }
    // A writable open and close, which removes the uncommitted temporary files.
    Open(Path()).reset();
    check_clean();
    auto fs = Open(Path());
    // Only the two committed files remain in the directory index.
    EXPECT_EQ(fs->DIRManager().DIR().GetIndexElementsCount(), 2);
    EXPECT_TRUE(SameBytes(Get(*fs, "f.bin"), new_content));
}

// BeginFileReplace returns -1 with a set LastError for a folder, the root, an open file, a
// protected file without its password, and a path in a missing folder, where LastError is 0. With
// its password a protected file is replaced and stays protected.
TEST_F(TKSingleFileSystemTest, ReplacementIsRefusedWhereItCannotWork) {
    {
        auto fs = Create(Path(), {"plain", false, ""});
        Put(*fs, "locked.bin", "secret", "file password");
        fs->ForceDirectories("dir");
        Put(*fs, "busy.bin", "x");
    }
    auto fs = Open(Path());
    // Held open so busy.bin counts as busy.
    const std::int32_t busy = fs->FileOpen("busy.bin", kReadShared);
    struct Case {
        const char* name;
        std::string_view password;
        std::int32_t code;
    };
    const Case cases[] = {{"dir", {}, kKSFSCannotReplaceFile},
                          {"\\", {}, kKSFSCannotReplaceFile},
                          {"busy.bin", {}, kKSFSFileBusy},
                          {"locked.bin", {}, kKSFSPasswordRequired},
                          {"missing\\f.bin", {}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs->BeginFileReplace(c.name, c.password), -1);
        EXPECT_EQ(fs->LastError(), c.code);
    }
    fs->FileClose(busy);
    // With its password a protected file is replaced by one under the same password.
    const std::int32_t h = fs->BeginFileReplace("locked.bin", "file password");
    ASSERT_GE(h, 0);
    EXPECT_EQ(fs->FileWrite(h, "new secret", 10), 10);
    ASSERT_TRUE(fs->CommitFileReplace(h));
    EXPECT_EQ(Get(*fs, "locked.bin", "file password"), "new secret");
    EXPECT_TRUE(fs->IsFileEncrypted("locked.bin"));
    // A handle is used up by its commit, so committing it again fails as unknown.
    EXPECT_FALSE(fs->CommitFileReplace(h));
    EXPECT_EQ(fs->LastError(), kKSFSHandleNotFound);
    fs.reset();
    // A read-only volume refuses replacement.
    EXPECT_EQ(Open(Path(), {}, kReadShared)->BeginFileReplace("busy.bin"), -1);
}

// A volume of 16 pages per part (4096-byte pages): keep.bin lies in part 0, big.bin in parts 1 to 4.
class LostPartTest : public TKSingleFileSystemTest {
protected:
    // 280 bytes before the first page and 16 pages of 4096 bytes, so parts 0 and 1 hold volume
    // pages 0 to 31 and part 2 starts at page 32, as the messages below say.
    static constexpr std::int64_t kPartSize = 280 + 16 * 4096;
    // keep.bin fills one page and big.bin 55, enough to reach part 4.
    const std::string keep_ = Pattern(kDataSize, 3), big_ = Pattern(55 * kDataSize, 4);
    void SetUp() override {
        auto fs = std::make_unique<TKSingleFileSystem>(Path(), kFileModeCreate, false, "", "", "", ksfsNone, 4096, 8,
                                                       kPartSize);
        Put(*fs, "keep.bin", keep_);
        Put(*fs, "big.bin", big_);
        // The fifth part must exist before the tests remove a middle one.
        ASSERT_TRUE(DiskFileExists(Path("vol.kdb4")));
    }
};

TEST_F(LostPartTest, MissingPartOpensReadOnlyAndRepairRebuildsWhatIsLeft) {
    // Removing part 2 loses volume pages 32 to 47.
    ASSERT_TRUE(DeleteDiskFile(Path("vol.kdb2")));
    const std::string problem = "part \"vol.kdb2\" is missing: pages from 32 on are lost";
    {
        auto reader = Open(Path(), {}, kReadShared);
        // A read-only open reports no problem.
        EXPECT_EQ(reader->OpenProblem(), "");
        EXPECT_TRUE(SameBytes(Get(*reader, "keep.bin"), keep_));
        const std::int32_t h = reader->FileOpen("big.bin", kReadShared);
        std::string got(big_.size(), '\0');
        // big.bin has pages in the lost part, so a full read throws.
        EXPECT_THROW(reader->FileRead(h, got.data(), static_cast<std::int32_t>(got.size())), FileDamaged);
        EXPECT_NE(reader->LastError(), 0);
    }
    const VolumeCheckReport report = CheckVolume(Path(), "");
    EXPECT_THAT(report.Problems,
                ::testing::Contains(StrEq("the byte file is not whole: part \"vol.kdb2\" is missing")));
    auto fs = Open(Path());
    // A writable open of a volume with a lost part turns read-only and names the problem.
    EXPECT_TRUE(fs->ReadOnly());
    EXPECT_EQ(fs->OpenProblem(), problem);
    EXPECT_EQ(fs->FileOpen("new.bin", kFileModeCreate), -1);
    EXPECT_EQ(fs->LastError(), kKSFSWriteRefused);
    // The later part vol.kdb3 is still on the disk after that open.
    EXPECT_TRUE(DiskFileExists(Path("vol.kdb3")));  // nothing is touched
    std::string log;
    ASSERT_TRUE(fs->Repair(log, true)) << log;
    // The log states the volume problem first, then the deleted file.
    EXPECT_EQ(log, "Volume " + problem + ".\r\nFile \"\\big.bin\" deleted. \r\n");
    EXPECT_FALSE(fs->ReadOnly());
    EXPECT_TRUE(SameBytes(Get(*fs, "keep.bin"), keep_));
    EXPECT_FALSE(fs->FileExists("big.bin"));
    fs.reset();
    EXPECT_TRUE(CheckVolume(Path(), "").Clean());
}

// Without DeleteCorruptedFiles the file that lost pages is kept: what is left reads as it was,
// and the pages lost with the part read as damage, never as zeros.
TEST_F(LostPartTest, RepairKeepsTheLostPagesOfAFileAsDamage) {
    ASSERT_TRUE(DeleteDiskFile(Path("vol.kdb2")));
    auto fs = Open(Path());
    std::string log;
    ASSERT_TRUE(fs->Repair(log, false)) << log;
    // big.bin's data page 24 is volume page 32, the first lost page.
    EXPECT_THAT(log, ::testing::StartsWith("Volume part \"vol.kdb2\" is missing: pages from 32 on are lost.\r\n"
                                           "File \"\\big.bin\" page 24 damaged\r\n"));
    EXPECT_TRUE(SameBytes(Get(*fs, "keep.bin"), keep_));
    const std::int32_t h = fs->FileOpen("big.bin", kReadShared);
    // The first 24 pages of big.bin lie before the lost part and read in full.
    std::string got(24 * kDataSize, '\0');
    ASSERT_EQ(fs->FileRead(h, got.data(), static_cast<std::int32_t>(got.size())),
              static_cast<std::int32_t>(got.size()));
    EXPECT_TRUE(SameBytes(got, big_.substr(0, got.size())));
    EXPECT_THROW(fs->FileRead(h, got.data(), 1), FileDamaged);
    fs->FileClose(h);
    fs.reset();
    EXPECT_THAT(CheckVolume(Path(), "").Problems,
                ::testing::Contains(StrEq("file \"\\big.bin\" data page 24 (page 32) is damaged (checksum mismatch)")));
}

// A part cut short inside the directory: the repair salvages what reads and its log names the loss.
TEST_F(LostPartTest, RepairOfALostDirectoryNamesThePartLost) {
    // Cuts vol.kdb, the first part, 100 bytes into page 4, so pages 0 to 3 stay whole.
    std::filesystem::resize_file(Path(), 280 + 4 * 4096 + 100);
    // OpenForRepair opens despite the damage so Repair can run.
    auto fs = TKSingleFileSystem::OpenForRepair(Path(), "");
    EXPECT_EQ(fs->OpenProblem(), "part \"vol.kdb\" is cut short: pages from 4 on are lost");
    std::string log;
    ASSERT_TRUE(fs->Repair(log, false)) << log;
    EXPECT_THAT(log, ::testing::StartsWith("Volume part \"vol.kdb\" is cut short: pages from 4 on are lost.\r\n"
                                           "Directory damaged: "));
    fs.reset();
    EXPECT_TRUE(CheckVolume(Path(), "").Clean());
}

// A volume whose parts are too small for its header (the library once made them) opens read
// only, and a repair rebuilds it in parts that hold the header.
TEST_F(TKSingleFileSystemTest, PartsTooSmallForTheHeaderOpenReadOnlyUntilRepaired) {
    const std::string content = Pattern(3 * 512 + 5, 8);
    // 544-byte pages keep 512 data bytes each, so 3 * 512 + 5 bytes take four pages.
    Put(*std::make_unique<TKSingleFileSystem>(Path("whole.kdb"), kFileModeCreate, false, "", "", "", ksfsNone, 544, 2,
                                              -1),
        "a.bin", content);
    {
        // Copies the whole volume byte for byte into 400-byte parts under vol.kdb.
        TKSFSHugeFile whole(Path("whole.kdb"), true, false, false, -1);
        ASSERT_TRUE(whole.Open(false, false));
        TKSFSHugeFile split(Path(), false, true, false, 400);
        ASSERT_TRUE(split.Open(true, false));
        // Every byte must be copied.
        ASSERT_EQ(split.CopyFrom(whole, 0), whole.Size());
    }
    auto fs = Open(Path());
    EXPECT_TRUE(fs->ReadOnly());
    const std::string problem =
        "part \"vol.kdb\" cannot hold the volume header (part size 400 bytes, at least 536 needed)";
    EXPECT_EQ(fs->OpenProblem(), problem);
    EXPECT_TRUE(SameBytes(Get(*fs, "a.bin"), content));
    std::string log;
    ASSERT_TRUE(fs->Repair(log, false)) << log;
    EXPECT_EQ(log, "Volume " + problem + ".\r\n");
    EXPECT_FALSE(fs->ReadOnly());
    // The repair rebuilt the volume with the smallest allowed part size.
    EXPECT_EQ(fs->PageFileManager().File().PartitionSize(), kMinVolumePartSize);
    Put(*fs, "b.bin", "more");
    EXPECT_TRUE(SameBytes(Get(*fs, "a.bin"), content));
    fs.reset();
    EXPECT_TRUE(CheckVolume(Path(), "").Clean());
}

// A chain that names a missing part which held nothing in use (a shrink killed between deleting
// the last part and ending the chain leaves that) is mended by the next writable open, which also
// deletes the part stranded after the gap.
TEST_F(LostPartTest, MissingPartOfFreePagesIsMended) {
    {
        // Deleting big.bin frees all the pages it held in parts 1 to 4.
        auto fs = Open(Path());
        ASSERT_TRUE(fs->DeleteFile("big.bin"));
    }
    // Removes part 3, which now holds only free pages, and leaves part 4 behind the gap.
    ASSERT_TRUE(DeleteDiskFile(Path("vol.kdb3")));
    // The check sees the gap before any open mends it.
    EXPECT_FALSE(CheckVolume(Path(), "").Clean());
    {
        auto fs = Open(Path());
        EXPECT_FALSE(fs->ReadOnly());
        EXPECT_EQ(fs->OpenProblem(), "");
        // The writable open deleted the stranded part 4.
        EXPECT_FALSE(DiskFileExists(Path("vol.kdb4")));
    }
    EXPECT_TRUE(CheckVolume(Path(), "").Clean());
    // Writing big_ again grows the volume into new parts after the mend.
    Put(*Open(Path()), "again.bin", big_);
    EXPECT_TRUE(CheckVolume(Path(), "").Clean());
    auto fs = Open(Path(), {}, kReadShared);
    EXPECT_TRUE(SameBytes(Get(*fs, "again.bin"), big_));
    EXPECT_TRUE(SameBytes(Get(*fs, "keep.bin"), keep_));
}

}  // namespace
}  // namespace kelo
