// TAbstractFile, the byte file a table engine reads and writes, and TAbstractPlainFileSystem,
// one database in one store mode that hands out such files and owns them while they are open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/FileStoreMode.h"

namespace kelo {

class TAbstractPlainFileSystem;

// Origins of Seek.
constexpr std::uint16_t kSeekFromBeginning = 0, kSeekFromCurrent = 1, kSeekFromEnd = 2;

// The interface keeps 32-bit positions and sizes; every file computes them in 64 bits and
// refuses (kelo::Exception) a position, size or transfer that would pass this many bytes.
constexpr std::int64_t kMaxFilePosition = 2147483647;

// A file belongs to the plain file system that made it; it is not open until Open.
class TAbstractFile {
public:
    TAbstractFile(TAbstractPlainFileSystem& pfs, std::string file_name, bool read_only, bool exclusive);
    virtual ~TAbstractFile() = default;
    TAbstractFile(const TAbstractFile&) = delete;
    TAbstractFile& operator=(const TAbstractFile&) = delete;

    virtual void SetExclusive(bool value);
    virtual void SetPosition(std::int32_t value);
    virtual std::int32_t GetPosition();
    virtual void SetReadOnly(bool value);
    virtual void SetSize(std::int32_t value) = 0;
    virtual std::int32_t GetSize();
    virtual void SetTemporary(bool value);
    virtual void Close() = 0;
    virtual void FlushBuffers() = 0;
    virtual void Open(bool create) = 0;
    // Returns the count read; short at the end of the file.
    virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
    // Returns the new position.
    virtual std::int32_t Seek(std::int32_t offset, std::uint16_t origin) = 0;
    // Returns the count written; a count of 0 writes nothing (SetSize truncates).
    virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;

    // Nothing for count 0; a short transfer raises.
    void ReadBuffer(void* buffer, std::int32_t count);
    void WriteBuffer(const void* buffer, std::int32_t count);
    // Copies count bytes from the source's position; count 0 copies the whole source from its
    // beginning. Returns the count copied.
    std::int32_t CopyFrom(TAbstractFile& source, std::int32_t count);

    const std::string& FileName() const { return FFileName; }
    bool Exclusive() const { return FExclusive; }
    bool ReadOnly() const { return FReadOnly; }
    bool Temporary() const { return FTemporary; }
    TAbstractPlainFileSystem& PFSHandle() const { return *FPFSHandle; }

protected:
    // Closes and opens again with the current flags, keeping the position.
    void Reopen();
    // Refuses an origin other than the three kSeek values.
    static void CheckOrigin(std::uint16_t origin, std::string_view where);
    // The target of a seek from base by offset, refused outside 0 .. kMaxFilePosition.
    static std::int64_t SeekTarget(std::int64_t base, std::int64_t offset, std::string_view where);
    // Refuses a transfer of count bytes at position that would pass kMaxFilePosition.
    static void CheckTransfer(std::int64_t position, std::int64_t count, std::string_view where);
    // The bytes a read of count at position delivers from a file of size bytes (never
    // negative), refused when they would pass kMaxFilePosition.
    static std::int32_t ReadableCount(std::int64_t position, std::int32_t count, std::int64_t size,
                                      std::string_view where);

    std::string FFileName;
    bool FExclusive;
    bool FReadOnly;
    bool FTemporary = false;

private:
    friend class TAbstractPlainFileSystem;  // renames files in place
    TAbstractPlainFileSystem* FPFSHandle;   // the owner
};

// Owns its open files: a file lives from OpenFile until CloseFile, deletion, or the end of the
// file system, whichever the kind of file system allows first.
class TAbstractPlainFileSystem {
public:
    TAbstractPlainFileSystem(std::string database_name, TovFileStoreMode file_store_mode);
    virtual ~TAbstractPlainFileSystem() = default;
    TAbstractPlainFileSystem(const TAbstractPlainFileSystem&) = delete;
    TAbstractPlainFileSystem& operator=(const TAbstractPlainFileSystem&) = delete;

    virtual TAbstractFile& OpenFile(const std::string& file_name, bool create, bool exclusive, bool read_only) = 0;
    virtual void CloseFile(TAbstractFile& file) = 0;
    virtual bool DeleteFile(const std::string& file_name) = 0;
    virtual bool RenameFile(const std::string& old_name, const std::string& new_name) = 0;
    virtual bool FileExists(const std::string& file_name) = 0;
    // Fills list with the names (without ext) of the files whose extension is ext (".dat").
    virtual void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) = 0;

    // The open file of that name (compared without regard to case), or none.
    TAbstractFile* GetOpenFile(std::string_view file_name) const;

    const std::string DatabaseName;
    const TovFileStoreMode FileStoreMode;

protected:
    TAbstractFile& AddOpenFile(std::unique_ptr<TAbstractFile> file);
    // Frees the file (closing it); it must be one of ours.
    void FreeFile(TAbstractFile& file);
    // Frees every open file; a file system whose files need its own members calls this first
    // in its destructor.
    void FreeAllFiles();
    // For file systems whose files exist only while open: deleting frees the file, renaming
    // changes its name (refused when another open file has the new name), listing lists the
    // open files whose extension is ext.
    bool DeleteOpenFile(std::string_view file_name);
    bool RenameOpenFile(std::string_view old_name, const std::string& new_name);
    void ListOpenFilesByExt(std::string_view ext, std::vector<std::string>& list) const;

    std::vector<std::unique_ptr<TAbstractFile>> OpenFileList;
};

// Whether name is longer than ext and ends with it, compared without regard to case (ext
// carries its dot).
bool HasExtension(std::string_view name, std::string_view ext);

}  // namespace kelo
