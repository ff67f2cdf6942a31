// The host side of the tool: a put source read to its end (files, pipes, /proc, standard
// input), a get target written by the rules for what is already there, and folder walks.
// Host paths are the bytes the shell gave.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kelo::cli {

// A file opened for reading to its end; "-" is standard input.
class HostSource {
public:
    // Raises CliError: missing or unreadable (with the system's reason), or a folder.
    explicit HostSource(const std::string& path);
    ~HostSource();
    HostSource(const HostSource&) = delete;
    HostSource& operator=(const HostSource&) = delete;
    // Up to count bytes; 0 at the end. Raises CliError with the system's reason.
    std::size_t Read(void* buffer, std::size_t count);
    // The size when the source is a regular file with one (for progress), else -1.
    std::int64_t KnownSize() const { return size_; }
    // Last modification (Unix seconds); now for standard input and pipes.
    std::time_t Modified() const { return modified_; }

private:
    std::string path_;
    int fd_ = -1;
    bool owned_ = false;
    std::int64_t size_ = -1;
    std::time_t modified_ = 0;
};

// Where `get` writes. A new file or a regular file is written under a temporary name beside it
// and put in place by Commit (keeping the old file's mode; a file with several hard links is
// rewritten in place after the copy is complete, so that every link sees it); a device or FIFO
// is written straight; "-" is standard output. Refused: a folder, the database or one of its
// files, a socket, and a symbolic link unless follow_links (then the file it points to is
// written, never the link).
class HostTarget {
public:
    // database_files: the files of the open database (refused as targets).
    HostTarget(const std::string& path, bool follow_links, const std::vector<std::string>& database_files);
    ~HostTarget();  // without Commit: the temporary file is removed, the target untouched
    HostTarget(const HostTarget&) = delete;
    HostTarget& operator=(const HostTarget&) = delete;
    // Every write is checked; raises CliError with the system's reason.
    void Write(const void* buffer, std::size_t count);
    // Flushes, gives the file its time (Unix seconds; regular files only) and puts it in place.
    void Commit(std::optional<std::time_t> modified);

private:
    void Fail(int error_number) const;
    std::string path_;       // the file written (a link's target when following)
    std::string shown_;      // what the user named, for messages
    std::string temp_;       // the temporary name, empty when writing straight
    int fd_ = -1;
    bool straight_ = false;  // a device, FIFO or standard output
    bool in_place_ = false;  // a regular file with several links: copied over after completion
    bool replacing_ = false; // a regular file was there
    mode_t mode_ = 0;
};

// The entries of a host folder (names as bytes, without "." and ".."), sorted by name.
struct HostEntry {
    std::string name;
    struct stat info {};  // lstat: a symbolic link is reported as one
};
std::vector<HostEntry> ListHostFolder(const std::string& path);

// Lstat of a host path; nothing when it does not exist (other failures raise CliError).
std::optional<struct stat> HostStat(const std::string& path);
// Creates a host folder (and its parents); an existing folder is fine.
void MakeHostFolder(const std::string& path);
// Gives a host file or folder its modification time; failures are ignored (times are a courtesy).
void SetHostTime(const std::string& path, std::time_t modified);

}  // namespace kelo::cli
