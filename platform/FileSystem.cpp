/*
 * Carries out the whole-file operations over POSIX calls, each path first passing through OsPath
 * so the process-wide encoding set by SetPathEncoding decides the bytes the kernel sees. Functions
 * that change an entry or its attributes call BeforeChange first, so an installed DiskChangeHook
 * sees each change before it happens. Boolean functions return the kernel's result and leave its
 * errno; where cleanup follows a failure, errno is saved and restored around it so the caller
 * still reads the first cause. Descriptor closes each opened file on every return path.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "platform/Clock.h"

namespace kelo {

namespace {

// Closes a descriptor on every path out of a function, keeping errno for the caller.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // A negative fd, from a failed open, is never closed; errno is kept because callers read it
    // after a failure that happened while the descriptor was open.
    ~Descriptor() {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Copies from the current position of in to its end, in the kernel when it can; false on the first
// failing call, errno set. Null offsets make copy_file_range use and advance both file positions,
// so the buffered loop resumes where the kernel copy stopped.
bool CopyContent(int in, int out) {
    for (;;) {
        // Each call asks for at most 1 << 30 bytes; 0 means the end of in.
        const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (moved == 0) return true;
        if (moved > 0) continue;
        if (errno == EINTR) continue;
        // Only these errors mean the kernel copy is unavailable for this pair; any other is a real
        // failure.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        break;  // this pair of file systems cannot copy in the kernel: copy through a buffer
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        // write may take fewer bytes than asked, so the loop repeats until all got bytes are out;
        // a return of 0 counts as failure so the loop cannot spin.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

PathEncoding g_path_encoding = PathEncoding::Ansi;

}  // namespace

void SetPathEncoding(PathEncoding encoding) { g_path_encoding = encoding; }

// In Bytes mode the path goes out unchanged; otherwise its CP1252 bytes become UTF-8, the byte E9
// becoming C3 A9.
std::string OsPath(const std::string& path) { return g_path_encoding == PathEncoding::Bytes ? path : AnsiToUtf8(path); }

bool FromOsPath(const std::string& os_path, std::string& path) {
    if (g_path_encoding == PathEncoding::Ansi) return Utf8ToAnsi(os_path, path);
    path = os_path;
    return true;
}

bool DiskFileExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link whose target is missing still counts
    // as existing.
    return ::lstat(OsPath(path).c_str(), &st) == 0;
}

bool IsRegularDiskFile(const std::string& path) {
    struct stat st {};
    return ::lstat(OsPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

DiskChangeHook& ChangeHook() {
    // Built on first call and shared by the whole process; an empty function means no hook.
    static DiskChangeHook hook;
    return hook;
}

void BeforeChange(const std::string& path) {
    if (ChangeHook()) ChangeHook()(path);
}

}  // namespace

void SetDiskChangeHook(DiskChangeHook hook) { ChangeHook() = std::move(hook); }

bool DeleteDiskFile(const std::string& path) {
    BeforeChange(path);
    return ::unlink(OsPath(path).c_str()) == 0;
}

bool RenameDiskFile(const std::string& from, const std::string& to) {
    BeforeChange(from);
    const std::string os_from = OsPath(from), os_to = OsPath(to);
    // RENAME_NOREPLACE makes the kernel fail with EEXIST rather than replace an existing target.
    if (::renameat2(AT_FDCWD, os_from.c_str(), AT_FDCWD, os_to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EINVAL or ENOSYS means the flag or call is unsupported here; any other error, EEXIST among
    // them, is returned as is.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // The file system cannot rename without replacing: a hard link fails on an existing target.
    if (::link(os_from.c_str(), os_to.c_str()) != 0) return false;
    // When the source name cannot be removed, the new link is removed too, and errno still reports
    // the failed unlink of the source.
    if (::unlink(os_from.c_str()) == 0) return true;
    const int saved = errno;
    ::unlink(os_to.c_str());
    errno = saved;
    return false;
}

bool CopyDiskFile(const std::string& from, const std::string& to, bool overwrite) {
    const std::string os_to = OsPath(to);
    Descriptor in(::open(OsPath(from).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat in_st {};
    if (in.Get() < 0 || ::fstat(in.Get(), &in_st) != 0) return false;
    // The target is emptied only after it is known not to be the source.
    Descriptor out(
        ::open(os_to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? 0 : O_EXCL), in_st.st_mode & 0777));
    struct stat out_st {};
    if (out.Get() < 0 || ::fstat(out.Get(), &out_st) != 0) return false;
    // Device and inode identify the file, so another spelling of the source such as "dir/./src" is
    // caught before ftruncate would empty it; an existing target was opened without truncation and
    // keeps its own permission bits.
    if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
        errno = EINVAL;
        return false;
    }
    // Any failure from here removes the target, an existing one opened with overwrite included.
    if (::ftruncate(out.Get(), 0) == 0 && CopyContent(in.Get(), out.Get())) return true;
    const int saved = errno;
    ::unlink(os_to.c_str());
    errno = saved;
    return false;
}

bool SameDiskFile(const std::string& a, const std::string& b) {
    // stat follows links, so a link and its target count as the same file.
    struct stat sa {
    }, sb{};
    return ::stat(OsPath(a).c_str(), &sa) == 0 && ::stat(OsPath(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::optional<DiskFileInfo> GetDiskFileInfo(const std::string& path) {
    struct stat st {};
    if (::stat(OsPath(path).c_str(), &st) != 0) return std::nullopt;
    DiskFileInfo info;
    info.size = st.st_size;
    // Only whole seconds of the modification time are used; tv_nsec is dropped.
    info.modified = FileTimeFromUnix(st.st_mtim.tv_sec);
    // True when no write bit is set for owner, group or others: 0444 gives true, 0644 false.
    info.read_only = (st.st_mode & 0222) == 0;
    info.directory = S_ISDIR(st.st_mode);
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.mode = st.st_mode & 07777;
    return info;
}

void SetDiskFileOwner(const std::string& path, const DiskFileInfo& info) {
    BeforeChange(path);
    const std::string os_path = OsPath(path);
    // Owner and group separately: an ordinary user can still give a group it belongs to.
    if (::lchown(os_path.c_str(), info.owner, static_cast<gid_t>(-1)) != 0) errno = 0;
    if (::lchown(os_path.c_str(), static_cast<uid_t>(-1), info.group) != 0) errno = 0;
}

bool SetDiskFileMode(const std::string& path, std::uint32_t mode) {
    BeforeChange(path);
    return ::chmod(OsPath(path).c_str(), static_cast<mode_t>(mode & 07777)) == 0;
}

bool ReplaceDiskFile(const std::string& from, const std::string& to) {
    BeforeChange(from);
    return ::rename(OsPath(from).c_str(), OsPath(to).c_str()) == 0;
}

std::string ResolvedDiskPath(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, hence the free below.
    char* resolved = ::realpath(OsPath(path).c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string result;
    const bool converted = FromOsPath(resolved, result);
    ::free(resolved);
    return converted ? result : path;
}

bool SetDiskFileReadOnly(const std::string& path, bool read_only) {
    const std::string os_path = OsPath(path);
    struct stat st {};
    if (::stat(os_path.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    // Making a file writable again grants write to those who may read it, as creation would.
    mode = read_only ? (mode & ~mode_t{0222}) : (mode | ((mode & 0444) >> 1));
    return ::chmod(os_path.c_str(), mode) == 0;
}

namespace {

// The path itself when it exists, else its directory ("." for a bare name).
std::string ExistingPathFor(const std::string& path) {
    // "dir/new" gives "dir" when new is missing, and a bare "new" gives ".".
    if (DiskFileExists(path)) return path;
    const std::string dir = ExtractFileDir(path);
    if (!dir.empty()) return dir;
    return path.starts_with("/") ? "/" : ".";
}

}  // namespace

std::int64_t DiskFreeBytes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(OsPath(ExistingPathFor(path)).c_str(), &st) != 0) return -1;
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::int64_t FreeMemoryBytes() {
    const long pages = ::sysconf(_SC_AVPHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    // Unlike DiskFreeBytes, a failure gives 0 rather than -1.
    if (pages < 0 || page_size < 0) return 0;
    return static_cast<std::int64_t>(pages) * page_size;
}

std::string FileSystemName(const std::string& path) {
    struct statfs st {};
    if (::statfs(OsPath(ExistingPathFor(path)).c_str(), &st) != 0) return {};
    switch (static_cast<unsigned long>(st.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return "NTFS";
        case MSDOS_SUPER_MAGIC:
            return "FAT32";
        case ISOFS_SUPER_MAGIC:
            return "CDFS";
        case UDF_SUPER_MAGIC:
            return "FS_UDF";
        default:
            return {};
    }
}

std::string CanonicalPath(std::string_view name) {
    if (name.empty()) return {};
    std::error_code error;
    // weakly_canonical resolves links, "." and ".." for the part that exists and normalizes the
    // rest; any error returns name unchanged.
    const std::filesystem::path absolute = std::filesystem::absolute(OsPath(std::string(name)), error);
    if (error) return std::string(name);
    std::string os_path = std::filesystem::weakly_canonical(absolute, error).string();
    if (error) return std::string(name);
    while (os_path.size() > 1 && os_path.ends_with('/')) os_path.pop_back();
    std::string canonical;
    return FromOsPath(os_path, canonical) ? canonical : std::string(name);
}

std::string ExtractFileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool FlushDiskFolderOf(const std::string& path) {
    const std::string folder = ExtractFileDir(path);
    // fsync on a directory descriptor writes its entries; a path without '/' flushes the current
    // directory.
    Descriptor fd(::open(OsPath(folder.empty() ? "." : folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.Get() >= 0 && ::fsync(fd.Get()) == 0;
}

std::string ExtractFileDir(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // A slash at position 0 keeps the root, so "/c.kdb" gives "/" rather than "".
    return slash == 0 ? "/" : path.substr(0, slash);
}

TempDirectory::TempDirectory(const std::string& prefix) {
    const char* base = ::getenv("TMPDIR");
    // TMPDIR counts only when set and non-empty; mkdtemp replaces the six X characters in place,
    // so pattern then holds the created name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw OsError("TempDirectory - cannot create a directory like '" + pattern + "'", errno);
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    // The error_code overload keeps a failing removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kelo
