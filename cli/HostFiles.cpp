/*
 * Opens host files for the put and get commands and lists and creates host folders, turning each
 * system failure into a CliError that carries the path as shown and the system's reason.
 * HostSource reads a file or standard input to its end, retrying reads that a signal interrupts.
 * HostTarget settles in its constructor how a get target will be written: straight to a device,
 * FIFO or standard output, or into a temporary file beside the target. Write may be called any
 * number of times before Commit puts the result in place; a HostTarget destroyed without Commit
 * removes its temporary file.
 */
#include "cli/HostFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "cli/Console.h"
#include "cli/Messages.h"
#include "cli/VolumePath.h"
#include "platform/FileSystem.h"

namespace kelo::cli {

namespace {

// Retries open when a signal interrupts it. O_CLOEXEC keeps the descriptor out of child programs,
// and O_NOCTTY keeps a terminal device from becoming the controlling terminal.
int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes all of buffer; false with errno on failure.
bool WriteAll(int fd, const void* buffer, std::size_t count) {
    const char* at = static_cast<const char*>(buffer);
    while (count > 0) {
        const ssize_t n = ::write(fd, at, count);
        // A signal before any byte was written retries the same write; a short write advances the
        // pointer and loops for the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that reports zero bytes gets EIO, so the caller always finds a reason in
            // errno.
            if (n == 0) errno = EIO;
            return false;
        }
        at += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// The umask can only be read by setting it, so it is set to 0 and restored at once; with a umask
// of 022 the result is 0666 & ~022 = 0644.
mode_t CreationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Two paths name one file when device and inode agree, which also catches a database file reached
// by another spelling or a hard link; stat follows links, and a path that cannot be stat'ed counts
// as different.
bool SameFile(const struct stat& a, const std::string& other) {
    struct stat b {};
    return ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// ---- HostSource ---------------------------------------------------------------------------------

HostSource::HostSource(const std::string& path) : path_(path) {
    // Standard input is borrowed, not owned, so the destructor leaves it open.
    if (path == "-") {
        fd_ = STDIN_FILENO;
    } else {
        fd_ = OpenRetrying(path, O_RDONLY);
        if (fd_ < 0) throw CliError(SayOs(Msg::HostCannotOpen, {ShowHost(path)}, errno));
        owned_ = true;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw CliError(SayOs(Msg::HostCannotRead, {ShowHost(path)}, errno));
    if (S_ISDIR(st.st_mode)) throw CliError(Say(Msg::HostIsFolder, {ShowHost(path)}));
    // /proc files and the like claim size 0 or a guess: the size only drives the progress bar.
    if (S_ISREG(st.st_mode) && st.st_size > 0) size_ = st.st_size;
    // Pipes and devices take the current time as their modification time.
    modified_ = S_ISREG(st.st_mode) ? st.st_mtim.tv_sec : std::time(nullptr);
}

HostSource::~HostSource() {
    if (owned_) ::close(fd_);
}

std::size_t HostSource::Read(void* buffer, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        // An interrupted read first gives InterruptGuard::StopIfInterrupted its chance, then the
        // loop retries; any other error is reported.
        if (errno == EINTR) InterruptGuard::StopIfInterrupted();
        if (errno != EINTR)
            throw CliError(SayOs(Msg::HostCannotRead, {path_ == "-" ? "standard input" : ShowHost(path_)}, errno));
    }
}

// ---- HostTarget ---------------------------------------------------------------------------------

HostTarget::HostTarget(const std::string& path, bool follow_links, const std::vector<std::string>& database_files)
    : path_(path), shown_(path == "-" ? std::string("standard output") : ShowHost(path)) {
    // Standard output is written straight and this object never closes it.
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        straight_ = true;
        return;
    }
    std::optional<struct stat> st = HostStat(path);
    // HostStat uses lstat, so a link shows as a link here; when following, the canonical path
    // replaces path_ and the pointed-to file is examined, while shown_ keeps the user's name.
    if (st && S_ISLNK(st->st_mode)) {
        if (!follow_links) throw CliError(Say(Msg::HostIsLink, {shown_}));
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) {
            if (errno == ENOENT) throw CliError(Say(Msg::HostLinkDangling, {shown_}));
            throw CliError(SayOs(Msg::HostCannotWrite, {shown_}, errno));
        }
        path_ = real;
        std::free(real);
        st = HostStat(path_);
    }
    if (st) {
        if (S_ISDIR(st->st_mode)) throw CliError(Say(Msg::HostTargetIsFolder, {shown_}));
        // The database check runs on the resolved file, so a link to a database file is refused
        // too.
        for (const std::string& file : database_files)
            if (SameFile(*st, file)) throw CliError(Say(Msg::HostIsDatabase, {shown_}));
        if (S_ISSOCK(st->st_mode)) throw CliError(Say(Msg::HostIsSpecial, {shown_}));
        // Devices and FIFOs are written directly, with no temporary file and no rename.
        if (!S_ISREG(st->st_mode)) {
            fd_ = OpenRetrying(path_, O_WRONLY);
            if (fd_ < 0) throw CliError(SayOs(Msg::HostCannotWrite, {shown_}, errno));
            straight_ = true;
            return;
        }
        // A replaced file keeps its permission bits including setuid, setgid and sticky (07777);
        // several hard links mean the new contents must go into the same inode.
        mode_ = st->st_mode & 07777;
        in_place_ = st->st_nlink > 1;
        replacing_ = true;
    } else {
        mode_ = CreationMode();
    }
    const std::string dir = ExtractFileDir(path_);
    // The temporary sits in the target's own folder so the rename in Commit stays on one file
    // system; for a bare name such as out.txt the folder part is empty and the temporary is made
    // in the current folder. mkostemp rewrites the X's in temp_ in place.
    temp_ = (dir.empty() ? std::string() : dir == "/" ? dir : dir + "/") + ".kelotable-get-XXXXXX";
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        // Cleared so the destructor does not unlink a name that was never created.
        temp_.clear();
        throw CliError(SayOs(Msg::HostCannotCreate, {shown_}, error));
    }
}

HostTarget::~HostTarget() {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
    // A name still held here is either an uncommitted temporary or, for a file with several links,
    // the copy already written over the target.
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void HostTarget::Fail(int error_number) const { throw CliError(SayOs(Msg::HostCannotWrite, {shown_}, error_number)); }

void HostTarget::Write(const void* buffer, std::size_t count) {
    if (!WriteAll(fd_, buffer, count)) Fail(errno);
}

void HostTarget::Commit(std::optional<std::time_t> modified) {
    if (straight_) {
        if (fd_ != STDOUT_FILENO) {
            // fd_ is cleared before close so that, if Fail throws, the destructor does not close
            // it again; EINTR from close does not count as a failure.
            const int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0 && errno != EINTR) Fail(errno);
        }
        return;
    }
    // mkostemp creates the file with mode 0600, so the mode chosen in the constructor is applied
    // before the file takes the target's name.
    if (::fchmod(fd_, mode_) != 0) Fail(errno);
    const auto set_time = [&](int fd) {
        if (!modified) return;
        // UTIME_OMIT keeps the access time; only the modification time is set, and a futimens
        // failure is ignored.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {*modified, 0}};
        ::futimens(fd, times);
    };
    set_time(fd_);
    // An old file is replaced only by a copy that is on the disk; a new file needs no such care.
    if (replacing_ && ::fsync(fd_) != 0) Fail(errno);
    if (in_place_) {
        // Every hard link shares the inode: copy the finished file over it.
        const int out = OpenRetrying(path_, O_WRONLY | O_TRUNC);
        if (out < 0) Fail(errno);
        std::vector<char> buffer(1 << 16);
        ssize_t n = 0;
        // The copy reads the temporary from its start; the loop stops at end of file (n == 0) or
        // at the first read or write failure, and only the former leaves ok true.
        bool ok = ::lseek(fd_, 0, SEEK_SET) == 0;
        while (ok && (n = ::read(fd_, buffer.data(), buffer.size())) > 0)
            ok = WriteAll(out, buffer.data(), static_cast<std::size_t>(n));
        ok = ok && n == 0;
        const int error = errno;
        if (ok) set_time(out);
        ok = ok && ::fsync(out) == 0;
        if (::close(out) != 0) ok = false;
        if (!ok) Fail(error != 0 ? error : EIO);
        return;  // the destructor removes the temporary copy
    }
    // The rename replaces the target in one step; clearing temp_ afterwards stops the destructor
    // from unlinking anything.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) Fail(errno);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) throw CliError(SayOs(Msg::HostCannotReplace, {shown_}, errno));
    temp_.clear();
}

// ---- folders ------------------------------------------------------------------------------------

std::optional<struct stat> HostStat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    throw CliError(SayOs(Msg::HostCannotOpen, {ShowHost(path)}, errno));
}

std::vector<HostEntry> ListHostFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) throw CliError(SayOs(Msg::HostCannotRead, {ShowHost(path)}, errno));
    std::vector<HostEntry> entries;
    // readdir returns null both at the end and on error, so errno is zeroed first and checked
    // after the loop to tell them apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        HostEntry entry{name, {}};
        // AT_SYMLINK_NOFOLLOW reports a link as a link; the first entry that cannot be examined
        // ends the listing with an error.
        if (::fstatat(::dirfd(dir), e->d_name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            ::closedir(dir);
            throw CliError(SayOs(Msg::HostCannotRead, {ShowHost(path + "/" + name)}, error));
        }
        entries.push_back(std::move(entry));
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) throw CliError(SayOs(Msg::HostCannotRead, {ShowHost(path)}, error));
    std::sort(entries.begin(), entries.end(), [](const HostEntry& a, const HostEntry& b) { return a.name < b.name; });
    return entries;
}

void MakeHostFolder(const std::string& path) {
    const std::optional<struct stat> st = HostStat(path);
    if (st) {
        if (!S_ISDIR(st->st_mode)) throw CliError(Say(Msg::HostNotFolder, {ShowHost(path)}));
        return;
    }
    const std::string parent = ExtractFileDir(path);
    // Parents are created first; the recursion stops at an empty parent or at a path that is its
    // own parent, such as /.
    if (!parent.empty() && parent != path) MakeHostFolder(parent);
    // EEXIST is accepted because the folder may have appeared since HostStat; the mode 0777 is
    // narrowed by the umask.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        throw CliError(SayOs(Msg::HostCannotCreate, {ShowHost(path)}, errno));
}

void SetHostTime(const std::string& path, std::time_t modified) {
    // The access time stays as it is; AT_SYMLINK_NOFOLLOW sets the time of a link itself rather
    // than its target, and the result is ignored.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace kelo::cli
