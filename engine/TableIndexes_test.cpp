// Indexes of a table through its data manager: creation with the table, the index operations,
// maintenance as records change, and T.idx kept on disk, damaged and rebuilt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "base/ByteOrder.h"
#include "base/EngineHooks.h"
#include "base/Exception.h"
#include "engine/DataManager.h"
#include "filestore/DiskFile.h"
#include "platform/FileSystem.h"
#include "sql/KTblExcept.h"

namespace kelo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

struct Row {
    std::string name;
    double amount = 0;
    std::int32_t created = 0;  // day number
    std::int32_t cat = 0;
    bool null_name = false;
};

// A table of a directory database whose files tests read and damage directly.
class TableIndexes : public ::testing::Test {
protected:
    // The table name is the stem of every file the fixture opens directly, as table_ + ".idx";
    // derived fixtures can pass another name.
    explicit TableIndexes(std::string table = "Sales  d\xC3\xA9j\xC3\xA0 \xE9t\xE9") : table_(std::move(table)) {}

    // Builds the table with a fixed five-field layout: Name string of 20, Amount float, Created
    // date, Cat integer and the memo Note, which is field 4. The manager goes out of scope before
    // Create returns, so a later Open sees the files as that manager left them.
    void Create(const std::vector<IndexDefinition>& indexes, bool auto_indexes) {
        TKeloDataManager dm(table_, files_);
        dm.CreateTable({{"Name", ftString, 20}, {"Amount", ftFloat}, {"Created", ftDate}, {"Cat", ftInteger},
                        {"Note", ftMemo}},
                       indexes, auto_indexes, 1000);
    }
    // EXPECT rather than ASSERT, so a failed open still returns the manager and the failure
    // message carries LastOpenError.
    std::unique_ptr<TKeloDataManager> Open() {
        auto dm = std::make_unique<TKeloDataManager>(table_, files_);
        EXPECT_EQ(dm->OpenTable(), kOpenOk) << dm->LastOpenError();
        return dm;
    }
    // Starts from a zero-filled buffer of recInfoBufferSize and writes each field at the offset
    // the geometry gives. Names over 20 bytes are cut to 20. Shorter names end at the zero fill,
    // which Names relies on when it reads the field back as a C string. The Note field is never
    // written.
    static std::vector<std::byte> Slot(TKeloDataManager& dm, const Row& row, std::uint32_t id) {
        const RecordGeometry& g = dm.Geometry();
        std::vector<std::byte> slot(static_cast<std::size_t>(g.recInfoBufferSize));
        std::memcpy(slot.data() + g.fieldOffsets[0], row.name.data(), std::min<std::size_t>(row.name.size(), 20));
        StoreDoubleLE(slot.data() + g.fieldOffsets[1], row.amount);
        StoreLE<std::int32_t>(slot.data() + g.fieldOffsets[2], row.created);
        StoreLE<std::int32_t>(slot.data() + g.fieldOffsets[3], row.cat);
        SetFieldNull(slot.data(), g, 0, row.null_name);
        SetRecordId(slot.data(), g, id);
        return slot;
    }
    // Takes the identifier from NextRecordId and passes current through as the index number the
    // caller stands in; tests pass 1 to stand in the first defined index.
    static std::int32_t Add(TKeloDataManager& dm, const Row& row, std::int32_t current = 0) {
        return dm.ovAddRecord(Slot(dm, row, dm.NextRecordId()).data(), current);
    }
    // The names of the records in the order of index n.
    static std::vector<std::string> Names(TKeloDataManager& dm, std::int32_t n) {
        std::vector<std::string> out;
        // Positions lists record numbers in the order of index n; each is mapped back to its slot.
        // In every table built here index 0 is the sequence index, so defined indexes start at 1.
        for (const std::int32_t r : dm.Indexes()->Positions(n, dm.tableHeader().recordCount).ToVector()) {
            const std::byte* slot = dm.GetRecordDataPtr(r);
            out.push_back(IsFieldNull(slot, dm.Geometry(), 0)
                              ? "<null>"
                              : std::string(reinterpret_cast<const char*>(slot + dm.Geometry().fieldOffsets[0])));
        }
        return out;
    }
    // Returned in index-number order, so a name's position in the vector is the n that Names and
    // Header take.
    static std::vector<std::string> IndexNames(TKeloDataManager& dm) {
        std::vector<std::string> out;
        for (std::int32_t n = 0; n < dm.Indexes()->Count(); ++n) out.push_back(dm.Indexes()->Header(n).name);
        return out;
    }
    // T.idx as the database's file store holds it.
    std::vector<std::byte> ReadIdx() {
        // Opened with the same flags ReadOnlyFile in TableInfo.cpp uses for reads, and read whole
        // in one call.
        TAbstractFile& file = files_.OpenFile(table_ + ".idx", false, false, true);
        std::vector<std::byte> bytes(static_cast<std::size_t>(file.GetSize()));
        file.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        files_.CloseFile(file);
        return bytes;
    }
    void WriteIdx(const std::vector<std::byte>& bytes) {
        TAbstractFile& file = files_.OpenFile(table_ + ".idx", false, false, false);
        // Truncating first means a shorter damaged image leaves no trailing bytes of the old file;
        // the cases that cut the file to 10 bytes or empty it depend on this.
        file.SetSize(0);
        file.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        files_.CloseFile(file);
    }

    // dir_ is declared before files_ because members initialise in declaration order, and files_
    // is built from dir_'s path.
    TempDirectory dir_;
    TDiskPlainFileSystem files_{dir_.Path()};
    std::string table_;
};

TEST_F(TableIndexes, CreateTableMakesAutomaticAndDefinedIndexesAndStoresThemOnce) {
    // "@Skipped" begins with "@" and is not created, as the expected names below show. The
    // automatic set is the sequence index, "@@Name", which ignores case, then one index per
    // non-memo field, then the defined ones: seven in all.
    Create({{"ByCatName", "Cat;Name", ixUnique, "Name", ""}, {"@Skipped", "Cat", 0, "", ""}}, true);
    auto dm = Open();
    const std::string seq = "@" + dm->tableHeader().sequenceName;
    EXPECT_THAT(IndexNames(*dm), ElementsAre(seq, "@@Name", "@Name", "@Amount", "@Created", "@Cat", "ByCatName"));
    EXPECT_THAT(dm->OpenWarnings(), IsEmpty());
    const IndexHeaderType& header = dm->Indexes()->Header(6);
    EXPECT_EQ(header.indexOptions, ixUnique);
    EXPECT_EQ(header.indexOrders[0], 0b01);  // Cat ascending, Name descending
    EXPECT_TRUE(dm->Indexes()->Header(1).ignoreCase);
    // An empty table's indexes are up to date with no entries.
    for (std::int32_t n = 0; n < dm->Indexes()->Count(); ++n) {
        EXPECT_TRUE(dm->Indexes()->IsUpdated(n));
        EXPECT_EQ(dm->Indexes()->Positions(n, 0).Size(), 0u);
    }
    dm.reset();
    // Read after reset so the bytes are the file as the closed table left it: an int32 state, an
    // int32 count of stored indexes and a double at offset 8, making a 16-byte header.
    const std::vector<std::byte> idx = ReadIdx();
    EXPECT_EQ(LoadLE<std::int32_t>(idx.data()), 0);      // state
    EXPECT_EQ(LoadLE<std::int32_t>(idx.data() + 4), 7);  // stored indexes
    EXPECT_EQ(LoadDoubleLE(idx.data() + 8), 4.5);
}

TEST_F(TableIndexes, ARefusedIndexDefinitionCreatesNoFile) {
    TKeloDataManager dm(table_, files_);
    // "Town" is not a field of the table, and an ftBytes field cannot be a key. Both refusals come
    // from one manager in turn, and neither leaves T.dat or T.idx behind.
    EXPECT_THROW(dm.CreateTable({{"Name", ftString, 20}}, {{"Bad", "Name;Town", 0, "", ""}}, false, 1000), KTblException);
    EXPECT_THAT([&] { dm.CreateTable({{"Raw", ftBytes, 4}}, {{"R", "Raw", 0, "", ""}}, false, 1000); },
                ThrowsMessage<Exception>(StrEq("Error in TKeloDataManager.InternalAddIndex - unsupported field type!")));
    EXPECT_FALSE(files_.FileExists(table_ + ".dat"));
    EXPECT_FALSE(files_.FileExists(table_ + ".idx"));
}

TEST_F(TableIndexes, IndexOperationsAndTheirMessages) {
    Create({}, false);
    auto dm = Open();
    for (const char* name : {"b", "A", "c"}) Add(*dm, {name});
    dm->AddIndex("ByName", "Name", 0, "", "", false);
    // Names are matched without regard to case here and in DeleteIndex("byname").
    EXPECT_TRUE(dm->IsIndexExists("BYNAME"));
    EXPECT_THAT(Names(*dm, 1), ElementsAre("A", "b", "c"));
    const std::string temp = dm->CreateTemporaryIndex("Name", "Name", "");
    EXPECT_TRUE(temp.starts_with("$_IDX_"));
    // The second argument lists Name as descending, so the temporary index at position 2 orders c,
    // b, A.
    EXPECT_THAT(Names(*dm, 2), ElementsAre("c", "b", "A"));
    dm->CloseTable();

    // The temporary index is never stored, and the file header counts the others.
    EXPECT_EQ(LoadLE<std::int32_t>(ReadIdx().data() + 4), 2);
    dm = Open();
    EXPECT_THAT(IndexNames(*dm), ElementsAre("@" + dm->tableHeader().sequenceName, "ByName"));
    // Deleting ByName leaves only the sequence index, which cannot itself be deleted, as the
    // message shows.
    EXPECT_EQ(dm->DeleteIndex("byname", false), 1);
    EXPECT_THAT([&] { dm->DeleteIndex(IndexNames(*dm)[0], false); },
                ThrowsMessage<Exception>(StrEq("TKeloDataManager.DeleteIndex - last index deleted!")));
    dm->AddIndex("X", "Cat", 0, "", "", true);
    dm->AddIndex("Y", "Amount", 0, "", "", true);
    // Only the sequence index survives, and the close stores a count of 1.
    dm->DeleteAllIndexes();
    EXPECT_EQ(dm->Indexes()->Count(), 1);
    dm->CloseTable();
    EXPECT_EQ(LoadLE<std::int32_t>(ReadIdx().data() + 4), 1);
    // Once the table is closed, index operations raise instead of acting.
    EXPECT_THAT([&] { dm->DeleteIndex("X", true); },
                ThrowsMessage<Exception>(StrEq("Error in TKeloDataManager.DeleteIndex - table is not opened.")));
}

TEST_F(TableIndexes, DeleteReturnsWhereTheMovedLastRecordStoodInTheCurrentIndex) {
    Create({{"ByName", "Name", 0, "", ""}}, false);
    auto dm = Open();
    for (const char* name : {"d", "a", "c", "b"}) Add(*dm, {name});
    // ByName: a(1) b(3) c(2) d(0). Deleting record 0 moves the last record, b, into it.
    EXPECT_EQ(dm->ovDeleteRecord(1, 0), 1);
    EXPECT_THAT(Names(*dm, 1), ElementsAre("a", "b", "c"));
    // Record 0 now holds b, so the search in ByName finds it at position 1.
    EXPECT_EQ(dm->ovFindIndexValue(1, 0, -1), 1);
    EXPECT_EQ(dm->ovDeleteRecord(1, 2), 0);  // the last record itself
    // Record 2 no longer exists after the second delete, so it is not found.
    EXPECT_EQ(dm->ovFindIndexValue(1, 2, -1), -1);
}

TEST_F(TableIndexes, NullsComeFirstAscendingAndLastDescending) {
    Create({{"Up", "Name", 0, "", ""}, {"Down", "Name", ixDescending, "", ""}}, false);
    auto dm = Open();
    Add(*dm, {"m"});
    // null_name marks the field null; Names prints "<null>" for such records.
    Add(*dm, {"", 0, 0, 0, true});
    Add(*dm, {"a"});
    EXPECT_THAT(Names(*dm, 1), ElementsAre("<null>", "a", "m"));
    EXPECT_THAT(Names(*dm, 2), ElementsAre("m", "a", "<null>"));
}

TEST_F(TableIndexes, SmallTablesDeferOtherIndexesDuringABurstAndStillAnswerRight) {
    Create({{"ByName", "Name", 0, "", ""}, {"ByCat", "Cat", 0, "", ""}}, false);
    auto dm = Open();
    // Builds names e, d, c, b, a with Cat 0 to 4, each added while standing in index 1 (ByName).
    for (int i = 0; i < 5; ++i) Add(*dm, {std::string(1, static_cast<char>('e' - i)), 0, 0, i}, 1);
    // A burst of quick changes: after ThresholdDelayMaxCount of them only the caller's index is kept.
    for (int i = 0; i < 120; ++i) dm->ovUpdateRecord(Slot(*dm, {"q", 0, 0, 9 - i % 5}, 1).data(), 1, 0);
    EXPECT_TRUE(dm->Indexes()->IsUpdated(1));
    EXPECT_FALSE(dm->Indexes()->IsUpdated(2));
    // With only five records there is no recommendation yet.
    EXPECT_FALSE(dm->IsUpdateIndexesNowRecommended());
    dm->CheckAllIndexes();  // builds what was deferred
    // Ten more records make fifteen.
    for (int i = 0; i < 10; ++i) Add(*dm, {"z"}, 1);
    EXPECT_TRUE(dm->IsUpdateIndexesNowRecommended());  // more than ThresholdRecordCount records
}

TEST_F(TableIndexes, BuildsReportStartRisingPercentagesAndFinishUnlessSilent) {
    Create({}, false);
    auto dm = Open();
    // (i * 7919) % 101 spreads Cat over 0..100 out of order; for example, i = 1 gives 41 and i = 2
    // gives 82, so the build has real sorting to do.
    for (int i = 0; i < 1000; ++i) Add(*dm, {"n", 0, 0, (i * 7919) % 101});
    struct Report {
        double percent;
        bool start, finish;
    };
    std::vector<Report> reports;
    dm->OnBuildIndexesProgress = [&](double percent, bool start, bool finish) { reports.push_back({percent, start, finish}); };
    dm->AddIndex("Silent", "Cat", 0, "", "", true);  // silent from creation
    EXPECT_THAT(reports, IsEmpty());

    dm->SetSilentMode(false);
    dm->AddIndex("ByCat", "Cat", 0, "", "", true);
    // A non-silent build reports at least a start, one step and a finish, and at most 105 reports.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_LE(reports.size(), 105u);
    EXPECT_TRUE(reports.front().start);
    EXPECT_EQ(reports.front().percent, 0);
    EXPECT_TRUE(reports.back().finish);
    EXPECT_EQ(reports.back().percent, 100);
    // Percentages never fall, only the first report is a start, and only the last is a finish.
    for (std::size_t k = 1; k < reports.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(reports[k].percent, reports[k - 1].percent);
        EXPECT_FALSE(reports[k].start);
        EXPECT_EQ(reports[k].finish, k + 1 == reports.size());
    }

    // Every index rebuilt: the finish alone.
    reports.clear();
    dm->BuildAllIndexes();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].finish);
    EXPECT_EQ(reports[0].percent, 100);
    dm->SetSilentMode(true);
    reports.clear();
    // In silent mode even the finish report is withheld.
    dm->BuildAllIndexes();
    EXPECT_THAT(reports, IsEmpty());
    dm->CheckAllIndexes();
}

// A table of 40 records with the sequence index, ByName and ByCat (descending), all stored.
class StoredIndexes : public TableIndexes {
protected:
    static constexpr std::int32_t kRecords = 40;
    // Offsets in T.idx: three definitions of one key field each, then the arrays.
    static constexpr std::size_t kDefinition = 256 + 4 + 4 + 2 + 3;
    static constexpr std::size_t kArrays = 16 + 3 * kDefinition;
    static constexpr std::size_t Definition(int n) { return 16 + static_cast<std::size_t>(n) * kDefinition; }
    // One int32 record number per record: Array(1) is 823 + 160 = 983, and Array(3), 1303, is the
    // whole file's length.
    static constexpr std::size_t Array(int n) { return kArrays + static_cast<std::size_t>(n) * kRecords * 4; }

    void SetUp() override {
        Create({{"ByName", "Name", 0, "", ""}, {"ByCat", "Cat", ixDescending, "", ""}}, false);
        auto dm = Open();
        // The fixed seed gives every run the same 40 two-letter names and Cat values 0..6, so
        // stored_ is the same each time.
        std::mt19937 random(3);
        for (int i = 0; i < kRecords; ++i)
            Add(*dm, {std::string(1, static_cast<char>('a' + random() % 26)) + static_cast<char>('A' + random() % 26), 0, 0,
                      static_cast<std::int32_t>(random() % 7)});
        dm.reset();
        stored_ = ReadIdx();
        // The stored file must be exactly the header, three definitions and three complete arrays.
        ASSERT_EQ(stored_.size(), Array(3));
    }
    // Opens the table: every index in order and complete, whatever the file held.
    std::unique_ptr<TKeloDataManager> OpenChecked() {
        // CheckAllIndexes brings every deferred or damaged index up to date; each index must then
        // list all 40 records.
        auto dm = Open();
        dm->CheckAllIndexes();
        for (std::int32_t n = 0; n < dm->Indexes()->Count(); ++n)
            EXPECT_EQ(dm->Indexes()->Positions(n, kRecords).Size(), static_cast<std::size_t>(kRecords));
        return dm;
    }

    std::vector<std::byte> stored_;
};

TEST_F(StoredIndexes, DamagedIndexFilesKeepEveryDefinitionThatValidatesAndRebuildTheRest) {
    // Returns a damage step that writes one int32 at a fixed offset in the image.
    const auto set32 = [](std::size_t at, std::int32_t value) {
        return [at, value](std::vector<std::byte>& idx) { StoreLE<std::int32_t>(idx.data() + at, value); };
    };
    const struct Case {
        const char* what;
        std::function<void(std::vector<std::byte>&)> damage;
        std::vector<std::string> kept;  // besides the sequence index
        std::string warning;            // empty: none
    } cases[] = {
        {"an array that is not a permutation", [](std::vector<std::byte>& idx) {
             // Copies ByName's second entry over its first, so one record number appears twice and
             // another not at all.
             std::memcpy(idx.data() + Array(1), idx.data() + Array(1) + 4, 4);
         }, {"ByName", "ByCat"}, "array of index \"ByName\" is not a permutation of the records; rebuilt"},
        {"an entry past the records", set32(Array(2) + 8, kRecords), {"ByName", "ByCat"}, "array of index \"ByCat\" is not"},
        {"a key field number past the fields", set32(Definition(1) + 260, 9), {"ByCat"},
         "definition of index \"ByName\": key field number 9 is not a field of the table dropped"},
        {"a key field that cannot be a key", set32(Definition(2) + 260, 4), {"ByName"},
         "key field \"Note\" cannot be a key"},
        {"a definition without a name", [](std::vector<std::byte>& idx) { idx[Definition(1)] = std::byte{0}; },
         {"ByCat"}, "definition of an index without a name dropped"},
        {"a definition without key fields", set32(Definition(2) + 256, 0), {"ByName"},
         "1 index definition(s) could not be read and were dropped"},
        {"more definitions counted than stored", set32(4, 5), {"ByName", "ByCat"}, "dropped"},
        {"arrays cut short", [](std::vector<std::byte>& idx) { idx.resize(idx.size() - 3); }, {"ByName", "ByCat"},
         "index arrays cut short; every index rebuilt"},
        {"a header cut short", [](std::vector<std::byte>& idx) { idx.resize(10); }, {}, "index file cut short"},
        {"a writer killed before the last header", set32(0, ~kRecords), {"ByName", "ByCat"}, ""},
        {"a state older than the table's", set32(0, kRecords - 3), {"ByName", "ByCat"}, ""},
        {"an empty file", [](std::vector<std::byte>& idx) { idx.clear(); }, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a fresh copy of stored_, and WriteIdx replaces whatever the previous
        // case's close left behind.
        std::vector<std::byte> damaged = stored_;
        c.damage(damaged);
        WriteIdx(damaged);
        auto dm = OpenChecked();
        std::vector<std::string> expected = {"@" + dm->tableHeader().sequenceName};
        expected.insert(expected.end(), c.kept.begin(), c.kept.end());
        EXPECT_THAT(IndexNames(*dm), ElementsAreArray(expected));
        if (c.warning.empty()) {
            EXPECT_THAT(dm->OpenWarnings(), IsEmpty());
        } else {
            EXPECT_THAT(dm->OpenWarnings(), Contains(HasSubstr(c.warning)));
        }
        // The file is written again, at the open or at the close, and then opens clean.
        dm.reset();
        dm = OpenChecked();
        EXPECT_THAT(IndexNames(*dm), ElementsAreArray(expected));
        EXPECT_THAT(dm->OpenWarnings(), IsEmpty());
        for (std::int32_t n = 0; n < dm->Indexes()->Count(); ++n) EXPECT_TRUE(dm->Indexes()->IsUpdated(n));
    }
}

// Opening reads the definitions only: each array is read, checked and, when unsound, reported and
// rebuilt when its index is first used; the close writes the mended file.
TEST_F(StoredIndexes, ArraysAreReadAndCheckedWhenFirstUsed) {
    std::vector<std::byte> damaged = stored_;
    std::memcpy(damaged.data() + Array(1), damaged.data() + Array(1) + 4, 4);
    WriteIdx(damaged);
    auto dm = Open();
    EXPECT_THAT(dm->OpenWarnings(), IsEmpty());
    // No array has been loaded yet, so no index counts as updated.
    for (std::int32_t n = 0; n < 3; ++n) EXPECT_FALSE(dm->Indexes()->IsUpdated(n));
    // ByCat's array is sound: it is loaded with no warning.
    EXPECT_EQ(dm->CheckIndex(2), -1);
    EXPECT_THAT(dm->OpenWarnings(), IsEmpty());
    EXPECT_EQ(dm->CheckIndex(1), -1);
    ASSERT_EQ(dm->OpenWarnings().size(), 1u);
    EXPECT_THAT(dm->OpenWarnings()[0], HasSubstr("array of index \"ByName\" is not a permutation of the records; rebuilt"));
    dm.reset();
    // The rebuilt ByName equals the stored one byte for byte, so the close restores stored_.
    EXPECT_EQ(ReadIdx(), stored_);
}

// A sequence index whose stored entries are a permutation but not in identifier order is found
// out by the first search by identifier, which still lands on the right record.
TEST_F(StoredIndexes, ASequenceIndexOutOfIdentifierOrderIsRebuiltBeforeItIsSearched) {
    std::vector<std::byte> swapped = stored_;
    // Swaps entry 0 of the sequence array with entry 5, at Array(0) + 20. The array remains a
    // permutation and passes the permutation check.
    std::swap_ranges(swapped.begin() + static_cast<std::ptrdiff_t>(Array(0)),
                     swapped.begin() + static_cast<std::ptrdiff_t>(Array(0) + 4),
                     swapped.begin() + static_cast<std::ptrdiff_t>(Array(0) + 20));
    WriteIdx(swapped);
    auto dm = Open();
    std::vector<std::byte> key(static_cast<std::size_t>(dm->Geometry().recInfoBufferSize));
    // The search key is a record buffer holding only identifier 6.
    SetRecordId(key.data(), dm->Geometry(), 6);
    const std::int32_t at = dm->Indexes()->LowerBound(0, key.data(), -1, kRecords);
    // After the rebuild, position 5 holds the record with identifier 6, as the next line checks.
    EXPECT_EQ(at, 5);
    EXPECT_EQ(GetRecordId(dm->GetRecordDataPtr(dm->Indexes()->Positions(0, kRecords).At(5)), dm->Geometry()), 6u);
    ASSERT_EQ(dm->OpenWarnings().size(), 1u);
    EXPECT_THAT(dm->OpenWarnings()[0], HasSubstr("is out of identifier order; rebuilt"));
    dm.reset();
    EXPECT_EQ(ReadIdx(), stored_);
}

TEST_F(StoredIndexes, AStaleFileIsRebuiltWhenUsedAndWrittenAtTheClose) {
    std::vector<std::byte> stale = stored_;
    // The state of 39 is one less than the table's 40 records, which marks the file as stale.
    StoreLE<std::int32_t>(stale.data(), kRecords - 1);
    WriteIdx(stale);
    auto dm = Open();
    EXPECT_FALSE(dm->Indexes()->IsUpdated(1));
    EXPECT_EQ(dm->CheckIndex(1), -1);
    dm.reset();
    EXPECT_EQ(ReadIdx(), stored_);
}

TEST_F(StoredIndexes, ATableReadOnlyKeepsItsDamagedFileAndRebuildsInMemory) {
    std::vector<std::byte> damaged = stored_;
    StoreLE<std::int32_t>(damaged.data() + Definition(1) + 260, 9);
    WriteIdx(damaged);
    auto dm = std::make_unique<TKeloDataManager>(table_, files_);
    // Read-only: the damaged ByName definition is dropped in memory only.
    dm->SetReadOnly(true);
    ASSERT_EQ(dm->OpenTable(), kOpenOk);
    EXPECT_THAT(IndexNames(*dm), ElementsAre("@" + dm->tableHeader().sequenceName, "ByCat"));
    dm->CheckAllIndexes();
    dm.reset();
    // The close writes nothing, so the damaged bytes remain.
    EXPECT_EQ(ReadIdx(), damaged);
}

// Text keys stored under one collation are checked under the collation of the opening process.
TEST_F(StoredIndexes, TextKeysOutOfOrderUnderTheCurrentCollationAreRebuilt) {
    EngineLocale reversed = EngineLocale::Pinned();
    // Swaps the ranks of 'a' with 'z' through 'm' with 'n' to reverse the lowercase order. It
    // stops at 'm' because going on would swap each pair back.
    for (int c = 'a'; c <= 'z'; ++c) {
        std::swap(reversed.Rank[static_cast<std::size_t>(c)], reversed.Rank[static_cast<std::size_t>('a' + 'z' - c)]);
        if (c == 'm') break;
    }
    // Does the same for 'A'..'M' against 'Z'..'N'.
    for (int c = 'A'; c <= 'M'; ++c)
        std::swap(reversed.Rank[static_cast<std::size_t>(c)], reversed.Rank[static_cast<std::size_t>('A' + 'Z' - c)]);
    // The previous locale is kept so it can be restored for later tests.
    const EngineLocale previous = SetEngineLocale(reversed);
    {
        auto dm = OpenChecked();
        ASSERT_EQ(dm->OpenWarnings().size(), 1u);
        EXPECT_THAT(dm->OpenWarnings()[0], HasSubstr("index \"ByName\" is out of order under the current collation"));
        dm.reset();
        // The close stored ByName in the reversed order, so the next open finds nothing to report.
        EXPECT_THAT(OpenChecked()->OpenWarnings(), IsEmpty());
    }
    SetEngineLocale(previous);
}

TEST(TKeloDataManagerIndexes, FindIndexValueForDeleteSearchesEitherDirection) {
    // Each case gives a sorted vector, a value and the position expected, with −1 for absent. The
    // search finds 5 at position 2 ascending and at position 1 descending.
    const std::vector<std::int32_t> up = {1, 3, 5, 9}, down = {9, 5, 3, 1}, empty;
    const struct {
        const std::vector<std::int32_t>* values;
        std::int32_t value, expected;
    } cases[] = {{&up, 5, 2}, {&up, 1, 0}, {&up, 9, 3}, {&up, 4, -1}, {&down, 5, 1}, {&down, 1, 3}, {&down, 10, -1},
                 {&empty, 1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(TKeloDataManager::FindIndexValueForDelete(*c.values, false, 4, c.value), c.expected);
    }
    // With the flag set, a missing value raises instead of returning −1.
    EXPECT_THAT([&] { TKeloDataManager::FindIndexValueForDelete(up, true, 4, 4); },
                ThrowsMessage<Exception>(StrEq("Error in TKeloDataManager.FindIndexValueForDelete - indexValue not "
                                               "found, number = , position = 4, recordCount = 4")));
}

}  // namespace
}  // namespace kelo
