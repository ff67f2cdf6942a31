// The whole-table operations of the data manager (delete, empty, rename, copy, save) and the
// database's TableExists and DeleteTable, over every kind of database, with other users holding
// the tables and with failures half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "database/KeloDatabase.h"
#include "database/KeloDatabaseManager.h"
#include "engine/DataManager.h"
#include "filestore/DiskFile.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "filestore/MemoryFile.h"
#include "filestore/TableFileSet.h"
#include "platform/FileSystem.h"

namespace kelo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Every table here has all four files: a BLOB field gives it T.bif and T.bdf.
std::vector<FieldDefinition> Fields() { return {{"Name", ftString, 20}, {"Qty", ftInteger}, {"Note", ftMemo}}; }

// Builds one record slot of recInfoBufferSize bytes. Each of the first recordSize bytes is set to
// id + i, so id 3 gives bytes 3, 4, 5 and so on, wrapping past 255. The filler is written before
// SetRecordId, so the stored id is exact. Field 2 (Note, the memo) is marked null, so adding the
// record gives the memo no value.
std::vector<std::byte> Record(const RecordGeometry& g, std::uint32_t id) {
    std::vector<std::byte> slot(static_cast<std::size_t>(g.recInfoBufferSize));
    for (std::int32_t i = 0; i < g.recordSize; ++i) slot[static_cast<std::size_t>(i)] = static_cast<std::byte>(id + i);
    SetRecordId(slot.data(), g, id);
    SetFieldNull(slot.data(), g, 2, true);
    return slot;
}

// Where the tables of a test live: a database manager, or a database of the test's own.
struct Tables {
    // Exactly one of manager and database is expected to be set. Every member below tests manager
    // first and uses database only when manager is null.
    TKeloDatabaseManager* manager = nullptr;
    TableDatabase* database = nullptr;
    // The reference comes from the registry, so whoever asks for it must give it back.
    // Dataset::Open releases it when opening fails; CloseDataset disconnects it otherwise.
    TKeloDataManager& DataManager(const std::string& table) const {
        return manager != nullptr ? ovGetDataManager(table, manager) : ovGetDataManager(table, database);
    }
    // Always the default (stored) file system, even for tables opened in memory.
    TAbstractPlainFileSystem& Files() const {
        return manager != nullptr ? *manager->GetPFS(fsmDefault) : database->FileSystem(fsmDefault);
    }
};

// A dataset of the test: it opens its table through the registry and closes by disconnecting.
class Dataset : public TableDataset {
public:
    // Tables is two pointers and is copied. in_memory only changes what InMemory() reports to the
    // data manager.
    Dataset(Tables tables, std::string table, std::string password = "", bool in_memory = false)
        : tables_(tables), table_(std::move(table)), password_(std::move(password)), in_memory_(in_memory) {}
    // Disconnects when the dataset is still open. This works after an explicit CloseDataset too,
    // because CloseDataset clears dm_.
    ~Dataset() override { CloseDataset(); }
    // Keeps the data manager only when it reports kOpenOk. On any other result it hands the
    // registry reference back, so a failed open leaves nothing counted.
    std::int32_t Open() {
        TKeloDataManager& dm = tables_.DataManager(table_);
        const std::int32_t result = dm.ConnectDataset(*this);
        if (result == kOpenOk) dm_ = &dm;
        else ReleaseDataManager(dm);
        return result;
    }
    TKeloDataManager& Dm() { return *dm_; }
    // Lists record ids in physical order, positions 0 to recordCount - 1. Requires a successful
    // Open, since dm_ is dereferenced.
    std::vector<std::uint32_t> Ids() {
        std::vector<std::uint32_t> ids;
        for (std::int32_t p = 0; p < dm_->tableHeader().recordCount; ++p)
            ids.push_back(GetRecordId(dm_->GetRecordDataPtr(p), dm_->Geometry()));
        return ids;
    }
    // Adds a record built by Record for this table's geometry.
    void Add(std::uint32_t id) { dm_->ovAddRecord(Record(dm_->Geometry(), id).data(), 0); }

    // These answers describe the dataset to the data manager. Only Password and InMemory vary, set
    // in the constructor.
    std::int32_t PageRecordCount() const override { return 1000; }
    std::string Password() const override { return password_; }
    bool ReadOnly() const override { return false; }
    void SetReadOnly(bool) override {}
    bool InMemory() const override { return in_memory_; }
    bool Temporary() const override { return false; }
    bool FastOpen() const override { return false; }
    void CloseDataset() override {
        // std::exchange clears dm_ before disconnecting. A second call, such as the destructor
        // after a test's own CloseDataset, therefore does nothing.
        if (TKeloDataManager* dm = std::exchange(dm_, nullptr)) dm->DisconnectDataset(*this);
    }
    // When true, Describe reports a database component; GetDatasetsInfo prints its three fields
    // instead of "nil".
    bool describe_database = false;
    DatasetDescription Describe() const override {
        DatasetDescription d;
        d.Name = "Grid" + table_;
        d.ClassName = "TKeloTable";
        d.TableName = table_;
        d.DatabaseName = "Shop";
        d.SessionName = "Default";
        // Active follows whether the dataset currently holds a data manager.
        d.Active = dm_ != nullptr;
        d.HasDatabase = describe_database;
        d.DatabaseComponentName = "ShopDb";
        d.DatabaseComponentDatabaseName = "Shop";
        d.DatabaseComponentSessionName = "Default";
        return d;
    }

private:
    Tables tables_;
    std::string table_, password_;
    bool in_memory_;
    TKeloDataManager* dm_ = nullptr;
};

// One operation on a table's data manager, got from the registry and released afterwards.
void Operate(Tables tables, const std::string& table, const std::function<void(TKeloDataManager&)>& run,
             const std::string& password = "") {
    // The handle is built from whichever of manager and database is set. The password is set
    // before run, so an enciphered table can be worked on.
    DataManagerForTable dm = tables.manager != nullptr ? DataManagerForTable(table, tables.manager)
                                                       : DataManagerForTable(table, tables.database);
    dm->SetPassword(password);
    run(*dm);
}

// Creates the files first, enciphered only when a password is given, with one index ByName over
// Name. It then opens a dataset and adds records with ids 1 to records. For example, records = 3
// gives ids 1, 2, 3. When the open fails, ASSERT_EQ returns from this function without adding.
void CreateTable(Tables database, const std::string& table, std::uint32_t records,
                 const std::string& password = "") {
    Operate(database, table, [&](TKeloDataManager& dm) {
        dm.SetEncrypted(!password.empty());
        IndexDefinition by_name;
        by_name.Name = "ByName";
        by_name.Fields = "Name";
        dm.CreateTable(Fields(), {by_name}, false, 1000);
    }, password);
    Dataset writer(database, table, password);
    ASSERT_EQ(writer.Open(), kOpenOk);
    for (std::uint32_t id = 1; id <= records; ++id) writer.Add(id);
}

// When the table does not open, the failure is recorded with the table's name and an empty list is
// returned. Ids is never called without a data manager.
std::vector<std::uint32_t> IdsOf(Tables database, const std::string& table, const std::string& password = "") {
    Dataset reader(database, table, password);
    const std::int32_t opened = reader.Open();
    EXPECT_EQ(opened, kOpenOk) << table;
    return opened == kOpenOk ? reader.Ids() : std::vector<std::uint32_t>{};
}

// The files of a table that exist, and the temporary files of a replacement left behind. (A file
// moved aside that could not be deleted afterwards may stay: it is no table's file.)
std::vector<std::string> FilesOf(TAbstractPlainFileSystem& files, const std::string& table) {
    // For each table extension, both T.ext and the T.ext.new left by an unfinished replacement are
    // reported when present.
    std::vector<std::string> found;
    for (const char* ext : kTableFileExts)
        for (const std::string& name : {table + ext, table + ext + ".new"})
            if (files.FileExists(name)) found.push_back(name);
    return found;
}

std::vector<std::string> AllFour(const std::string& table) {
    // The order does not matter: every caller compares with UnorderedElementsAreArray.
    return {table + ".bdf", table + ".bif", table + ".idx", table + ".dat"};
}

// ---- databases through their database manager ------------------------------------------------

enum class Kind { Directory, Volume, EncryptedVolume, Memory };

// One kind of database for the tests that loop over every kind.
struct KindCase {
    const char* name;
    Kind kind;
    const char* table_password;  // the tables of an enciphered database are enciphered too
};

// Only the encrypted volume gives its tables a password.
const KindCase kKinds[] = {
    {"directory", Kind::Directory, ""},
    {"volume", Kind::Volume, ""},
    {"encrypted volume", Kind::EncryptedVolume, "table key"},
    {"memory", Kind::Memory, ""},
};

// A connected database component of one kind; its tables reach their files through its manager.
class ComponentDatabase {
public:
    // A directory database lives in the temporary directory and a volume in name.kdb there. The
    // encrypted volume adds the volume password. The memory database is always named MEMORY,
    // whatever name is passed. Every kind is opened before the constructor returns.
    explicit ComponentDatabase(Kind kind, const std::string& name = "Shop") {
        switch (kind) {
            case Kind::Directory:
                db_.SetDatabaseName(name);
                db_.SetDirectory(dir_.Path());
                break;
            case Kind::Volume:
            case Kind::EncryptedVolume:
                db_.SetDatabaseName(name);
                db_.SetDatabaseFileName(dir_.File(name + ".kdb"));
                if (kind == Kind::EncryptedVolume) db_.SetPassword("volume key");
                break;
            case Kind::Memory: db_.SetDatabaseName("MEMORY"); break;
        }
        db_.Open();
    }
    // Drops every table (the memory database outlives the component).
    ~ComponentDatabase() {
        // Runs in a destructor, so a table that cannot be deleted is recorded with ADD_FAILURE
        // instead of throwing.
        std::vector<std::string> names;
        db_.GetTablesList(names);
        for (const std::string& name : names) {
            try {
                db_.DeleteTable(name);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
    TKeloDatabase& Component() { return db_; }
    // Tables through the component's manager handle; no own database.
    Tables TablesOf() { return {db_.Handle(), nullptr}; }
    TAbstractPlainFileSystem& Files() { return TablesOf().Files(); }

private:
    // Declared before db_, so db_ is destroyed first and the database is finished with before the
    // temporary directory goes.
    TempDirectory dir_;
    TKeloDatabase db_;
};

// For every kind, runs copy, rename, empty and delete on one table, checking the data and files
// after each. TableExists is asked with a lower-case name and still finds "Orders".
TEST(TableOperations, EveryOperationWorksInEveryKindOfDatabase) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        ComponentDatabase db(c.kind);
        const Tables tables = db.TablesOf();
        const std::string pw = c.table_password;
        CreateTable(tables, "Orders", 3, pw);
        EXPECT_TRUE(db.Component().TableExists("orders"));

        Operate(tables, "Orders", [](TKeloDataManager& dm) { dm.CopyTable("Copy", ""); }, pw);
        EXPECT_THAT(IdsOf(tables, "Copy", pw), ElementsAre(1, 2, 3));
        EXPECT_THAT(IdsOf(tables, "Orders", pw), ElementsAre(1, 2, 3));

        // A name holding a byte above 127, to check that such names reach the files unchanged.
        const std::string renamed = "Renamed \xE9";
        Operate(tables, "Copy", [&](TKeloDataManager& dm) { dm.RenameTable(renamed); }, pw);
        EXPECT_FALSE(db.Component().TableExists("Copy"));
        EXPECT_THAT(FilesOf(db.Files(), "Copy"), IsEmpty());
        EXPECT_THAT(FilesOf(db.Files(), renamed), testing::UnorderedElementsAreArray(AllFour(renamed)));
        EXPECT_THAT(IdsOf(tables, renamed, pw), ElementsAre(1, 2, 3));

        Operate(tables, renamed, [](TKeloDataManager& dm) { dm.EmptyTable(); }, pw);
        {
            Dataset reader(tables, renamed, pw);
            ASSERT_EQ(reader.Open(), kOpenOk);
            EXPECT_THAT(reader.Ids(), IsEmpty());
            EXPECT_EQ(reader.Dm().NextRecordId(), 1u);  // the sequence starts again
            EXPECT_TRUE(reader.Dm().IsIndexExists("ByName"));  // the indexes stay, empty
            reader.Add(1);
            // After EmptyTable and one new record, the test expects CheckIndex on ByName to return
            // -1.
            EXPECT_EQ(reader.Dm().CheckIndex(reader.Dm().Indexes()->IndexNo("ByName")), -1);
        }

        // Deleting is done without the table password, even in the encrypted volume.
        Operate(tables, renamed, [](TKeloDataManager& dm) { dm.DeleteTable(); });
        EXPECT_THAT(FilesOf(db.Files(), renamed), IsEmpty());
        db.Component().DeleteTable("Orders");
        EXPECT_FALSE(db.Component().TableExists("Orders"));
        EXPECT_THAT(FilesOf(db.Files(), "Orders"), IsEmpty());
    }
}

// TableExists and DeleteTable are called on a closed component. The component must still be
// disconnected after each call.
TEST(TableOperations, TableExistsAndDeleteTableConnectOnlyForTheCall) {
    ComponentDatabase db(Kind::Volume);
    CreateTable(db.TablesOf(), "Orders", 1);
    db.Component().Close();
    EXPECT_TRUE(db.Component().TableExists("Orders"));
    EXPECT_FALSE(db.Component().TableExists("Other"));
    EXPECT_FALSE(db.Component().GetConnected());
    db.Component().DeleteTable("Orders");
    EXPECT_FALSE(db.Component().GetConnected());
    EXPECT_FALSE(db.Component().TableExists("Orders"));
    // Reopened so the destructor lists and drops tables of an open database.
    db.Component().Open();
}

// While holder keeps Orders open, every whole-table operation on it must throw its exact message
// and change nothing.
TEST(TableOperations, ATableAnotherUserHoldsIsRefusedByEveryOperation) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        ComponentDatabase db(c.kind);
        const Tables tables = db.TablesOf();
        const std::string pw = c.table_password;
        CreateTable(tables, "Orders", 2, pw);
        CreateTable(tables, "Other", 1, pw);
        Dataset holder(tables, "Orders", pw);
        ASSERT_EQ(holder.Open(), kOpenOk);

        struct Case {
            const char* table;
            std::function<void(TKeloDataManager&)> run;
            std::string message;
        };
        const Case cases[] = {
            {"Orders", [](TKeloDataManager& dm) { dm.DeleteTable(); }, "TKeloDataManager.DeleteTable - Table is busy, table Orders"},
            {"Orders", [](TKeloDataManager& dm) { dm.EmptyTable(); }, "TKeloDataManager.EmptyTable - Table is busy, table Orders"},
            {"Orders", [](TKeloDataManager& dm) { dm.RenameTable("New"); }, "TKeloDataManager.RenameTable - Table is busy, table Orders"},
            {"Orders", [](TKeloDataManager& dm) { dm.CopyTable("New", ""); }, "TKeloDataManager.CopyTable - Table is busy, table Orders"},
            // The held table as the target of another table's rename or copy.
            {"Other", [](TKeloDataManager& dm) { dm.RenameTable("ORDERS"); }, "TKeloDataManager.RenameTable - Table is busy, table ORDERS"},
            {"Other", [](TKeloDataManager& dm) { dm.CopyTable("Orders", ""); }, "TKeloDataManager.CopyTable - Table is busy, table Orders"},
        };
        for (const Case& op : cases) {
            SCOPED_TRACE(op.message);
            EXPECT_THAT([&] { Operate(tables, op.table, op.run, pw); }, ThrowsMessage<Exception>(StrEq(op.message)));
        }
        EXPECT_THAT([&] { db.Component().DeleteTable("orders"); },
                    ThrowsMessage<Exception>(StrEq("TKeloDataSet.InternalDeleteTable - Table is busy, table orders")));
        // The holder still reads its two records after all the refusals.
        EXPECT_THAT(holder.Ids(), ElementsAre(1, 2));
        EXPECT_THAT(FilesOf(db.Files(), "Orders"), testing::UnorderedElementsAreArray(AllFour("Orders")));
        EXPECT_THAT(FilesOf(db.Files(), "New"), IsEmpty());
        holder.CloseDataset();
        // Other was the source of the refused rename and copy, and it still holds its one record.
        EXPECT_THAT(IdsOf(tables, "Other", pw), ElementsAre(1));
    }
}

// Copies from a plain volume into an encrypted one. The first copy names the target database by
// its component name, the second by its file name.
TEST(TableOperations, ACopyGoesIntoAnotherDatabaseByItsName) {
    ComponentDatabase shop(Kind::Volume), archive(Kind::EncryptedVolume, "Archive");
    CreateTable(shop.TablesOf(), "Orders", 2);
    CreateTable(archive.TablesOf(), "Orders 2025", 5);
    // By the component's name (the manager knows its password) and by the path.
    Operate(shop.TablesOf(), "Orders", [](TKeloDataManager& dm) { dm.CopyTable("Orders 2026", "Archive"); });
    EXPECT_THAT(IdsOf(archive.TablesOf(), "Orders 2026"), ElementsAre(1, 2));
    Operate(shop.TablesOf(), "Orders", [&](TKeloDataManager& dm) {
        // The target "Orders 2025" already holds 5 records; the copy replaces them with the
        // source's 2.
        dm.CopyTable("Orders 2025", archive.Component().DatabaseFileName());
    });
    EXPECT_THAT(IdsOf(archive.TablesOf(), "Orders 2025"), ElementsAre(1, 2));
    EXPECT_THAT(IdsOf(shop.TablesOf(), "Orders"), ElementsAre(1, 2));
}

// For every kind, a table opened in memory gets a third record and SaveTable stores it. The
// dataset is closed at the end of the block, before the stored table is read. Saving a table that
// is not in memory must throw.
TEST(TableOperations, SaveTableWritesAnInMemoryTableToTheDatabase) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        ComponentDatabase db(c.kind);
        const Tables tables = db.TablesOf();
        CreateTable(tables, "Orders", 2);
        {
            Dataset memory(tables, "Orders", "", true);
            ASSERT_EQ(memory.Open(), kOpenOk);
            EXPECT_EQ(memory.Dm().FileStoreMode(), fsmInMemory);
            memory.Add(3);
            memory.Dm().SaveTable();
        }
        EXPECT_THAT(IdsOf(tables, "Orders"), ElementsAre(1, 2, 3));
        EXPECT_THAT(FilesOf(db.Files(), "Orders"), testing::UnorderedElementsAreArray(AllFour("Orders")));
        Dataset stored(tables, "Orders");
        ASSERT_EQ(stored.Open(), kOpenOk);
        EXPECT_THAT([&] { stored.Dm().SaveTable(); },
                    ThrowsMessage<Exception>(
                        StrEq("Error in TKeloDataManager.SaveTable - table \"Orders\" is not in in-memory mode")));
    }
}

// Two datasets share one table, so they share one data manager. Both are described as GridOrders,
// because Describe derives the name from the table. Only the second reports a database component.
// CloseAllDatasets closes both, the registry loses that one manager, and the table can then be
// deleted.
TEST(TableOperations, DatasetsAreListedAndClosedTogether) {
    ComponentDatabase db(Kind::Directory);
    CreateTable(db.TablesOf(), "Orders", 1);
    Dataset grid(db.TablesOf(), "Orders"), report(db.TablesOf(), "Orders");
    report.describe_database = true;
    ASSERT_EQ(grid.Open(), kOpenOk);
    ASSERT_EQ(report.Open(), kOpenOk);
    const std::size_t before = DataManagerCount();
    EXPECT_EQ(grid.Dm().GetDatasetsInfo(),
              "Count = 2\r\n"
              "ds = GridOrders\r\nds.classname = TKeloTable\r\nds.tablename = Orders\r\nds.databasename = Shop\r\n"
              "ds.databasefilename = \r\nds.sessionname = Default\r\nds.active = True\r\nds.Fdatabase = nil\r\n"
              "ds = GridOrders\r\nds.classname = TKeloTable\r\nds.tablename = Orders\r\nds.databasename = Shop\r\n"
              "ds.databasefilename = \r\nds.sessionname = Default\r\nds.active = True\r\n"
              "ds.Fdatabase.name = ShopDb\r\nds.Fdatabase.DatabaseName = Shop\r\nds.Fdatabase.SessionName = Default\r\n"
              "ds.FDatabase.Owner = nil\r\n");
    grid.Dm().CloseAllDatasets();
    EXPECT_EQ(DataManagerCount(), before - 1);
    EXPECT_THAT([&] { Operate(db.TablesOf(), "Orders", [](TKeloDataManager& dm) { dm.DeleteTable(); }); },
                testing::Not(testing::Throws<Exception>()));
}

// ---- failures half-way -----------------------------------------------------------------------

// A file system over another one whose step number fail_at fails once: creating a file, a write,
// a rename or a delete. Everything else passes through.
class FailingFiles : public TAbstractPlainFileSystem {
public:
    // Takes the inner file system's database name and store mode, so the tables see the same
    // database.
    explicit FailingFiles(TAbstractPlainFileSystem& inner)
        : TAbstractPlainFileSystem(inner.DatabaseName, inner.FileStoreMode), inner_(inner) {}
    // Closes whatever is still open, always from the back of the list. The loop relies on
    // CloseFile removing each file from OpenFileList.
    ~FailingFiles() override {
        while (!OpenFileList.empty()) CloseFile(*OpenFileList.back());
    }

    // The default -1 never fails, since steps starts at 0 and only grows.
    int fail_at = -1;
    int steps = 0;
    bool failed = false;
    // True when this step is the one to fail.
    bool Fails() {
        // Counts every step, failing or not. With fail_at = 2, steps 0 and 1 pass, step 2 fails,
        // and later steps pass again. failed stays true once set.
        const bool fail = steps++ == fail_at;
        failed = failed || fail;
        return fail;
    }

    TAbstractFile& OpenFile(const std::string& name, bool create, bool exclusive, bool read_only) override {
        // Only opening with create counts as a step; opening an existing file is not one. The
        // inner file is wrapped, so its writes can fail too.
        if (create && Fails()) throw Exception("cannot create " + name);
        return AddOpenFile(std::make_unique<File>(*this, inner_.OpenFile(name, create, exclusive, read_only)));
    }
    void CloseFile(TAbstractFile& file) override {
        // Closes the inner file and then frees the wrapper. The wrapper's own Close does nothing.
        inner_.CloseFile(static_cast<File&>(file).inner);
        FreeFile(file);
    }
    // On a failing step, false is returned and, through the short circuit, the inner file system
    // is never called. The file is left as it was.
    bool DeleteFile(const std::string& name) override { return !Fails() && inner_.DeleteFile(name); }
    bool RenameFile(const std::string& a, const std::string& b) override { return !Fails() && inner_.RenameFile(a, b); }
    // Existence checks and listings are not steps and never fail.
    bool FileExists(const std::string& name) override { return inner_.FileExists(name); }
    void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override {
        inner_.GetFilesListByExt(ext, list);
    }

private:
    // Passes calls through to the inner file. Opening and closing are left to the owning file
    // systems.
    struct File : TAbstractFile {
        File(FailingFiles& owner, TAbstractFile& file)
            : TAbstractFile(owner, file.FileName(), file.ReadOnly(), false), inner(file), owner_(owner) {}
        void SetSize(std::int32_t value) override { inner.SetSize(value); }
        std::int32_t GetSize() override { return inner.GetSize(); }
        void Close() override {}
        void FlushBuffers() override { inner.FlushBuffers(); }
        void Open(bool) override {}
        std::int32_t Read(void* buffer, std::int32_t count) override { return inner.Read(buffer, count); }
        std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override { return inner.Seek(offset, origin); }
        std::int32_t Write(const void* buffer, std::int32_t count) override {
            // A failing write reports 0 bytes written without writing, instead of throwing.
            return owner_.Fails() ? 0 : inner.Write(buffer, count);
        }
        TAbstractFile& inner;

    private:
        FailingFiles& owner_;
    };
    TAbstractPlainFileSystem& inner_;
};

// The tables of one file system, or of a memory file system with that one as the database's
// own store (for in-memory tables).
class StoreTables : public TableDatabase {
public:
    explicit StoreTables(TAbstractPlainFileSystem& store) : store_(store) {}
    Tables AsTables() { return {nullptr, this}; }
    const std::string& DatabaseName() const override { return store_.DatabaseName; }
    // In-memory mode is served by the private memory file system; every other mode by the given
    // store.
    TAbstractPlainFileSystem& FileSystem(TovFileStoreMode mode) override {
        return mode == fsmInMemory ? static_cast<TAbstractPlainFileSystem&>(memory_) : store_;
    }
    std::unique_ptr<TableDatabase> OtherDatabase(const std::string& name) override {
        // Copies into other databases are not possible over these tables.
        throw Exception("no database " + name);
    }
    // Loads a stored table into memory, as opening it in memory does.
    void LoadIntoMemory(const std::string& table) {
        // Copies each of the table's files from the store into a new file of the same name in
        // memory. The store file is opened read-only and closed after copying.
        for (const char* ext : kTableFileExts) {
            TAbstractFile& source = store_.OpenFile(table + ext, false, false, true);
            memory_.OpenFile(table + ext, true, false, false).CopyFrom(source, 0);
            store_.CloseFile(source);
        }
    }

private:
    TAbstractPlainFileSystem& store_;
    TMemoryPlainFileSystem memory_{"memory copy"};
};

// Stores whose renames replace (a directory) or refuse an existing name (memory, a volume; held
// in memory so that its flushes cost nothing).
struct StoreCase {
    const char* name;
    std::function<std::unique_ptr<TAbstractPlainFileSystem>(const TempDirectory&)> make;
};

// The memory store ignores the directory it is given.
const StoreCase kStores[] = {
    {"directory", [](const TempDirectory& dir) { return std::make_unique<TDiskPlainFileSystem>(dir.Path()); }},
    {"memory", [](const TempDirectory&) { return std::make_unique<TMemoryPlainFileSystem>("MEMORY"); }},
    {"volume", [](const TempDirectory& dir) {
         return std::make_unique<TKSFSPlainFileSystem>(dir.File("db.kdb"), "", fsmKSFS, dfmCompact, false, true, true);
     }},
};

// Runs operation on a fresh store with the step k failing, for k = 0, 1, ... until a run meets
// no failure; check sees the store after each run.
void EveryStepFails(const StoreCase& store, const std::function<void(StoreTables&)>& prepare,
                    const std::function<void(TKeloDataManager&, StoreTables&)>& operation,
                    const std::function<void(StoreTables&, bool failed)>& check) {
    // Each run gets a fresh directory and store. The tables are prepared through the plain store,
    // so preparing counts no steps. For example, an operation of 7 steps runs with steps 0 to 6
    // failing in turn. The run with k = 7 meets no failure and ends the loop after its check.
    for (int k = 0;; ++k) {
        SCOPED_TRACE("step " + std::to_string(k) + " fails");
        TempDirectory dir;
        const std::unique_ptr<TAbstractPlainFileSystem> inner = store.make(dir);
        StoreTables plain(*inner);
        prepare(plain);
        FailingFiles failing(*inner);
        failing.fail_at = k;
        bool raised = false;
        {
            // The block ends before the check, so the data manager and its tables are gone before
            // the store is inspected.
            StoreTables tables(failing);
            TKeloDataManager dm("Orders", tables);
            try {
                operation(dm, tables);
            } catch (const Exception&) {
                raised = true;
            }
        }
        // Only the deletion of a file moved aside may fail without the operation failing.
        if (raised) {
            // A raised exception must come from an injected failure; otherwise the operation
            // failed for a reason of its own.
            EXPECT_TRUE(failing.failed);
        }
        // check is told whether the operation raised, not whether a step failed. A failing
        // deletion of a file moved aside counts as success.
        check(plain, raised);
        if (!failing.failed) break;
    }
}

// Whatever step fails, the table is complete under exactly one name: the old one when the rename
// raised, the new one otherwise.
TEST(TableOperations, ARenameThatFailsHalfWayLeavesTheTableWholeUnderItsOldName) {
    for (const StoreCase& store : kStores) {
        SCOPED_TRACE(store.name);
        EveryStepFails(
            store, [](StoreTables& tables) { CreateTable(tables.AsTables(), "Orders", 3); },
            [](TKeloDataManager& dm, StoreTables&) { dm.RenameTable("Archive"); },
            [](StoreTables& tables, bool failed) {
                const std::string now = failed ? "Orders" : "Archive", gone = failed ? "Archive" : "Orders";
                EXPECT_THAT(FilesOf(tables.FileSystem(fsmDefault), now), testing::UnorderedElementsAreArray(AllFour(now)));
                EXPECT_THAT(FilesOf(tables.FileSystem(fsmDefault), gone), IsEmpty());
                EXPECT_THAT(IdsOf(tables.AsTables(), now), ElementsAre(1, 2, 3));
            });
    }
}

// Copying over an existing Backup: after a failure Backup keeps its 1 record, after success it
// holds 1, 2, 3. The source is unchanged in both cases.
TEST(TableOperations, ACopyThatFailsHalfWayLeavesTheTargetAsItWas) {
    for (const StoreCase& store : kStores) {
        SCOPED_TRACE(store.name);
        EveryStepFails(
            store,
            [](StoreTables& tables) {
                CreateTable(tables.AsTables(), "Orders", 3);
                CreateTable(tables.AsTables(), "Backup", 1);
            },
            [](TKeloDataManager& dm, StoreTables&) { dm.CopyTable("Backup", ""); },
            [](StoreTables& tables, bool failed) {
                EXPECT_THAT(FilesOf(tables.FileSystem(fsmDefault), "Backup"),
                            testing::UnorderedElementsAreArray(AllFour("Backup")));
                if (failed) EXPECT_THAT(IdsOf(tables.AsTables(), "Backup"), ElementsAre(1));
                else EXPECT_THAT(IdsOf(tables.AsTables(), "Backup"), ElementsAre(1, 2, 3));
                EXPECT_THAT(IdsOf(tables.AsTables(), "Orders"), ElementsAre(1, 2, 3));
            });
    }
}

// Loading into memory and opening write to the unwrapped memory store, so only the steps of
// SaveTable on the stored files are counted.
TEST(TableOperations, ASaveThatFailsHalfWayIsReportedAndLosesNothing) {
    for (const StoreCase& store : kStores) {
        SCOPED_TRACE(store.name);
        EveryStepFails(
            store, [](StoreTables& tables) { CreateTable(tables.AsTables(), "Orders", 2); },
            [](TKeloDataManager&, StoreTables& tables) {
                tables.LoadIntoMemory("Orders");
                Dataset memory(tables.AsTables(), "Orders", "", true);
                ASSERT_EQ(memory.Open(), kOpenOk);
                memory.Add(3);
                try {
                    memory.Dm().SaveTable();
                } catch (const Exception&) {
                    // The changes are still in memory: saving again succeeds.
                    EXPECT_THAT(memory.Ids(), ElementsAre(1, 2, 3));
                    throw;
                }
            },
            [](StoreTables& tables, bool failed) {
                EXPECT_THAT(FilesOf(tables.FileSystem(fsmDefault), "Orders"),
                            testing::UnorderedElementsAreArray(AllFour("Orders")));
                const std::vector<std::uint32_t> ids = IdsOf(tables.AsTables(), "Orders");
                // After a failure, either the old or the new content is accepted, but nothing in
                // between.
                if (failed) EXPECT_THAT(ids, testing::AnyOf(ElementsAre(1, 2), ElementsAre(1, 2, 3)));
                else EXPECT_THAT(ids, ElementsAre(1, 2, 3));
            });
    }
}

}  // namespace
}  // namespace kelo
