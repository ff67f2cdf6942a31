/*
 * Implements OsFile over a POSIX file descriptor. Open builds the open(2) flags from the access
 * and the creation, checks the opened object with fstat, and then emulates the engine's sharing
 * modes with open-file-description locks through ApplySharing. While sharing refuses the open, it
 * closes that descriptor and retries after a jittered sleep until the deadline. The locks belong
 * to the descriptor, so the destructor's close gives them up. Reads and writes loop over pread and
 * pwrite, retry on EINTR and return the count moved; size, truncation, flush and metadata calls
 * raise OsError on failure.
 */
#include "platform/PosixFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "base/Exception.h"
#include "platform/FileSystem.h"

namespace kelo {

namespace {

// Sharing is emulated with shared locks on four marker bytes far beyond any data: every opener
// holds a lock on the bytes of the accesses it has and of the accesses it denies, then tests
// whether another opener holds the opposite byte (locks of the same open file description never
// conflict, so an opener does not see itself). Two openers that race both see each other and
// both fail, never both succeed.
constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
// Offsets from kLockBase. Each byte stands for one access held or one access denied, so a conflict
// is a single byte tested against its opposite.
enum LockByte : off_t { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

// A one-byte lock description at kLockBase plus the byte; TakeShared passes F_RDLCK to take the
// byte, HeldByOther passes F_WRLCK to probe it.
flock LockRange(short type, LockByte byte) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockBase + byte;
    lock.l_len = 1;
    return lock;
}

// False when the file system cannot lock; sharing is then not enforced.
bool TakeShared(int fd, LockByte byte) {
    flock lock = LockRange(F_RDLCK, byte);
    // Read locks never conflict with one another, and nothing here takes write locks, so this
    // fails on errors such as a file system without lock support rather than on another opener.
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool HeldByOther(int fd, LockByte byte) {
    // A probe for a write lock is blocked by any read lock that another open file description
    // holds on that byte; F_OFD_GETLK sets l_type to F_UNLCK when nothing would block it.
    flock lock = LockRange(F_WRLCK, byte);
    // A probe that itself fails counts as not held.
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

// Every byte this opener owns is taken before any probe, so two openers that race each see the
// other's bytes and both refuse. Example: an Exclusive writer holds all four bytes; a later
// DenyNone reader takes kHasRead, then finds kDeniesRead held by the other, and is refused.
bool ApplySharing(int fd, OpenMode mode) {
    if (mode.share == FileShare::Unchecked) return true;
    const bool writes = mode.access == FileAccess::ReadWrite;
    const bool denies_read = mode.share == FileShare::DenyRead || mode.share == FileShare::Exclusive;
    const bool denies_write = mode.share == FileShare::DenyWrite || mode.share == FileShare::Exclusive;
    // When even the first lock cannot be taken, the open is allowed and sharing goes unenforced.
    if (!TakeShared(fd, kHasRead)) return true;
    if (writes) TakeShared(fd, kHasWrite);
    if (denies_read) TakeShared(fd, kDeniesRead);
    if (denies_write) TakeShared(fd, kDeniesWrite);
    // Every opener reads, so every opener checks kDeniesRead; a writer also checks kDeniesWrite,
    // and what this opener denies is checked against what others hold.
    if (HeldByOther(fd, kDeniesRead)) return false;
    if (writes && HeldByOther(fd, kDeniesWrite)) return false;
    if (denies_read && HeldByOther(fd, kHasRead)) return false;
    if (denies_write && HeldByOther(fd, kHasWrite)) return false;
    return true;
}

}  // namespace

std::unique_ptr<PosixFile> PosixFile::Open(const std::string& path, OpenMode mode, FileCreation creation,
                                           std::chrono::milliseconds wait) {
    // O_CLOEXEC keeps the descriptor from passing into programs started by exec.
    int flags = O_CLOEXEC | (mode.access == FileAccess::ReadWrite ? O_RDWR : O_RDONLY);
    const bool creates = creation == FileCreation::CreateAlways || creation == FileCreation::CreatePrivate;
    const bool private_file = creation == FileCreation::CreatePrivate || creation == FileCreation::OpenPrivate;
    if (creates) flags |= O_CREAT;
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link, which is how
    // both private creations refuse links.
    if (private_file) flags |= O_NOFOLLOW;
    const std::string os_path = OsPath(path);
    // A zero wait gives a deadline that has already passed, so a refused open raises after a
    // single attempt.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int fd;
        do {
            // Private files are created with mode 0600; other files ask for 0666, which the umask
            // then reduces.
            fd = ::open(os_path.c_str(), flags, private_file ? 0600 : 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) throw OsError("PosixFile.Open - cannot open file '" + path + "'", errno);
        // The descriptor is owned at once, so each throw below closes it.
        std::unique_ptr<PosixFile> file(new PosixFile(fd, path));
        struct stat st {};
        if (fstat(fd, &st) != 0) throw OsError("PosixFile.Open - cannot open file '" + path + "'", errno);
        // open(2) can succeed on a directory when only reading is asked, so directories are
        // rejected here.
        if (S_ISDIR(st.st_mode)) throw OsError("PosixFile.Open - cannot open file '" + path + "'", EISDIR);
        if (private_file && !S_ISREG(st.st_mode))
            throw OsError("PosixFile.Open - cannot open file '" + path + "'", EINVAL);
        if (ApplySharing(fd, mode)) {
            // Emptying waits until sharing has passed, and O_TRUNC is never among the flags, so a
            // refused CreateAlways leaves a holder's content intact.
            if (creates) file->SetSize(0);
            posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
            return file;
        }
        file.reset();  // gives up the locks taken, so that the other opener can go on
        if (std::chrono::steady_clock::now() >= deadline)
            throw OsError("PosixFile.Open - file '" + path + "' is in use by another opener", kSharingViolation);
        // Seeded per thread from the process id and the thread id, so two waiters, even in
        // different processes, draw different delays.
        thread_local std::minstd_rand jitter(static_cast<unsigned>(getpid()) ^
                                             static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
        // Sleeps 20 to 59 ms, a few tries a second until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + jitter() % 40));
    }
}

PosixFile::~PosixFile() { ::close(fd_); }

std::uint32_t PosixFile::OwnerId() {
    struct stat st {};
    if (fstat(fd_, &st) != 0) throw OsError("PosixFile.OwnerId - cannot query file '" + path_ + "'", errno);
    return st.st_uid;
}

std::uint32_t PosixFile::Permissions() {
    struct stat st {};
    if (fstat(fd_, &st) != 0) throw OsError("PosixFile.Permissions - cannot query file '" + path_ + "'", errno);
    // Keeps the setuid, setgid, sticky and rwx bits and drops the file-type bits of st_mode.
    return st.st_mode & 07777;
}

std::size_t PosixFile::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // pread keeps no file position, so transfers at different offsets do not disturb one
        // another; the offset advances by what has already moved.
        const ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // Zero means end of file and a negative value an error other than EINTR; both stop with
        // the partial count, which the caller reads as a short transfer.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::size_t PosixFile::WriteAt(std::int64_t offset, const void* buffer, std::size_t count) {
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = ::pwrite(fd_, in + done, count - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        // A write that fails, for example on a descriptor opened only for reading, ends the loop
        // and reports what was written so far, possibly 0.
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    return done;
}

std::int64_t PosixFile::Size() {
    struct stat st {};
    if (fstat(fd_, &st) != 0) throw OsError("PosixFile.Size - cannot query file '" + path_ + "'", errno);
    return st.st_size;
}

void PosixFile::SetSize(std::int64_t size) {
    int rc;
    do {
        // Retried on EINTR, like the transfers.
        rc = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw OsError("PosixFile.SetSize - cannot set the size of file '" + path_ + "'", errno);
}

void PosixFile::Flush() {
    if (::fsync(fd_) != 0) throw OsError("PosixFile.Flush - cannot flush file '" + path_ + "'", errno);
}

}  // namespace kelo
