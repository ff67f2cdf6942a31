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

namespace kelo {

// Results of OpenTable.
constexpr std::int32_t kOpenOk = 0, kOpenNoTable = -1, kOpenCancelled = -2, kOpenWrongPassword = -3,
                       kOpenFilesFailed = -4, kOpenBlobsFailed = -5;

// What a password test of an encrypted table found. A table without records has nothing to test
// against: NotVerified, so that callers can ask for the password twice before the first write.
enum class PasswordCheck { Verified, NotVerified, Wrong };

// The database a table lives in, as its data manager sees it: file operations in a store mode
// (fsmDefault: the database's own), as TKeloDatabaseManager lends them.
class TableDatabase {
public:
    virtual ~TableDatabase() = default;
    virtual const std::string& DatabaseName() const = 0;
    virtual TAbstractFile& OpenFile(const std::string& file_name, TovFileStoreMode mode, bool create, bool exclusive,
                                    bool read_only) = 0;
    virtual void CloseFile(TAbstractFile& file) = 0;
    virtual bool ovFileExists(const std::string& file_name, TovFileStoreMode mode) = 0;
    virtual bool ovDeleteFile(const std::string& file_name, TovFileStoreMode mode) = 0;
    virtual bool ovRenameFile(const std::string& old_name, const std::string& new_name, TovFileStoreMode mode) = 0;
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
    // Removes a dataset; the last one frees this data manager (drop every reference to it).
    void DisconnectDataset(TableDataset& dataset);
    std::int32_t GetDatasetCount() const { return static_cast<std::int32_t>(DatasetList.size()); }
    // The store mode the connected datasets ask for.
    TovFileStoreMode DetectFileStoreMode();
    TovFileStoreMode FileStoreMode() const { return FFileStoreMode; }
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
    void CloseTable();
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
    bool isBLOBUsed() const { return FIsBLOBUsed; }
    bool ReadOnly() const { return FReadOnly || FFilesReadOnly; }
    TovRecordsArray* RecordsCache() { return allRecBuffer.get(); }
    // The open table's indexes (index 0 the sequence index); null while the table is closed.
    IndexSet* Indexes() { return FIndexes.get(); }
    // Runs CheckIndex on every index; raises "Invalid index, i = ..." for the first out of order.
    void CheckAllIndexes();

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
    void AgreeBlobRecordCount();
    void RequireWritableBlobs(const char* where);
    void RequireOpen(const char* where) const;
    void IndexWork(const std::function<void()>& work);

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

}  // namespace kelo
