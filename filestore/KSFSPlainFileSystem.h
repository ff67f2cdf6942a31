// Table files inside a volume: TKSFSFile reads and writes one file of the volume through a
// volume handle, and TKSFSPlainFileSystem owns the open volume of one database file.
#pragma once

#include <memory>

#include "filestore/AbstractFile.h"
#include "volume/KSingleFileSystem.h"

namespace kelo {

class TKSFSPlainFileSystem;

// A file of the volume at FDirectory + FFileName. Opening for writing on a volume that can only
// be read, or when the volume refuses, falls back to reading only (FReadOnly becomes true).
class TKSFSFile : public TAbstractFile {
public:
    TKSFSFile(TKSFSPlainFileSystem& pfs, std::string file_name, bool read_only, bool exclusive);
    ~TKSFSFile() override;

    void SetExclusive(bool value) override;
    void SetReadOnly(bool value) override;
    void SetSize(std::int32_t value) override;
    void Close() override;
    void FlushBuffers() override;
    void Open(bool create) override;
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;

private:
    std::int32_t Handle(const char* where) const;
    std::int32_t OpenHandle(std::uint32_t mode);
    std::int64_t VolumeFileSize(std::int32_t handle);

    TKSingleFileSystem& KSFSHandle;  // the owner's volume
    std::int32_t FHandle = -1;       // -1 while closed
    std::string FDirectory;          // always empty: names are relative to the volume's current folder
};

// One open volume. Names from callers are refused when they could leave the current folder of
// the volume.
class TKSFSPlainFileSystem : public TAbstractPlainFileSystem {
public:
    // Opens the volume database_name (create: makes a new one, replacing any file of that
    // name) for reading and writing while others may only read, or for reading only, with the
    // page geometry of database_file_mode when creating. A volume that cannot be opened raises.
    TKSFSPlainFileSystem(std::string database_name, std::string_view password, TovFileStoreMode file_store_mode,
                         TDatabaseFileMode database_file_mode, bool read_only, bool in_memory, bool create);
    ~TKSFSPlainFileSystem() override;

    // An open file raises "TKSFSPlainFileSystem.OpenFile - File \"" + name + "\" is already open.".
    TAbstractFile& OpenFile(const std::string& file_name, bool create, bool exclusive, bool read_only) override;
    void CloseFile(TAbstractFile& file) override { FreeFile(file); }
    bool DeleteFile(const std::string& file_name) override;
    bool RenameFile(const std::string& old_name, const std::string& new_name) override;
    bool FileExists(const std::string& file_name) override;
    void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override;

    // Moves the volume between disk and memory.
    void SetInMemory(bool value);
    bool InMemory() const { return FInMemory; }
    bool ReadOnly() const { return FReadOnly; }
    // Opened for reading only because another program reads the volume: a writer would have had
    // to wait for it (see TPFSManager::GetPFSHandle).
    bool OthersRead() const { return FOthersRead; }
    void SetOthersRead(bool value) { FOthersRead = value; }
    TKSingleFileSystem& Volume() { return *KSFSHandle; }

private:
    bool FReadOnly;
    bool FOthersRead = false;
    bool FInMemory;
    std::unique_ptr<TKSingleFileSystem> KSFSHandle;
};

}  // namespace kelo
