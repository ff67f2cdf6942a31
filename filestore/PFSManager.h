// TPFSManager: the process-wide registry of plain file systems, so that every user of one
// database in one store mode shares one file system (and through it one open volume).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/AbstractFile.h"

namespace kelo {

class TKSFSPlainFileSystem;

// Every operation holds the registry lock for its whole duration; the lock is re-entrant and
// comes last in the engine's lock order. Disk, volume and temporary databases are registered
// under the canonical path of their directory or volume file, so that "./db", "db/" and a
// symbolic link to it share one file system; memory databases under the name given.
class TPFSManager {
public:
    TPFSManager() = default;
    ~TPFSManager();
    TPFSManager(const TPFSManager&) = delete;
    TPFSManager& operator=(const TPFSManager&) = delete;

    // The registered file system of that database and mode, or none. Canonical paths compare
    // exactly (Linux names are case-sensitive), other names without regard to ASCII case.
    TAbstractPlainFileSystem* FindPFS(std::string_view database_name, TovFileStoreMode file_store_mode,
                                      bool ksfs_in_memory);
    // The registered file system, or a new one built for the mode and registered; none when a
    // volume file does not exist or the file system cannot be built (wrong password, damaged
    // volume, unsupported mode). ksfs_read_only turns true when a volume can only be read: its
    // permissions forbid writing, or other programs are reading it (the volume's OthersRead then
    // says so). A volume that another program writes raises VolumeInUse (after the process-wide
    // wait).
    TAbstractPlainFileSystem* GetPFSHandle(std::string_view database_name, std::string_view password,
                                           TovFileStoreMode file_store_mode, bool& ksfs_read_only, bool ksfs_in_memory,
                                           TDatabaseFileMode database_file_mode);

    // Forgets the registered volume of that name, closing its files and the volume.
    void ClosePhysKSFS(std::string_view database_name, bool in_memory);
    // Creates a new volume; a volume on disk is closed again at once, one in memory stays
    // registered. False when the volume could not be made.
    bool CreatePhysKSFS(std::string_view database_name, std::string_view password, bool in_memory,
                        TDatabaseFileMode database_file_mode);
    // Forgets the volume; one on disk is deleted with all its part files.
    bool DeletePhysKSFS(std::string_view database_name, bool in_memory);
    // Closes the volume and renames it with all its part files; an in-memory volume raises.
    bool RenamePhysKSFS(std::string_view database_name, bool in_memory, std::string_view new_database_name);
    // Writes the whole registered volume to a new file; false when no volume is registered
    // under that name or the write failed.
    bool CopyPhysKSFS(std::string_view database_name, bool in_memory, std::string_view new_database_name);

    void LockSection();
    void UnlockSection();

private:
    class Guard;
    std::string RegistryKey(std::string_view database_name, TovFileStoreMode file_store_mode) const;
    std::unique_ptr<TAbstractPlainFileSystem> BuildPFS(const std::string& key, std::string_view password,
                                                       TovFileStoreMode file_store_mode, bool& ksfs_read_only,
                                                       bool ksfs_in_memory, TDatabaseFileMode database_file_mode);
    TKSFSPlainFileSystem* FindKSFS(std::string_view database_name, bool in_memory);

    std::vector<std::unique_ptr<TAbstractPlainFileSystem>> PFSList;
    std::recursive_mutex FLockSection;
    int FLockCount = 0;
};

// The engine's registry, made on first use and freed at the end of the process.
TPFSManager& PFSManager();

}  // namespace kelo
