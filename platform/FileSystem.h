// Whole-file operations of the operating system on engine paths (see OsPath): existence, delete, copy, rename without
// replacing, attributes, free space, identity, the file-system kind, path pieces, and a temporary directory. Boolean
// answers leave errno set on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// How path text reaches the operating system. The engine's names are CP1252 and go out as UTF-8
// (the default); a program whose paths come from its command line passes them on as the bytes it
// was given, so that any name the host holds (UTF-8, Latin-1, anything) reaches the same file.
enum class PathEncoding : std::uint8_t { Ansi, Bytes };
// Process-wide; set once at start-up, before any file is opened.
void SetPathEncoding(PathEncoding encoding);
// A path as the operating system takes it, and a name it returned in the engine's form (false
// when an ANSI name has no CP1252 form).
std::string OsPath(const std::string& path);
bool FromOsPath(const std::string& os_path, std::string& path);

// Called with the path before each change that DeleteDiskFile, RenameDiskFile, ReplaceDiskFile,
// SetDiskFileOwner and SetDiskFileMode make, so that a test can stop a process between two of
// them. Process-wide, none by default; install it before other threads use these functions.
using DiskChangeHook = std::function<void(const std::string& path)>;
void SetDiskChangeHook(DiskChangeHook hook);

bool DiskFileExists(const std::string& path);     // any kind of directory entry
bool IsRegularDiskFile(const std::string& path);  // a symbolic link is not one
bool DeleteDiskFile(const std::string& path);
// Never replaces an existing target (false with errno EEXIST).
bool RenameDiskFile(const std::string& from, const std::string& to);
// Copies content and permission bits. Refuses a target that is the source itself (EINVAL), and
// an existing target unless overwrite; a partial copy is deleted.
bool CopyDiskFile(const std::string& from, const std::string& to, bool overwrite);
// Whether both paths name the same file (device and inode); false when either is missing.
bool SameDiskFile(const std::string& a, const std::string& b);

struct DiskFileInfo {
    std::int64_t size = 0;
    std::int64_t modified = 0;  // file time (100 ns since 1601, UTC)
    bool read_only = false;     // no write permission for anyone
    bool directory = false;
    std::uint32_t owner = 0;  // user and group ids
    std::uint32_t group = 0;
    std::uint32_t mode = 0;  // permission bits (07777)
};
std::optional<DiskFileInfo> GetDiskFileInfo(const std::string& path);
bool SetDiskFileReadOnly(const std::string& path, bool read_only);
// Gives the file path (not followed when it is a symbolic link) the owner and group of info as far
// as the caller may: an owner or group it may not give is left as it is.
void SetDiskFileOwner(const std::string& path, const DiskFileInfo& info);
// Sets the permission bits (07777) of path.
bool SetDiskFileMode(const std::string& path, std::uint32_t mode);
// Forces the entries of the folder that holds path to the device, so that a file just created
// there is still found after a power loss; false (errno set) on failure.
bool FlushDiskFolderOf(const std::string& path);
// Moves from to to, replacing an existing to in one step: an observer sees the old file or the new.
bool ReplaceDiskFile(const std::string& from, const std::string& to);
// The path with every symbolic link resolved (the file itself must exist); path unchanged when it
// cannot be resolved.
std::string ResolvedDiskPath(const std::string& path);

// Bytes available to the caller on the file system holding path (or its directory); -1 on failure.
std::int64_t DiskFreeBytes(const std::string& path);
// Bytes of physical memory available now: the room left for in-memory files.
std::int64_t FreeMemoryBytes();

// The kind of file system holding path (or its directory when path does not exist yet), named
// as the storage layers' part-size rule knows them: "NTFS" for file systems with 64-bit file
// sizes (ext2/3/4, xfs, btrfs, tmpfs), "FAT32" for vfat, "CDFS" for iso9660, "FS_UDF" for udf;
// an empty text for anything else or when the query fails.
std::string FileSystemName(const std::string& path);

// The absolute path with symbolic links, "." and ".." resolved as far as the path exists and
// without a trailing separator; the name itself when it has no such form. Two names of one
// file or directory give the same text.
std::string CanonicalPath(std::string_view name);

// The piece after the last '/', and the piece before it ("" when there is none).
std::string ExtractFileName(const std::string& path);
std::string ExtractFileDir(const std::string& path);

// A fresh directory under the system's temporary directory, removed with its content on destruction.
class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix = "kelo");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& Path() const { return path_; }
    // Path() + "/" + name.
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace kelo
