/*
 * Exercises the file-system functions inside a fresh TempDirectory per test, writing and reading
 * contents through PosixFile so each result is checked on disk. The encoding test switches the
 * process-wide PathEncoding and sets it back to Ansi at its end, since the other tests assume the
 * default.
 */
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/PosixFile.h"

namespace kelo {
namespace {

void WriteText(const std::string& path, const std::string& text) {
    PosixFile::Open(path, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways)
        ->WriteAt(0, text.data(), text.size());
}

// The buffer is sized from the file's current size, so one read takes the whole file.
std::string ReadText(const std::string& path) {
    auto file = PosixFile::Open(path, {}, FileCreation::OpenExisting);
    std::string text(static_cast<std::size_t>(file->Size()), '\0');
    file->ReadAt(0, text.data(), text.size());
    return text;
}

TEST(FileSystem, RenameNeverReplaces) {
    TempDirectory dir;
    WriteText(dir.File("a"), "A");
    WriteText(dir.File("b"), "B");
    // b already exists, so the rename fails with EEXIST and b keeps its content.
    EXPECT_FALSE(RenameDiskFile(dir.File("a"), dir.File("b")));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadText(dir.File("b")), "B");
    EXPECT_TRUE(RenameDiskFile(dir.File("a"), dir.File("c")));
    EXPECT_FALSE(DiskFileExists(dir.File("a")));
    EXPECT_EQ(ReadText(dir.File("c")), "A");
}

TEST(FileSystem, CopyRefusesTheSourceAndExistingTargets) {
    TempDirectory dir;
    WriteText(dir.File("src"), "content");
    // "./src" spells the source differently, so only the device-and-inode check stops the copy
    // before the target is truncated.
    EXPECT_FALSE(CopyDiskFile(dir.File("src"), dir.File("./src"), true));
    EXPECT_EQ(ReadText(dir.File("src")), "content");  // not emptied
    EXPECT_TRUE(CopyDiskFile(dir.File("src"), dir.File("dst"), false));
    EXPECT_EQ(ReadText(dir.File("dst")), "content");
    WriteText(dir.File("src"), "new");
    // Without overwrite an existing target is refused even though the source has changed.
    EXPECT_FALSE(CopyDiskFile(dir.File("src"), dir.File("dst"), false));
    EXPECT_TRUE(CopyDiskFile(dir.File("src"), dir.File("dst"), true));
    EXPECT_EQ(ReadText(dir.File("dst")), "new");
    // A missing source fails at its open, before any target is created.
    EXPECT_FALSE(CopyDiskFile(dir.File("none"), dir.File("x"), true));
    EXPECT_FALSE(DiskFileExists(dir.File("x")));
}

TEST(FileSystem, IdentityAttributesAndSpace) {
    TempDirectory dir;
    WriteText(dir.File("f"), "12345");
    // The second path reaches f through ".." and the directory's own name, so the texts differ and
    // only identity matches.
    EXPECT_TRUE(SameDiskFile(dir.File("f"), dir.Path() + "/../" + ExtractFileName(dir.Path()) + "/f"));
    WriteText(dir.File("g"), "12345");
    EXPECT_FALSE(SameDiskFile(dir.File("f"), dir.File("g")));
    const auto info = GetDiskFileInfo(dir.File("f"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 5);
    EXPECT_FALSE(info->read_only);
    EXPECT_FALSE(info->directory);
    EXPECT_TRUE(SetDiskFileReadOnly(dir.File("f"), true));
    EXPECT_TRUE(GetDiskFileInfo(dir.File("f"))->read_only);
    EXPECT_TRUE(SetDiskFileReadOnly(dir.File("f"), false));
    EXPECT_FALSE(GetDiskFileInfo(dir.File("f"))->read_only);
    EXPECT_TRUE(IsRegularDiskFile(dir.File("f")));
    EXPECT_FALSE(IsRegularDiskFile(dir.Path()));
    EXPECT_TRUE(DeleteDiskFile(dir.File("g")));
    EXPECT_FALSE(DiskFileExists(dir.File("g")));
    // The file does not exist, so the free space of its directory is measured.
    EXPECT_GT(DiskFreeBytes(dir.File("not yet created")), 0);
    EXPECT_GT(FreeMemoryBytes(), 0);
}

TEST(FileSystem, NamesFileSystemsForThePartSizeRule) {
    // /proc/self lies on procfs, whose type FileSystemName does not name.
    EXPECT_EQ(FileSystemName("/proc/self"), "");  // procfs: no known kind
    const std::string tmp = FileSystemName("/tmp/surely-missing-file");
    // /tmp may be tmpfs, another listed file system or an unlisted one, so any of these answers
    // passes.
    EXPECT_TRUE(tmp == "NTFS" || tmp == "FAT32" || tmp.empty()) << tmp;
}

// Engine names are CP1252 and reach the system as UTF-8; in byte mode a path reaches it as given.
TEST(FileSystem, PathsReachTheSystemInTheChosenEncoding) {
    TempDirectory dir;
    const std::string latin1 = dir.File("caf\xE9");
    std::string back;
    // In Ansi mode the byte E9 goes out as C3 A9, and FromOsPath turns it back.
    EXPECT_EQ(OsPath(latin1), dir.File("caf\xC3\xA9"));
    ASSERT_TRUE(FromOsPath(dir.File("caf\xC3\xA9"), back));
    EXPECT_EQ(back, latin1);
    EXPECT_FALSE(FromOsPath("\xE4\xB8\xAD", back)) << "no CP1252 form";

    SetPathEncoding(PathEncoding::Bytes);
    EXPECT_EQ(OsPath(latin1), latin1);
    ASSERT_TRUE(FromOsPath("\xE4\xB8\xAD", back));
    EXPECT_EQ(back, "\xE4\xB8\xAD");
    // In Bytes mode the file is created under the raw byte E9.
    PosixFile::Open(latin1, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways);
    SetPathEncoding(PathEncoding::Ansi);
    // Back in Ansi mode the lookup asks for the UTF-8 name, which was never created.
    EXPECT_FALSE(DiskFileExists(dir.File("caf\xC3\xA9"))) << "created under the bytes given";
    SetPathEncoding(PathEncoding::Bytes);
    EXPECT_TRUE(DiskFileExists(latin1));
    // Restores the default for the tests that follow.
    SetPathEncoding(PathEncoding::Ansi);
}

TEST(FileSystem, SplitsPaths) {
    EXPECT_EQ(ExtractFileName("/a/b/c.kdb"), "c.kdb");
    EXPECT_EQ(ExtractFileDir("/a/b/c.kdb"), "/a/b");
    EXPECT_EQ(ExtractFileName("c.kdb"), "c.kdb");
    EXPECT_EQ(ExtractFileDir("c.kdb"), "");
    EXPECT_EQ(ExtractFileDir("/c.kdb"), "/");
}

}  // namespace
}  // namespace kelo
