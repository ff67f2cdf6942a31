/*
 * Keeps one TKeloDataManager per table name and database name in a process-wide registry, and lets
 * it own that table's files (T.dat records, T.idx indexes, T.bif BLOB index, T.bdf BLOB data) for
 * every dataset connected to it. The first dataset to connect opens the table through OpenTable:
 * files, headers, password, BLOB headers, record cache, buffer log and index set, then format
 * conversion, index loading and the repair after a killed flush. The last dataset to disconnect
 * unregisters the manager and closes the table. Record and BLOB changes go into the record cache
 * and the buffer log and raise the header's state counter; they reach the disk through
 * FlushBuffers, which orders its writes so that a killed writer leaves a header counting only
 * records already written. Most methods hold the manager's own section lock through Guard, which
 * nested calls take again; the registry lock is a separate lock.
 */
#include "engine/DataManager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/EngineHooks.h"
#include "base/Exception.h"
#include "compress/Compression.h"
#include "filestore/TableFileSet.h"
#include "platform/Clock.h"
#include "platform/SystemMemory.h"

namespace kelo {
namespace {

// Identifiers are read as unsigned 32-bit values but are capped at the signed maximum, so that
// every accepted identifier also fits the signed sequenceValue it is copied into.
constexpr std::int64_t kMaxRecordId = std::numeric_limits<std::int32_t>::max();
// Records a password is tested on before it counts as wrong.
constexpr std::int32_t kPasswordProbes = 8;

}  // namespace

// Holds the data manager's section lock for the life of one scope and releases it on every exit,
// including exceptions. It cannot be copied, so the unlock runs exactly once per lock. The section
// is entered again by nested calls on one thread (OpenTable calls CheckTablePassword and
// CloseTable, which make their own Guard), so the lock has to allow re-entry.
class TKeloDataManager::Guard {
public:
    explicit Guard(TKeloDataManager& dm) : dm_(dm) { dm_.LockSection(); }
    ~Guard() { dm_.UnlockSection(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    TKeloDataManager& dm_;
};

namespace {

// Declared ahead because the registry's constructor hands this function to the database layer
// before its body appears below.
bool IsHeldByADataManager(const std::string& database_name, const std::string& table_name);

// DataManagerList and its lock. While it exists the database layer asks it which tables are held.
struct DataManagerRegistry {
    // The query is installed while the registry exists and cleared when it is destroyed, so the
    // database layer cannot call into a registry that is gone. The registry's lifetime is that of
    // the function-local static in Registry().
    DataManagerRegistry() { SetTableHeldQuery(IsHeldByADataManager); }
    ~DataManagerRegistry() { SetTableHeldQuery(nullptr); }
    DataManagerRegistry(const DataManagerRegistry&) = delete;
    DataManagerRegistry& operator=(const DataManagerRegistry&) = delete;

    // A recursive mutex, so a thread that already holds it can take it again without blocking
    // itself.
    std::recursive_mutex DataManagerListLock;
    // The registry owns every registered manager. Unregister moves one out, and whoever receives
    // the pointer frees it.
    std::vector<std::unique_ptr<TKeloDataManager>> DataManagerList;
};

// Built on first use (C++ makes this initialisation thread-safe) and destroyed at program exit.
DataManagerRegistry& Registry() {
    static DataManagerRegistry registry;
    return registry;
}

// The registered data manager of the table in the database of that name, or none. The caller
// holds the registry lock.
TKeloDataManager* FindDataManager(const std::string& table_name, const std::string& database_name) {
    auto& list = Registry().DataManagerList;
    // Searched newest first. Table names are compared with SameText and database names with ==, so
    // the two are matched by different rules.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        TKeloDataManager& dm = **it;
        if (SameText(dm.TableName(), table_name) && dm.DBMHandle()->DatabaseName() == database_name) return &dm;
    }
    return nullptr;
}

// Unlike FindDataManager, this takes the registry lock itself, because the database layer calls it
// from outside.
bool IsHeldByADataManager(const std::string& database_name, const std::string& table_name) {
    std::lock_guard guard(Registry().DataManagerListLock);
    return FindDataManager(table_name, database_name) != nullptr;
}

// Takes a data manager out of the registry; the caller frees it.
std::unique_ptr<TKeloDataManager> Unregister(const TKeloDataManager& dm) {
    auto& list = Registry().DataManagerList;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.get() == &dm; });
    if (it == list.end()) return nullptr;
    std::unique_ptr<TKeloDataManager> owned = std::move(*it);
    list.erase(it);
    return owned;
}

// The registered data manager of the table in the database of that name, or the one make builds.
template <typename Make>
TKeloDataManager& FindOrAdd(const std::string& table_name, const std::string& database_name, Make&& make) {
    DataManagerRegistry& registry = Registry();
    std::lock_guard guard(registry.DataManagerListLock);
    if (TKeloDataManager* dm = FindDataManager(table_name, database_name)) return *dm;
    registry.DataManagerList.push_back(make());
    return *registry.DataManagerList.back();
}

}  // namespace

// Finds or registers the manager for a table reached through a TableDatabase. A null database is
// refused with an exception before the registry is touched.
TKeloDataManager& ovGetDataManager(const std::string& table_name, TableDatabase* database) {
    if (database == nullptr) throw Exception("ovGetDataManager - nil pointer to DatabaseManager.");
    return FindOrAdd(table_name, database->DatabaseName(),
                     [&] { return std::make_unique<TKeloDataManager>(table_name, *database); });
}

// Same as above for a database manager; the new data manager then owns a ManagerDatabase adapter
// around it.
TKeloDataManager& ovGetDataManager(const std::string& table_name, TKeloDatabaseManager* database_manager) {
    if (database_manager == nullptr) throw Exception("ovGetDataManager - nil pointer to DatabaseManager.");
    return FindOrAdd(table_name, database_manager->DatabaseName(),
                     [&] { return std::make_unique<TKeloDataManager>(table_name, *database_manager); });
}

std::size_t DataManagerCount() {
    DataManagerRegistry& registry = Registry();
    std::lock_guard guard(registry.DataManagerListLock);
    return registry.DataManagerList.size();
}

// A manager that still has datasets is left registered. Otherwise it leaves the registry under the
// lock, and is closed only after the lock is released, so a slow flush does not block other
// lookups. The unique_ptr frees it at the end of the function even when CloseTable throws.
void ReleaseDataManager(TKeloDataManager& data_manager) {
    std::unique_ptr<TKeloDataManager> owned;
    {
        std::lock_guard guard(Registry().DataManagerListLock);
        if (data_manager.GetDatasetCount() > 0) return;
        owned = Unregister(data_manager);
    }
    if (owned) owned->CloseTable();
}

// A destructor must not throw, so a failure to release or to flush is only reported through the
// engine hooks.
DataManagerForTable::~DataManagerForTable() {
    try {
        ReleaseDataManager(dm_);
    } catch (const std::exception& e) {
        CurrentEngineHooks().ShowError(e.what());
    }
}

namespace {

// The file operations of a database manager.
class ManagerDatabase : public TableDatabase {
public:
    explicit ManagerDatabase(TKeloDatabaseManager& manager) : manager_(manager) {}
    const std::string& DatabaseName() const override { return manager_.DatabaseName(); }
    TAbstractFile& OpenFile(const std::string& name, TovFileStoreMode mode, bool create, bool exclusive,
                            bool read_only) override {
        return manager_.OpenFile(name, mode, create, exclusive, read_only);
    }
    void CloseFile(TAbstractFile& file) override { manager_.CloseFile(file); }
    bool ovFileExists(const std::string& name, TovFileStoreMode mode) override { return manager_.ovFileExists(name, mode); }
    bool ovDeleteFile(const std::string& name, TovFileStoreMode mode) override { return manager_.ovDeleteFile(name, mode); }
    bool ovRenameFile(const std::string& old_name, const std::string& new_name, TovFileStoreMode mode) override {
        return manager_.ovRenameFile(old_name, new_name, mode);
    }
    TAbstractPlainFileSystem& FileSystem(TovFileStoreMode mode) override {
        TAbstractPlainFileSystem* files = manager_.GetPFS(mode);
        if (files == nullptr)
            throw Exception("TKeloDatabaseManager.OpenFile - Cannot open database \"" + manager_.DatabaseName() + "\"");
        return *files;
    }
    std::unique_ptr<TableDatabase> OtherDatabase(const std::string& database_name) override;

private:
    TKeloDatabaseManager& manager_;
};

// A database manager kept for one operation that reaches into its database.
class HeldManagerDatabase : public ManagerDatabase {
public:
    // HoldForOperation in the constructor is paired with ReleaseOperation in the destructor, so
    // the database manager stays held exactly as long as the object returned by OtherDatabase
    // lives. CopyTable keeps that object for its whole run.
    explicit HeldManagerDatabase(TKeloDatabaseManager& manager) : ManagerDatabase(manager), held_(manager) {
        held_.HoldForOperation();
    }
    ~HeldManagerDatabase() override { held_.ReleaseOperation(); }
    HeldManagerDatabase(const HeldManagerDatabase&) = delete;
    HeldManagerDatabase& operator=(const HeldManagerDatabase&) = delete;

private:
    TKeloDatabaseManager& held_;
};

// A connected database of that name (whose password the manager knows), else the database the
// name is the path of.
std::unique_ptr<TableDatabase> ManagerDatabase::OtherDatabase(const std::string& database_name) {
    std::lock_guard guard(DatabaseManagers().Lock());
    TKeloDatabaseManager* manager = DatabaseManagers().Find(database_name);
    if (manager == nullptr) manager = &DatabaseManagers().GetDatabaseManager(database_name);
    return std::make_unique<HeldManagerDatabase>(*manager);
}

// One file system for every store mode.
class FileSystemDatabase : public TableDatabase {
public:
    explicit FileSystemDatabase(TAbstractPlainFileSystem& files) : files_(files) {}
    const std::string& DatabaseName() const override { return files_.DatabaseName; }
    TAbstractPlainFileSystem& FileSystem(TovFileStoreMode) override { return files_; }
    std::unique_ptr<TableDatabase> OtherDatabase(const std::string& database_name) override {
        throw Exception("TKeloDataManager - the database \"" + database_name +
                        "\" cannot be reached from the files of one table store");
    }

private:
    TAbstractPlainFileSystem& files_;
};

}  // namespace

// The cache budget is a twentieth of the available physical memory plus one byte. For example, 8
// GiB available gives about 410 MiB, and 0 reported still gives a budget of 1 rather than 0.
TKeloDataManager::TKeloDataManager(std::string table_name, TableDatabase& database)
    : FTableName(std::move(table_name)), FDatabase(&database), FCacheBudget(AvailablePhysicalMemory() / 20 + 1) {}

// FDatabase is initialised from FOwnedDatabase.get(). This needs FOwnedDatabase to be declared
// before FDatabase in the class, because members are initialised in declaration order.
TKeloDataManager::TKeloDataManager(std::string table_name, TKeloDatabaseManager& database_manager)
    : FTableName(std::move(table_name)),
      FOwnedDatabase(std::make_unique<ManagerDatabase>(database_manager)),
      FDatabase(FOwnedDatabase.get()),
      FCacheBudget(AvailablePhysicalMemory() / 20 + 1) {}

TKeloDataManager::TKeloDataManager(std::string table_name, TAbstractPlainFileSystem& file_system)
    : FTableName(std::move(table_name)),
      FOwnedDatabase(std::make_unique<FileSystemDatabase>(file_system)),
      FDatabase(FOwnedDatabase.get()),
      FCacheBudget(AvailablePhysicalMemory() / 20 + 1) {}

// CloseTable may flush and throw; a destructor must not, so the error is only shown.
TKeloDataManager::~TKeloDataManager() {
    try {
        CloseTable();
    } catch (const std::exception& e) {
        CurrentEngineHooks().ShowError(e.what());
    }
}

// Returns kOpenOk or the failure code of OpenTable, and throws on a mode mismatch or a wrong
// password. The first dataset's settings (page size, password, fast open, read only) configure the
// table and open it. Later datasets are only checked against the open table. On any failure of the
// first connection the list is emptied, so a manager with no datasets is left behind and can be
// released.
std::int32_t TKeloDataManager::ConnectDataset(TableDataset& dataset) {
    Guard guard(*this);
    // Checked from the first connected dataset on: a second dataset in another mode would
    // read and write another copy of the table.
    if (!DatasetList.empty()) {
        // These checks run before the dataset is added, so a refused dataset never enters the
        // list.
        if (dataset.InMemory() != (FFileStoreMode == fsmInMemory))
            throw Exception("TKeloDataManager.ConnectDataset - Cannot open dataset in both InMemory and other modes.");
        if (dataset.Temporary() && FFileStoreMode != fsmTemporary)
            throw Exception("TKeloDataManager.ConnectDataset - Cannot open dataset in both Temporary and other modes.");
    }
    DatasetList.push_back(&dataset);
    if (DatasetList.size() > 1) {
        // The password of a later dataset must equal the first dataset's password exactly. The
        // refused dataset is removed before the throw, so the list keeps only accepted datasets.
        if (FHeaders.table.cipherUsed && dataset.Password() != FPassword) {
            DatasetList.pop_back();
            throw Exception("TKeloDataManager.ConnectDataset - Inavlid password for table \"" + FTableName + "\"");
        }
        // A writable dataset joining makes the table writable, unless the files themselves are
        // read only. A read-only dataset joining never makes a writable table read only.
        if (FReadOnly && !FFilesReadOnly && !dataset.ReadOnly()) FReadOnly = false;
        if (FFilesReadOnly) dataset.SetReadOnly(true);
        return kOpenOk;
    }
    PageRecordCount = dataset.PageRecordCount();
    FPassword = dataset.Password();
    FastOpen = dataset.FastOpen();
    try {
        // With a single dataset this only sets FFileStoreMode. If it throws, the list is cleared
        // so the manager holds no half-connected dataset.
        DetectFileStoreMode();
    } catch (...) {
        DatasetList.clear();
        throw;
    }
    FReadOnly = dataset.ReadOnly();
    const std::int32_t result = OpenTable();
    // An open failure is returned as a code rather than thrown; FLastOpenError may explain it.
    if (result != kOpenOk) {
        DatasetList.clear();
        return result;
    }
    // Read-only files found while opening override the dataset's wish to write.
    if (FFilesReadOnly) {
        dataset.SetReadOnly(true);
        FReadOnly = true;
    }
    return kOpenOk;
}

// An unknown dataset is ignored. With other datasets left, the store mode is recomputed from the
// remaining ones. The last dataset leads to unregistering and closing. The section lock is given
// up before the registry lock is taken, so this method never holds both.
void TKeloDataManager::DisconnectDataset(TableDataset& dataset) {
    {
        Guard guard(*this);
        const auto it = std::find(DatasetList.begin(), DatasetList.end(), &dataset);
        if (it == DatasetList.end()) return;
        if (DatasetList.size() > 1) {
            DatasetList.erase(it);
            DetectFileStoreMode();
            return;
        }
        DatasetList.clear();
    }
    // Once Unregister has run, self owns this object and frees it when the function ends; nothing
    // after the close touches a member.
    std::unique_ptr<TKeloDataManager> self;
    {
        std::lock_guard guard(Registry().DataManagerListLock);
        self = Unregister(*this);
    }
    if (self) self->CloseTable();  // freed also when the close raises
}

void TKeloDataManager::CloseAllDatasets() {
    // A copy is taken under the lock because each CloseDataset disconnects, and so erases from
    // DatasetList while the loop runs.
    std::vector<TableDataset*> datasets;
    {
        Guard guard(*this);
        datasets = DatasetList;
    }
    // The last one to close frees this data manager: nothing of it is touched afterwards.
    for (TableDataset* dataset : datasets) dataset->CloseDataset();
}

// Builds a CRLF-separated text dump: the dataset count, then for each dataset its description, its
// database component, and that component's owner or "nil".
std::string TKeloDataManager::GetDatasetsInfo() {
    Guard guard(*this);
    const auto line = [](const std::string& label, const std::string& value) { return label + value + "\r\n"; };
    std::string info = line("Count = ", std::to_string(DatasetList.size()));
    for (const TableDataset* dataset : DatasetList) {
        const DatasetDescription d = dataset->Describe();
        info += line("ds = ", d.Name) + line("ds.classname = ", d.ClassName) + line("ds.tablename = ", d.TableName) +
                line("ds.databasename = ", d.DatabaseName) + line("ds.databasefilename = ", d.DatabaseFileName) +
                line("ds.sessionname = ", d.SessionName) + line("ds.active = ", d.Active ? "True" : "False");
        if (!d.HasDatabase) {
            info += "ds.Fdatabase = nil\r\n";
            continue;
        }
        info += line("ds.Fdatabase.name = ", d.DatabaseComponentName) +
                line("ds.Fdatabase.DatabaseName = ", d.DatabaseComponentDatabaseName) +
                line("ds.Fdatabase.SessionName = ", d.DatabaseComponentSessionName);
        if (d.HasDatabaseOwner)
            info += line("ds.FDatabase.Owner.Name = ", d.DatabaseOwnerName) +
                    line("ds.FDatabase.Owner.ClassName = ", d.DatabaseOwnerClassName);
        else
            info += "ds.FDatabase.Owner = nil\r\n";
    }
    return info;
}

// Throws on an empty list. Once a temporary dataset is seen, every later one must be temporary.
// The mode is temporary if any dataset is, else in-memory if any dataset is, else default.
// In-memory and other datasets together are refused only when none is temporary: [in-memory,
// default] throws, while [default, temporary] gives fsmTemporary.
TovFileStoreMode TKeloDataManager::DetectFileStoreMode() {
    Guard guard(*this);
    if (DatasetList.empty())
        throw Exception("TKeloDataManager.DetectFileStoreMode - there is no datasets, datasetList.count = 0");
    bool temporary = false, in_memory = false, other = false;
    for (const TableDataset* dataset : DatasetList) {
        if (temporary && !dataset->Temporary())
            throw Exception("TKeloDataManager.DetectFileStoreMode - more then one dataset was opened in temporary mode!");
        temporary = temporary || dataset->Temporary();
        (dataset->InMemory() ? in_memory : other) = true;
    }
    if (!temporary && in_memory && other)
        throw Exception("TKeloDataManager.DetectFileStoreMode - Cannot open table in both InMemory and not InMemory modes.");
    FFileStoreMode = temporary ? fsmTemporary : in_memory ? fsmInMemory : fsmDefault;
    return FFileStoreMode;
}

// FLockCount is changed only while the section is held, so it counts the nesting depth of the
// current holder.
void TKeloDataManager::LockSection() {
    FLockSection.lock();
    ++FLockCount;
}

void TKeloDataManager::UnlockSection() {
    --FLockCount;
    FLockSection.unlock();
}

void TKeloDataManager::RequireOpen(const char* where) const {
    if (!isTableOpened) throw Exception(std::string("Error in TKeloDataManager.") + where + " - table is not open");
}

// Opens T+ext through the database in the current store mode. A file that opens read only although
// writing was asked for sets FFilesReadOnly. Only an Exception leads to the retry with create set,
// and the retry passes create_when_missing as false, so there is at most one retry; it is skipped
// when the table is read only. Example: a missing T.idx on a writable table is created empty.
TableFile TKeloDataManager::OpenOneFile(const char* ext, bool create, bool create_when_missing) {
    const std::string name = FileName(ext);
    try {
        TAbstractFile& file = FDatabase->OpenFile(name, FFileStoreMode, create, false, FReadOnly);
        if (file.ReadOnly() && !FReadOnly) FFilesReadOnly = true;
        return TableFile(file);
    } catch (const Exception&) {
        if (!create && create_when_missing && !FReadOnly) return OpenOneFile(ext, true, false);
        throw Exception("TKeloDataManager.OpenFiles - can not open file \"" + name + "\", bCreated = " +
                        (create ? "1" : "0") + ", ReadOnly = " + (FReadOnly ? "1" : "0"));
    }
}

// Returns false only when T.dat is missing, and only outside in-memory mode. Files already open
// are kept, so the call can complete a partly opened set. T.dat is opened first, then T.idx. The
// headers are read only while none are loaded, and before the BLOB files, because FIsBLOBUsed
// comes from them. The BLOB files are opened on create or when a field needs them.
bool TKeloDataManager::OpenFiles(bool create) {
    if (!create && FFileStoreMode != fsmInMemory && !FDatabase->ovFileExists(FileName(".dat"), FFileStoreMode))
        return false;
    if (!tableFile.IsOpen()) tableFile = OpenOneFile(".dat", create, false);
    // A missing index file is made anew; the index layer rebuilds its arrays.
    if (!indexFile.IsOpen()) indexFile = OpenOneFile(".idx", create, true);
    if (!create && FHeaders.fields.empty() && FGeometry.recInfoBufferSize == 0) LoadTableHeaders();
    if (create || FIsBLOBUsed) {
        if (!BLOBIndexFile.IsOpen()) BLOBIndexFile = OpenOneFile(".bif", create, false);
        if (!BLOBDataFile.IsOpen()) BLOBDataFile = OpenOneFile(".bdf", create, false);
    }
    // The log is given the current handles because the files may have been reopened, as
    // ConvertToCurrentFormat does.
    if (bufferLog) bufferLog->SetFiles(tableFile, BLOBDataFile);
    return true;
}

// Each member is reset before its handle is closed, so a close that throws leaves no member
// pointing at a closed file.
void TKeloDataManager::CloseFiles() {
    for (TableFile* file : {&tableFile, &indexFile, &BLOBIndexFile, &BLOBDataFile}) {
        if (!file->IsOpen()) continue;
        TAbstractFile& handle = file->Handle();
        *file = TableFile();
        FDatabase->CloseFile(handle);
    }
}

// Reads the headers from T.dat and derives the slot geometry, BLOB use, encryption and compression
// from them. FStoredState records the state the disk holds, which FlushBuffers and the flush mark
// compare against.
void TKeloDataManager::LoadTableHeaders() {
    FHeaders = ReadTableHeaders(tableFile, FTableName);
    FStoredState = FHeaders.table.state;
    FGeometry = RecordGeometry::Compute(FHeaders.fields, FHeaders.table.version);
    FIsBLOBUsed = std::any_of(FHeaders.fields.begin(), FHeaders.fields.end(),
                              [](const FieldHeaderType& f) { return IsBlobFieldType(f.type); });
    FEncrypted = FHeaders.table.cipherUsed;
    FBlobCompression = FHeaders.table.blobCompressed;
    // Example: header H bytes, 10 records of 64 bytes gives needed = H + 640. A file of H + 600
    // bytes is refused; one of H + 700 bytes is accepted with its tail.
    const std::int64_t needed =
        FHeaders.HeaderSize() + std::int64_t{FHeaders.table.recordCount} * FGeometry.recInfoBufferSize;
    // A longer file keeps its tail (records a crash or a stale count left); only a flush sets the
    // length. A shorter one has lost records.
    if (needed > tableFile.Size())
        throw Exception("Error opening table \"" + FTableName + "\" - damaged header: " +
                        std::to_string(FHeaders.table.recordCount) + " records do not fit in the file (" +
                        std::to_string(tableFile.Size()) + " bytes)");
}

// Checks the names and the BLOB block size, builds the headers and an index set in memory, then
// creates the files and writes the headers, the empty indexes and, when needed, empty BLOB
// headers. It ends with the table closed and its headers forgotten, so the next OpenTable reads
// everything from the disk. Any failure resets the index set and the headers.
void TKeloDataManager::CreateTable(const std::vector<FieldDefinition>& field_defs,
                                   const std::vector<IndexDefinition>& index_defs, bool auto_indexes,
                                   std::int32_t page_record_count) {
    Guard guard(*this);
    static const std::string kWhere = "Error in TKeloDataManager.CreateTable";
    CheckTableName(FTableName, kWhere);
    CheckDefinitionNames(field_defs, index_defs);
    if (isTableOpened) throw Exception(kWhere + " - Table is busy, table " + FTableName);
    if (FBLOBBlockSize > kMaxBlobBlockSize)
        throw Exception(kWhere + " - BLOB block size " + std::to_string(FBLOBBlockSize) + " is larger than " +
                        std::to_string(kMaxBlobBlockSize));
    PageRecordCount = page_record_count;
    TableHeaders headers = BuildNewTableHeaders(field_defs, FEncrypted, FBlobCompression);
    FHeaders = std::move(headers);
    FIsBLOBUsed = std::any_of(FHeaders.fields.begin(), FHeaders.fields.end(),
                              [](const FieldHeaderType& f) { return IsBlobFieldType(f.type); });
    FGeometry = RecordGeometry::Compute(FHeaders.fields, FHeaders.table.version);
    // The indexes are defined before any file exists, so that a definition that is refused
    // leaves nothing behind.
    try {
        MakeIndexSet();
        CreateAutoIndexes(auto_indexes);
        for (const IndexDefinition& def : index_defs)
            if (!def.Name.starts_with("@"))
                FIndexes->AddIndex(def.Name, def.Fields, def.Options, def.DescFields, def.CaseInsFields, 0);
    } catch (...) {
        FIndexes.reset();
        ForgetHeaders();
        throw;
    }
    try {
        OpenFiles(true);
        WriteTableHeaders(tableFile, FHeaders);
        // Cuts T.dat to its header, so a file that already had this name is left holding no
        // records.
        tableFile.SetSize(FHeaders.HeaderSize());
        FIndexes->Save(indexFile, FHeaders.table.state, 0);
        if (FIsBLOBUsed) {
            // A store made only to write empty BLOB headers; it is dropped right after.
            FBlobs = std::make_unique<BlobStore>(FHeaders.fields, FBlobCompression, FEncrypted, FPassword,
                                                 FHeaders.table.version, FBLOBBlockSize, FileName(".bdf"));
            SaveBLOBHeadersToDisk();
            FBlobs.reset();
        }
        for (TableFile* file : {&tableFile, &indexFile, &BLOBIndexFile, &BLOBDataFile})
            if (file->IsOpen()) file->Flush();
    } catch (...) {
        FIndexes.reset();
        CloseFiles();
        ForgetHeaders();
        throw;
    }
    FIndexes.reset();
    CloseFiles();
    // OpenFiles(true) created both BLOB files whatever the fields, so a table without BLOB fields
    // deletes them again.
    if (!FIsBLOBUsed) {
        FDatabase->ovDeleteFile(FileName(".bdf"), FFileStoreMode);
        FDatabase->ovDeleteFile(FileName(".bif"), FFileStoreMode);
    }
    ForgetHeaders();
}

// Busy means any connected dataset or an open table; a manager kept only for file operations must
// have neither.
void TKeloDataManager::RefuseWhenBusy(const char* operation) const {
    if (!DatasetList.empty() || isTableOpened)
        throw Exception(std::string("TKeloDataManager.") + operation + " - Table is busy, table " + FTableName);
}

// A target is held when its files are open in that file system, or when another registered data
// manager has that table name and database name. This manager itself does not count. The registry
// lock is held only for the lookup.
void TKeloDataManager::RefuseHeldTarget(const char* operation, TableDatabase& database, TAbstractPlainFileSystem& files,
                                        const std::string& table_name) const {
    bool held = TableFilesOpen(files, table_name);
    {
        std::lock_guard registry_guard(Registry().DataManagerListLock);
        const TKeloDataManager* holder = FindDataManager(table_name, database.DatabaseName());
        held = held || (holder != nullptr && holder != this);
    }
    if (held) throw Exception(std::string("TKeloDataManager.") + operation + " - Table is busy, table " + table_name);
}

void TKeloDataManager::DeleteTable() {
    Guard guard(*this);
    RefuseWhenBusy("DeleteTable");
    // Runs only when RefuseWhenBusy passed, so no dataset or open table of this manager uses the
    // files.
    DeleteTableFiles(FDatabase->FileSystem(FFileStoreMode), FTableName, "TKeloDataManager.DeleteTable");
}

// Opens the table itself as writable. Files found read only still leave it read only, which is
// checked after the open. The records, sequence and state are reset, the cache, log and index
// contents are rebuilt empty, and everything is written before the table is closed again. On
// failure the table is still closed, and the close error is shown so the original error is the one
// that propagates.
void TKeloDataManager::EmptyTable() {
    Guard guard(*this);
    static const std::string kWhere = "Error in TKeloDataManager.EmptyTable - ";
    RefuseWhenBusy("EmptyTable");
    FReadOnly = false;
    const std::int32_t opened = OpenTable();
    if (opened == kOpenWrongPassword) throw Exception(kWhere + "wrong password for table \"" + FTableName + "\"");
    if (opened != kOpenOk)
        throw Exception(kWhere + "cannot open table \"" + FTableName + "\"" +
                        (FLastOpenError.empty() ? std::string() : ": " + FLastOpenError));
    try {
        if (ReadOnly()) throw Exception(kWhere + "table is read-only");
        FHeaders.table.recordCount = 0;
        FHeaders.table.sequenceValue = 0;
        FHeaders.table.state = 0;
        // A fresh cache and log (nothing queued); the indexes keep their definitions, now empty.
        std::unique_ptr<IndexSet> indexes = std::move(FIndexes);
        MakeCacheAndLog();
        FIndexes = std::move(indexes);
        FIndexes->MarkAllOutOfDate();
        // With zero records, updating rebuilds every index as empty.
        FIndexes->UpdateAll(0);
        // The header first: a failure after it leaves an empty table with a tail past its records.
        SaveTableHeaders();
        tableFile.Flush();
        tableFile.SetSize(FHeaders.HeaderSize());
        tableFile.Flush();
        if (FBlobs) {
            FBlobs->TruncateRecords(0);
            SaveBLOBHeadersToDisk();
        }
        // The index file is written last and with state 0, matching the header saved above.
        SaveIndexesToDisk();
    } catch (...) {
        try {
            CloseTable();
        } catch (const std::exception& e) {
            CurrentEngineHooks().ShowError(e.what());
        }
        throw;
    }
    CloseTable();
}

// A rename that differs only as SameText allows skips the held check, since the target is this
// table. FTableName changes only after the files were renamed, so a failed rename keeps the old
// name. The registry entry stays the same object and is then found under the new name.
void TKeloDataManager::RenameTable(const std::string& new_table_name) {
    Guard guard(*this);
    static const std::string kWhere = "TKeloDataManager.RenameTable";
    RefuseWhenBusy("RenameTable");
    CheckTableName(new_table_name, "Error in " + kWhere);
    TAbstractPlainFileSystem& files = FDatabase->FileSystem(FFileStoreMode);
    if (!SameText(new_table_name, FTableName)) RefuseHeldTarget("RenameTable", *FDatabase, files, new_table_name);
    RenameTableFiles(files, FTableName, new_table_name, kWhere);
    FTableName = new_table_name;
}

// Copies the files of a closed table to a new name, in this database or in the one named by
// new_database_name (held for the whole copy through OtherDatabase). A copy onto itself (same file
// system, same name by SameText) returns without doing anything. T.dat must exist; the other files
// are copied when present. Commit is reached only after every present file was written.
void TKeloDataManager::CopyTable(const std::string& new_table_name, const std::string& new_database_name) {
    Guard guard(*this);
    static const std::string kWhere = "TKeloDataset.CopyTable";
    RefuseWhenBusy("CopyTable");
    CheckTableName(new_table_name, "Error in " + kWhere);
    std::unique_ptr<TableDatabase> other;
    if (!new_database_name.empty()) other = FDatabase->OtherDatabase(new_database_name);
    TableDatabase& target = other ? *other : *FDatabase;
    if (&target.FileSystem(FFileStoreMode) == &FDatabase->FileSystem(FFileStoreMode) &&
        SameText(new_table_name, FTableName))
        return;  // the table itself
    TAbstractPlainFileSystem& from = FDatabase->FileSystem(FFileStoreMode);
    TAbstractPlainFileSystem& to = target.FileSystem(FFileStoreMode);
    RefuseHeldTarget("CopyTable", target, to, new_table_name);
    if (!from.FileExists(FileName(".dat")))
        throw Exception("Error in " + kWhere + " - " + FileName(".dat") + " file cannot be copied.");
    TableFilesReplacement copy(to, new_table_name, FTableName, kWhere, "copied");
    for (const char* ext : kTableFileExts) {
        if (!from.FileExists(FileName(ext))) continue;
        TAbstractFile* source = nullptr;
        try {
            // Each source is closed on both paths, including when writing its copy throws.
            source = &from.OpenFile(FileName(ext), false, false, true);
        } catch (const std::exception&) {
            throw Exception("Error in " + kWhere + " - " + FileName(ext) + " file cannot be copied.");
        }
        try {
            copy.Write(ext, *source);
        } catch (...) {
            from.CloseFile(*source);
            throw;
        }
        from.CloseFile(*source);
    }
    copy.Commit();
}

// Only an open table in in-memory mode can be saved. It is flushed first, then each open file is
// written to the default store, and Commit runs after the last one.
void TKeloDataManager::SaveTable() {
    Guard guard(*this);
    RequireOpen("SaveTable");
    if (FFileStoreMode != fsmInMemory)
        throw Exception("Error in TKeloDataManager.SaveTable - table \"" + FTableName + "\" is not in in-memory mode");
    FlushBuffers();
    TAbstractPlainFileSystem& store = FDatabase->FileSystem(fsmDefault);
    if (&store == &FDatabase->FileSystem(fsmInMemory)) return;  // the database itself lives in memory
    TableFilesReplacement save(store, FTableName, FTableName, "TKeloDataManager.SaveTable", "saved");
    // T.dat comes last, as its header does in FlushBuffers.
    const std::pair<const char*, TableFile*> files[] = {
        {".bdf", &BLOBDataFile}, {".bif", &BLOBIndexFile}, {".idx", &indexFile}, {".dat", &tableFile}};
    for (const auto& [ext, file] : files)
        if (file->IsOpen()) save.Write(ext, file->Handle());
    save.Commit();
}

// T.bif is outside input: a damaged one is refused before anything is allocated by it.
bool TKeloDataManager::LoadBLOBHeadersFromDisk() {
    auto blobs = std::make_unique<BlobStore>(FHeaders.fields, FBlobCompression, FHeaders.table.cipherUsed, FPassword,
                                             FHeaders.table.version, FBLOBBlockSize, FileName(".bdf"));
    try {
        std::vector<std::byte> bytes(static_cast<std::size_t>(BLOBIndexFile.Size()));
        BLOBIndexFile.ReadAt(0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
        const std::int64_t bdf_size = BLOBDataFile.Size();
        blobs->Load(DecodeBlobIndexFile(bytes, FHeaders.table.version, blobs->FieldCount(), FBlobCompression, bdf_size),
                    bdf_size);
    } catch (const Exception& e) {
        FLastOpenError = "Table is corrupted - blob headers cannot be decompressed. TableName = " + FTableName + " - " + e.what();
        return false;
    }
    FBlobs = std::move(blobs);
    FBLOBBlockSize = FBlobs->BlockSize();
    return true;
}

// The new index goes over the old one before T.bif is cut to its length (a writer killed between
// leaves the new index and an old tail, which readers ignore), and is on the disk before T.bdf is
// cut: a writer killed then leaves an index whose values all still lie in T.bdf.
void TKeloDataManager::SaveBLOBHeadersToDisk() {
    const std::vector<std::byte> bytes = FBlobs->EncodeFile(FHeaders.table.recordCount);
    BLOBIndexFile.WriteAt(0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
    if (BLOBIndexFile.Size() != static_cast<std::int64_t>(bytes.size()))
        BLOBIndexFile.SetSize(static_cast<std::int64_t>(bytes.size()));
    BLOBIndexFile.Flush();
    if (FBlobs->IsEmpty() && BLOBDataFile.Size() != 0) {
        BLOBDataFile.SetSize(0);
        BLOBDataFile.Flush();
    }
    FBlobs->Saved();
}

// The BLOB records are made to agree with the records. Only a writable table is changed on the
// disk. BLOB records past the end that hold values are dropped only when a flush was killed
// before its header (T.bif is saved just before it, so they belong to records never counted);
// otherwise the table opens read only until a repair decides what they belong to.
void TKeloDataManager::AgreeBlobRecordCount(bool killed_flush) {
    FInterruptedBlobRecords = 0;
    const std::int32_t records = FHeaders.table.recordCount, blob_records = FBlobs->RecordCount();
    if (blob_records == records) return;
    const std::string counts = "the BLOB index of table \"" + FTableName + "\" holds " + std::to_string(blob_records) +
                               " records, the table " + std::to_string(records);
    if (blob_records > records && killed_flush) {
        FBlobs->TruncateRecords(records);
        if (ReadOnly()) {
            FInterruptedBlobRecords = blob_records - records;
            return;
        }
        ++FHeaders.table.state;
        FlushBuffers();
        FOpenWarnings.push_back(counts + "; the BLOB records past the table's end were left by an interrupted write "
                                         "and were removed");
        return;
    }
    if (blob_records > records && FBlobs->HoldsValuesFrom(records)) {
        FFilesReadOnly = true;
        FOpenWarnings.push_back(counts + "; the BLOB records past the table's end hold values, so the table is open read "
                                         "only until it is repaired");
        return;
    }
    if (blob_records < records) {
        for (std::int32_t p = blob_records; p < records; ++p) FBlobs->AddRecord();
    } else {
        FBlobs->TruncateRecords(records);
    }
    if (ReadOnly()) {
        FOpenWarnings.push_back(counts + "; they are made to agree in memory only, as the table is read only");
        return;
    }
    ++FHeaders.table.state;
    FlushBuffers();
    FOpenWarnings.push_back(counts + "; " +
                            (blob_records < records ? "empty BLOB records were appended" : "empty BLOB records were removed"));
}

// Empty fields and a zero slot size are exactly what OpenFiles tests before reading the headers
// again.
void TKeloDataManager::ForgetHeaders() {
    FHeaders = TableHeaders();
    FGeometry = RecordGeometry();
}

// Needs the headers and the BLOB block size first. FScratch is one slot, used to encrypt a copy.
// The log is built before the cache, because the cache reads its pages through ReadSlots, which
// consults the log. The index set comes last, because it reads records through the cache.
void TKeloDataManager::MakeCacheAndLog() {
    FScratch.assign(static_cast<std::size_t>(FGeometry.recInfoBufferSize), std::byte{0});
    bufferLog = std::make_unique<TovBufferLogArray>(tableFile, BLOBDataFile, FBLOBBlockSize, FHeaders.HeaderSize(),
                                                    FGeometry.recInfoBufferSize);
    allRecBuffer = std::make_unique<TovRecordsArray>(
        FGeometry.recInfoBufferSize, FHeaders.table.recordCount, PageRecordCount, FastOpen, FCacheBudget,
        [this](std::int32_t first, std::int32_t count, std::byte* out, std::uint8_t* bad) {
            ReadSlots(first, count, out, bad);
        });
    MakeIndexSet();
}

void TKeloDataManager::MakeIndexSet() {
    // Records are read only through the cache callback, so an index always sees queued changes
    // along with the disk.
    FIndexes = std::make_unique<IndexSet>(
        FHeaders.fields, FGeometry, FHeaders.table.sequenceName, FHeaders.table.version,
        [this](std::int32_t rec_pos) { return allRecBuffer->GetRecordDataPtr(rec_pos); }, CurrentEngineLocale());
    // A rejected array sets FIndexesDirty, so FlushIndexesToDisk rewrites T.idx at the close even
    // though the state matches.
    FIndexes->OnArrayRejected = [this](const std::string& warning) {
        FOpenWarnings.push_back("the index file of table \"" + FTableName + "\": " + warning);
        FIndexesDirty = true;
    };
    // Progress is not reported in silent mode or during BuildAllIndexes, which reports a single
    // finish of its own.
    FIndexes->OnBuildProgress = [this](double percent_done, bool start, bool finish) {
        if (!FSilentMode && !FBuildProgressHeld && OnBuildIndexesProgress) OnBuildIndexesProgress(percent_done, start, finish);
    };
    FIndexes->CreateSequenceIndex();
}

// Returns kOpenOk when already open, without reading anything. Before the table counts as open,
// each failure closes the files, forgets the headers, drops the cipher and returns a code (no
// table, files failed, wrong password, BLOBs failed). After isTableOpened is set, failures go
// through CloseTable and are rethrown; that close does not flush, because OpenTableSucceed is
// still false.
std::int32_t TKeloDataManager::OpenTable() {
    Guard guard(*this);
    if (isTableOpened) return kOpenOk;
    OpenTableSucceed = false;
    FPasswordVerified = false;
    FLastOpenError.clear();
    FOpenWarnings.clear();
    ForgetHeaders();
    try {
        if (!OpenFiles(false)) {
            CloseFiles();
            return kOpenNoTable;
        }
    } catch (const std::exception& e) {
        FLastOpenError = e.what();
        CloseFiles();
        ForgetHeaders();
        return kOpenFilesFailed;
    }
    if (FHeaders.table.cipherUsed) {
        const PasswordCheck check = CheckTablePassword();
        if (check == PasswordCheck::Wrong) {
            CloseFiles();
            ForgetHeaders();
            FCipher.reset();
            return kOpenWrongPassword;
        }
        // With no records nothing can prove the password, so it counts as not verified rather than
        // wrong.
        FPasswordVerified = check == PasswordCheck::Verified;
    }
    if (FIsBLOBUsed && !LoadBLOBHeadersFromDisk()) {
        CloseFiles();
        ForgetHeaders();
        FCipher.reset();
        return kOpenBlobsFailed;
    }
    try {
        MakeCacheAndLog();
    } catch (const std::exception& e) {
        // Headers that read but describe a table the engine cannot hold (an index it cannot make).
        FLastOpenError = e.what();
        CloseTable();  // not open yet: nothing is flushed
        return kOpenFilesFailed;
    }
    isTableOpened = true;
    // A ShowAutoInc outside the two known values is read as visible.
    if (FHeaders.table.ShowAutoInc != kSequenceVisible && FHeaders.table.ShowAutoInc != kSequenceHidden)
        FHeaders.table.ShowAutoInc = kSequenceVisible;
    if (FHeaders.table.version < kConvertBelowVersion) {
        try {
            ConvertToCurrentFormat();
        } catch (...) {
            CloseTable();
            throw;
        }
    }
    // Read before the indexes are loaded, because loading may rewrite T.idx and with it the mark.
    const bool killed_flush = FlushMarkedInterrupted();
    try {
        LoadIndexesFromDisk();
    } catch (...) {
        CloseTable();
        throw;
    }
    if (FBlobs) {
        try {
            AgreeBlobRecordCount(killed_flush);
        } catch (...) {
            CloseTable();
            throw;
        }
    }
    // Duplicate records are dropped only when the table can be written; a read-only table opens
    // with them.
    if (killed_flush && !ReadOnly()) {
        try {
            DropCopiesLeftByAKilledFlush();
        } catch (...) {
            CloseTable();
            throw;
        }
    }
    OpenTableSucceed = true;
    return kOpenOk;
}

// Flushes only a table that opened fully and is writable, then tears everything down whether or
// not the flush worked. The index set goes before the cache it reads through, and the log and
// cache go before their files are closed. A failed flush is thrown only after the teardown, so the
// manager is always left closed.
void TKeloDataManager::CloseTable() {
    Guard guard(*this);
    bool flushed = true;
    if (isTableOpened && OpenTableSucceed && !ReadOnly()) {
        try {
            FlushBuffers();
            FlushIndexesToDisk();
        } catch (const std::exception&) {
            // The close goes on and the files keep their last flushed state; the caller hears of
            // the changes that did not reach them.
            flushed = false;
        }
    }
    FIndexes.reset();
    FBlobs.reset();
    FIndexesDirty = false;
    bufferLog.reset();
    allRecBuffer.reset();
    FCipher.reset();
    CloseFiles();
    ForgetHeaders();
    isTableOpened = false;
    OpenTableSucceed = false;
    if (!flushed)
        throw Exception(
            "TKeloDataManager.CloseTable - Cannot flush changes. Probably the table is opened by other application.");
}

// An empty password is always wrong. Files are opened only for the check when they were closed,
// and closed again afterwards; the headers are forgotten only when the table is not open. FCipher
// is installed for both Verified and NotVerified, so a table with no records still gets a cipher
// for the records added later.
PasswordCheck TKeloDataManager::CheckTablePassword() {
    Guard guard(*this);
    if (FPassword.empty()) return PasswordCheck::Wrong;
    const bool was_open = tableFile.IsOpen();
    if (!was_open) {
        try {
            if (!OpenFiles(false)) return PasswordCheck::Wrong;
        } catch (const std::exception&) {
            CloseFiles();
            return PasswordCheck::Wrong;
        }
    }
    PasswordCheck result = PasswordCheck::NotVerified;
    if (FHeaders.table.cipherUsed) {
        RecordCipher cipher(FPassword, FGeometry);
        // The first record decides unless it is damaged: then a few more, spread over the table,
        // may prove the password, so that one damaged record does not lock the whole table away.
        const std::int32_t count = FHeaders.table.recordCount;
        // Starting at Wrong when records exist means only a record that decrypts can lift the
        // result; zero records leave NotVerified.
        if (count > 0) result = PasswordCheck::Wrong;
        std::vector<std::byte> slot(static_cast<std::size_t>(FGeometry.recInfoBufferSize));
        const std::int32_t probes = std::min(count, kPasswordProbes);
        for (std::int32_t probe = 0; probe < probes && result == PasswordCheck::Wrong; ++probe) {
            // Probes spread evenly from the first to the last record. Example: 100 records give 8
            // probes at 0, 14, 28, 42, 56, 70, 84 and 99; 3 records give 0, 1 and 2; 1 record
            // gives only 0. A probe that cannot be read is skipped.
            const auto p = probes == 1 ? 0 : static_cast<std::int32_t>(std::int64_t{probe} * (count - 1) / (probes - 1));
            try {
                tableFile.ReadAt(FHeaders.HeaderSize() + std::int64_t{p} * FGeometry.recInfoBufferSize, slot.data(),
                                 FGeometry.recInfoBufferSize);
                if (cipher.Decrypt(slot.data())) result = PasswordCheck::Verified;
            } catch (const std::exception&) {
            }
        }
        if (result != PasswordCheck::Wrong) FCipher.emplace(std::move(cipher));
    }
    if (!was_open) {
        CloseFiles();
        if (!isTableOpened) {
            ForgetHeaders();
        }
    }
    return result;
}

// A closed table has its files and headers opened just long enough to read the flag. Exceptions
// from OpenFiles propagate.
bool TKeloDataManager::IsTableEncrypted() {
    Guard guard(*this);
    if (isTableOpened) return FHeaders.table.cipherUsed;
    if (!OpenFiles(false)) return false;
    const bool encrypted = FHeaders.table.cipherUsed;
    CloseFiles();
    ForgetHeaders();
    return encrypted;
}

// Fills count slots starting at record first and sets bad[i] to 1 for each slot that could not be
// obtained. Example: header H, 100-byte slots, file size H + 250, first 1, count 4: start is H +
// 100, one whole slot lies in the file, and slots 1 to 3 must come from the log or are marked bad.
// A logged slot replaces the file copy because it is newer. Decryption failures also mark a slot
// bad.
void TKeloDataManager::ReadSlots(std::int32_t first, std::int32_t count, std::byte* out, std::uint8_t* bad) {
    const auto slot_size = static_cast<std::size_t>(FGeometry.recInfoBufferSize);
    const std::int64_t start = FHeaders.HeaderSize() + std::int64_t{first} * FGeometry.recInfoBufferSize;
    // Slots past the end of T.dat exist only in the log so far.
    const std::int64_t in_file = std::clamp<std::int64_t>((tableFile.Size() - start) / FGeometry.recInfoBufferSize, 0, count);
    if (in_file > 0) tableFile.ReadAt(start, out, in_file * FGeometry.recInfoBufferSize);
    for (std::int32_t i = 0; i < count; ++i) {
        std::byte* slot = out + static_cast<std::size_t>(i) * slot_size;
        bad[i] = 0;
        if (const std::byte* logged = bufferLog->IsRecordInBuffer(first + i)) std::memcpy(slot, logged, slot_size);
        else if (i >= in_file) bad[i] = 1;
        if (bad[i] == 0 && FCipher && !FCipher->Decrypt(slot)) bad[i] = 1;
    }
}

// Encrypting a copy in FScratch leaves the caller's buffer in plain text. The log therefore holds
// cipher text, which ReadSlots decrypts again.
void TKeloDataManager::QueueRecord(const std::byte* slot, std::int32_t rec_pos) {
    if (FCipher) {
        std::memcpy(FScratch.data(), slot, FScratch.size());
        FCipher->Encrypt(FScratch.data());
        bufferLog->Append(FScratch.data(), rec_pos);
    } else {
        bufferLog->Append(slot, rec_pos);
    }
}

// Valid positions are 0 to recordCount - 1. With no records every position is refused, and the
// message reads 0..-1.
void TKeloDataManager::CheckRecordNo(std::int32_t rec_pos, const char* where) const {
    if (rec_pos < 0 || rec_pos >= FHeaders.table.recordCount)
        throw Exception(std::string("Error in TKeloDataManager.") + where + " - record number " + std::to_string(rec_pos) +
                        " is outside 0.." + std::to_string(FHeaders.table.recordCount - 1));
}

// Raises the sequence to any identifier at or above it, so that NextRecordId stays ahead. Example:
// sequence 41 and identifier 50 give sequence 50, and the next identifier is 51.
void TKeloDataManager::CheckRecordId(const std::byte* record_buffer, const char* where) {
    const std::uint32_t id = GetRecordId(record_buffer, FGeometry);
    if (id > kMaxRecordId)
        throw Exception(std::string("Error in TKeloDataManager.") + where + " - record identifier " + std::to_string(id) +
                        " passes " + std::to_string(kMaxRecordId));
    if (static_cast<std::int64_t>(id) >= FHeaders.table.sequenceValue)
        FHeaders.table.sequenceValue = static_cast<std::int32_t>(id);
}

// Does not advance the sequence; that happens when a record carrying the identifier passes
// CheckRecordId. A negative sequence counts as 0, giving 1.
std::uint32_t TKeloDataManager::NextRecordId() {
    Guard guard(*this);
    if (FHeaders.table.sequenceValue >= kMaxRecordId)
        throw Exception("Error in TKeloDataManager - the sequence \"" + FHeaders.table.sequenceName +
                        "\" has no identifier left after " + std::to_string(kMaxRecordId));
    return static_cast<std::uint32_t>(std::max(FHeaders.table.sequenceValue, 0) + 1);
}

// Stores value - 1, so that NextRecordId then returns value. Example: 100 stores 99, and the next
// identifier is 100.
void TKeloDataManager::SetAutoIncValue(std::int32_t value) {
    Guard guard(*this);
    FHeaders.table.sequenceValue = value - 1;
}

// The new record takes position p = recordCount. Until the cache append succeeds, any failure
// restores the sequence and drops the BLOB records from p on, including the one ovAddBLOBRecord
// made for this insert. After that, the BLOB record is added only when the caller did not add one,
// the state and count rise, the indexes are told, and the slot is queued and may be flushed.
// Returns p.
std::int32_t TKeloDataManager::ovAddRecord(const std::byte* record_buffer, std::int32_t current_index) {
    Guard guard(*this);
    RequireOpen("ovAddRecord");
    if (ReadOnly()) throw Exception("Error in TKeloDataManager.ovAddRecord - table is read-only");
    const std::int32_t p = FHeaders.table.recordCount;
    const std::int32_t sequence_before = FHeaders.table.sequenceValue;
    try {
        if (p == std::numeric_limits<std::int32_t>::max())
            throw Exception("Error in TKeloDataManager.ovAddRecord - the table holds the most records it can");
        // Refused when T.dat would grow past the file limit with this one more slot.
        CheckTableFileLimit(FHeaders.HeaderSize() + (std::int64_t{p} + 1) * FGeometry.recInfoBufferSize, FileName(".dat"));
        CheckRecordId(record_buffer, "ovAddRecord");
        PrepareIndexes(current_index);
        IndexWork([&] { FIndexes->CheckUnique(record_buffer, -1, "TKeloDataManager.ovAddRecord", FTableName, p); });
        allRecBuffer->Append(record_buffer);
    } catch (...) {
        FHeaders.table.sequenceValue = sequence_before;
        // The BLOB record written for this insert goes with it.
        if (FBlobs) FBlobs->TruncateRecords(p);
        throw;
    }
    if (FBlobs && FBlobs->RecordCount() == p) FBlobs->AddRecord();
    ++FHeaders.table.state;
    FHeaders.table.recordCount = p + 1;
    IndexWork([&] { FIndexes->RecordAdded(p, record_buffer, current_index); });
    QueueRecord(record_buffer, p);
    CheckBuffersOverflow();
    return p;
}

// The old image is taken inside IndexWork. When the old slot cannot be read (damaged), old_image
// stays empty, and every index is marked out of date instead of being updated from a missing
// image. The sequence is restored if the uniqueness check or the cache update fails.
std::int32_t TKeloDataManager::ovUpdateRecord(const std::byte* record_buffer, std::int32_t current_index,
                                              std::int32_t rec_pos) {
    Guard guard(*this);
    RequireOpen("ovUpdateRecord");
    if (ReadOnly()) throw Exception("Error in TKeloDataManager.ovUpdateRecord - table is read-only");
    CheckRecordNo(rec_pos, "ovUpdateRecord");
    const std::int32_t sequence_before = FHeaders.table.sequenceValue;
    CheckRecordId(record_buffer, "ovUpdateRecord");
    std::vector<std::byte> old_image;
    try {
        PrepareIndexes(current_index);
        IndexWork([&] {
            FIndexes->CheckUnique(record_buffer, rec_pos, "TKeloDataManager.ovUpdateRecord", FTableName,
                                  FHeaders.table.recordCount);
            const std::byte* old_slot = allRecBuffer->GetRecordDataPtr(rec_pos);
            old_image.assign(old_slot, old_slot + FGeometry.recInfoBufferSize);
        });
        allRecBuffer->SetRecord(rec_pos, record_buffer);
    } catch (...) {
        FHeaders.table.sequenceValue = sequence_before;
        throw;
    }
    ++FHeaders.table.state;
    if (old_image.empty())
        FIndexes->MarkAllOutOfDate();
    else
        IndexWork([&] { FIndexes->RecordUpdated(rec_pos, old_image.data(), record_buffer); });
    QueueRecord(record_buffer, rec_pos);
    CheckBuffersOverflow();
    return rec_pos;
}

// Fills the hole with the last record. Example: with 5 records, deleting position 1 moves record 4
// into slot 1 and leaves 4 records. A last slot that cannot be read stops the delete here, before
// anything changed. Returns the position the index layer reports, or 0 when the index work failed
// and marked the indexes out of date.
std::int32_t TKeloDataManager::ovDeleteRecord(std::int32_t current_index, std::int32_t rec_pos) {
    Guard guard(*this);
    RequireOpen("ovDeleteRecord");
    if (ReadOnly()) throw Exception("Error in TKeloDataManager.ovDeleteRecord - table is read-only");
    CheckRecordNo(rec_pos, "ovDeleteRecord");
    const std::int32_t last = FHeaders.table.recordCount - 1;
    // The last record moves into the hole: take its image before anything changes.
    std::vector<std::byte> last_image;
    if (rec_pos != last) {
        const std::byte* slot = allRecBuffer->GetRecordDataPtr(last);
        last_image.assign(slot, slot + FGeometry.recInfoBufferSize);
    }
    PrepareIndexes(current_index);
    std::int32_t last_position = 0;
    IndexWork([&] { last_position = FIndexes->RecordDeleted(rec_pos, last, current_index); });
    ++FHeaders.table.state;
    FHeaders.table.recordCount = last;
    // The old last slot now lies past the end, so its queued write is dropped rather than written
    // at a position no longer counted.
    bufferLog->Forget(last);
    if (rec_pos != last) QueueRecord(last_image.data(), rec_pos);
    allRecBuffer->Delete(rec_pos, last, last_image.data());
    if (FBlobs) {
        FBlobs->TruncateRecords(last + 1);  // an insert's BLOB record left by a failed insert
        FBlobs->DeleteRecord(rec_pos);
    }
    CheckBuffersOverflow();
    return last_position;
}

void TKeloDataManager::RequireWritableBlobs(const char* where) {
    RequireOpen(where);
    if (ReadOnly()) throw Exception(std::string("Error in TKeloDataManager.") + where + " - table is read-only");
}

// Trimming first to recordCount replaces any BLOB record left by a failed insert. The record added
// here is at position recordCount, which ovAddRecord then finds and does not add again.
void TKeloDataManager::ovAddBLOBRecord() {
    Guard guard(*this);
    RequireWritableBlobs("ovAddBLOBRecord");
    if (!FBlobs) return;
    FBlobs->TruncateRecords(FHeaders.table.recordCount);
    FBlobs->AddRecord();
}

// Does nothing when the store has no records; phys_rec_no is passed on as given.
void TKeloDataManager::ovDeleteBLOBRecord(std::int32_t phys_rec_no) {
    Guard guard(*this);
    RequireWritableBlobs("ovDeleteBLOBRecord");
    if (FBlobs && FBlobs->RecordCount() > 0) FBlobs->DeleteRecord(phys_rec_no);
}

void TKeloDataManager::ovDeleteBLOBValue(std::int32_t field_no, std::int32_t phys_rec_no) {
    Guard guard(*this);
    RequireWritableBlobs("ovDeleteBLOBValue");
    if (FBlobs) FBlobs->DeleteValue(field_no, phys_rec_no);
}

// The stream is always cleared first, so a table without BLOB records returns an empty value.
void TKeloDataManager::ovReadBLOBValue(std::vector<std::byte>& stream, std::int32_t field_no, std::int32_t phys_rec_pos) {
    Guard guard(*this);
    RequireOpen("ovReadBLOBValue");
    stream.clear();
    if (!FBlobs || FBlobs->RecordCount() == 0) return;
    // Queued values go to T.bdf first; the headers follow at the next flush.
    if (bufferLog->HoldsBlobWrites()) bufferLog->FlushBuffers();
    try {
        FBlobs->ReadValue(field_no, phys_rec_pos, BLOBDataFile, stream);
    } catch (...) {
        stream.clear();  // a value that fails its checks is not returned
        throw;
    }
}

// Values are written through the log, so they reach T.bdf at the next log flush; a write may
// trigger that flush at once.
void TKeloDataManager::ovWriteBLOBValue(std::span<const std::byte> stream, std::int32_t field_no,
                                        std::int32_t phys_rec_pos) {
    Guard guard(*this);
    RequireWritableBlobs("ovWriteBLOBValue");
    if (!FBlobs || FBlobs->RecordCount() == 0) return;
    FBlobs->WriteValue(stream, field_no, phys_rec_pos, *bufferLog);
    CheckBuffersOverflow();
}

// Index work that reads other records: a record that cannot be read (a damaged slot) leaves every
// index out of date, to be rebuilt when next used, so that damaged records can still be replaced
// or removed. A key violation still refuses the change.
void TKeloDataManager::IndexWork(const std::function<void()>& work) {
    try {
        work();
    } catch (const KeyViolation&) {
        throw;
    } catch (const Exception&) {
        FIndexes->MarkAllOutOfDate();
    }
}

// Tables above ThresholdRecordCount bring every index up to date first, and the current index,
// when it is in range, is built. When an update is not recommended now, every other index is
// deferred; a current_index of -1 or out of range keeps none of them.
void TKeloDataManager::PrepareIndexes(std::int32_t current_index) {
    const std::int32_t count = FHeaders.table.recordCount;
    const bool current = current_index >= 0 && current_index < FIndexes->Count();
    IndexWork([&] {
        if (count > ThresholdRecordCount) FIndexes->UpdateAll(count);
        if (current) FIndexes->BuildIndex(current_index, count);
    });
    if (!IsUpdateIndexesNowRecommended()) FIndexes->DeferAllBut(current ? current_index : -1);
}

// Returns the set only for an open table; it throws with the caller's name otherwise.
IndexSet& TKeloDataManager::OpenIndexes(const char* where) {
    RequireOpen(where);
    return *FIndexes;
}

// The new index is built over the current records before the uniqueness test, which reads the last
// index in the set, the one just added. in_memory skips writing T.idx, so such an index lasts only
// until the indexes are next loaded from disk.
void TKeloDataManager::AddIndex(const std::string& name, const std::string& fields, std::uint8_t options,
                                const std::string& desc_fields, const std::string& case_ins_fields, bool in_memory) {
    Guard guard(*this);
    IndexSet& indexes = OpenIndexes("AddIndex");
    const std::int32_t count = FHeaders.table.recordCount;
    indexes.AddIndex(name, fields, options, desc_fields, case_ins_fields, count);
    // A unique or primary index over records that share a key is refused whole: it would hold
    // the very duplicates it exists to prevent.
    if ((options & (ixUnique | ixPrimary)) != 0 && indexes.FirstRepeatedKey(indexes.Count() - 1, count) >= 0) {
        indexes.DeleteIndex(name);
        throw KeyViolation("TKeloDataManager.AddIndex", FTableName, name);
    }
    if (!in_memory) SaveIndexesToDisk();
}

std::int32_t TKeloDataManager::DeleteIndex(const std::string& name, bool in_memory) {
    Guard guard(*this);
    // Unlike the other index methods, this checks isTableOpened directly, so its message differs.
    // The returned number is the index set's own result.
    if (!isTableOpened) throw Exception("Error in TKeloDataManager.DeleteIndex - table is not opened.");
    const std::int32_t n = FIndexes->DeleteIndex(name);
    if (!in_memory) SaveIndexesToDisk();
    return n;
}

void TKeloDataManager::DeleteAllIndexes() {
    Guard guard(*this);
    // Deletes from the end while more than one index remains, so the first index of the set, made
    // when the set was built, is kept.
    IndexSet& indexes = OpenIndexes("DeleteAllIndexes");
    while (indexes.Count() > 1) indexes.DeleteIndex(indexes.Header(indexes.Count() - 1).name);
    SaveIndexesToDisk();
}

bool TKeloDataManager::IsIndexExists(const std::string& name) {
    Guard guard(*this);
    // A closed table has no index set and answers false.
    return FIndexes && FIndexes->IsIndexExists(name);
}

std::string TKeloDataManager::CreateTemporaryIndex(const std::string& fields, const std::string& desc_fields,
                                                   const std::string& case_ins_fields) {
    Guard guard(*this);
    return OpenIndexes("CreateTemporaryIndex")
        .CreateTemporaryIndex(fields, desc_fields, case_ins_fields, FHeaders.table.recordCount);
}

void TKeloDataManager::CreateAutoIndexes(bool auto_indexes) {
    Guard guard(*this);
    if (auto_indexes) FIndexes->CreateAutoIndexes();
}

// Throws for n outside 0 to Count() - 1, before the index set is asked.
void TKeloDataManager::BuildIndex(std::int32_t n) {
    Guard guard(*this);
    IndexSet& indexes = OpenIndexes("BuildIndex");
    if (n < 0 || n >= indexes.Count())
        throw Exception("Error in TKeloDataManager.BuildIndex - index doesn't exist, n = " + std::to_string(n));
    indexes.BuildIndex(n, FHeaders.table.recordCount);
}

// Marks every index out of date and rebuilds them all, holding the per-index progress reports
// back; a single finish report at 100 follows. The hold is lifted on failure too, so later index
// work reports again.
void TKeloDataManager::BuildAllIndexes() {
    Guard guard(*this);
    IndexSet& indexes = OpenIndexes("BuildAllIndexes");
    indexes.MarkAllOutOfDate();
    FBuildProgressHeld = true;
    try {
        indexes.UpdateAll(FHeaders.table.recordCount);
    } catch (...) {
        FBuildProgressHeld = false;
        throw;
    }
    FBuildProgressHeld = false;
    if (!FSilentMode && OnBuildIndexesProgress) OnBuildIndexesProgress(100, false, true);
}

void TKeloDataManager::UpdateAllIndexes() {
    Guard guard(*this);
    OpenIndexes("UpdateAllIndexes").UpdateAll(FHeaders.table.recordCount);
}

// Also records this call's time, so each write changes the answer of the next. For tables at or
// below ThresholdRecordCount, calls closer together than ThresholdDelay count up. Example with a
// delay of 50 and a maximum of 3: four calls 10 ms apart give true, true, true, false, and a gap
// of 50 or more resets the count and gives true. Larger tables always get true.
bool TKeloDataManager::IsUpdateIndexesNowRecommended() {
    Guard guard(*this);
    const std::uint64_t now = TickCountMs();
    bool recommended = true;
    if (FHeaders.table.recordCount <= ThresholdRecordCount) {
        if (now - LastIOOpTime < static_cast<std::uint64_t>(ThresholdDelay))
            recommended = ++ThresholdDelayNo <= ThresholdDelayMaxCount;
        else
            ThresholdDelayNo = 0;
    }
    LastIOOpTime = now;
    return recommended;
}

// A negative record_count means the table's current count. The result is the index position of the
// record at position, narrowed to 32 bits.
std::int32_t TKeloDataManager::ovFindIndexValue(std::int32_t index_num, std::int32_t position,
                                                std::int32_t record_count) {
    Guard guard(*this);
    IndexSet& indexes = OpenIndexes("ovFindIndexValue");
    if (index_num < 0 || index_num >= indexes.Count())
        throw Exception("Error in TKeloDataManager.ovFindIndexValue - index doesn't exist, n = " + std::to_string(index_num));
    const std::int32_t count = record_count < 0 ? FHeaders.table.recordCount : record_count;
    return static_cast<std::int32_t>(indexes.Positions(index_num, count).PositionOf(position));
}

std::int32_t TKeloDataManager::CheckIndex(std::int32_t n) {
    Guard guard(*this);
    return OpenIndexes("CheckIndex").CheckIndex(n, FHeaders.table.recordCount);
}

// Stops at the first index whose check returns a position of 0 or more, and names it in the
// exception.
void TKeloDataManager::CheckAllIndexes() {
    Guard guard(*this);
    IndexSet& indexes = OpenIndexes("CheckAllIndexes");
    for (std::int32_t i = 0; i < indexes.Count(); ++i)
        if (indexes.CheckIndex(i, FHeaders.table.recordCount) >= 0)
            throw Exception("Invalid index, i = " + std::to_string(i) + ", name = \"" + indexes.Header(i).name + "\"");
}

// The index layer compares T.idx with the table's state and record count. Its warnings join the
// open warnings, and its verdict sets FIndexesDirty. A writable table rewrites T.idx at once; if
// that write fails the table still opens, and the file stays dirty so the close tries again.
void TKeloDataManager::LoadIndexesFromDisk() {
    Guard guard(*this);
    IndexLoadResult loaded = OpenIndexes("LoadIndexesFromDisk").Load(indexFile, FHeaders.table.state,
                                                                     FHeaders.table.recordCount);
    for (const std::string& warning : loaded.warnings)
        FOpenWarnings.push_back("the index file of table \"" + FTableName + "\": " + warning);
    FIndexesDirty = loaded.rewrite;
    if (!loaded.rewrite || ReadOnly()) return;
    // The indexes in memory are sound: a file that cannot be written now is written at the close.
    try {
        SaveIndexesToDisk();
    } catch (const std::exception& e) {
        FOpenWarnings.push_back("the index file of table \"" + FTableName + "\" cannot be written: " + e.what());
    }
}

void TKeloDataManager::SaveIndexesToDisk() {
    Guard guard(*this);
    // Writes the table's current state into T.idx, so a later comparison with the header finds
    // them equal.
    OpenIndexes("SaveIndexesToDisk").Save(indexFile, FHeaders.table.state, FHeaders.table.recordCount);
    FIndexesDirty = false;
}

// Rewrites T.idx when it is dirty, shorter than its header, or stores a state other than the
// table's. A file carrying a flush mark (the complement of a state) always differs, so the rewrite
// at the close also removes the mark.
void TKeloDataManager::FlushIndexesToDisk() {
    Guard guard(*this);
    if (!isTableOpened || ReadOnly()) return;
    bool stale = FIndexesDirty || indexFile.Size() < static_cast<std::int64_t>(IndexFileHeaderType::kSize);
    if (!stale) {
        std::array<std::byte, IndexFileHeaderType::kSize> bytes{};
        indexFile.ReadAt(0, bytes.data(), IndexFileHeaderType::kSize);
        stale = IndexFileHeaderType::DecodeFrom(bytes).state != FHeaders.table.state;
    }
    if (stale) SaveIndexesToDisk();
}

// Binary search in a sorted run of values; the direction is taken from comparing the first and
// last values, and a run with both equal is treated as ascending. Example: {9, 7, 4, 2} is
// descending, and value 4 gives offset 2. A missing value gives -1, or throws when raise_flag is
// set.
std::int32_t TKeloDataManager::FindIndexValueForDelete(std::span<const std::int32_t> values, bool raise_flag,
                                                       std::int32_t record_count, std::int32_t value) {
    const bool descending = !values.empty() && values.front() > values.back();
    const auto it = descending ? std::lower_bound(values.begin(), values.end(), value, std::greater<>())
                               : std::lower_bound(values.begin(), values.end(), value);
    if (it != values.end() && *it == value) return static_cast<std::int32_t>(it - values.begin());
    if (raise_flag)
        throw Exception("Error in TKeloDataManager.FindIndexValueForDelete - indexValue not found, number = , position = " +
                        std::to_string(value) + ", recordCount = " + std::to_string(record_count));
    return -1;
}

// The pointer leads into the record cache; the position is checked against the record count first.
const std::byte* TKeloDataManager::GetRecordDataPtr(std::int32_t rec_pos) {
    Guard guard(*this);
    RequireOpen("GetRecordDataPtr");
    CheckRecordNo(rec_pos, "GetRecordDataPtr");
    return allRecBuffer->GetRecordDataPtr(rec_pos);
}

// FStoredState then equals the state just written, which FlushBuffers uses to skip flushes with
// nothing new.
void TKeloDataManager::SaveTableHeaders() {
    Guard guard(*this);
    WriteTableHeaders(tableFile, FHeaders);
    FStoredState = FHeaders.table.state;
}

// T.idx marked first, records forced to the disk; then the headers and the length, forced again.
// A writer killed at any point leaves a header that counts only records already on the disk,
// never a lost or a zero record; a record moved into a hole may still be counted at its old
// place too, which the next opening for writing drops (told by the mark).
void TKeloDataManager::FlushBuffers() {
    // Nothing is written for a closed or read-only table, nor when the state, the log and the BLOB
    // store show no change since the last header.
    Guard guard(*this);
    if (!isTableOpened || ReadOnly()) return;
    if (FStoredState == FHeaders.table.state && bufferLog->IsEmpty() && !(FBlobs && FBlobs->Changed())) return;
    if (!bufferLog->IsEmpty()) {
        MarkFlushStarted();
        bufferLog->FlushBuffers();
        tableFile.Flush();
        if (BLOBDataFile.IsOpen()) BLOBDataFile.Flush();
    }
    // The BLOB index names only blocks already on the disk; the header that counts the records
    // comes last.
    if (FBlobs && FBlobs->Changed()) SaveBLOBHeadersToDisk();
    SaveTableHeaders();
    // The length is set from the count after the header is on the disk. Example: header H, 64-byte
    // slots and 10 records give H + 640, which cuts off the tail a delete left, or extends the
    // file.
    const std::int64_t length = FHeaders.HeaderSize() + std::int64_t{FHeaders.table.recordCount} * FGeometry.recInfoBufferSize;
    if (tableFile.Size() != length) tableFile.SetSize(length);
    tableFile.Flush();
}

// The mark is the bitwise complement of the stored state, written little-endian over the first 4
// bytes of T.idx. Example: state 5 is marked as -6. A missing or shorter file is never marked.
bool TKeloDataManager::FlushMarkedInterrupted() {
    if (!indexFile.IsOpen() || indexFile.Size() < static_cast<std::int64_t>(IndexFileHeaderType::kSize)) return false;
    std::array<std::byte, 4> state{};
    indexFile.ReadAt(0, state.data(), static_cast<std::int64_t>(state.size()));
    return LoadLE<std::int32_t>(state.data()) == ~FStoredState;
}

// Until the header is written, the slots on the disk may no longer be in the order the index
// arrays of T.idx describe: the file stops vouching for them first.
void TKeloDataManager::MarkFlushStarted() {
    // Written once per flush cycle (it is skipped when already present) and forced to the disk
    // before any slot is written.
    if (FlushMarkedInterrupted() || !indexFile.IsOpen() ||
        indexFile.Size() < static_cast<std::int64_t>(IndexFileHeaderType::kSize))
        return;
    std::array<std::byte, 4> state{};
    StoreLE<std::int32_t>(state.data(), ~FStoredState);
    indexFile.WriteAt(0, state.data(), static_cast<std::int64_t>(state.size()));
    indexFile.Flush();
}

// Keeps the first position of each identifier and deletes every later copy, highest position
// first. Deleting q moves the last record into q, and that record is never a copy still waiting
// (those lie below q), so the stored positions stay valid. Example: identifiers [1, 2, 1, 3, 2]
// delete positions 4 and then 2, where identifier 3 moves in, leaving 3 records.
void TKeloDataManager::DropCopiesLeftByAKilledFlush() {
    std::unordered_map<std::uint32_t, std::int32_t> first;
    std::vector<std::int32_t> stale;
    for (std::int32_t p = 0; p < FHeaders.table.recordCount; ++p) {
        try {
            if (!first.emplace(GetRecordId(allRecBuffer->GetRecordDataPtr(p), FGeometry), p).second) stale.push_back(p);
        } catch (const Exception&) {
            // A damaged slot is left to the check.
        }
    }
    for (auto it = stale.rbegin(); it != stale.rend(); ++it) ovDeleteRecord(0, *it);
    if (!stale.empty()) FlushBuffers();
}

// Nothing is flushed while flushes are disabled or the table is read only; the log decides from
// the current time whether a flush is due.
void TKeloDataManager::CheckBuffersOverflow() {
    if (!FFlushesEnabled || ReadOnly()) return;
    if (bufferLog->IsFlushDue(TickCountMs())) FlushBuffers();
}

// do_check runs the overflow check at once, so work queued while flushes were off can be written
// now.
void TKeloDataManager::EnableFlushes(bool do_check) {
    Guard guard(*this);
    FFlushesEnabled = true;
    if (do_check && isTableOpened) CheckBuffersOverflow();
}

// Only T.dat changes: it is copied first, written in the current layout through a new file that
// replaces it only when complete, and put back from the copy when the replacement fails.
void TKeloDataManager::ConvertToCurrentFormat() {
    // Refused for read-only tables, for BLOB tables below the version tested here, and for BLOB
    // values compressed with clFastest.
    Guard guard(*this);
    static const std::string kWhere = "Error in TKeloDataManager.ConvertToCurrentTable - ";
    if (ReadOnly()) throw Exception(kWhere + "table is in ReadOnly mode!");
    if (FIsBLOBUsed && FHeaders.table.version < 1.249)
        throw Exception(kWhere + "this table format is not supported, version = " + FormatFixed(FHeaders.table.version, 2) +
                        "\r\nPlease contact support@kelotable.org to have this table converted.");
    if (FIsBLOBUsed && FHeaders.table.blobCompressed == clFastest)
        throw Exception(kWhere + "BLOB values of this table cannot be converted yet");
    FlushBuffers();
    // T.dat.bak holds the untouched copy, and T.dat.new receives the converted slots.
    const std::string dat = FileName(".dat"), backup = dat + ".bak", fresh_name = dat + ".new";
    bool replacing = false;
    try {
        TAbstractFile& copy = FDatabase->OpenFile(backup, FFileStoreMode, true, false, false);
        copy.CopyFrom(tableFile.Handle(), 0);
        copy.FlushBuffers();
        FDatabase->CloseFile(copy);

        TableHeaders converted = FHeaders;
        converted.table.version = kCurrentVersion;
        const RecordGeometry g = RecordGeometry::Compute(converted.fields, kCurrentVersion);
        TableFile fresh(FDatabase->OpenFile(fresh_name, FFileStoreMode, true, false, false));
        WriteTableHeaders(fresh, converted);
        std::vector<std::byte> old_slot(static_cast<std::size_t>(FGeometry.recInfoBufferSize));
        std::vector<std::byte> new_slot(static_cast<std::size_t>(g.recInfoBufferSize));
        for (std::int32_t p = 0; p < FHeaders.table.recordCount; ++p) {
            tableFile.ReadAt(FHeaders.HeaderSize() + std::int64_t{p} * FGeometry.recInfoBufferSize, old_slot.data(),
                             FGeometry.recInfoBufferSize);
            // Data and identifier, then the null flags and the checksum text at their new offsets.
            std::fill(new_slot.begin(), new_slot.end(), std::byte{0});
            // Copies the bytes before the new null-flag offset unchanged. The flags are copied at
            // their new offset, up to the smaller of the two flag sizes, and the rest stays zero:
            // 2 old flag bytes in a 3-byte area leave the third byte zero. The checksum text moves
            // to its new offset.
            std::memcpy(new_slot.data(), old_slot.data(), static_cast<std::size_t>(g.recNullOffset));
            std::memcpy(new_slot.data() + g.recNullOffset, old_slot.data() + FGeometry.recNullOffset,
                        static_cast<std::size_t>(std::min(g.fieldFlagsSize, FGeometry.fieldFlagsSize)));
            std::memcpy(new_slot.data() + g.recCrcOffset, old_slot.data() + FGeometry.recCrcOffset,
                        RecordGeometry::kCrcTextSize);
            fresh.WriteAt(converted.HeaderSize() + std::int64_t{p} * g.recInfoBufferSize, new_slot.data(),
                          g.recInfoBufferSize);
        }
        fresh.Flush();
        FDatabase->CloseFile(fresh.Handle());
        TAbstractFile& old_dat = tableFile.Handle();
        tableFile = TableFile();
        FDatabase->CloseFile(old_dat);
        // From here the old T.dat is closed and about to be deleted, so a failure must put the
        // backup back. Before this point the old T.dat is untouched, and only the leftover files
        // are removed.
        replacing = true;
        if (!FDatabase->ovDeleteFile(dat, FFileStoreMode) || !FDatabase->ovRenameFile(fresh_name, dat, FFileStoreMode))
            throw Exception(kWhere + "cannot replace " + dat);
        tableFile = OpenOneFile(".dat", false, false);
        LoadTableHeaders();
    } catch (...) {
        CloseFiles();
        bool restored = !replacing;
        if (replacing) {
            FDatabase->ovDeleteFile(dat, FFileStoreMode);
            restored = FDatabase->ovRenameFile(backup, dat, FFileStoreMode);
        }
        // The backup and the new file are deleted only after a successful restore; when the
        // restore fails, the backup stays as the only intact copy.
        if (restored) {
            FDatabase->ovDeleteFile(fresh_name, FFileStoreMode);
            FDatabase->ovDeleteFile(backup, FFileStoreMode);
        }
        throw;
    }
    FDatabase->ovDeleteFile(backup, FFileStoreMode);
    // The cache, log and index set are rebuilt for the new slot geometry, and an existing cipher
    // is rebuilt with it.
    MakeCacheAndLog();
    if (FCipher) FCipher.emplace(FPassword, FGeometry);
}

// Returns -1 for the sequence field, which is tested first, so a field with the sequence's name is
// never reached. Otherwise it returns the field's index, or -2 for an unknown name when throwing
// is not allowed.
std::int32_t TKeloDataManager::InternalGetFieldNo(const std::string& field_name, bool exception_allowed) const {
    if (SameText(field_name, FHeaders.table.sequenceName)) return -1;
    for (std::size_t i = 0; i < FHeaders.fields.size(); ++i)
        if (SameText(field_name, FHeaders.fields[i].name)) return static_cast<std::int32_t>(i);
    if (exception_allowed)
        throw Exception("Error in TKeloDataManager.InternalGetFieldNo - field \"" + field_name + "\" not found!");
    return -2;
}

// -1 and fieldCount both stand for the sequence field. Any other number outside the fields makes
// at() throw std::out_of_range.
TFieldType TKeloDataManager::InternalGetFieldType(std::int32_t field_no) const {
    if (field_no == -1 || field_no == FHeaders.table.fieldCount) return ftAutoInc;
    return FHeaders.fields.at(static_cast<std::size_t>(field_no)).type;
}

}  // namespace kelo
