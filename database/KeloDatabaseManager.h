// TKeloDatabaseManager: the one shared manager per database (a volume file, a directory of
// table files, or "MEMORY") behind every connected database component and dataset; it decides
// the store mode, lends its file operations to the data managers and counts its users. The
// registry (DatabaseManagers()) holds every manager and frees one when its last user leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/DatasetHandle.h"
#include "filestore/AbstractFile.h"

namespace kelo {

class TKeloDatabase;
class TKeloSessionManager;

class TKeloDatabaseManager {
public:
    ~TKeloDatabaseManager();
    TKeloDatabaseManager(const TKeloDatabaseManager&) = delete;
    TKeloDatabaseManager& operator=(const TKeloDatabaseManager&) = delete;

    // Whether key names this database: the registry key equals it, or a connected component's
    // DatabaseName equals it without regard to ASCII case.
    bool HasDatabaseName(std::string_view key) const;

    // Adds a component. The first one sets the read-only and in-memory flags and the file mode
    // and opens the volume; when that fails it is not added and the result is false (the
    // manager may then be freed). A further component with another in-memory flag raises.
    bool ConnectDatabase(TKeloDatabase& database);
    // Closes the component's datasets connected here, removes it and runs CheckToDestroy.
    void DisconnectDatabase(TKeloDatabase& database);
    void ConnectDataset(DatasetHandle& dataset);
    void DisconnectDataset(DatasetHandle& dataset);
    // Frees the manager when nobody uses it any more; do not touch it afterwards.
    void CheckToDestroy();

    bool OpenKSFSFile();
    void CloseKSFSFile();

    // The table names of the database (".dat" files).
    void GetNonTempTablesList(std::vector<std::string>& list);

    // Keep the manager for one operation of a caller that is neither a component nor a dataset
    // (a copy into this database); the release frees a manager nobody uses any more.
    void HoldForOperation();
    void ReleaseOperation();

    // The file system for a request in that store mode (fsmDefault: the database's own), or none
    // when the database cannot be reached.
    TAbstractPlainFileSystem* GetPFS(TovFileStoreMode file_store_mode);

    // File operations of the data managers, in the store mode asked for (fsmDefault: the
    // database's own). A database that cannot be reached raises.
    TAbstractFile& OpenFile(const std::string& file_name, TovFileStoreMode file_store_mode, bool create_file,
                            bool exclusive, bool read_only);
    void CloseFile(TAbstractFile& file);
    bool ovFileExists(const std::string& file_name, TovFileStoreMode file_store_mode);
    bool ovDeleteFile(const std::string& file_name, TovFileStoreMode file_store_mode);
    bool ovRenameFile(const std::string& old_name, const std::string& new_name, TovFileStoreMode file_store_mode);

    // Database operations behind TKeloDatabase's; each refuses while datasets are connected.
    void CreateDatabase(std::string_view password);
    void DeleteDatabase();
    bool RenameDatabase(const std::string& new_database_name);
    bool CopyDatabase(const std::string& new_database_name);
    bool GetExists() const;

    bool ReadOnly() const { return FReadOnly; }
    bool InMemory() const { return FInMemory; }
    bool IsDatabaseFile() const { return bDatabaseFile; }
    // The canonical path of the volume file or directory, or the memory database's name.
    const std::string& DatabaseName() const { return FDatabaseName; }
    TovFileStoreMode DefaultFileStoreMode() const { return FDefaultFileStoreMode; }
    TKeloSessionManager* SMHandle() const { return FSMHandle; }
    const std::vector<TKeloDatabase*>& DatabaseList() const { return FDatabaseList; }
    const std::vector<DatasetHandle*>& DataSetList() const { return FDataSetList; }

private:
    friend class DatabaseManagerRegistry;
    // For a database component: its file (fsmKSFS), its directory (fsmDisk) or "MEMORY".
    explicit TKeloDatabaseManager(TKeloDatabase& database);
    // For a bare name: fsmDisk for an existing directory, else a volume file.
    explicit TKeloDatabaseManager(std::string_view database_name);

    TovFileStoreMode ResolveMode(TovFileStoreMode file_store_mode) const;
    std::string Password() const;
    void RefuseWithDatasets(const char* operation) const;

    std::vector<TKeloDatabase*> FDatabaseList;
    std::vector<DatasetHandle*> FDataSetList;
    bool FReadOnly = false;
    bool FInMemory = false;
    TDatabaseFileMode FDatabaseFileMode = dfmNormal;
    TKeloSessionManager* FSMHandle = nullptr;
    bool bDatabaseFile = false;
    std::string FDatabaseName;
    TovFileStoreMode FDefaultFileStoreMode = fsmDefault;
    int operations_ = 0;  // database operations running on the manager without a connection
};

// The registry of database managers (DatabaseManagerList). Its lock also guards every
// manager's lists; it comes after the session and data-manager locks and before the
// file-system registry's.
class DatabaseManagerRegistry {
public:
    DatabaseManagerRegistry(const DatabaseManagerRegistry&) = delete;
    DatabaseManagerRegistry& operator=(const DatabaseManagerRegistry&) = delete;

    // The manager for a database component, made when none has its key. The key is the
    // canonical path of the component's directory or database file, or else its DatabaseName.
    TKeloDatabaseManager& GetDatabaseManager(TKeloDatabase& database);
    // The manager of a bare name (a directory or a volume file), made when needed.
    TKeloDatabaseManager& GetDatabaseManager(std::string_view database_name);
    // Searches from the newest manager to the oldest.
    TKeloDatabaseManager* Find(std::string_view key) const;
    std::size_t Count() const;
    std::recursive_mutex& Lock() const { return DatabaseManagerListLock; }

private:
    friend class TKeloDatabaseManager;
    friend DatabaseManagerRegistry& DatabaseManagers();
    DatabaseManagerRegistry();
    ~DatabaseManagerRegistry();
    TKeloDatabaseManager& Register(std::unique_ptr<TKeloDatabaseManager> manager);
    void Free(TKeloDatabaseManager& manager);

    std::vector<std::unique_ptr<TKeloDatabaseManager>> DatabaseManagerList;
    mutable std::recursive_mutex DatabaseManagerListLock;
};

DatabaseManagerRegistry& DatabaseManagers();

// The registry key of a database component.
std::string DatabaseManagerKey(const TKeloDatabase& database);

// Whether a table of the database of that name (a manager's DatabaseName) is held by a data
// manager of this process. The table engine installs the answer when it makes its first data
// manager; until then no table is held.
using TableHeldQuery = bool (*)(const std::string& database_name, const std::string& table_name);
void SetTableHeldQuery(TableHeldQuery query);
bool IsTableHeld(const std::string& database_name, const std::string& table_name);

// Whether a database name is a path (holds '/', '\' or ':') and so names a directory.
bool IsPathName(std::string_view database_name);

}  // namespace kelo
