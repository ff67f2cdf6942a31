/*
 * Keeps one registered plain file system per database and store mode, building a disk, memory,
 * temporary or volume file system on first request and handing the same one back after that. Every
 * public operation takes the recursive registry lock through Guard, so nested calls such as
 * GetPFSHandle into FindPFS, or CreatePhysKSFS into ClosePhysKSFS, lock again on the same thread.
 * Volumes are opened for writing when possible and otherwise fall back to reading only. Removing
 * an entry from PFSList destroys its file system, and a volume's file system frees its files as it
 * goes.
 */
#include "filestore/PFSManager.h"

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "filestore/DiskFile.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "filestore/MemoryFile.h"
#include "platform/FileSystem.h"
#include "platform/PosixFile.h"

namespace kelo {

namespace {

// The disk-backed modes register under a canonical path; fsmInMemory and fsmDefault keep the name
// as given.
bool HasCanonicalKey(TovFileStoreMode mode) { return mode == fsmDisk || mode == fsmKSFS || mode == fsmTemporary; }

}  // namespace

// Holds the registry lock through LockSection / UnlockSection, so that FLockCount stays true.
class TPFSManager::Guard {
public:
    // The lock is released by the destructor, so an exception leaving an operation still unlocks.
    explicit Guard(TPFSManager& manager) : manager_(manager) { manager_.LockSection(); }
    ~Guard() { manager_.UnlockSection(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    TPFSManager& manager_;
};

TPFSManager::~TPFSManager() {
    Guard guard(*this);
    PFSList.clear();
}

void TPFSManager::LockSection() {
    FLockSection.lock();
    // The count is raised only after the lock is held, so only the holding thread changes it.
    ++FLockCount;
}

void TPFSManager::UnlockSection() {
    --FLockCount;
    FLockSection.unlock();
}

std::string TPFSManager::RegistryKey(std::string_view database_name, TovFileStoreMode file_store_mode) const {
    return HasCanonicalKey(file_store_mode) ? CanonicalPath(database_name) : std::string(database_name);
}

TAbstractPlainFileSystem* TPFSManager::FindPFS(std::string_view database_name, TovFileStoreMode file_store_mode,
                                               bool /*ksfs_in_memory*/) {
    Guard guard(*this);
    const std::string key = RegistryKey(database_name, file_store_mode);
    // The search runs from the newest entry, so a later registration wins.
    for (auto it = PFSList.rbegin(); it != PFSList.rend(); ++it) {
        TAbstractPlainFileSystem& pfs = **it;
        if (pfs.FileStoreMode != file_store_mode) continue;
        // For a memory database "Sales" matches "SALES"; canonical paths must be equal byte for
        // byte.
        if (HasCanonicalKey(file_store_mode) ? pfs.DatabaseName == key : SameText(pfs.DatabaseName, key)) return &pfs;
    }
    return nullptr;
}

TAbstractPlainFileSystem* TPFSManager::GetPFSHandle(std::string_view database_name, std::string_view password,
                                                    TovFileStoreMode file_store_mode, bool& ksfs_read_only,
                                                    bool ksfs_in_memory, TDatabaseFileMode database_file_mode) {
    Guard guard(*this);
    if (TAbstractPlainFileSystem* found = FindPFS(database_name, file_store_mode, ksfs_in_memory)) {
        // For a volume already registered, the caller's flag is overwritten with how that volume
        // was opened.
        if (file_store_mode == fsmKSFS) ksfs_read_only = static_cast<TKSFSPlainFileSystem*>(found)->ReadOnly();
        return found;
    }
    try {
        std::unique_ptr<TAbstractPlainFileSystem> pfs =
            BuildPFS(RegistryKey(database_name, file_store_mode), password, file_store_mode, ksfs_read_only,
                     ksfs_in_memory, database_file_mode);
        // No file system means the volume file is missing; nothing is registered.
        if (!pfs) return nullptr;
        PFSList.push_back(std::move(pfs));
        return PFSList.back().get();
    } catch (const VolumeInUse&) {
        // Every other Exception becomes nullptr below, so VolumeInUse must be caught first to
        // reach the caller.
        throw;  // no message of the caller's would say why
    } catch (const Exception&) {
        // The caller reports its own message (a wrong password or a damaged volume).
        return nullptr;
    }
}

std::unique_ptr<TAbstractPlainFileSystem> TPFSManager::BuildPFS(const std::string& key, std::string_view password,
                                                                TovFileStoreMode file_store_mode, bool& ksfs_read_only,
                                                                bool ksfs_in_memory,
                                                                TDatabaseFileMode database_file_mode) {
    switch (file_store_mode) {
        case fsmDisk:
            return std::make_unique<TDiskPlainFileSystem>(key);
        case fsmInMemory:
            return std::make_unique<TMemoryPlainFileSystem>(key);
        case fsmTemporary:
            return std::make_unique<TTemporaryPlainFileSystem>(key);
        case fsmKSFS:
            break;
        default:
            throw Exception("TPFSManager.GetPFSHandle - Unsuuported file store mode.");
    }
    // A missing volume file is not created here; CreatePhysKSFS makes new volumes.
    if (!IsRegularDiskFile(key)) return nullptr;
    if (!ksfs_read_only) {
        // The permissions or a read-only file system may forbid writing; another program holding
        // the volume is for the opening below to find out.
        try {
            PosixFile::Open(key, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::OpenExisting);
        } catch (const OsError& e) {
            // A sharing violation leaves writing possible so the real opening below decides; any
            // other error, such as a refused permission, forces reading only.
            ksfs_read_only = e.ErrorNumber() != PosixFile::kSharingViolation;
        }
    }
    if (!ksfs_read_only) {
        const std::optional<DiskFileInfo> info = GetDiskFileInfo(key);
        // Missing file information also counts as read-only.
        ksfs_read_only = !info || info->read_only;
    }
    bool others_read = false;
    if (!ksfs_read_only) {
        try {
            return std::make_unique<TKSFSPlainFileSystem>(key, password, fsmKSFS, database_file_mode, false,
                                                          ksfs_in_memory, false);
        } catch (const VolumeInUse&) {
            // A writer's VolumeInUse switches to a shared reading open, and OthersRead records
            // why.
            ksfs_read_only = true;  // readers share the volume; a writer refuses the reading below too
            others_read = true;
        }
    }
    // A VolumeInUse from this read-only opening is not caught here and reaches GetPFSHandle, which
    // rethrows it.
    auto pfs =
        std::make_unique<TKSFSPlainFileSystem>(key, password, fsmKSFS, database_file_mode, true, ksfs_in_memory, false);
    pfs->SetOthersRead(others_read);
    return pfs;
}

TKSFSPlainFileSystem* TPFSManager::FindKSFS(std::string_view database_name, bool in_memory) {
    return static_cast<TKSFSPlainFileSystem*>(FindPFS(database_name, fsmKSFS, in_memory));
}

void TPFSManager::ClosePhysKSFS(std::string_view database_name, bool in_memory) {
    Guard guard(*this);
    // Erasing the unique_ptr destroys the volume's file system, closing its files and the volume.
    if (TKSFSPlainFileSystem* pfs = FindKSFS(database_name, in_memory))
        std::erase_if(PFSList, [&](const auto& registered) { return registered.get() == pfs; });
}

bool TPFSManager::CreatePhysKSFS(std::string_view database_name, std::string_view password, bool in_memory,
                                 TDatabaseFileMode database_file_mode) {
    Guard guard(*this);
    // Any registered volume of that name is closed first, so the new volume replaces it.
    ClosePhysKSFS(database_name, in_memory);
    std::unique_ptr<TKSFSPlainFileSystem> pfs;
    try {
        pfs = std::make_unique<TKSFSPlainFileSystem>(RegistryKey(database_name, fsmKSFS), password, fsmKSFS,
                                                     database_file_mode, false, in_memory, true);
    } catch (const Exception&) {
        return false;
    }
    // Closing a new volume on disk completes its file; one in memory would be lost.
    if (in_memory) PFSList.push_back(std::move(pfs));
    // When on disk, pfs goes out of scope here, which closes the new volume.
    return true;
}

bool TPFSManager::DeletePhysKSFS(std::string_view database_name, bool in_memory) {
    Guard guard(*this);
    ClosePhysKSFS(database_name, in_memory);
    // An in-memory volume has no file, so forgetting it always counts as success.
    return in_memory || DeleteKSFSFile(RegistryKey(database_name, fsmKSFS));
}

bool TPFSManager::RenamePhysKSFS(std::string_view database_name, bool in_memory, std::string_view new_database_name) {
    Guard guard(*this);
    // The in-memory check comes before closing, so a refused rename leaves the volume registered.
    if (in_memory) throw Exception("TPFSManager.RenamePhysKSFS - Cannot rename in-memory database.");
    ClosePhysKSFS(database_name, in_memory);
    return RenameKSFSFile(RegistryKey(database_name, fsmKSFS), std::string(new_database_name));
}

bool TPFSManager::CopyPhysKSFS(std::string_view database_name, bool in_memory, std::string_view new_database_name) {
    Guard guard(*this);
    // Only a registered volume can be copied, and the copy itself is not registered.
    TKSFSPlainFileSystem* pfs = FindKSFS(database_name, in_memory);
    if (!pfs) return false;
    try {
        pfs->Volume().SaveToFile(std::string(new_database_name));
    } catch (const Exception&) {
        return false;
    }
    return true;
}

TPFSManager& PFSManager() {
    // A function-local static is built once, thread-safely since C++11, and destroyed at process
    // exit.
    static TPFSManager manager;
    return manager;
}

}  // namespace kelo
