// PosixFile: an OsFile on a file descriptor, with the engine's sharing modes enforced between
// openers (also in other processes) through open-file-description locks.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/OsFile.h"

namespace kelo {

class PosixFile final : public OsFile {
public:
    // Opens (or with CreateAlways / CreatePrivate creates or empties) the file at the ANSI path. Raises
    // kelo::OsError: errno of the failing call, or kSharingViolation when another opener's
    // sharing mode refuses this access or this sharing mode refuses another opener's access.
    // A file is emptied only after the sharing check has passed. While sharing refuses the open,
    // it is tried again for up to wait (a few times a second, at slightly random moments so that
    // two waiting openers do not keep refusing each other).
    static std::unique_ptr<PosixFile> Open(const std::string& path, OpenMode mode, FileCreation creation,
                                           std::chrono::milliseconds wait = {});
    ~PosixFile() override;
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override;
    std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) override;
    std::int64_t Size() override;
    void SetSize(std::int64_t size) override;
    void Flush() override;
    // The owner's user id and the permission bits (07777); raise kelo::OsError.
    std::uint32_t OwnerId();
    std::uint32_t Permissions();

    // The error number of a refused sharing mode ("Device or resource busy").
    static constexpr int kSharingViolation = EBUSY;

private:
    PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace kelo
