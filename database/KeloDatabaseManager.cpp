/*
 * Implements the shared manager behind each database and the registry that owns every manager. The
 * registry makes a manager on first request, keyed by a canonical path or, for a memory database,
 * by its name, and finds it again by that key or by a connected component's DatabaseName.
 * Components and datasets join and leave the manager's lists, and CheckToDestroy frees the manager
 * through the registry once both lists are empty and no held operation remains. File requests
 * resolve the store mode, then fetch a file system from PFSManager using the password of the first
 * connected component that has one. Every list change happens under the registry's recursive lock.
 */
#include "database/KeloDatabaseManager.h"

#include <algorithm>
#include <atomic>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "database/KeloDatabase.h"
#include "database/KeloSession.h"
#include "filestore/PFSManager.h"
#include "platform/FileSystem.h"

namespace kelo {

namespace {

// UpperCase makes the test case-blind, so "memory" and "Memory" also name the memory database.
bool IsMemoryName(std::string_view name) { return UpperCase(name) == "MEMORY"; }

// Copies the whole source into the target, then closes the source (a file of the database's own
// store), also when the copy fails.
void CopyAndCloseSource(TAbstractFile& target, TAbstractFile& source) {
    // The source is closed on both paths and the exception is rethrown unchanged, so a failed copy
    // does not leave the store's file open.
    try {
        target.CopyFrom(source, 0);
    } catch (...) {
        source.PFSHandle().CloseFile(source);
        throw;
    }
    source.PFSHandle().CloseFile(source);
}

// A missing path and a plain file both give false.
bool IsDirectory(const std::string& path) {
    const auto info = GetDiskFileInfo(path);
    return info && info->directory;
}

// Atomic so that installing the query and reading it in IsTableHeld need no further lock.
std::atomic<TableHeldQuery> g_table_held{nullptr};

}  // namespace

void SetTableHeldQuery(TableHeldQuery query) { g_table_held = query; }

bool IsTableHeld(const std::string& database_name, const std::string& table_name) {
    // Loaded once, so the null test and the call use the same pointer.
    const TableHeldQuery query = g_table_held;
    return query != nullptr && query(database_name, table_name);
}

// "./sales" and "C:db" count as paths; "Sales" or "MEMORY" do not.
bool IsPathName(std::string_view database_name) {
    return database_name.find_first_of("/\\:") != std::string_view::npos;
}

// The directory wins over the file name; with neither, a non-memory name still keys on
// CanonicalPath of the empty file name.
std::string DatabaseManagerKey(const TKeloDatabase& database) {
    if (!database.Directory().empty()) return CanonicalPath(database.Directory());
    if (!IsMemoryName(database.DatabaseName())) return CanonicalPath(database.DatabaseFileName());
    return database.DatabaseName();
}

// ---- TKeloDatabaseManager -----------------------------------------------------------------------

TKeloDatabaseManager::TKeloDatabaseManager(TKeloDatabase& database)
    : FReadOnly(database.ReadOnly()), FInMemory(database.InMemory()), FDatabaseFileMode(database.DatabaseFileMode()) {
    // The file name is checked first, so a component with both a file name and a directory becomes
    // a volume manager (fsmKSFS). A memory name is kept as given and matched without regard to
    // case in HasDatabaseName.
    if (!database.DatabaseFileName().empty()) {
        FDatabaseName = CanonicalPath(database.DatabaseFileName());
        FDefaultFileStoreMode = fsmKSFS;
        bDatabaseFile = true;
    } else if (!IsMemoryName(database.DatabaseName())) {
        FDatabaseName = CanonicalPath(database.Directory());
        FDefaultFileStoreMode = fsmDisk;
    } else {
        FDatabaseName = database.DatabaseName();
        FDefaultFileStoreMode = fsmInMemory;
    }
    // Without a session SMHandle stays null.
    if (database.Session() != nullptr) FSMHandle = &database.Session()->GetHandle();
}

// The directory test runs on the raw name before it is canonicalised; a path that does not exist
// is treated as a volume file.
TKeloDatabaseManager::TKeloDatabaseManager(std::string_view database_name) : FDatabaseName(database_name) {
    if (IsDirectory(FDatabaseName)) {
        FDefaultFileStoreMode = fsmDisk;
    } else {
        FDefaultFileStoreMode = fsmKSFS;
        bDatabaseFile = true;
    }
    FDatabaseName = CanonicalPath(FDatabaseName);
}

// Runs when the registry erases the manager; a volume held in memory is not closed here.
TKeloDatabaseManager::~TKeloDatabaseManager() { CloseKSFSFile(); }

bool TKeloDatabaseManager::HasDatabaseName(std::string_view key) const {
    const bool path_key = FDefaultFileStoreMode == fsmKSFS || FDefaultFileStoreMode == fsmDisk;
    // Canonical paths are compared exactly, memory names case-blind; the component check lets any
    // alias a connected component uses find this manager.
    if (path_key ? FDatabaseName == key : SameText(FDatabaseName, key)) return true;
    return std::any_of(FDatabaseList.begin(), FDatabaseList.end(),
                       [&](const TKeloDatabase* d) { return SameText(d->DatabaseName(), key); });
}

bool TKeloDatabaseManager::ConnectDatabase(TKeloDatabase& database) {
    // The lock is recursive because CheckToDestroy and Free take it again on this same thread.
    std::lock_guard guard(DatabaseManagers().Lock());
    if (FDatabaseList.empty()) {
        FReadOnly = database.ReadOnly();
        FInMemory = database.InMemory();
        FDatabaseFileMode = database.DatabaseFileMode();
        // The component is listed before the volume opens, so Password() can already supply its
        // password to GetPFS.
        FDatabaseList.push_back(&database);
        bool opened = false;
        try {
            opened = OpenKSFSFile();
        } catch (...) {
            // A volume another program holds (VolumeInUse): the component never joined.
            FDatabaseList.clear();
            // CheckToDestroy may free this manager; only the rethrow or the return follows, and
            // neither touches the manager.
            CheckToDestroy();
            throw;
        }
        if (!opened) {
            FDatabaseList.clear();
            CheckToDestroy();
            return false;
        }
        // A read-only manager forces the component read-only; a writable manager never clears a
        // component's read-only flag.
        if (FReadOnly) database.SetReadOnly(true);
        return true;
    }
    // Connecting a component twice is a no-op that succeeds.
    if (std::find(FDatabaseList.begin(), FDatabaseList.end(), &database) != FDatabaseList.end()) return true;
    // Only the in-memory flag must match; the manager's read-only flag is imposed rather than
    // compared.
    if (database.InMemory() != FInMemory)
        throw Exception(
            "TKeloDatabaseManager.ConnectDatabase - database is already open with other in-memory mode value.");
    if (FReadOnly) database.SetReadOnly(true);
    FDatabaseList.push_back(&database);
    return true;
}

void TKeloDatabaseManager::DisconnectDatabase(TKeloDatabase& database) {
    std::lock_guard guard(DatabaseManagers().Lock());
    const auto it = std::find(FDatabaseList.begin(), FDatabaseList.end(), &database);
    if (it == FDatabaseList.end()) return;
    // The loop runs over a copy, so it is not disturbed if closing a dataset changes FDataSetList.
    const std::vector<DatasetHandle*> datasets = FDataSetList;
    for (DatasetHandle* dataset : datasets)
        if (dataset->Active() && dataset->Database() == &database) dataset->CloseDataset();
    std::erase(FDatabaseList, &database);
    CheckToDestroy();
}

void TKeloDatabaseManager::ConnectDataset(DatasetHandle& dataset) {
    std::lock_guard guard(DatabaseManagers().Lock());
    if (FReadOnly) dataset.SetReadOnly(true);
    // A directory manager with no datasets takes the first dataset's in-memory flag: an in-memory
    // dataset switches it from fsmDisk to fsmInMemory. Volume managers and "MEMORY" managers keep
    // their mode.
    if (FDataSetList.empty() && !bDatabaseFile && FDefaultFileStoreMode != fsmInMemory) {
        FInMemory = dataset.InMemory();
        FDefaultFileStoreMode = FInMemory ? fsmInMemory : fsmDisk;
    }
    // A dataset is listed once, however often it connects.
    if (std::find(FDataSetList.begin(), FDataSetList.end(), &dataset) == FDataSetList.end())
        FDataSetList.push_back(&dataset);
}

void TKeloDatabaseManager::DisconnectDataset(DatasetHandle& dataset) {
    std::lock_guard guard(DatabaseManagers().Lock());
    const auto it = std::find(FDataSetList.begin(), FDataSetList.end(), &dataset);
    // An unknown dataset is left open.
    if (it == FDataSetList.end()) return;
    FDataSetList.erase(it);
    dataset.CloseDataset();
    CheckToDestroy();
}

void TKeloDatabaseManager::CheckToDestroy() {
    std::lock_guard guard(DatabaseManagers().Lock());
    // This is where the manager is destroyed; callers must not use it after this call.
    if (FDatabaseList.empty() && FDataSetList.empty() && operations_ == 0) DatabaseManagers().Free(*this);
}

// Directory and memory databases always succeed; a volume file succeeds only when its file system
// opens with the current password.
bool TKeloDatabaseManager::OpenKSFSFile() { return !bDatabaseFile || GetPFS(fsmKSFS) != nullptr; }

void TKeloDatabaseManager::CloseKSFSFile() {
    if (bDatabaseFile && !FInMemory) PFSManager().ClosePhysKSFS(FDatabaseName, false);
}

void TKeloDatabaseManager::HoldForOperation() {
    std::lock_guard guard(DatabaseManagers().Lock());
    ++operations_;
}

void TKeloDatabaseManager::ReleaseOperation() {
    std::lock_guard guard(DatabaseManagers().Lock());
    --operations_;
    CheckToDestroy();
}

// An unreachable database leaves the list empty.
void TKeloDatabaseManager::GetNonTempTablesList(std::vector<std::string>& list) {
    list.clear();
    if (TAbstractPlainFileSystem* pfs = GetPFS(fsmDefault)) pfs->GetFilesListByExt(".dat", list);
}

TovFileStoreMode TKeloDatabaseManager::ResolveMode(TovFileStoreMode file_store_mode) const {
    // A volume held in memory already is memory.
    if (file_store_mode == fsmInMemory && FInMemory && FDefaultFileStoreMode == fsmKSFS) file_store_mode = fsmDefault;
    return file_store_mode == fsmDefault ? FDefaultFileStoreMode : file_store_mode;
}

std::string TKeloDatabaseManager::Password() const {
    // Components are checked in connection order; with no password the result is empty.
    for (const TKeloDatabase* database : FDatabaseList)
        if (!database->Password().empty()) return database->Password();
    return {};
}

TAbstractPlainFileSystem* TKeloDatabaseManager::GetPFS(TovFileStoreMode file_store_mode) {
    std::string password = Password();
    TAbstractPlainFileSystem* pfs = PFSManager().GetPFSHandle(FDatabaseName, password, ResolveMode(file_store_mode),
                                                              FReadOnly, FInMemory, FDatabaseFileMode);
    // The local copy is wiped so the password does not stay in freed memory.
    SecureWipe(password);
    return pfs;
}

TAbstractFile& TKeloDatabaseManager::OpenFile(const std::string& file_name, TovFileStoreMode file_store_mode,
                                              bool create_file, bool exclusive, bool read_only) {
    const TovFileStoreMode mode = ResolveMode(file_store_mode);
    TAbstractPlainFileSystem* pfs = GetPFS(mode);
    if (pfs == nullptr)
        throw Exception("TKeloDatabaseManager.OpenFile - Cannot open database \"" + FDatabaseName + "\"");
    // The requested store is used directly unless it is memory, is not the default, no file is
    // being created and the file is not yet in memory.
    if (mode != fsmInMemory || create_file || pfs->FileExists(file_name) || mode == FDefaultFileStoreMode)
        return pfs->OpenFile(file_name, create_file, exclusive, read_only);
    // A table of a disk database asked for in memory is loaded into a memory file first.
    TAbstractFile& memory = pfs->OpenFile(file_name, true, exclusive, read_only);
    TAbstractPlainFileSystem* store = GetPFS(fsmDefault);
    if (store == nullptr)
        throw Exception("TKeloDatabaseManager.OpenFile - Cannot open database \"" + FDatabaseName + "\"");
    CopyAndCloseSource(memory, store->OpenFile(file_name, false, false, true));
    memory.SetPosition(0);
    return memory;
}

// The file is closed by the file system that opened it, whatever mode was asked for.
void TKeloDatabaseManager::CloseFile(TAbstractFile& file) { file.PFSHandle().CloseFile(file); }

bool TKeloDatabaseManager::ovFileExists(const std::string& file_name, TovFileStoreMode file_store_mode) {
    TAbstractPlainFileSystem* pfs = GetPFS(file_store_mode);
    // An unreachable database reports false here, as in the delete and rename below.
    return pfs != nullptr && pfs->FileExists(file_name);
}

bool TKeloDatabaseManager::ovDeleteFile(const std::string& file_name, TovFileStoreMode file_store_mode) {
    TAbstractPlainFileSystem* pfs = GetPFS(file_store_mode);
    return pfs != nullptr && pfs->DeleteFile(file_name);
}

bool TKeloDatabaseManager::ovRenameFile(const std::string& old_name, const std::string& new_name,
                                        TovFileStoreMode file_store_mode) {
    TAbstractPlainFileSystem* pfs = GetPFS(file_store_mode);
    return pfs != nullptr && pfs->RenameFile(old_name, new_name);
}

void TKeloDatabaseManager::RefuseWithDatasets(const char* operation) const {
    // The text reads, for example, "TKeloDatabaseManager.DeleteDatabase - Some datasets are
    // connected."
    if (!FDataSetList.empty())
        throw Exception(std::string("TKeloDatabaseManager.") + operation + " - Some datasets are connected.");
}

void TKeloDatabaseManager::CreateDatabase(std::string_view password) {
    RefuseWithDatasets("CreateDatabase");
    // Directory and memory databases have nothing to create and report no error; DeleteDatabase
    // behaves the same.
    if (!bDatabaseFile) return;
    const std::string directory = ExtractFileDir(FDatabaseName);
    // A name with no directory part gives an empty directory, which is checked as "/".
    if (!IsDirectory(directory.empty() ? "/" : directory))
        throw Exception("TKeloDatabaseManager.CreateDatabase - Cannot create database file \"" + FDatabaseName +
                        "\" as the directory \"" + directory + "\" does not exist");
    if (!PFSManager().CreatePhysKSFS(FDatabaseName, password, FInMemory, FDatabaseFileMode))
        throw Exception("TKeloDatabaseManager.CreateDatabase - Cannot create database file \"" + FDatabaseName + "\"");
}

void TKeloDatabaseManager::DeleteDatabase() {
    RefuseWithDatasets("DeleteDatabase");
    if (!bDatabaseFile) return;
    if (!PFSManager().DeletePhysKSFS(FDatabaseName, FInMemory))
        throw Exception("TKeloDatabaseManager.DeleteDatabase - Cannot delete database file \"" + FDatabaseName + "\"");
}

bool TKeloDatabaseManager::RenameDatabase(const std::string& new_database_name) {
    RefuseWithDatasets("RenameDatabase");
    if (!PFSManager().RenamePhysKSFS(FDatabaseName, FInMemory, new_database_name)) return false;
    const std::string directory = ExtractFileDir(FDatabaseName);
    // Only the file-name part of new_database_name is kept, placed in the old directory; the
    // manager is then found under the new path.
    FDatabaseName = CanonicalPath(directory + "/" + ExtractFileName(new_database_name));
    return true;
}

bool TKeloDatabaseManager::CopyDatabase(const std::string& new_database_name) {
    // Writable datasets flush first so that the copy holds their data; connected datasets do not
    // stop the copy.
    for (DatasetHandle* dataset : FDataSetList)
        if (!dataset->ReadOnly()) dataset->FlushToStore();
    // A directory or memory database returns true and copies nothing.
    return !bDatabaseFile || PFSManager().CopyPhysKSFS(FDatabaseName, FInMemory, new_database_name);
}

bool TKeloDatabaseManager::GetExists() const {
    if (bDatabaseFile)
        return FInMemory ? PFSManager().FindPFS(FDatabaseName, fsmKSFS, true) != nullptr
                         : DiskFileExists(FDatabaseName);
    return FDefaultFileStoreMode == fsmInMemory || IsDirectory(FDatabaseName);
}

// ---- DatabaseManagerRegistry --------------------------------------------------------------------

DatabaseManagerRegistry::DatabaseManagerRegistry() {
    // Function-local statics are destroyed in reverse order of construction, so the file-system
    // manager built here goes last.
    PFSManager();  // made first so that it outlives every manager's volume
}

DatabaseManagerRegistry::~DatabaseManagerRegistry() {
    std::lock_guard guard(DatabaseManagerListLock);
    while (!DatabaseManagerList.empty()) DatabaseManagerList.pop_back();
}

TKeloDatabaseManager& DatabaseManagerRegistry::GetDatabaseManager(TKeloDatabase& database) {
    std::lock_guard guard(DatabaseManagerListLock);
    // The lookup and the registration share one lock, so two threads cannot make two managers for
    // the same key.
    if (TKeloDatabaseManager* manager = Find(DatabaseManagerKey(database))) return *manager;
    return Register(std::unique_ptr<TKeloDatabaseManager>(new TKeloDatabaseManager(database)));
}

TKeloDatabaseManager& DatabaseManagerRegistry::GetDatabaseManager(std::string_view database_name) {
    std::lock_guard guard(DatabaseManagerListLock);
    if (TKeloDatabaseManager* manager = Find(CanonicalPath(database_name))) return *manager;
    return Register(std::unique_ptr<TKeloDatabaseManager>(new TKeloDatabaseManager(database_name)));
}

TKeloDatabaseManager* DatabaseManagerRegistry::Find(std::string_view key) const {
    std::lock_guard guard(DatabaseManagerListLock);
    // When two managers match, the newest is returned.
    for (auto it = DatabaseManagerList.rbegin(); it != DatabaseManagerList.rend(); ++it)
        if ((*it)->HasDatabaseName(key)) return it->get();
    return nullptr;
}

std::size_t DatabaseManagerRegistry::Count() const {
    std::lock_guard guard(DatabaseManagerListLock);
    return DatabaseManagerList.size();
}

TKeloDatabaseManager& DatabaseManagerRegistry::Register(std::unique_ptr<TKeloDatabaseManager> manager) {
    // Register takes no lock itself; both GetDatabaseManager overloads call it while holding the
    // lock.
    DatabaseManagerList.push_back(std::move(manager));
    return *DatabaseManagerList.back();
}

void DatabaseManagerRegistry::Free(TKeloDatabaseManager& manager) {
    std::lock_guard guard(DatabaseManagerListLock);
    // Erasing destroys the manager, so any reference to it is invalid afterwards.
    std::erase_if(DatabaseManagerList,
                  [&](const std::unique_ptr<TKeloDatabaseManager>& m) { return m.get() == &manager; });
}

DatabaseManagerRegistry& DatabaseManagers() {
    // Made on first use; C++ makes that initialisation thread-safe.
    static DatabaseManagerRegistry registry;
    return registry;
}

}  // namespace kelo
