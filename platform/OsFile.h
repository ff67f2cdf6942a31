// Operating-system files behind the storage layers: the random-access interface OsFile, and the
// open modes of the engine's open-mode words (access in bits 0-1, sharing in bits 4-6).
// Implementations: PosixFile (a real file), FaultyFile (short transfers for tests).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo {

enum class FileAccess : std::uint8_t { Read, ReadWrite };
// What an opener denies to every other opener of the same file, in this or another process.
// Unchecked takes no part in sharing at all, neither denied nor denying: for a reading glance at
// bytes that holders change only whole (the part headers of a volume).
enum class FileShare : std::uint8_t { DenyNone, DenyWrite, DenyRead, Exclusive, Unchecked };
// CreatePrivate creates or empties like CreateAlways but never through a symbolic link, and a new
// file gets mode 0600: for side files the engine makes next to a user's file, where a planted
// link must not redirect writes and nobody else may read what is written. OpenPrivate opens an
// existing regular file, never through a symbolic link: for side files the engine reads back.
enum class FileCreation : std::uint8_t { OpenExisting, CreateAlways, CreatePrivate, OpenPrivate };

struct OpenMode {
    FileAccess access = FileAccess::Read;
    FileShare share = FileShare::DenyNone;
};

// Access 0 is read, 1 (write only) and 2 read and write; sharing $10 exclusive, $20 deny write,
// $30 deny read, $40 or none share all. Write-only access is granted as read and write.
OpenMode DecodeOpenMode(std::uint32_t mode_word);

// A random-access byte file. Transfers report the bytes moved: fewer than asked means end of
// file or an error, which the caller turns into its own code.
class OsFile {
public:
    virtual ~OsFile() = default;
    virtual std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) = 0;
    virtual std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) = 0;
    // Size and SetSize raise kelo::OsError on failure; SetSize cuts or extends with zeros.
    virtual std::int64_t Size() = 0;
    virtual void SetSize(std::int64_t size) = 0;
    // Forces written data to the device; raises kelo::OsError on failure.
    virtual void Flush() = 0;
};

}  // namespace kelo
