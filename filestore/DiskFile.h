// Disk files and the two plain file systems made of them: a directory holding one disk file
// per table file, and a set of temporary disk files that vanish when they close.
#pragma once

#include <memory>

#include "filestore/AbstractFile.h"
#include "platform/FileSystem.h"
#include "platform/PosixFile.h"

namespace kelo {

class TDiskPlainFileSystem;

// A disk file at FDirectory + FFileName. Sharing: exclusive, or every other opener (also in
// another process) may read and write. A temporary file only exists open: it is made under a
// generated name and removed from its directory at once, so the system deletes it when it
// closes; opening one that is not open fails.
class TDiskFile : public TAbstractFile {
public:
    TDiskFile(TDiskPlainFileSystem& pfs, std::string file_name, bool read_only, bool exclusive);
    ~TDiskFile() override;

    void SetExclusive(bool value) override;
    void SetReadOnly(bool value) override;
    void SetSize(std::int32_t value) override;
    void Close() override;
    void FlushBuffers() override;
    // Creating replaces an existing file. Opening an existing file for writing falls back to
    // reading only (FReadOnly becomes true) when writing is refused.
    void Open(bool create) override;
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;

    std::string FullPath() const { return FDirectory + FFileName; }

private:
    PosixFile& Handle(const char* where);
    void OpenHandle(FileCreation creation);

    std::unique_ptr<PosixFile> FHandle;  // none while closed
    std::string FDirectory;              // with its trailing "/"
    std::int64_t FPosition = 0;
};

// A directory. Names from callers are refused when they could leave it, and match the files
// in it without regard to case (an existing file keeps its spelling on disk).
class TDiskPlainFileSystem : public TAbstractPlainFileSystem {
public:
    explicit TDiskPlainFileSystem(std::string database_name)
        : TDiskPlainFileSystem(std::move(database_name), fsmDisk) {}

    // An open file raises "TDiskPlainFileSystem.OpenFile - File \"" + path + "\" is already open.".
    TAbstractFile& OpenFile(const std::string& file_name, bool create, bool exclusive, bool read_only) override;
    void CloseFile(TAbstractFile& file) override { FreeFile(file); }
    bool DeleteFile(const std::string& file_name) override;
    // Never replaces an existing file.
    bool RenameFile(const std::string& old_name, const std::string& new_name) override;
    bool FileExists(const std::string& file_name) override;
    void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override;

    const std::string& Directory() const { return FDirectory; }

protected:
    TDiskPlainFileSystem(std::string database_name, TovFileStoreMode file_store_mode);
    // The file's name on disk: an existing file whose name matches without regard to case, else
    // the name itself; refused when unsafe.
    std::string DiskName(const std::string& file_name, const char* where) const;

    std::string FDirectory;  // empty, or with its trailing "/"
};

// Temporary files made in a private directory under the system's temporary directory; their
// names live only in memory. An open file of the same name is handed back (emptied when create,
// rewound); files stay open until deleted or the file system ends, and closing deletes them.
class TTemporaryPlainFileSystem : public TDiskPlainFileSystem {
public:
    explicit TTemporaryPlainFileSystem(std::string database_name);

    TAbstractFile& OpenFile(const std::string& file_name, bool create, bool exclusive, bool read_only) override;
    void CloseFile(TAbstractFile&) override {}
    bool DeleteFile(const std::string& file_name) override { return DeleteOpenFile(file_name); }
    // Renames an open file in place; it stays delete-on-close.
    bool RenameFile(const std::string& old_name, const std::string& new_name) override {
        return RenameOpenFile(old_name, new_name);
    }
    bool FileExists(const std::string& file_name) override { return GetOpenFile(file_name) != nullptr; }
    void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override {
        ListOpenFilesByExt(ext, list);
    }

private:
    TempDirectory FTempDirectory;
};

}  // namespace kelo
