// TKeloDataManager: the engine's object for one open table. It owns the table's headers, its
// files, the record page cache and the write-behind log, and serialises work on the table with
// its lock. Each operation hands the work to the part that owns the stored structure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/BlobStore.h"
#include "engine/IndexSet.h"
#include "engine/RecordCache.h"
#include "engine/RecordSlots.h"
#include "engine/TableFile.h"
#include "engine/TableFormat.h"
#include "engine/WriteLog.h"
#include "database/KeloDatabaseManager.h"
#include "filestore/AbstractFile.h"
#include "platform/Clock.h"

namespace kelo {

// Results of OpenTable.
constexpr std::int32_t kOpenOk = 0, kOpenNoTable = -1, kOpenCancelled = -2, kOpenWrongPassword = -3,
                       kOpenFilesFailed = -4, kOpenBlobsFailed = -5;

// What a password test of an encrypted table found. A table without records has nothing to test
// against: NotVerified, so that callers can ask for the password twice before the first write.
enum class PasswordCheck { Verified, NotVerified, Wrong };

// The database a table lives in, as its data manager sees it: file operations in a store mode
// (fsmDefault: the database's own), as TKeloDatabaseManager lends them. By default each goes to
// the file system of its mode.
class TableDatabase {
public:
    virtual ~TableDatabase() = default;
    virtual const std::string& DatabaseName() const = 0;
    // The file system of a store mode; raises when the database cannot be reached.
    virtual TAbstractPlainFileSystem& FileSystem(TovFileStoreMode mode) = 0;
    // Another database by name (a connected database's name, a volume file or a directory) for
    // the time of one operation; raises when there is none to reach.
    virtual std::unique_ptr<TableDatabase> OtherDatabase(const std::string& database_name) = 0;

    virtual TAbstractFile& OpenFile(const std::string& file_name, TovFileStoreMode mode, bool create, bool exclusive,
                                    bool read_only) {
        return FileSystem(mode).OpenFile(file_name, create, exclusive, read_only);
    }
    virtual void CloseFile(TAbstractFile& file) { file.PFSHandle().CloseFile(file); }
    virtual bool ovFileExists(const std::string& file_name, TovFileStoreMode mode) {
        return FileSystem(mode).FileExists(file_name);
    }
    virtual bool ovDeleteFile(const std::string& file_name, TovFileStoreMode mode) {
        return FileSystem(mode).DeleteFile(file_name);
    }
    virtual bool ovRenameFile(const std::string& old_name, const std::string& new_name, TovFileStoreMode mode) {
        return FileSystem(mode).RenameFile(old_name, new_name);
    }
};

// What GetDatasetsInfo tells of a dataset and its database component.
struct DatasetDescription {
    std::string Name, ClassName, TableName, DatabaseName, DatabaseFileName, SessionName;
    bool Active = false;
    bool HasDatabase = false;  // the component's lines follow only when it has one
    std::string DatabaseComponentName, DatabaseComponentDatabaseName, DatabaseComponentSessionName;
    bool HasDatabaseOwner = false;
    std::string DatabaseOwnerName, DatabaseOwnerClassName;
};

// What a data manager needs of a dataset that opens its table.
class TableDataset {
public:
    virtual ~TableDataset() = default;
    virtual std::int32_t PageRecordCount() const = 0;
    virtual std::string Password() const = 0;
    virtual bool ReadOnly() const = 0;
    virtual void SetReadOnly(bool value) = 0;
    virtual bool InMemory() const = 0;
    virtual bool Temporary() const = 0;
    virtual bool FastOpen() const = 0;
    // Closes the dataset, which disconnects it from the data manager.
    virtual void CloseDataset() = 0;
    virtual DatasetDescription Describe() const = 0;
};

// Every public operation takes the data manager's lock for its whole duration.
class TKeloDataManager {
public:
    // A table of a database, opened by the datasets that connect to it (see ovGetDataManager).
    TKeloDataManager(std::string table_name, TableDatabase& database);
    TKeloDataManager(std::string table_name, TKeloDatabaseManager& database_manager);
    // A table whose four files live in file_system in every store mode, opened directly (tests,
    // the tool).
    TKeloDataManager(std::string table_name, TAbstractPlainFileSystem& file_system);
    ~TKeloDataManager();  // closes the table
    TKeloDataManager(const TKeloDataManager&) = delete;
    TKeloDataManager& operator=(const TKeloDataManager&) = delete;

    // Adds a dataset; the first one opens the table with its settings. 0 or a kOpen result
    // (the dataset is not connected then).
    std::int32_t ConnectDataset(TableDataset& dataset);
    // Removes a dataset; the last one frees this data manager (drop every reference to it), and
    // a failure to write its changes at that close is raised after the data manager is freed.
    void DisconnectDataset(TableDataset& dataset);
    std::int32_t GetDatasetCount() const { return static_cast<std::int32_t>(DatasetList.size()); }
    // Closes every connected dataset; the last to close frees this data manager.
    void CloseAllDatasets();
    // "Count = " and the count, then each dataset's lines (see DatasetDescription), CR LF after each.
    std::string GetDatasetsInfo();
    // The store mode the connected datasets ask for.
    TovFileStoreMode DetectFileStoreMode();
    TovFileStoreMode FileStoreMode() const { return FFileStoreMode; }
    // The mode of the whole-table operations on a table that no dataset has open.
    void SetFileStoreMode(TovFileStoreMode value) { FFileStoreMode = value; }
    TableDatabase* DBMHandle() const { return FDatabase; }

    // Settings a dataset passes before the table opens.
    void SetPassword(std::string password) { FPassword = std::move(password); }
    void SetReadOnly(bool value) { FReadOnly = value; }
    void SetFastOpen(bool value) { FastOpen = value; }
    void SetPageRecordCount(std::int32_t value) { PageRecordCount = value; }
    // For CreateTable: the new table's encryption (with the password), BLOB compression and block size.
    void SetEncrypted(bool value) { FEncrypted = value; }
    void SetBlobCompression(TCompressionLevel value) { FBlobCompression = value; }
    void SetBLOBBlockSize(std::int32_t value) { FBLOBBlockSize = value; }
    // The cache's memory budget in bytes (default: available physical memory / 20 + 1).
    void SetCacheBudget(std::uint64_t bytes) { FCacheBudget = bytes; }

    // Creates the table's files with its headers, then closes the table again.
    void CreateTable(const std::vector<FieldDefinition>& field_defs, const std::vector<IndexDefinition>& index_defs,
                     bool auto_indexes, std::int32_t page_record_count);
    // One of the kOpen results; after kOpenFilesFailed, LastOpenError tells why.
    std::int32_t OpenTable();
    const std::string& LastOpenError() const { return FLastOpenError; }
    // What the last successful open found and mended (or could not mend) on its way.
    const std::vector<std::string>& OpenWarnings() const { return FOpenWarnings; }
    // BLOB records past the table's end that a write killed before its header left behind; a
    // read-only open sets them aside in memory, a writable one removes them from T.bif.
    std::int32_t BlobRecordsOfAnInterruptedWrite() const { return FInterruptedBlobRecords; }
    // Writes the queued changes and closes the table. When they cannot be written the table is
    // closed all the same and "TKeloDataManager.CloseTable - Cannot flush changes. Probably the
    // table is opened by other application." is raised; a close by the destructor shows it
    // through the engine hooks instead.
    void CloseTable();

    // Whole-table operations on a table that no dataset has open (else "TKeloDataManager." +
    // operation + " - Table is busy, table " + name), in the store mode set (SetFileStoreMode).
    // Deletes T.dat first, then the other files.
    void DeleteTable();
    // Removes every record (and BLOB) and restarts the sequence; the table is opened writable for
    // it with the password, BLOB block size and compression set, and closed again.
    void EmptyTable();
    // Refuses a new name whose table a data manager holds or whose files are open; a failure
    // half-way gives the renamed files their old names back.
    void RenameTable(const std::string& new_table_name);
    // Copies the table (into the named database, or this one when empty); the copy replaces a
    // table of that name only when all of it is written, and a failure removes what was written.
    void CopyTable(const std::string& new_table_name, const std::string& new_database_name);
    // Writes an open in-memory table to the database's own store: each file under a temporary
    // name first, then put in place of the stored one when all are written; raises on failure.
    void SaveTable();
    bool IsTableOpened() const { return isTableOpened; }
    // Tests FPassword against the table (opening its files for the test when it is closed).
    PasswordCheck CheckTablePassword();
    // True when the password is right or cannot be tested (a table without records).
    bool TryToOpenEncryptedTable() { return CheckTablePassword() != PasswordCheck::Wrong; }
    bool IsTableEncrypted();
    // After a successful open of an encrypted table: whether a record proved the password.
    bool PasswordVerified() const { return FPasswordVerified; }

    // Record operations; recPos and the results are physical record numbers until indexes order them.
    std::int32_t ovAddRecord(const std::byte* record_buffer, std::int32_t current_index);
    std::int32_t ovUpdateRecord(const std::byte* record_buffer, std::int32_t current_index, std::int32_t rec_pos);
    std::int32_t ovDeleteRecord(std::int32_t current_index, std::int32_t rec_pos);
    // The clear slot of physical record rec_pos; valid until the next operation on the table.
    const std::byte* GetRecordDataPtr(std::int32_t rec_pos);
    // The identifier the next record gets; raises when the sequence would pass 2^31-1.
    std::uint32_t NextRecordId();
    // value becomes the next identifier handed out.
    void SetAutoIncValue(std::int32_t value);

    // BLOB values, by physical record and field number. BLOB record p belongs to record p: adding
    // and deleting records add and remove their BLOB records too. An insert may first add the
    // BLOB record of the record to come (ovAddBLOBRecord, at recordCount) and write its values;
    // ovAddRecord then adopts it, and drops it when the insert fails, so that no value is left
    // one place away from its record.
    void ovAddBLOBRecord();
    // Frees the values of record p; the last BLOB record moves into p. ovDeleteRecord does this
    // itself: only a caller that removes BLOB records alone calls it.
    void ovDeleteBLOBRecord(std::int32_t phys_rec_no);
    void ovDeleteBLOBValue(std::int32_t field_no, std::int32_t phys_rec_no);
    // stream receives the value (empty for an empty value).
    void ovReadBLOBValue(std::vector<std::byte>& stream, std::int32_t field_no, std::int32_t phys_rec_pos);
    // An empty stream deletes the value.
    void ovWriteBLOBValue(std::span<const std::byte> stream, std::int32_t field_no, std::int32_t phys_rec_pos);
    // The open table's BLOB structures; null without BLOB fields or while closed.
    const BlobStore* Blobs() const { return FBlobs.get(); }

    void FlushBuffers();
    void CheckBuffersOverflow();
    void DisableFlushes() { FFlushesEnabled = false; }
    void EnableFlushes(bool do_check);
    void SaveTableHeaders();
    void ConvertToCurrentFormat();

    std::int32_t InternalGetFieldNo(const std::string& field_name, bool exception_allowed) const;
    TFieldType InternalGetFieldType(std::int32_t field_no) const;

    void LockSection();
    void UnlockSection();

    const std::string& TableName() const { return FTableName; }
    const TableHeaderType& tableHeader() const { return FHeaders.table; }
    const std::vector<FieldHeaderType>& fieldHeaders() const { return FHeaders.fields; }
    const RecordGeometry& Geometry() const { return FGeometry; }
    std::int64_t tableHeaderSize() const { return FHeaders.HeaderSize(); }
    // The length of T.dat while the table is open (a killed writer may leave it longer than its records).
    std::int64_t DataFileSize() const { return tableFile.IsOpen() ? tableFile.Size() : 0; }
    bool isBLOBUsed() const { return FIsBLOBUsed; }
    bool ReadOnly() const { return FReadOnly || FFilesReadOnly; }
    TovRecordsArray* RecordsCache() { return allRecBuffer.get(); }
    // The open table's indexes (index 0 the sequence index); null while the table is closed.
    IndexSet* Indexes() { return FIndexes.get(); }
    // Index operations of the open table. Fields, DescFields and CaseInsFields are field lists
    // separated by "," or ";". in_memory: T.idx is not written. A unique or primary index over
    // records whose keys repeat raises KeyViolation and leaves no index behind.
    void AddIndex(const std::string& name, const std::string& fields, std::uint8_t options,
                  const std::string& desc_fields, const std::string& case_ins_fields, bool in_memory);
    // Returns the deleted index's number; later indexes move down one.
    std::int32_t DeleteIndex(const std::string& name, bool in_memory);
    // Every index but the sequence index, then T.idx written.
    void DeleteAllIndexes();
    bool IsIndexExists(const std::string& name);
    // A "$_IDX_" index for a sort order no index gives; never stored. Returns its name.
    std::string CreateTemporaryIndex(const std::string& fields, const std::string& desc_fields,
                                     const std::string& case_ins_fields);
    // With auto_indexes, "@@" + name and "@" + name indexes on every field that can be a key
    // (the sequence index exists from the start). T.idx is not written.
    void CreateAutoIndexes(bool auto_indexes);
    // Rebuilds index n when it is out of date.
    void BuildIndex(std::int32_t n);
    // Every index rebuilt; of its progress only the finish is reported.
    void BuildAllIndexes();
    // Progress of index builds (start at 0, rising percentages, finish at 100; at most about a
    // hundred reports a build) goes to OnBuildIndexesProgress unless the data manager is silent,
    // as it is from creation.
    std::function<void(double PercentDone, bool bStart, bool bFinish)> OnBuildIndexesProgress;
    bool SilentMode() const { return FSilentMode; }
    void SetSilentMode(bool value) { FSilentMode = value; }
    // Every out-of-date index rebuilt.
    void UpdateAllIndexes();
    // Whether a change should maintain indexes other than the caller's: always on a table of more
    // than ThresholdRecordCount records; on a smaller one, not during a burst of more than
    // ThresholdDelayMaxCount changes less than ThresholdDelay ms apart.
    bool IsUpdateIndexesNowRecommended();
    // The position in index index_num of physical record position, or -1; record_count -1 is the
    // table's.
    std::int32_t ovFindIndexValue(std::int32_t index_num, std::int32_t position, std::int32_t record_count);
    // Builds index n when needed; the first position k >= 1 whose entry sorts before entry k - 1, or -1.
    std::int32_t CheckIndex(std::int32_t n);
    // Runs CheckIndex on every index; raises "Invalid index, i = ..." for the first out of order.
    void CheckAllIndexes();
    // T.idx read at open (with its recovery), written whole, and written when its state is stale.
    void LoadIndexesFromDisk();
    void SaveIndexesToDisk();
    // From the moment a flush starts writing slots until T.idx is written again, the state in
    // T.idx is the complement of the one in T.dat: a writer killed in between is told by it.
    bool FlushMarkedInterrupted();
    void MarkFlushStarted();
    // After a killed flush that moved records into holes: the higher copy of each identifier is
    // the stale one the old header still counts; they are deleted.
    void DropCopiesLeftByAKilledFlush();
    void FlushIndexesToDisk();
    // Bisection for value over values, sorted ascending or descending (told by the first and last
    // entries): its position, or -1 when absent; with raise_flag an absent value raises.
    static std::int32_t FindIndexValueForDelete(std::span<const std::int32_t> values, bool raise_flag,
                                                std::int32_t record_count, std::int32_t value);

private:
    class Guard;
    std::string FileName(const char* ext) const { return FTableName + ext; }
    bool OpenFiles(bool create);
    void CloseFiles();
    TableFile OpenOneFile(const char* ext, bool create, bool create_when_missing);
    void LoadTableHeaders();
    void ForgetHeaders();
    // The page cache, the log and the scratch slot for the loaded geometry.
    void MakeCacheAndLog();
    // Reads count slots of T.dat from first, takes newer images from the log, deciphers.
    void ReadSlots(std::int32_t first, std::int32_t count, std::byte* out, std::uint8_t* bad);
    void QueueRecord(const std::byte* slot, std::int32_t rec_pos);
    void CheckRecordNo(std::int32_t rec_pos, const char* where) const;
    void CheckRecordId(const std::byte* record_buffer, const char* where);
    bool LoadBLOBHeadersFromDisk();
    void SaveBLOBHeadersToDisk();
    void AgreeBlobRecordCount(bool killed_flush);
    void RequireWritableBlobs(const char* where);
    void RequireOpen(const char* where) const;
    void RefuseWhenBusy(const char* operation) const;
    // Refuses a target table that a data manager holds or whose files are open.
    void RefuseHeldTarget(const char* operation, TableDatabase& database, TAbstractPlainFileSystem& files,
                          const std::string& table_name) const;
    void IndexWork(const std::function<void()>& work);
    // The index set of the loaded headers, holding the sequence index.
    void MakeIndexSet();
    // Before a change: out-of-date indexes built on a table of more than ThresholdRecordCount
    // records, the caller's index built, and the others deferred when maintenance is not recommended.
    void PrepareIndexes(std::int32_t current_index);
    // Index work of an operation that needs the open table, under the lock.
    IndexSet& OpenIndexes(const char* where);

    std::string FTableName;
    std::unique_ptr<TableDatabase> FOwnedDatabase;  // the adapter, when built over a manager or file system
    TableDatabase* FDatabase;                       // the table's database
    TovFileStoreMode FFileStoreMode = fsmDefault;
    std::vector<TableDataset*> DatasetList;           // not owned

    TableHeaders FHeaders;
    RecordGeometry FGeometry;
    std::optional<RecordCipher> FCipher;  // keyed once per open with FPassword
    bool isTableOpened = false;
    bool FIsBLOBUsed = false;
    bool FEncrypted = false;
    bool FReadOnly = false;
    bool FFilesReadOnly = false;
    bool FastOpen = false;
    bool FFlushesEnabled = true;
    bool FSilentMode = true;
    bool FBuildProgressHeld = false;  // BuildAllIndexes reports its finish alone
    bool OpenTableSucceed = false;
    bool FPasswordVerified = false;
    TCompressionLevel FBlobCompression = clNone;
    std::int32_t FBLOBBlockSize = BLOBIndexFileHeaderType::kDefaultBlockSize;
    std::int32_t PageRecordCount = 1000;
    std::string FPassword;
    std::uint64_t FCacheBudget;
    std::int32_t FStoredState = 0;  // the state the header in T.dat carries
    std::string FLastOpenError;
    std::vector<std::string> FOpenWarnings;
    std::int32_t FInterruptedBlobRecords = 0;
    bool FIndexesDirty = false;  // T.idx differs from the indexes in memory whatever its state says
    // The deferral rule of IsUpdateIndexesNowRecommended.
    std::uint64_t LastIOOpTime = TickCountMs();
    std::int32_t ThresholdDelay = 1000, ThresholdDelayNo = 0, ThresholdDelayMaxCount = 100, ThresholdRecordCount = 10;

    TableFile tableFile, indexFile, BLOBDataFile, BLOBIndexFile;
    std::unique_ptr<TovRecordsArray> allRecBuffer;
    std::unique_ptr<TovBufferLogArray> bufferLog;
    std::unique_ptr<IndexSet> FIndexes;
    std::unique_ptr<BlobStore> FBlobs;
    std::vector<std::byte> FScratch;  // one slot, for enciphered copies

    std::recursive_mutex FLockSection;
    std::int32_t FLockCount = 0;
};

// The process-wide registry: the data manager of a table (names compare without regard to
// ASCII case) of a database (names compare exactly), made when there is none yet. Raises
// "ovGetDataManager - nil pointer to DatabaseManager." without a database.
TKeloDataManager& ovGetDataManager(const std::string& table_name, TableDatabase* database);
TKeloDataManager& ovGetDataManager(const std::string& table_name, TKeloDatabaseManager* database_manager);
// How many data managers the registry holds.
std::size_t DataManagerCount();
// Frees a data manager that no dataset uses (one got for a whole-table operation), closing its
// table; a failure of that close is raised after it is freed. Drop every reference to it.
void ReleaseDataManager(TKeloDataManager& data_manager);

// The data manager of a table got for whole-table operations and released (ReleaseDataManager)
// when this ends; a failure of that release goes to the engine hooks.
class DataManagerForTable {
public:
    DataManagerForTable(const std::string& table_name, TKeloDatabaseManager* database_manager)
        : dm_(ovGetDataManager(table_name, database_manager)) {}
    DataManagerForTable(const std::string& table_name, TableDatabase* database)
        : dm_(ovGetDataManager(table_name, database)) {}
    ~DataManagerForTable();
    DataManagerForTable(const DataManagerForTable&) = delete;
    DataManagerForTable& operator=(const DataManagerForTable&) = delete;
    TKeloDataManager& operator*() const { return dm_; }
    TKeloDataManager* operator->() const { return &dm_; }

private:
    TKeloDataManager& dm_;
};

}  // namespace kelo
