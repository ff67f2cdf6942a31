/*
 * Exercises TKeloDataManager and the data-manager registry on stores of every kind, comparing what
 * the table holds with a model kept beside it. MakeRecord derives a record image from an
 * identifier and a version, so any model entry can be rebuilt at any time, and Visible cuts a slot
 * down to the bytes a reader compares. Create, Open, Database, KilledFileSystem and CheckTable
 * come from the test support and drive the tables. KilledFileSystem lets a set number of writes
 * through, so the loops over kill_at end at the first budget that lets the whole operation finish.
 * A forked writer killed by a signal, hand-patched headers and hand-built old layouts check what
 * an open finds and mends.
 */
#include "engine/DataManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/EngineHooks.h"
#include "base/Exception.h"
#include "engine/TableCheck.h"
#include "engine/TableTestSupport.h"
#include "database/KeloDatabase.h"
#include "filestore/DiskFile.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "filestore/MemoryFile.h"
#include "platform/FileSystem.h"
#include "volume/VolumeCheck.h"

namespace kelo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StrEq;

// A record image: data bytes derived from (id, version), the identifier, field 0 null when odd.
std::vector<std::byte> MakeRecord(const RecordGeometry& g, std::uint32_t id, std::uint32_t version) {
    // The slot spans recInfoBufferSize bytes, but only its first recordSize data bytes get random
    // values; the rest start as zero until SetRecordId and SetFieldNull write the identifier and
    // the null flag.
    std::vector<std::byte> slot(static_cast<std::size_t>(g.recInfoBufferSize));
    // The seed id * 7919 + version makes one pair always give the same bytes, so an image can be
    // rebuilt from its pair later, as the first test does for identifier 5 at version 50.
    std::mt19937 bytes(id * 7919u + version);
    for (std::int32_t i = 0; i < g.recordSize; ++i) slot[static_cast<std::size_t>(i)] = static_cast<std::byte>(bytes());
    SetRecordId(slot.data(), g, id);
    // Field 0 is null on odd versions, so an update that changes the version from even to odd
    // changes the null flag as well as the data; a geometry without fields skips this.
    if (!g.fieldOffsets.empty()) SetFieldNull(slot.data(), g, 0, version % 2 == 1);
    return slot;
}

// What a reader compares: data, identifier and null flags.
std::vector<std::byte> Visible(const RecordGeometry& g, const std::byte* slot) {
    // Only the bytes before recCrcOffset take part in model comparisons; the slot's bytes from
    // that offset on are left out.
    return std::vector<std::byte>(slot, slot + g.recCrcOffset);
}

// Every record of the open table by identifier; a duplicate identifier fails the test.
std::map<std::uint32_t, std::vector<std::byte>> ReadAll(TKeloDataManager& dm) {
    std::map<std::uint32_t, std::vector<std::byte>> rows;
    // The walk goes over physical positions 0 to recordCount - 1, but the map keys by identifier,
    // so the same records in other slots compare equal.
    for (std::int32_t p = 0; p < dm.tableHeader().recordCount; ++p) {
        const std::byte* slot = dm.GetRecordDataPtr(p);
        // The pointer from GetRecordDataPtr is valid only until the next operation on the table,
        // so Visible copies the bytes at once.
        const bool inserted = rows.emplace(GetRecordId(slot, dm.Geometry()), Visible(dm.Geometry(), slot)).second;
        EXPECT_TRUE(inserted) << "duplicate identifier at " << p;
    }
    return rows;
}

// Three fields: a 30-character string, a float and an integer; later tests rely on this table
// having a 1085-byte header and 75-byte slots.
std::vector<FieldDefinition> SmallFields() { return {{"Name", ftString, 30}, {"Amount", ftFloat}, {"Qty", ftInteger}}; }

TEST(TKeloDataManager, TablesOfEveryTypeLiveInEveryStoreMode) {
    // Five store kinds crossed with a plain and an encrypted table: ten combinations.
    for (Store store : {Store::Directory, Store::Volume, Store::EncryptedVolume, Store::Memory, Store::Temporary}) {
        for (const std::string password : {"", "table key"}) {
            SCOPED_TRACE(StoreName(store) + (password.empty() ? "" : ", encrypted table"));
            Database db(store);
            // A name with bytes outside ASCII shows that table names pass through every store
            // unchanged.
            const std::string table = "Kunden \xFC Gr\xC3\xB6\xC3\x9F" "e";
            Create(db.Files(), table, EveryTypeFields(), password);
            std::map<std::uint32_t, std::vector<std::byte>> model;
            {
                auto dm = Open(db.Files(), table, password);
                // EveryTypeFields holds one field per supported type except the first; the
                // expected types below skip that first type with subspan(1) for the same reason.
                ASSERT_EQ(dm->fieldHeaders().size(), GetSupportedFieldTypes().size() - 1);
                EXPECT_EQ(dm->tableHeader().sequenceName, "F_AUTOINC");
                EXPECT_EQ(dm->tableHeader().cipherUsed, !password.empty());
                EXPECT_TRUE(dm->isBLOBUsed());
                for (std::uint32_t id = 1; id <= 5; ++id) {
                    const auto slot = MakeRecord(dm->Geometry(), id, id);
                    dm->ovAddRecord(slot.data(), 0);
                    model[id] = Visible(dm->Geometry(), slot.data());
                }
                // Deleting physical record 1 (identifier 2) moves the last record, identifier 5,
                // into slot 1, so the update below rewrites identifier 5 in place.
                dm->ovDeleteRecord(0, 1);
                model.erase(2);
                const auto updated = MakeRecord(dm->Geometry(), 5, 50);
                dm->ovUpdateRecord(updated.data(), 0, 1);  // record 5 moved into slot 1
                // Five inserts less one delete leave 4 records, while the sequence stays at 5: a
                // delete does not give an identifier back.
                EXPECT_EQ(dm->tableHeader().recordCount, 4);
                EXPECT_EQ(dm->tableHeader().sequenceValue, 5);
            }
            // The data manager above was freed at the end of its block, so everything read from
            // here on came through a new opening.
            db.Reopen();
            auto dm = Open(db.Files(), table, password);
            // With records present, an encrypted table proves its password at open, so
            // PasswordVerified is true exactly when a password is used.
            EXPECT_EQ(dm->PasswordVerified(), !password.empty());
            std::vector<std::pair<TFieldType, std::int32_t>> types, expected;
            for (const FieldHeaderType& f : dm->fieldHeaders()) types.emplace_back(f.type, f.size);
            for (const TSupportedFieldType& t : GetSupportedFieldTypes().subspan(1)) {
                const std::int32_t fixed = FixedFieldSize(t.Type);
                // Each stored size is the type's fixed size when FixedFieldSize gives one (0 or
                // more); otherwise it is the size EveryTypeFields gives: 21 for strings, 12 for
                // wide strings, 6 for the other sized types.
                expected.emplace_back(t.Type, fixed >= 0 ? fixed : t.Type == ftString ? 21 : t.Type == ftWideString ? 12 : 6);
            }
            EXPECT_EQ(types, expected);
            auto rows = ReadAll(*dm);
            // The model still holds identifier 5 at version 5 from its insert; the image of
            // version 50 is rebuilt here from the same seed.
            model[5] = Visible(dm->Geometry(), MakeRecord(dm->Geometry(), 5, 50).data());
            EXPECT_EQ(rows, model);
        }
    }
}

TEST(TKeloDataManager, EncryptedTablesCheckTheirPassword) {
    Database db(Store::Memory);
    Create(db.Files(), "T", SmallFields(), "right");
    {
        // An empty table cannot prove a password: it opens, marked not verified.
        TKeloDataManager dm("T", db.Files());
        dm.SetPassword("typo");
        // A table without records can neither prove nor refuse a password, so even a typo gives
        // NotVerified and OpenTable accepts it.
        EXPECT_EQ(dm.CheckTablePassword(), PasswordCheck::NotVerified);
        ASSERT_EQ(dm.OpenTable(), kOpenOk);
        EXPECT_FALSE(dm.PasswordVerified());
    }
    {
        // One record added with the right password is from then on what each password below is
        // tested against.
        auto dm = Open(db.Files(), "T", "right");
        const auto slot = MakeRecord(dm->Geometry(), 1, 1);
        dm->ovAddRecord(slot.data(), 0);
    }
    struct Case {
        std::string password;
        std::int32_t result;
        PasswordCheck check;
    };
    // The right password opens and verifies; a wrong one and an empty one are both refused with
    // kOpenWrongPassword and leave the table closed.
    for (const Case& c : {Case{"right", kOpenOk, PasswordCheck::Verified}, Case{"wrong", kOpenWrongPassword, PasswordCheck::Wrong},
                          Case{"", kOpenWrongPassword, PasswordCheck::Wrong}}) {
        SCOPED_TRACE(c.password);
        TKeloDataManager dm("T", db.Files());
        dm.SetPassword(c.password);
        EXPECT_TRUE(dm.IsTableEncrypted());
        EXPECT_EQ(dm.CheckTablePassword(), c.check);
        EXPECT_EQ(dm.OpenTable(), c.result);
        EXPECT_EQ(dm.IsTableOpened(), c.result == kOpenOk);
    }
}

TEST(TKeloDataManager, ADamagedFirstRecordDoesNotMakeTheRightPasswordLookWrong) {
    // One, two and twenty records: with one record the damaged record is the only one a password
    // can be tested on.
    for (const int records : {1, 2, 20}) {
        SCOPED_TRACE(records);
        Database db(Store::Directory);
        Create(db.Files(), "T", SmallFields(), "key");
        std::int64_t first = 0;
        {
            auto dm = Open(db.Files(), "T", "key");
            for (std::uint32_t id = 1; id <= static_cast<std::uint32_t>(records); ++id)
                dm->ovAddRecord(MakeRecord(dm->Geometry(), id, 0).data(), 0);
            // The header size is the offset of slot 0, so first + 2 is a byte inside the first
            // record's slot.
            first = dm->tableHeaderSize();
        }
        {
            std::fstream file(db.Dir().File("T.dat"), std::ios::in | std::ios::out | std::ios::binary);
            // Overwriting one byte of record 0 makes its checksum fail without touching any other
            // record.
            file.seekp(first + 2);
            file.put(0x5A);
        }
        // With one record there is nothing else to prove the password on.
        for (const std::string password : {"key", "wrong"}) {
            TKeloDataManager dm("T", db.Files());
            dm.SetPassword(password);
            // The right password still opens when some later record proves it; with only one
            // record the damaged record is all there is, so even the right password is refused.
            const bool right = password == "key" && records > 1;
            EXPECT_EQ(dm.OpenTable(), right ? kOpenOk : kOpenWrongPassword) << password;
            if (right) {
                // The table opens, but reading the damaged record raises the checksum error rather
                // than handing back wrong bytes.
                EXPECT_THAT([&] { dm.GetRecordDataPtr(0); }, ThrowsMessage<Exception>(HasSubstr("crc error")));
            }
        }
    }
}

TEST(TKeloDataManager, ARecordWhoseChecksumFailsIsReportedAndItsNeighboursStayReadable) {
    Database db(Store::Directory);
    Create(db.Files(), "T", SmallFields(), "key");
    RecordGeometry g;
    std::int64_t header_size = 0;
    {
        auto dm = Open(db.Files(), "T", "key");
        for (std::uint32_t id = 1; id <= 3; ++id) dm->ovAddRecord(MakeRecord(dm->Geometry(), id, 0).data(), 0);
        g = dm->Geometry();
        header_size = dm->tableHeaderSize();
    }
    // Record 1 loses its checksum text (a stored length of 0), record 2 gets a flipped data byte.
    {
        std::fstream file(db.Dir().File("T.dat"), std::ios::in | std::ios::out | std::ios::binary);
        // Slot 1 starts at header_size + recInfoBufferSize; a 0 written at its recCrcOffset is the
        // damage the comment above describes.
        file.seekp(header_size + g.recInfoBufferSize + g.recCrcOffset);
        file.put(0);
        // Byte 3 of slot 2's data changes while the checksum stored for it stays as it was.
        file.seekp(header_size + 2 * g.recInfoBufferSize + 3);
        file.put(0x5A);
    }
    auto dm = Open(db.Files(), "T", "key");
    // Record 0, next to both damaged slots, still reads.
    EXPECT_EQ(GetRecordId(dm->GetRecordDataPtr(0), g), 1u);
    // Both kinds of damage raise the same message.
    for (std::int32_t bad : {1, 2})
        EXPECT_THAT([&] { dm->GetRecordDataPtr(bad); },
                    ThrowsMessage<Exception>(StrEq("Error in TKeloDataManager.ChangeBufferEncryption - crc error, decoding")));
    // Replacing a damaged record makes it whole again.
    dm->ovUpdateRecord(MakeRecord(g, 2, 1).data(), 0, 1);
    EXPECT_EQ(GetRecordId(dm->GetRecordDataPtr(1), g), 2u);
}

// Random inserts, updates and deletes against a model, with reopens, on a cache small enough
// to evict and a log that flushes on its own.
class RandomRun : public ::testing::TestWithParam<bool> {};

TEST_P(RandomRun, TheTableMatchesTheModelAfterEveryReopen) {
    // The parameter selects an encrypted table (password "secret") or a plain one.
    const std::string password = GetParam() ? "secret" : "";
    Database db(Store::Volume);
    Create(db.Files(), "Random", SmallFields(), password);
    std::map<std::uint32_t, std::vector<std::byte>> model;
    // versions[id] counts the updates of each identifier; the entry for 0 keeps indices equal to
    // identifiers only while NextRecordId hands out 1, 2, 3 and so on, one per insert.
    std::vector<std::uint32_t> versions(1, 0);
    // A fixed seed makes each run do the same operations.
    std::mt19937 random(12345);
    constexpr int kRounds = 8, kOperations = 3000;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // A 64 KB cache budget is small enough that pages are evicted during a round.
        auto dm = Open(db.Files(), "Random", password, 64 * 1024);
        // Each round starts by reading back in full what the previous round left.
        ASSERT_EQ(ReadAll(*dm), model);
        const RecordGeometry& g = dm->Geometry();
        // Indexes of several kinds follow every change (random bytes give NaN amounts and names
        // without a zero byte) and are kept in T.idx from one opening to the next.
        if (round == 0) {
            dm->AddIndex("ByName", "Name", ixCaseInsensitive, "", "", false);
            // ByAmount is added with in_memory, so this call does not write T.idx; the index count
            // asserted on later rounds shows it is stored all the same by a later write.
            dm->AddIndex("ByAmount", "Amount", ixDescending, "", "", true);
            dm->AddIndex("QtyName", "Qty;Name", 0, "Name", "", false);
        }
        // Four: the sequence index plus the three added in round 0.
        ASSERT_EQ(dm->Indexes()->Count(), 4);
        EXPECT_THAT(dm->OpenWarnings(), testing::IsEmpty());
        for (int op = 0; op < kOperations; ++op) {
            const std::int32_t count = dm->tableHeader().recordCount;
            // Picks 0 to 4 insert (half), 5 to 7 update, 8 and 9 delete; an empty table always
            // inserts.
            const unsigned pick = random() % 10;
            if (count == 0 || pick < 5) {
                const std::uint32_t id = dm->NextRecordId();
                versions.push_back(0);
                const auto slot = MakeRecord(g, id, 0);
                dm->ovAddRecord(slot.data(), 0);
                model[id] = Visible(g, slot.data());
            } else {
                const auto p = static_cast<std::int32_t>(random() % static_cast<unsigned>(count));
                const std::uint32_t id = GetRecordId(dm->GetRecordDataPtr(p), g);
                // Each record is checked against the model before it is changed, so a fault shows
                // at the first read that differs rather than only at the next reopen.
                ASSERT_EQ(Visible(g, dm->GetRecordDataPtr(p)), model.at(id));
                if (pick < 8) {
                    const auto slot = MakeRecord(g, id, ++versions[id]);
                    dm->ovUpdateRecord(slot.data(), 0, p);
                    model[id] = Visible(g, slot.data());
                } else {
                    dm->ovDeleteRecord(0, p);
                    model.erase(id);
                }
            }
        }
        EXPECT_EQ(dm->tableHeader().recordCount, static_cast<std::int32_t>(model.size()));
        // CheckAllIndexes raises on the first index out of order; each index must also list
        // exactly as many positions as the model has records.
        dm->CheckAllIndexes();
        for (std::int32_t n = 0; n < dm->Indexes()->Count(); ++n)
            EXPECT_EQ(dm->Indexes()->Positions(n, dm->tableHeader().recordCount).Size(), model.size());
        // Freeing the data manager closes the table and writes what is queued; every odd round
        // also reopens the database.
        dm.reset();
        if (round % 2 == 1) db.Reopen();
    }
    auto dm = Open(db.Files(), "Random", password);
    EXPECT_EQ(ReadAll(*dm), model);
}

TEST(TKeloDataManager, ADuplicateKeyIsRefusedAndNothingIsWritten) {
    Database db(Store::Directory);
    Create(db.Files(), "T", SmallFields(), "");
    auto dm = Open(db.Files(), "T", "");
    const RecordGeometry& g = dm->Geometry();
    for (std::uint32_t id = 1; id <= 3; ++id) dm->ovAddRecord(MakeRecord(g, id, 0).data(), 0);
    // A unique index on Qty goes straight into the index set of the open table.
    dm->Indexes()->AddIndex("UQty", "Qty", ixUnique, "", "", 3);
    // The state and the first record are kept to show that each refused change leaves both as they
    // were.
    const std::int32_t state = dm->tableHeader().state;
    const std::vector<std::byte> first = Visible(g, dm->GetRecordDataPtr(0));
    // Three changes that each repeat a key: a new record with identifier 2, identifier 3 written
    // over the slot of identifier 1, and a new record carrying the Qty (field 2, four bytes) of
    // the record at position 1.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"an identifier twice", [&] { dm->ovAddRecord(MakeRecord(g, 2, 7).data(), 0); }},
        {"an identifier of another record", [&] { dm->ovUpdateRecord(MakeRecord(g, 3, 7).data(), 0, 0); }},
        {"a unique key twice", [&] {
             auto slot = MakeRecord(g, 4, 0);
             std::memcpy(slot.data() + g.fieldOffsets[2], dm->GetRecordDataPtr(1) + g.fieldOffsets[2], 4);
             dm->ovAddRecord(slot.data(), 0);
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(change(), KeyViolation);
        EXPECT_EQ(dm->tableHeader().recordCount, 3);
        EXPECT_EQ(dm->tableHeader().state, state);
        EXPECT_EQ(Visible(g, dm->GetRecordDataPtr(0)), first);
    }
    // An update that keeps the record's own identifier and key is no violation, and the indexes
    // stay in order.
    dm->ovUpdateRecord(MakeRecord(g, 1, 9).data(), 0, 0);  // its own key
    dm->CheckAllIndexes();
}

TEST(TKeloDataManager, AUniqueIndexOverRepeatedKeysIsRefusedAndNotStored) {
    Database db(Store::Directory);
    Create(db.Files(), "T", SmallFields(), "");
    {
        auto dm = Open(db.Files(), "T", "");
        const RecordGeometry& g = dm->Geometry();
        for (std::uint32_t id = 1; id <= 3; ++id) dm->ovAddRecord(MakeRecord(g, id, 0).data(), 0);
        auto slot = MakeRecord(g, 4, 0);
        // Record 4 gets the Qty of the record at position 0, so Qty repeats.
        std::memcpy(slot.data() + g.fieldOffsets[2], dm->GetRecordDataPtr(0) + g.fieldOffsets[2], 4);
        dm->ovAddRecord(slot.data(), 0);
        for (const std::uint8_t option : {ixUnique, ixPrimary}) {
            SCOPED_TRACE(option);
            // Both unique and primary raise KeyViolation with this exact message and leave no UQty
            // index behind.
            EXPECT_THAT([&] { dm->AddIndex("UQty", "Qty", option, "", "", false); },
                        ThrowsMessage<KeyViolation>(StrEq("TKeloDataManager.AddIndex - key violation.\r\nTable name = "
                                                          "\"T\".\r\nUnique index name = \"UQty\".")));
            EXPECT_FALSE(dm->IsIndexExists("UQty"));
        }
        // The same key without uniqueness builds over the repeated values.
        dm->AddIndex("Qty", "Qty", 0, "", "", false);  // the same key without uniqueness is fine
    }
    // After the reopen only the non-unique index was stored.
    auto dm = Open(db.Files(), "T", "");
    EXPECT_FALSE(dm->IsIndexExists("UQty"));
    EXPECT_TRUE(dm->IsIndexExists("Qty"));
    // Position 3 holds record 4, the repeated key; with it gone the unique index builds.
    dm->ovDeleteRecord(0, 3);
    dm->AddIndex("UQty", "Qty", ixUnique, "", "", false);
    dm->CheckAllIndexes();
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RandomRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Fields that any bytes are valid values of, so that CheckTable judges only what the kill left.
std::vector<FieldDefinition> KillFields() { return {{"Amount", ftFloat}, {"Qty", ftInteger}, {"Code", ftLargeint}}; }

TEST(TKeloDataManager, AWriterKilledAtAnyWriteOfAFlushLosesNoRecordAndLeavesNoZeroRecord) {
    for (const std::string password : {"", "key"}) {
        SCOPED_TRACE(password);
        // kill_at is the number of writes let through; the loop ends at the first budget that lets
        // the whole flush finish.
        for (int kill_at = 0;; ++kill_at) {
            SCOPED_TRACE(kill_at);
            Database db(Store::Memory);
            Create(db.Files(), "T", KillFields(), password);
            std::map<std::uint32_t, std::vector<std::byte>> before, after;
            {
                auto dm = Open(db.Files(), "T", password);
                // Twelve records, written when this data manager is freed, make up the state
                // before the flush.
                for (std::uint32_t id = 1; id <= 12; ++id) dm->ovAddRecord(MakeRecord(dm->Geometry(), id, 0).data(), 0);
                before = ReadAll(*dm);
            }
            bool killed = false;
            {
                KilledFileSystem files(db.Files(), kill_at);
                auto dm = Open(files, "T", password);
                // With flushes off every change below stays queued until the one FlushBuffers,
                // which KilledFileSystem may cut short.
                dm->DisableFlushes();
                const RecordGeometry& g = dm->Geometry();
                // Deletes move the last records into holes; updates and inserts land beside them.
                dm->ovDeleteRecord(0, 2);
                dm->ovDeleteRecord(0, 5);
                dm->ovUpdateRecord(MakeRecord(g, 7, 3).data(), 0, 6);
                for (std::uint32_t id = 13; id <= 15; ++id) dm->ovAddRecord(MakeRecord(g, id, 0).data(), 0);
                dm->ovDeleteRecord(0, 0);
                // 12 - 2 deletes + 3 inserts - 2 deletes = 11 records.
                dm->ovDeleteRecord(0, 3);  // one record fewer than before
                after = ReadAll(*dm);
                try {
                    dm->FlushBuffers();
                } catch (const Exception&) {
                    killed = true;
                }
                // The flush raises exactly when KilledFileSystem cut a write.
                EXPECT_EQ(killed, files.Killed());
            }
            Open(db.Files(), "T", password).reset();  // the first opening for writing mends what the kill left
            EXPECT_THAT(CheckTable(db.Files(), "T", password).Problems, IsEmpty());
            auto dm = Open(db.Files(), "T", password);
            const RecordGeometry& g = dm->Geometry();
            std::map<std::uint32_t, int> seen;
            for (std::int32_t p = 0; p < dm->tableHeader().recordCount; ++p) {
                const std::byte* slot = dm->GetRecordDataPtr(p);
                const std::uint32_t id = GetRecordId(slot, g);
                const auto image = Visible(g, slot);
                // A record must match its image from before or after the batch; a half-written or
                // zeroed record matches neither.
                const bool known = (before.count(id) && before[id] == image) || (after.count(id) && after[id] == image);
                EXPECT_TRUE(known) << "record " << p << " with identifier " << id << " was never written";
                ++seen[id];
            }
            // Identifiers present in both states must survive the kill; those the batch added or
            // deleted may go either way.
            for (const auto& [id, image] : after)
                if (before.count(id)) {
                    EXPECT_GE(seen[id], 1) << "identifier " << id << " lost";
                }
            // Once a budget lets the flush finish, the table equals the after state and the loop
            // stops.
            if (!killed) {
                EXPECT_EQ(ReadAll(*dm), after);
                break;
            }
        }
    }
}

// T.idx is written at the close and by AddIndex; a writer killed at any of those writes leaves a
// file that opens with every definition it had and indexes in order.
TEST(TKeloDataManager, AWriterKilledAtAnyWriteOfTheIndexFileLeavesIndexesThatOpenInOrder) {
    for (int kill_at = 0;; ++kill_at) {
        SCOPED_TRACE(kill_at);
        Database db(Store::Memory);
        Create(db.Files(), "T", SmallFields());
        {
            auto dm = Open(db.Files(), "T");
            dm->AddIndex("ByName", "Name", ixCaseInsensitive, "", "", false);
            dm->AddIndex("QtyName", "Qty;Name", 0, "Name", "", false);
            // Two indexes and 30 records reach storage when this data manager is freed.
            for (std::uint32_t id = 1; id <= 30; ++id) dm->ovAddRecord(MakeRecord(dm->Geometry(), id, 0).data(), 0);
        }
        bool killed = false;
        {
            KilledFileSystem files(db.Files(), kill_at);
            auto dm = Open(files, "T");
            dm->DisableFlushes();
            const RecordGeometry& g = dm->Geometry();
            try {
                dm->ovDeleteRecord(0, 3);
                dm->ovUpdateRecord(MakeRecord(g, 9, 2).data(), 0, 8);
                dm->ovAddRecord(MakeRecord(g, 31, 0).data(), 0);
                // AddIndex writes T.idx here, and CloseTable writes it again: both writes fall
                // within the budget.
                dm->AddIndex("ByAmount", "Amount", ixDescending, "", "", false);
                dm->CloseTable();
            } catch (const Exception&) {
                killed = true;
            }
            // A cut write counts as a kill whether or not an exception reached this block.
            killed = killed || files.Killed();
        }
        auto dm = Open(db.Files(), "T");
        dm->CheckAllIndexes();
        // Definitions stored before the cut session keep their numbers whatever the kill hit.
        EXPECT_EQ(dm->Indexes()->IndexNo("ByName"), 1);
        EXPECT_EQ(dm->Indexes()->IndexNo("QtyName"), 2);
        for (std::int32_t n = 0; n < dm->Indexes()->Count(); ++n)
            EXPECT_EQ(dm->Indexes()->Positions(n, dm->tableHeader().recordCount).Size(),
                      static_cast<std::size_t>(dm->tableHeader().recordCount));
        if (!killed) {
            // ByAmount, added in the cut session, is only required when nothing was killed.
            EXPECT_EQ(dm->Indexes()->IndexNo("ByAmount"), 3);
            break;
        }
    }
}

// The physical records of a table as a model: deletes move the last record into the hole.
struct Row {
    // The identifier the record was made with.
    std::uint32_t id;
    std::vector<std::byte> image;  // what Visible shows
};

// One batch of random inserts, updates and deletes, applied to the model and, when given, to the
// table through the data manager, so that a replay of the same seed follows the same positions.
void ApplyBatch(std::vector<Row>& rows, std::uint32_t& next_id, std::mt19937& random, const RecordGeometry& g,
                TKeloDataManager* dm) {
    // Forty operations a batch: half inserts, three in ten updates, two in ten deletes.
    for (int op = 0; op < 40; ++op) {
        const unsigned pick = random() % 10;
        if (rows.empty() || pick < 5) {
            const auto slot = MakeRecord(g, next_id, 0);
            rows.push_back({next_id++, Visible(g, slot.data())});
            if (dm) dm->ovAddRecord(slot.data(), 0);
            continue;
        }
        // random is drawn in the same order whether dm is given or not, so a replay of the seed
        // reaches the same positions and versions.
        const auto p = static_cast<std::int32_t>(random() % rows.size());
        if (pick < 8) {
            // Versions run from 1 to 1000, never the 0 of an insert, though two updates of one
            // record may draw the same version.
            const auto slot = MakeRecord(g, rows[static_cast<std::size_t>(p)].id, random() % 1000 + 1);
            rows[static_cast<std::size_t>(p)].image = Visible(g, slot.data());
            if (dm) dm->ovUpdateRecord(slot.data(), 0, p);
        } else {
            // The model deletes as the table does: the last row moves into the hole.
            rows[static_cast<std::size_t>(p)] = rows.back();
            rows.pop_back();
            if (dm) dm->ovDeleteRecord(0, p);
        }
    }
}

TEST(TKeloDataManager, AWriterProcessKilledAtRandomMomentsLeavesFlushedOrInFlightRecordsOnly) {
    const char* long_form = std::getenv("KELO_CAMPAIGN_LONG");
    // With KELO_CAMPAIGN_LONG set to any value the run makes 300 kills, otherwise 12.
    const int kills = long_form != nullptr ? 300 : 12;
    const Store stores[] = {Store::Directory, Store::Volume, Store::EncryptedVolume};
    for (int round = 0; round < kills; ++round) {
        const Store store = stores[round % 3];
        // Stores cycle every round and the password every three: rounds 0 to 2 are plain, 3 to 5
        // encrypted, 6 to 8 plain again.
        const std::string password = round / 3 % 2 == 0 ? "" : "key";
        SCOPED_TRACE(std::to_string(round) + ", " + StoreName(store) + (password.empty() ? "" : ", encrypted table"));
        Database db(store);
        {
            TKeloDataManager dm("T", db.Files());
            dm.SetPassword(password);
            dm.SetEncrypted(!password.empty());
            // Two indexes, one of them unique, that every change of the writer maintains.
            dm.CreateTable(KillFields(), {{"ByQty", "Qty", 0, "", ""}, {"ByCode", "Code;Amount", ixUnique, "Amount", ""}},
                           false, 1000);
        }
        RecordGeometry g;
        {
            auto dm = Open(db.Files(), "T", password);
            // The geometry is taken before the fork, so parent and child build records alike.
            g = dm->Geometry();
        }
        // The parent closes the store before forking; the child opens its own with OpenStore.
        db.Close();
        int flushed[2];
        ASSERT_EQ(pipe(flushed), 0);
        const pid_t child = fork();
        // The child exits with 2 when the table does not open and with 3 when the pipe write
        // fails; otherwise it loops until killed.
        if (child == 0) {
            close(flushed[0]);
            const std::unique_ptr<TAbstractPlainFileSystem> files = db.OpenStore(false);
            TKeloDataManager dm("T", *files);
            dm.SetPassword(password);
            if (dm.OpenTable() != kOpenOk) _exit(2);
            dm.DisableFlushes();
            std::vector<Row> rows;
            std::uint32_t next_id = 1;
            std::mt19937 random(static_cast<unsigned>(round));
            for (std::int32_t batch = 1;; ++batch) {
                ApplyBatch(rows, next_id, random, g, &dm);
                // After each flush returns, the batch number goes down the pipe, so the parent
                // learns the last batch that is fully on storage.
                dm.FlushBuffers();
                if (write(flushed[1], &batch, sizeof batch) != sizeof batch) _exit(3);
            }
        }
        close(flushed[1]);
        // The sleep is 10 + (round * 37 mod 300) ms: round 9 waits 10 + 33 = 43 ms, which spreads
        // the kills over the writer's life.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + round * 37 % 300));
        ::kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        std::int32_t last = 0;
        // Every whole number the child wrote is read; last stays 0 when the kill came before the
        // first flush returned.
        for (std::int32_t batch; read(flushed[0], &batch, sizeof batch) == sizeof batch;) last = batch;
        close(flushed[0]);
        // A writer that exited on its own (codes 2 or 3) was never killed, so the round would test
        // nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

        // The model after the last flushed batch and after the one in flight.
        std::vector<Row> rows;
        std::uint32_t next_id = 1;
        std::mt19937 random(static_cast<unsigned>(round));
        // Replaying the batches with the same seed and no data manager rebuilds the rows without
        // touching the table.
        for (std::int32_t batch = 1; batch <= last; ++batch) ApplyBatch(rows, next_id, random, g, nullptr);
        std::map<std::uint32_t, std::vector<std::byte>> flushed_state, in_flight;
        for (const Row& r : rows) flushed_state[r.id] = r.image;
        // One more batch gives the state the cut flush was writing.
        ApplyBatch(rows, next_id, random, g, nullptr);
        for (const Row& r : rows) in_flight[r.id] = r.image;

        // What the kill left, before anything opens it for writing: at most leaked space.
        if (store != Store::Directory) {
            const VolumeCheckReport volume = CheckVolume(db.VolumePath(), db.VolumePassword());
            // A killed writer may leave the volume with leaked pages only: one problem when pages
            // leaked, none otherwise.
            EXPECT_EQ(volume.Problems.size(), volume.LeakedPages.empty() ? 0u : 1u) << volume.Problems.front();
        }
        db.Reopen();
        Open(db.Files(), "T", password).reset();  // the first opening for writing mends what the kill left
        const TableCheckReport checked = CheckTable(db.Files(), "T", password);
        EXPECT_THAT(checked.Problems, IsEmpty());
        auto dm = Open(db.Files(), "T", password);
        const std::int32_t count = dm->tableHeader().recordCount;
        // A kill before the header keeps the flushed count, less the old places of records that
        // the batch's deletes had already moved into holes (the opening above drops those copies),
        // so the interrupted batch may show in part; each record is still one that was written.
        EXPECT_LE(count, static_cast<std::int32_t>(std::max(flushed_state.size(), in_flight.size())))
            << count << " records after batch " << last;
        std::map<std::uint32_t, int> seen;
        for (std::int32_t p = 0; p < count; ++p) {
            const std::byte* slot = dm->GetRecordDataPtr(p);
            const std::uint32_t id = GetRecordId(slot, g);
            const auto image = Visible(g, slot);
            const bool known = (flushed_state.count(id) && flushed_state[id] == image) ||
                               (in_flight.count(id) && in_flight[id] == image);
            EXPECT_TRUE(known) << "record " << p << " (identifier " << id << ") was never written";
            ++seen[id];
        }
        // Records flushed before the kill and not deleted by the batch in flight must be found at
        // least once.
        for (const auto& [id, image] : flushed_state)
            if (in_flight.count(id)) {
                EXPECT_GE(seen[id], 1) << "identifier " << id << " lost";
            }
    }
}

TEST(TKeloDataManager, AFlushWritesNearbySlotsInOneWriteThenTheHeader) {
    // Slots of 75 bytes after a 1,085-byte header; slots less than 8 KB apart share a write.
    Database db(Store::Memory);
    Create(db.Files(), "T", SmallFields());
    // A budget of 1 << 30 writes is never reached here; the file system passes each write through
    // and records it for TakeWrites.
    KilledFileSystem files(db.Files(), 1 << 30);
    auto dm = Open(files, "T");
    dm->DisableFlushes();
    const RecordGeometry& g = dm->Geometry();
    for (std::uint32_t id = 1; id <= 300; ++id) dm->ovAddRecord(MakeRecord(g, id, 0).data(), 0);
    // The update of slot 10 before the first flush goes out inside the one 22500-byte write of the
    // inserts (300 x 75).
    dm->ovUpdateRecord(MakeRecord(g, 11, 1).data(), 0, 10);
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> writes;
    };
    // Each update rewrites the record at a position with its own identifier at version 2.
    const auto update = [&](std::initializer_list<std::int32_t> positions) {
        for (std::int32_t p : positions)
            dm->ovUpdateRecord(MakeRecord(g, GetRecordId(dm->GetRecordDataPtr(p), g), 2).data(), 0, p);
    };
    // Before slots are written, the 4-byte state of T.idx stops matching the header.
    const Step steps[] = {
        {"inserts", [] {}, {"write 4", "write 22500", "write 1085"}},
        {"nothing changed", [] {}, {}},
        {"delete the last record", [&] { dm->ovDeleteRecord(0, 299); }, {"write 1085", "size 23510"}},
        {"delete another", [&] { dm->ovDeleteRecord(0, 5); }, {"write 4", "write 75", "write 1085", "size 23435"}},
        // 10 to 12 and 40 go out together (the slots between are read back), 250 is too far.
        {"updates", [&] { update({12, 40, 10, 11, 12, 250}); }, {"write 4", "write 2325", "write 75", "write 1085"}},
    };
    // Worked numbers: deleting the last record writes no slot, only the header and the length 1085
    // + 299 x 75 = 23510; deleting position 5 writes the moved 75-byte slot and sets 1085 + 298 x
    // 75 = 23435; slots 12 and 40 lie (40 - 12) x 75 = 2100 bytes apart, so one write of 31 slots
    // (2325 bytes) covers 10 to 40, while 250 is 210 slots (15750 bytes) past 40 and goes alone.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        dm->FlushBuffers();
        // TakeWrites hands over the writes since its last call; an unchanged table writes nothing,
        // not even the state in T.idx or the header.
        EXPECT_EQ(files.TakeWrites(), step.writes);
    }
    const auto rows = ReadAll(*dm);
    dm.reset();
    // Reopening through db.Files() directly reads what went through the recording file system.
    auto reopened = Open(db.Files(), "T");
    EXPECT_EQ(ReadAll(*reopened), rows);
}

TEST(TKeloDataManager, ATableThatFitsTheCacheBudgetIsReadFromStorageOnce) {
    // 20,000 records: more than 50 pages of 334 records, where a fixed cache would give up.
    Database db(Store::Memory);
    Create(db.Files(), "T", SmallFields());
    {
        auto dm = Open(db.Files(), "T");
        dm->DisableFlushes();
        for (std::uint32_t id = 1; id <= 20000; ++id) dm->ovAddRecord(MakeRecord(dm->Geometry(), id, 0).data(), 0);
    }
    struct Case {
        const char* what;
        std::uint64_t budget;
        bool fast_open;
        bool large_pages;
        std::int32_t page_records;
        std::uint64_t page_reads;  // after reading every record twice
    };
    // Default budget: all 60 pages stay, so two passes read 60; a 1-byte budget keeps fewer than
    // 60, so each pass reads them all again, 2 x 60 = 120; fast open gives one-record pages
    // without large pages, 2 x 20000 = 40000.
    const Case cases[] = {
        {"default budget", 0, false, true, 334, 60},
        {"budget of 50 pages", 1, false, true, 334, 120},
        {"cache disabled", 0, true, false, 1, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TKeloDataManager dm("T", db.Files());
        dm.SetFastOpen(c.fast_open);
        // A budget of 0 in a case keeps the default, available physical memory / 20 + 1.
        if (c.budget != 0) dm.SetCacheBudget(c.budget);
        ASSERT_EQ(dm.OpenTable(), kOpenOk);
        for (int pass = 0; pass < 2; ++pass)
            for (std::int32_t p = 0; p < 20000; ++p) ASSERT_EQ(GetRecordId(dm.GetRecordDataPtr(p), dm.Geometry()), p + 1u);
        const TovRecordsArray& cache = *dm.RecordsCache();
        EXPECT_EQ(cache.LargePagesMode(), c.large_pages);
        EXPECT_EQ(cache.PageRecordCount(), c.page_records);
        EXPECT_EQ(cache.PageReads(), c.page_reads);
    }
}

TEST(TKeloDataManager, AFlushThatFailsAtCloseIsReportedAndTheTableClosesAnyway) {
    const std::string message =
        "TKeloDataManager.CloseTable - Cannot flush changes. Probably the table is opened by other application.";
    Database db(Store::Memory);
    Create(db.Files(), "T", SmallFields());
    std::vector<std::string> shown;
    EngineHooks hooks;
    hooks.ShowError = [&](const std::string& text) { shown.push_back(text); };
    // SetEngineHooks returns the hooks it replaced, which are restored after the block.
    const EngineHooks previous = SetEngineHooks(hooks);
    {
        KilledFileSystem files(db.Files(), 0);  // no write gets through
        // A caller that closes hears of it by an exception; the table is closed all the same.
        auto dm = Open(files, "T");
        dm->DisableFlushes();
        dm->ovAddRecord(MakeRecord(dm->Geometry(), 1, 0).data(), 0);
        // An explicit close with changes it cannot write raises this exact message.
        EXPECT_THAT([&] { dm->CloseTable(); }, ThrowsMessage<Exception>(StrEq(message)));
        EXPECT_FALSE(dm->IsTableOpened());
        // That close reported only through the exception; the hooks saw nothing.
        EXPECT_THAT(shown, testing::IsEmpty());
        // A data manager freed with changes it cannot write shows them through the hooks.
        auto dropped = Open(files, "T");
        dropped->DisableFlushes();
        dropped->ovAddRecord(MakeRecord(dropped->Geometry(), 1, 0).data(), 0);
    }
    // The hooks are restored before the checks, so no later code writes into shown.
    SetEngineHooks(previous);
    // Exactly one message: from dropped, freed at the block's end with a queued record; dm,
    // already closed, adds nothing when freed.
    EXPECT_THAT(shown, testing::ElementsAre(message));
    // No write got through, so the table still has no records.
    EXPECT_EQ(Open(db.Files(), "T")->tableHeader().recordCount, 0);
}

TEST(TKeloDataManager, OpeningLeavesATailPastTheCountedRecordsAlone) {
    Database db(Store::Directory);
    Create(db.Files(), "T", SmallFields());
    std::int64_t length = 0;
    {
        auto dm = Open(db.Files(), "T");
        for (std::uint32_t id = 1; id <= 3; ++id) dm->ovAddRecord(MakeRecord(dm->Geometry(), id, 0).data(), 0);
        // 1085 + 3 x 75 = 1310 bytes before the tail.
        length = dm->tableHeaderSize() + 3 * dm->Geometry().recInfoBufferSize;
    }
    {
        std::ofstream tail(db.Dir().File("T.dat"), std::ios::app | std::ios::binary);
        // 100 bytes past the counted records.
        tail << std::string(100, 'x');
    }
    for (bool read_only : {true, false}) {
        TKeloDataManager dm("T", db.Files());
        dm.SetReadOnly(read_only);
        ASSERT_EQ(dm.OpenTable(), kOpenOk);
        EXPECT_EQ(dm.tableHeader().recordCount, 3);
        dm.CloseTable();
        // Neither a read-only nor a writable open and close trims the tail.
        EXPECT_EQ(std::filesystem::file_size(db.Dir().File("T.dat")), static_cast<std::uintmax_t>(length + 100));
    }
    // A flush sets the length.
    auto dm = Open(db.Files(), "T");
    // Deleting the last record and flushing sets the length to the header plus two slots, 1310 -
    // 75 = 1235, and the tail goes with it.
    dm->ovDeleteRecord(0, 2);
    dm->FlushBuffers();
    EXPECT_EQ(std::filesystem::file_size(db.Dir().File("T.dat")),
              static_cast<std::uintmax_t>(length - dm->Geometry().recInfoBufferSize));
}

// The first limit bytes of a file (all of it by default).
std::string FileBytes(const std::string& path, std::size_t limit = std::string::npos) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    // Copying stops at limit bytes or at the end of the file.
    for (std::istreambuf_iterator<char> it(in), end; it != end && bytes.size() < limit; ++it) bytes += *it;
    return bytes;
}

void Patch(const std::string& path, std::int64_t offset, const std::vector<std::byte>& bytes) {
    // Opening with in and out keeps the contents, so the write at offset overwrites bytes in place
    // without truncating.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::byte> Int32(std::int32_t v) {
    std::vector<std::byte> b(4);
    // The integer is stored little-endian, the byte order the patched header fields are read in.
    StoreLE<std::int32_t>(b.data(), v);
    return b;
}

std::vector<std::byte> Double(double v) {
    std::vector<std::byte> b(8);
    StoreDoubleLE(b.data(), v);
    return b;
}

TEST(TKeloDataManager, DamagedHeadersAreRefusedWithAClearMessageAndNothingWritten) {
    // Fields: Name STRING(30) at 284, Amount FLOAT at 551, Qty INTEGER at 818; header 1085 bytes.
    struct Case {
        const char* what;
        std::int64_t offset;
        std::vector<std::byte> bytes;
        std::string message;
    };
    const std::string damaged = "Error opening table \"T\" - damaged header: ";
    // Offsets: field headers start at 284 in steps of 267 bytes, with the type byte at +256 and
    // the size at +259; the field count is at 260, the record count at 264, the version at 268.
    // Two records give a 1085 + 2 x 75 = 1235-byte file, so a count of 50 cannot fit.
    const Case cases[] = {
        {"unknown type", 284 + 256, {std::byte{99}}, damaged + "field \"Name\" has unknown type 99"},
        {"fixed size", 551 + 259, Int32(7), damaged + "field \"Amount\" of type FLOAT has size 7"},
        {"string size", 284 + 259, Int32(0), damaged + "field \"Name\" of type STRING has size 0"},
        {"huge size", 284 + 259, Int32(0x7FFFFFF0), damaged + "the record size passes 67108864 bytes"},
        {"field count", 260, Int32(1000000), damaged + "field count 1000000 does not fit the file"},
        {"negative field count", 260, Int32(-1), damaged + "field count -1 does not fit the file"},
        {"record count", 264, Int32(50), damaged + "50 records do not fit in the file (1235 bytes)"},
        {"negative record count", 264, Int32(-4), damaged + "record count -4"},
        {"later version", 268, Double(4.6),
         "Error in TKeloDataManager.OpenTable - Invalid db engine version in file T.dat (version = 4.60, "
         "internalCurrentVersion = 4.50) !"},
        {"no version", 268, Double(0), "Error opening table - invalid version = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Database db(Store::Directory);
        Create(db.Files(), "T", SmallFields());
        {
            auto dm = Open(db.Files(), "T");
            for (std::uint32_t id = 1; id <= 2; ++id) dm->ovAddRecord(MakeRecord(dm->Geometry(), id, 0).data(), 0);
        }
        Patch(db.Dir().File("T.dat"), c.offset, c.bytes);
        const std::string bytes = FileBytes(db.Dir().File("T.dat"));
        for (bool read_only : {false, true}) {
            TKeloDataManager dm("T", db.Files());
            dm.SetReadOnly(read_only);
            // A writable and a read-only open both refuse the damaged header with kOpenFilesFailed
            // and the exact reason.
            EXPECT_EQ(dm.OpenTable(), kOpenFilesFailed);
            EXPECT_EQ(dm.LastOpenError(), c.message);
        }
        // Neither open wrote to T.dat.
        EXPECT_EQ(FileBytes(db.Dir().File("T.dat")), bytes);
    }
}

// T.dat of a table written by an old version, laid out by hand: 56-byte table header, 32-byte
// field headers, one INTEGER field "Qty", two records.
std::vector<std::byte> OldTable(double version) {
    // 56 + 32 + 2 x 36 = 160 bytes.
    std::vector<std::byte> dat(56 + 32 + 2 * 36);
    dat[4] = std::byte{2};
    dat[5] = std::byte{'i'};
    dat[6] = std::byte{'d'};
    StoreLE<std::int32_t>(dat.data(), 2);        // sequenceValue
    StoreLE<std::int32_t>(dat.data() + 28, 1);   // fieldCount
    StoreLE<std::int32_t>(dat.data() + 32, 2);   // recordCount
    StoreDoubleLE(dat.data() + 40, version);
    dat[48] = std::byte{252};
    dat[56] = std::byte{3};
    std::memcpy(dat.data() + 57, "Qty", 3);
    dat[56 + 21] = std::byte{ftInteger};
    StoreLE<std::int32_t>(dat.data() + 56 + 24, 4);
    for (int r = 0; r < 2; ++r) {
        std::byte* slot = dat.data() + 88 + r * 36;  // 4 data + 32 information bytes
        // Qty takes 100 + r and the identifier r + 1.
        StoreLE<std::int32_t>(slot, 100 + r);
        StoreLE<std::uint32_t>(slot + 4, static_cast<std::uint32_t>(r + 1));
    }
    return dat;
}

TEST(TKeloDataManager, OldLayoutTablesOpenAndKeepTheirLayoutWhenWritten) {
    Database db(Store::Directory);
    const std::vector<std::byte> dat = OldTable(4.0);
    std::ofstream(db.Dir().File("Old.dat"), std::ios::binary)
        .write(reinterpret_cast<const char*>(dat.data()), static_cast<std::streamsize>(dat.size()));
    {
        auto dm = Open(db.Files(), "Old");
        EXPECT_EQ(dm->tableHeader().version, 4.0);
        // The 88-byte header is 56 + 32: a 4.0 table opens without conversion.
        EXPECT_EQ(dm->tableHeaderSize(), 88);
        ASSERT_EQ(dm->fieldHeaders().size(), 1u);
        EXPECT_EQ(dm->fieldHeaders()[0].name, "Qty");
        // The second record carries Qty 101.
        EXPECT_EQ(LoadLE<std::int32_t>(dm->GetRecordDataPtr(1)), 101);
        auto slot = MakeRecord(dm->Geometry(), 3, 0);
        StoreLE<std::int32_t>(slot.data(), 102);
        dm->ovAddRecord(slot.data(), 0);
    }
    const std::string bytes = FileBytes(db.Dir().File("Old.dat"));
    // Writing added one 36-byte slot in the old layout.
    ASSERT_EQ(bytes.size(), dat.size() + 36);
    // The version stays 4.0 and the count rises to 3.
    EXPECT_EQ(LoadDoubleLE(AsBytes(bytes.data() + 40)), 4.0);
    EXPECT_EQ(LoadLE<std::int32_t>(AsBytes(bytes.data() + 32)), 3);
    auto dm = Open(db.Files(), "Old");
    EXPECT_EQ(LoadLE<std::int32_t>(dm->GetRecordDataPtr(2)), 102);
}

TEST(TKeloDataManager, TablesBelowVersion2199AreConvertedWholeOrNotAtAll) {
    for (double version : {2.1, 1.2}) {
        SCOPED_TRACE(version);
        const std::vector<std::byte> dat = OldTable(version);
        const std::string original(reinterpret_cast<const char*>(dat.data()), dat.size());
        for (int kill_at = 0;; ++kill_at) {
            SCOPED_TRACE(kill_at);
            Database db(Store::Memory);
            // Old.dat goes straight into the memory store, outside the kill budget.
            db.Files().OpenFile("Old.dat", true, false, false).WriteBuffer(dat.data(), static_cast<std::int32_t>(dat.size()));
            KilledFileSystem files(db.Files(), kill_at);
            TKeloDataManager dm("Old", files);
            const auto contents = [&] {
                TAbstractFile& file = db.Files().OpenFile("Old.dat", false, false, false);
                std::string bytes(static_cast<std::size_t>(file.GetSize()), '\0');
                file.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
                return bytes;
            };
            // A conversion cut by the budget shows as an exception from OpenTable.
            try {
                ASSERT_EQ(dm.OpenTable(), kOpenOk) << dm.LastOpenError();
            } catch (const Exception&) {
                EXPECT_TRUE(files.Killed());
                EXPECT_FALSE(dm.IsTableOpened());
                // A cut conversion leaves Old.dat as it was, byte for byte, with no .new or .bak
                // file left behind.
                EXPECT_EQ(contents(), original);
                std::vector<std::string> left;
                db.Files().GetFilesListByExt(".new", left);
                db.Files().GetFilesListByExt(".bak", left);
                EXPECT_THAT(left, testing::IsEmpty());
                continue;
            }
            // The converted table is version 4.5 with the new header layout: 284 + 267 = 551 bytes
            // for one field.
            EXPECT_EQ(dm.tableHeader().version, 4.5);
            EXPECT_EQ(dm.tableHeaderSize(), 284 + 267);
            EXPECT_EQ(LoadLE<std::int32_t>(dm.GetRecordDataPtr(1)), 101);
            // Values and identifiers survive the conversion.
            EXPECT_EQ(GetRecordId(dm.GetRecordDataPtr(1), dm.Geometry()), 2u);
            try {
                dm.CloseTable();  // writes T.idx, which the budget may not allow: the close says so
            } catch (const Exception&) {
                EXPECT_TRUE(files.Killed());
            }
            const std::string converted = contents();
            EXPECT_EQ(LoadDoubleLE(AsBytes(converted.data() + 268)), 4.5);
            // 551 + 2 x 36 = 623 bytes: the header grows while slots keep their 36 bytes.
            EXPECT_EQ(converted.size(), 551u + 2 * 36);
            break;
        }
    }
}

TEST(TKeloDataManager, IdentifiersStopAtTheLargestSignedValue) {
    Database db(Store::Memory);
    Create(db.Files(), "T", SmallFields());
    auto dm = Open(db.Files(), "T");
    // The value given becomes the next identifier handed out.
    dm->SetAutoIncValue(2147483647);
    const std::uint32_t last = dm->NextRecordId();
    EXPECT_EQ(last, 2147483647u);
    dm->ovAddRecord(MakeRecord(dm->Geometry(), last, 0).data(), 0);
    // After 2147483647 the sequence raises rather than wrapping into negative identifiers.
    EXPECT_THAT([&] { dm->NextRecordId(); },
                ThrowsMessage<Exception>(StrEq("Error in TKeloDataManager - the sequence \"" + dm->tableHeader().sequenceName +
                                               "\" has no identifier left after 2147483647")));
    // An identifier of 2^31 given directly is refused too, and the count stays at 1.
    EXPECT_THAT([&] { dm->ovAddRecord(MakeRecord(dm->Geometry(), 2147483648u, 0).data(), 0); },
                ThrowsMessage<Exception>(
                    StrEq("Error in TKeloDataManager.ovAddRecord - record identifier 2147483648 passes 2147483647")));
    EXPECT_EQ(dm->tableHeader().recordCount, 1);
}

TEST(TKeloDataManager, ARecordThatWouldTakeTheFilePastTheLimitIsRefusedBeforeAnythingIsWritten) {
    // Slots of 1,000,032 bytes after a 551-byte header: 2,147 records fit below 2^31-1 bytes, the
    // next does not. The records are a sparse file: the header counts them.
    Database db(Store::Directory);
    Create(db.Files(), "Big", {{"Data", ftBytes, 1000000}});
    const std::string path = db.Dir().File("Big.dat");
    // The header is patched to count 2147 records and the file extended sparsely to match, without
    // writing them.
    Patch(path, 264, Int32(2147));
    std::filesystem::resize_file(path, 551 + 2147ull * 1000032);
    const std::string header = FileBytes(path, 551);
    {
        auto dm = Open(db.Files(), "Big");
        std::vector<std::byte> slot(static_cast<std::size_t>(dm->Geometry().recInfoBufferSize));
        SetRecordId(slot.data(), dm->Geometry(), 1);
        // 551 + 2147 x 1000032 = 2,147,069,255 bytes; one more slot gives 2,148,069,287, past
        // 2,147,483,647, so the insert is refused.
        EXPECT_THAT([&] { dm->ovAddRecord(slot.data(), 0); },
                    ThrowsMessage<Exception>(StrEq("Error in TKeloDataManager - file \"Big.dat\" would grow to 2148069287 "
                                                   "bytes, past the limit of 2147483647 bytes")));
        EXPECT_EQ(dm->tableHeader().recordCount, 2147);
    }
    // Neither the file's length nor its header bytes changed.
    EXPECT_EQ(std::filesystem::file_size(path), 551 + 2147ull * 1000032);
    EXPECT_EQ(FileBytes(path, 551), header);
}

// A database of one directory (its own mode), with memory and temporary file systems beside it.
class FakeDatabase : public TableDatabase {
public:
    // disk_ and temporary_ both work over dir_'s path; memory_ is apart from both.
    explicit FakeDatabase(std::string name) : name_(std::move(name)), disk_(dir_.Path()), temporary_(dir_.Path()) {}
    const std::string& DatabaseName() const override { return name_; }
    // fsmInMemory selects the memory file system, fsmTemporary the temporary one, any other mode
    // the directory.
    TAbstractPlainFileSystem& FileSystem(TovFileStoreMode mode) override {
        return mode == fsmInMemory ? static_cast<TAbstractPlainFileSystem&>(memory_)
               : mode == fsmTemporary ? static_cast<TAbstractPlainFileSystem&>(temporary_)
                                      : disk_;
    }
    TAbstractFile& OpenFile(const std::string& name, TovFileStoreMode mode, bool create, bool exclusive,
                            bool read_only) override {
        return FileSystem(mode).OpenFile(name, create, exclusive, read_only);
    }
    void CloseFile(TAbstractFile& file) override { file.PFSHandle().CloseFile(file); }
    bool ovFileExists(const std::string& name, TovFileStoreMode mode) override { return FileSystem(mode).FileExists(name); }
    bool ovDeleteFile(const std::string& name, TovFileStoreMode mode) override { return FileSystem(mode).DeleteFile(name); }
    bool ovRenameFile(const std::string& a, const std::string& b, TovFileStoreMode mode) override {
        return FileSystem(mode).RenameFile(a, b);
    }
    // No other database can be reached: the call raises.
    std::unique_ptr<TableDatabase> OtherDatabase(const std::string& name) override {
        throw Exception("no database " + name);
    }

private:
    std::string name_;
    TempDirectory dir_;
    TDiskPlainFileSystem disk_;
    TMemoryPlainFileSystem memory_{"MEMORY"};
    TTemporaryPlainFileSystem temporary_;
};

// A dataset with a password and fixed settings, for connecting to data managers without a dataset
// component.
struct FakeDataset : TableDataset {
    explicit FakeDataset(std::string pw = "", bool ro = false, bool mem = false, bool temp = false)
        : password(std::move(pw)), read_only(ro), in_memory(mem), temporary(temp) {}
    // The page record count is fixed at 1000 and fast open is off.
    std::int32_t PageRecordCount() const override { return 1000; }
    std::string Password() const override { return password; }
    bool ReadOnly() const override { return read_only; }
    void SetReadOnly(bool value) override { read_only = value; }
    bool InMemory() const override { return in_memory; }
    bool Temporary() const override { return temporary; }
    bool FastOpen() const override { return false; }
    // Closing does nothing here, so only DisconnectDataset removes a dataset.
    void CloseDataset() override {}
    DatasetDescription Describe() const override { return {}; }

    std::string password;
    bool read_only, in_memory, temporary;
};

TEST(DataManagerRegistry, DatasetsOfOneTableShareOneDataManagerThatTheLastOneFrees) {
    FakeDatabase db("Shop"), other("Archive");
    const std::size_t before = DataManagerCount();
    TKeloDataManager& dm = ovGetDataManager("Orders", &db);
    // Table names compare without ASCII case, so "ORDERS" finds the same data manager.
    EXPECT_EQ(&ovGetDataManager("ORDERS", &db), &dm);
    // The same table name in another database gives a data manager of its own.
    EXPECT_NE(&ovGetDataManager("Orders", &other), &dm);
    // Two new data managers: Orders of Shop and Orders of Archive.
    EXPECT_EQ(DataManagerCount(), before + 2);
    dm.CreateTable(SmallFields(), {}, false, 1000);

    FakeDataset first, second("", true);
    ASSERT_EQ(dm.ConnectDataset(first), kOpenOk);
    // A second, read-only dataset shares the table the first one opened.
    ASSERT_EQ(dm.ConnectDataset(second), kOpenOk);
    EXPECT_EQ(dm.GetDatasetCount(), 2);
    dm.ovAddRecord(MakeRecord(dm.Geometry(), 1, 0).data(), 0);
    dm.DisconnectDataset(first);
    EXPECT_EQ(dm.GetDatasetCount(), 1);
    EXPECT_EQ(DataManagerCount(), before + 2);
    dm.DisconnectDataset(second);  // frees dm, flushing the table
    // dm is freed from here on and must not be used; the registry keeps only the Archive data
    // manager.
    EXPECT_EQ(DataManagerCount(), before + 1);
    // This returns the Archive data manager made above, which no dataset ever connected to.
    TKeloDataManager& unused = ovGetDataManager("Orders", &other);
    unused.DisconnectDataset(first);  // not connected: nothing
    ReleaseDataManager(unused);  // a data manager no dataset uses goes when released
    EXPECT_EQ(DataManagerCount(), before);

    // A new data manager whose table holds the record the freed one wrote.
    TKeloDataManager& again = ovGetDataManager("orders", &db);
    FakeDataset reader;
    ASSERT_EQ(again.ConnectDataset(reader), kOpenOk);
    EXPECT_EQ(again.tableHeader().recordCount, 1);
    again.DisconnectDataset(reader);
    EXPECT_THAT([] { ovGetDataManager("Orders", static_cast<TKeloDatabaseManager*>(nullptr)); },
                ThrowsMessage<Exception>(StrEq("ovGetDataManager - nil pointer to DatabaseManager.")));
}

TEST(DataManagerRegistry, DatasetsThatCannotShareTheTableAreRefused) {
    FakeDatabase db("Shop");
    TKeloDataManager& dm = ovGetDataManager("Secret", &db);
    dm.SetEncrypted(true);
    dm.SetPassword("key");
    dm.CreateTable(SmallFields(), {}, false, 1000);
    FakeDataset missing("key");
    TKeloDataManager& nothing = ovGetDataManager("Nothing", &db);
    // Without table files the connect gives kOpenNoTable and leaves the dataset unconnected.
    EXPECT_EQ(nothing.ConnectDataset(missing), kOpenNoTable);
    ReleaseDataManager(nothing);

    FakeDataset wrong_first("nope");
    EXPECT_EQ(dm.ConnectDataset(wrong_first), kOpenOk);  // no record to test it against yet
    dm.DisconnectDataset(wrong_first);
    // The last disconnect freed dm, so this is a new data manager, opened with the owner's
    // password.
    TKeloDataManager& fresh = ovGetDataManager("Secret", &db);
    FakeDataset owner("key");
    ASSERT_EQ(fresh.ConnectDataset(owner), kOpenOk);
    // With a record present, a wrong password can now be told.
    fresh.ovAddRecord(MakeRecord(fresh.Geometry(), 1, 0).data(), 0);
    struct Case {
        FakeDataset dataset;
        std::string message;
    };
    // A wrong password, an in-memory dataset and a temporary dataset beside one of the default
    // mode each raise their message.
    Case cases[] = {
        {FakeDataset("other"), "TKeloDataManager.ConnectDataset - Inavlid password for table \"Secret\""},
        {FakeDataset("key", false, true), "TKeloDataManager.ConnectDataset - Cannot open dataset in both InMemory and other modes."},
        {FakeDataset("key", false, false, true),
         "TKeloDataManager.ConnectDataset - Cannot open dataset in both Temporary and other modes."},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { fresh.ConnectDataset(c.dataset); }, ThrowsMessage<Exception>(StrEq(c.message)));
        // A refused dataset is not connected: the owner stays the only one.
        EXPECT_EQ(fresh.GetDatasetCount(), 1);
    }
    fresh.DisconnectDataset(owner);
}

TEST(DataManagerRegistry, TheStoreModeFollowsTheDatasets) {
    FakeDatabase db("Shop");
    // With no datasets there is no mode to detect, and the call raises.
    EXPECT_THAT([&] { TKeloDataManager("T", db).DetectFileStoreMode(); },
                ThrowsMessage<Exception>(StrEq("TKeloDataManager.DetectFileStoreMode - there is no datasets, datasetList.count = 0")));
    struct Case {
        const char* table;
        bool in_memory, temporary;
        TovFileStoreMode mode;
    };
    for (const Case& c : {Case{"D", false, false, fsmDefault}, Case{"M", true, false, fsmInMemory},
                          Case{"Tmp", false, true, fsmTemporary}}) {
        SCOPED_TRACE(c.table);
        // The table is created in the file system of the case's mode.
        Create(db.FileSystem(c.mode), c.table, SmallFields());
        TKeloDataManager& dm = ovGetDataManager(c.table, &db);
        // Two datasets with the same settings agree on the mode.
        FakeDataset first("", false, c.in_memory, c.temporary), second = first;
        ASSERT_EQ(dm.ConnectDataset(first), kOpenOk);
        ASSERT_EQ(dm.ConnectDataset(second), kOpenOk);
        EXPECT_EQ(dm.FileStoreMode(), c.mode);
        dm.ovAddRecord(MakeRecord(dm.Geometry(), 1, 0).data(), 0);
        dm.FlushBuffers();
        // The records went to the file system of the mode.
        TAbstractFile* dat = db.FileSystem(c.mode).GetOpenFile(std::string(c.table) + ".dat");
        ASSERT_NE(dat, nullptr);
        // 1085 + 75 = 1160 bytes: header plus one slot, in that mode's file system.
        EXPECT_EQ(dat->GetSize(), 1085 + 75);
        dm.DisconnectDataset(first);
        dm.DisconnectDataset(second);
    }
    // A temporary dataset followed by others is refused when the mode is detected again.
    TKeloDataManager& dm = ovGetDataManager("Tmp", &db);
    FakeDataset temporary("", false, false, true), plain, another;
    ASSERT_EQ(dm.ConnectDataset(temporary), kOpenOk);
    ASSERT_EQ(dm.ConnectDataset(plain), kOpenOk);
    ASSERT_EQ(dm.ConnectDataset(another), kOpenOk);
    // Disconnecting detects the mode again, and a temporary dataset beside two others raises.
    EXPECT_THAT([&] { dm.DisconnectDataset(another); },
                ThrowsMessage<Exception>(
                    StrEq("TKeloDataManager.DetectFileStoreMode - more then one dataset was opened in temporary mode!")));
    dm.DisconnectDataset(plain);
    dm.DisconnectDataset(temporary);
}

TEST(DataManagerRegistry, TablesOpenThroughTheDatabaseManagerOfTheirDatabase) {
    TempDirectory dir;
    struct Case {
        const char* what;
        std::function<void(TKeloDatabase&)> use;
    };
    const Case cases[] = {
        {"directory", [&](TKeloDatabase& db) { db.SetDatabaseName("Folder"); db.SetDirectory(dir.Path()); }},
        {"volume", [&](TKeloDatabase& db) { db.SetDatabaseName("Volume"); db.SetDatabaseFileName(dir.File("shop.kdb")); }},
        {"encrypted volume", [&](TKeloDatabase& db) {
             db.SetDatabaseName("Secret");
             db.SetDatabaseFileName(dir.File("secret.kdb"));
             db.SetPassword("volume key");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Round 0 creates the table; round 1 opens it again through a new database component.
        for (int round = 0; round < 2; ++round) {
            TKeloDatabase db;
            c.use(db);
            db.Open();
            // Handle gives the database manager the registry keys the data manager to.
            TKeloDataManager& dm = ovGetDataManager("Orders \xE4", db.Handle());
            if (round == 0) dm.CreateTable(SmallFields(), {}, false, 1000);
            FakeDataset dataset;
            ASSERT_EQ(dm.ConnectDataset(dataset), kOpenOk) << dm.LastOpenError();
            dm.ovAddRecord(MakeRecord(dm.Geometry(), dm.NextRecordId(), 0).data(), 0);
            // round + 1 records: the record of round 0 survived closing the database.
            EXPECT_EQ(dm.tableHeader().recordCount, round + 1);
            dm.DisconnectDataset(dataset);
            std::vector<std::string> tables;
            db.GetTablesList(tables);
            // The database lists exactly the one table.
            EXPECT_THAT(tables, testing::ElementsAre("Orders \xE4"));
        }
    }
}

}  // namespace
}  // namespace kelo
