/*
 * Tests CheckTable against tables built through the test support: fresh tables in every store,
 * with and without a table password, must check clean, and copies of T.dat or T.idx changed byte
 * by byte must produce the matching problem text. Fill gives each test the same pattern of moved
 * slots, and SlotAt turns a slot number into a file offset. Damage is written to the host file
 * only after Fill's data manager has gone out of scope, so CheckTable sees only what is on disk.
 * Further tests cover the password rules, tables that cannot be opened read only, and the cap on
 * findings of one kind.
 */
#include "engine/TableCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/ByteOrder.h"
#include "engine/TableTestSupport.h"
#include "volume/SampleVolumes.h"

namespace kelo {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// BuildNewTableHeaders stores a string of size 30 in 31 bytes (size plus one), which is why the
// damage cases write 31 'x' bytes to leave Name without its end.
std::vector<FieldDefinition> CheckedFields() { return {{"Name", ftString, 30}, {"Amount", ftFloat}, {"Qty", ftInteger}}; }

// Adds records 1..count, deletes one and updates one (its text becomes null), so that slots
// moved; returns the geometry.
RecordGeometry Fill(TAbstractPlainFileSystem& files, const std::string& table, const std::string& password, int count) {
    auto dm = Open(files, table, password);
    const RecordGeometry g = dm->Geometry();
    // Each record is built from its identifier id and a second value 2 * id, so the contents of
    // every slot follow from its position.
    for (std::uint32_t id = 1; id <= static_cast<std::uint32_t>(count); ++id)
        dm->ovAddRecord(SampleRecord(dm->fieldHeaders(), g, id, 2 * id).data(), 0);
    // Tables of 3 or fewer records keep every record; with 40 records the delete leaves the 39
    // that the first test expects in RecordsChecked.
    if (count > 3) {
        dm->ovDeleteRecord(0, 1);
        dm->ovUpdateRecord(SampleRecord(dm->fieldHeaders(), g, 3, 31).data(), 0, 2);
    }
    return g;
}

// Three stores times two passwords gives six tables, each checked after Reopen so that the check
// reads what was stored rather than anything still held open.
TEST(CheckTable, TablesOfEveryTypeInEveryStoreCheckClean) {
    for (Store store : {Store::Directory, Store::Volume, Store::EncryptedVolume}) {
        for (const std::string password : {"", "table key"}) {
            SCOPED_TRACE(StoreName(store) + (password.empty() ? "" : ", encrypted table"));
            Database db(store);
            const std::string table = "Kunden \xFC Liste";
            Create(db.Files(), table, EveryTypeFields(), password);
            Fill(db.Files(), table, password, 40);
            db.Reopen();
            const TableCheckReport report = CheckTable(db.Files(), table, password);
            EXPECT_THAT(report.Problems, IsEmpty());
            EXPECT_THAT(report.Leaks, IsEmpty());
            EXPECT_EQ(report.RecordsChecked, 39);
            EXPECT_GE(report.IndexesChecked, 1);
        }
    }
}

// A damaged copy of T.dat and the finding it must produce.
struct DamageCase {
    // Used only in SCOPED_TRACE, so a failure names its case.
    const char* name;
    // When true the table is created with the password "key" and checked with it, so the damage
    // lands in encrypted slots.
    bool encrypted;
    std::function<void(std::string& dat, std::int64_t header, const RecordGeometry& g)> damage;
    // Matched with HasSubstr, so each entry needs only to be a part of one reported line; an empty
    // list checks nothing by text.
    std::vector<std::string> problems;  // each is part of some reported problem
    // True means the damage must show up only in Leaks; the loop then requires Problems to be
    // empty and Leaks not, and the reverse when false.
    bool leaked_only = false;
};

// Offset of record slot p in T.dat: header plus p whole slots, e.g. p = 3 gives header + 3 *
// recInfoBufferSize; the sum is taken in 64 bits before the conversion.
std::size_t SlotAt(std::int64_t header, const RecordGeometry& g, std::int32_t p) {
    return static_cast<std::size_t>(header + std::int64_t{p} * g.recInfoBufferSize);
}

TEST(CheckTable, ReportsEachKindOfDamageItCanSee) {
    // Records 0..4 hold identifiers 1, 6, 3, 4, 5 (6 moved into the hole of 2; 3 updated).
    const std::vector<DamageCase> cases = {
        {"flipped byte of an encrypted record", true,
         [](std::string& dat, std::int64_t h, const RecordGeometry& g) { dat[SlotAt(h, g, 3) + 5] ^= 0x20; },
         {"record 3: Error in TKeloDataManager.ChangeBufferEncryption - crc error, decoding",
          "indexes not checked"}},
        {"identifier repeated", false,
         [](std::string& dat, std::int64_t h, const RecordGeometry& g) {
             // The identifier sits right after the recordSize bytes of record data in a slot;
             // writing 6 there gives slot 4 the identifier record 1 already has, which also breaks
             // the unique identifier index.
             StoreLE<std::uint32_t>(AsWritableBytes(dat.data() + SlotAt(h, g, 4) + g.recordSize), 6);
         },
         {"records 1 and 4 both have identifier 6", "have the same key in a unique index"}},
        {"zeroed slot", false,
         [](std::string& dat, std::int64_t h, const RecordGeometry& g) {
             // A slot of zeros has identifier 0, below the allowed range of 1..2147483647.
             std::fill_n(dat.begin() + static_cast<std::ptrdiff_t>(SlotAt(h, g, 2)), g.recInfoBufferSize, '\0');
         },
         {"record 2: identifier 0 is outside 1..2147483647"}},
        {"text without its end", false,
         [](std::string& dat, std::int64_t h, const RecordGeometry& g) {
             // Overwrites all 31 bytes of Name at the start of slot 0, so no terminating zero is
             // left inside the field.
             std::fill_n(dat.begin() + static_cast<std::ptrdiff_t>(SlotAt(h, g, 0)), 31, 'x');
         },
         {"record 0: field \"Name\" has no end within its 31 bytes"}},
        {"record count past the file", false,
         [](std::string& dat, std::int64_t, const RecordGeometry&) { StoreLE<std::int32_t>(AsWritableBytes(dat.data() + 264), 9); },
         {"9 records do not fit in the file"}},
        {"field count past the file", false,
         [](std::string& dat, std::int64_t, const RecordGeometry&) { StoreLE<std::int32_t>(AsWritableBytes(dat.data() + 260), 900); },
         {"damaged header"}},
        {"cut inside the last record", true,
         [](std::string& dat, std::int64_t, const RecordGeometry&) { dat.resize(dat.size() - 3); },
         {"records do not fit in the file"}},
        {"a tail after the last record", true,
         [](std::string& dat, std::int64_t, const RecordGeometry& g) { dat.append(static_cast<std::size_t>(g.recInfoBufferSize) + 7, 'z'); },
         {}, true},
    };
    // Each case starts from a new database, so no damage from one case carries into the next.
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Database db(Store::Directory);
        const std::string password = c.encrypted ? "key" : "";
        Create(db.Files(), "T", CheckedFields(), password);
        // Six records with one deleted leave the five slots that the comment above the cases
        // describes.
        const RecordGeometry g = Fill(db.Files(), "T", password, 6);
        // Offset of slot 0 in T.dat, handed to each damage function as its header argument.
        const std::int64_t header = 284 + 3 * 267;
        const std::string path = db.Dir().File("T.dat");
        std::string dat = samples::ReadHostFile(path);
        // The damage is applied to the file's bytes in memory and the whole file is written back
        // in one step.
        c.damage(dat, header, g);
        samples::WriteHostFile(path, dat);
        const TableCheckReport report = CheckTable(db.Files(), "T", password);
        for (const std::string& problem : c.problems) EXPECT_THAT(report.Problems, Contains(HasSubstr(problem)));
        // Together with the next check this requires that exactly one of Problems and Leaks is
        // empty, decided by leaked_only.
        EXPECT_EQ(report.Problems.empty(), c.leaked_only);
        EXPECT_EQ(report.Leaks.empty(), !c.leaked_only);
    }
}

TEST(CheckTable, ReportsAStoredIndexArrayThatIsNotAPermutation) {
    Database db(Store::Directory);
    Create(db.Files(), "T", CheckedFields());
    Fill(db.Files(), "T", "", 6);
    std::string idx = samples::ReadHostFile(db.Dir().File("T.idx"));
    // Asserting a clean check first proves that the problem found later comes from the edit alone.
    ASSERT_TRUE(CheckTable(db.Files(), "T", "").Clean());
    // Copying the next-to-last 4-byte entry over the last one makes one record appear twice and
    // another not at all.
    idx.replace(idx.size() - 4, 4, idx.substr(idx.size() - 8, 4));  // the last entry repeats the one before
    samples::WriteHostFile(db.Dir().File("T.idx"), idx);
    const TableCheckReport report = CheckTable(db.Files(), "T", "");
    EXPECT_THAT(report.Problems, Contains(HasSubstr("is not a permutation of the records")));
}

// One damaged record of an encrypted table with a text index used to make opening raise while
// the stored order was checked against the collation.
TEST(CheckTable, ADamagedRecordUnderATextIndexLeavesTheTableOpenable) {
    Database db(Store::Directory);
    {
        // The table is made directly instead of through Create so that it gets a case-insensitive
        // index on the text field Name.
        TKeloDataManager dm("T", db.Files());
        dm.SetPassword("key");
        dm.SetEncrypted(true);
        dm.CreateTable(CheckedFields(), {{"ByName", "Name", ixCaseInsensitive, "", ""}}, false, 1000);
    }
    const RecordGeometry g = Fill(db.Files(), "T", "key", 6);
    std::string dat = samples::ReadHostFile(db.Dir().File("T.dat"));
    // Flipping one bit in slot 3 of an encrypted table makes that slot fail its check while the
    // other slots stay readable.
    dat[SlotAt(284 + 3 * 267, g, 3) + 1] ^= 0x10;
    samples::WriteHostFile(db.Dir().File("T.dat"), dat);
    {
        TKeloDataManager dm("T", db.Files());
        // Opening read only with the password must still return kOpenOk; the message from
        // LastOpenError is shown when it does not.
        dm.SetReadOnly(true);
        dm.SetPassword("key");
        EXPECT_EQ(dm.OpenTable(), kOpenOk) << dm.LastOpenError();
    }
    EXPECT_THAT(CheckTable(db.Files(), "T", "key").Problems, Contains(HasSubstr("record 3: ")));
}

TEST(CheckTable, AnEncryptedTableIsReadOnlyWithItsPasswordAndAMissingTableIsAProblem) {
    Database db(Store::Directory);
    Create(db.Files(), "T", CheckedFields(), "key");
    Fill(db.Files(), "T", "key", 3);
    // Without a password the encrypted records are skipped, and that alone is not a problem.
    const TableCheckReport without = CheckTable(db.Files(), "T", "");
    EXPECT_TRUE(without.RecordsSkipped);
    EXPECT_THAT(without.Problems, IsEmpty());
    EXPECT_THAT(CheckTable(db.Files(), "T", "nope").Problems, Contains(HasSubstr("the table password is wrong")));
    // A table name without files is reported as a problem and does not raise.
    EXPECT_THAT(CheckTable(db.Files(), "U", "").Problems, Contains(HasSubstr("\"U.dat\" is missing")));
    EXPECT_TRUE(CheckTable(db.Files(), "T", "key").Clean());
}

// Found by fuzzing: an old-layout table whose sequence name (up to 23 characters there) makes a
// sequence index name longer than old index names could be opened halfway and raised out of
// OpenTable. Such tables, and tables that must be converted before use, are findings now.
TEST(CheckTable, TablesThatCannotBeOpenedReadOnlyAreReportedNotRaised) {
    // Both versions are written with a 22-character sequence name; the old layout's 24-byte
    // sequence field holds at most 23 characters.
    for (const double version : {4.0, 2.1}) {
        SCOPED_TRACE(version);
        Database db(Store::Directory);
        TableHeaders headers;
        headers.table.version = version;
        headers.table.sequenceName = std::string(22, '#');
        headers.table.fieldCount = 1;
        headers.fields = {{"Qty", ftInteger, 4, false}};
        const std::vector<std::byte> bytes = headers.Encode();
        samples::WriteHostFile(db.Dir().File("T.dat"), std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // An empty index file goes with the hand-made T.dat so that opening has both files to
        // read.
        samples::WriteHostFile(db.Dir().File("T.idx"), "");
        TKeloDataManager dm("T", db.Files());
        dm.SetReadOnly(true);
        EXPECT_NO_THROW(dm.OpenTable());
        TableCheckReport report;
        EXPECT_NO_THROW(report = CheckTable(db.Files(), "T", ""));
        // This fails only when Problems is empty and Leaks is not, so a table that cannot be
        // opened must never be reported as a mere leak.
        EXPECT_TRUE(report.Clean() || !report.Problems.empty());
    }
}

TEST(CheckTable, FindingsOfOneKindAreCappedWithACount) {
    Database db(Store::Directory);
    Create(db.Files(), "T", CheckedFields());
    // Seventy records with one deleted leave 69 slots, positions 0 to 68, all of which the loop
    // below overruns.
    const RecordGeometry g = Fill(db.Files(), "T", "", 70);
    const std::string path = db.Dir().File("T.dat");
    std::string dat = samples::ReadHostFile(path);
    for (std::int32_t p = 0; p < 69; ++p)
        std::fill_n(dat.begin() + static_cast<std::ptrdiff_t>(SlotAt(284 + 3 * 267, g, p)), 31, 'x');
    samples::WriteHostFile(path, dat);
    const TableCheckReport report = CheckTable(db.Files(), "T", "");
    // Record 2's text is null: 68 findings.
    ASSERT_EQ(report.Problems.size(), kMaxFindingsOfAKind + 1);
    // 68 findings less the 50 shown gives a summary line of "... and 18 more like it".
    EXPECT_EQ(report.Problems.back(), "... and " + std::to_string(68 - kMaxFindingsOfAKind) + " more like it");
}

}  // namespace
}  // namespace kelo
