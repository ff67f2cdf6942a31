/*
 * Tests IndexSet against a table kept in memory: Slot turns a Row into a record image, and the
 * Add, Update and Delete helpers call CheckUnique and the maintenance methods around the change to
 * slots_, which the RecordSource reads. Every index starts after the sequence index, which the
 * fixture creates as index 0. Each test checks the set against an answer worked out apart from it:
 * exact error texts, parsed field lists, bounds counted by hand, a std::stable_sort under the same
 * Collation, an index kept up at once beside one that collects its added records, and a std::set
 * of the identifiers in use.
 */
#include "engine/IndexSet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "sql/KTblExcept.h"

namespace kelo {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The values Slot writes into one record; amount is stored even when null_amount marks the field
// null.
struct Row {
    std::string name;
    std::string city;
    double amount = 0;
    std::int32_t created = 0;  // day number
    std::int32_t code = 0;
    bool null_amount = false;
};

// A table held in memory: the slots the indexes read through their RecordSource.
class IndexSetTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so sequence_, fields_ and geometry_ exist
    // before set_, which keeps references to them and so is declared last. The RecordSource uses
    // at(), so reading a position beyond slots_ throws.
    IndexSetTest()
        : fields_{{std::string("Name"), ftString, 11, false},   {std::string("City"), ftString, 11, false},
                  {std::string("Amount"), ftFloat, 8, false},   {std::string("Created"), ftDate, 8, false},
                  {std::string("Code"), ftInteger, 4, false},   {std::string("Raw"), ftBytes, 4, false}},
          geometry_(RecordGeometry::Compute(fields_, kCurrentVersion)),
          set_(fields_, geometry_, sequence_, kCurrentVersion,
               [this](std::int32_t rec_pos) { return slots_.at(static_cast<std::size_t>(rec_pos)).data(); },
               EngineLocale::Pinned()) {
        // Index 0 is the sequence index, so the indexes a test adds are numbered from 1.
        set_.CreateSequenceIndex();
    }

    // The vector starts zeroed, and each text copy takes at most 10 of the field's 11 bytes, so a
    // name always ends in a zero byte, which Names relies on.
    std::vector<std::byte> Slot(const Row& row) {
        std::vector<std::byte> slot(static_cast<std::size_t>(geometry_.recInfoBufferSize));
        std::memcpy(slot.data() + geometry_.fieldOffsets[0], row.name.data(), std::min<std::size_t>(row.name.size(), 10));
        std::memcpy(slot.data() + geometry_.fieldOffsets[1], row.city.data(), std::min<std::size_t>(row.city.size(), 10));
        StoreLE<std::uint64_t>(slot.data() + geometry_.fieldOffsets[2], std::bit_cast<std::uint64_t>(row.amount));
        SetFieldNull(slot.data(), geometry_, 2, row.null_amount);
        StoreLE<std::int32_t>(slot.data() + geometry_.fieldOffsets[3], row.created);
        StoreLE<std::int32_t>(slot.data() + geometry_.fieldOffsets[4], row.code);
        // Every call takes a fresh identifier, even for a slot built only as a search key; the
        // fixture's indexes are all unique on it only through the sequence index.
        SetRecordId(slot.data(), geometry_, ++last_id_);
        return slot;
    }
    std::int32_t Count() const { return static_cast<std::int32_t>(slots_.size()); }
    // current: the index the change is made through, placed at once.
    void Add(const Row& row, std::int32_t current = 0) {
        std::vector<std::byte> slot = Slot(row);
        // Checked before the push, so Count() is the count without the new record, and nothing is
        // added when CheckUnique throws.
        set_.CheckUnique(slot.data(), -1, "TKeloDataManager.ovAddRecord", "T", Count());
        slots_.push_back(std::move(slot));
        // The slot is in slots_ before RecordAdded, because placing it reads the record back
        // through the RecordSource.
        set_.RecordAdded(Count() - 1, slots_.back().data(), current);
    }
    void Update(std::int32_t rec_pos, Row row) {
        std::vector<std::byte> slot = Slot(row);
        // The new image keeps the old record's identifier, so its sequence index key is unchanged.
        SetRecordId(slot.data(), geometry_, GetRecordId(slots_[static_cast<std::size_t>(rec_pos)].data(), geometry_));
        // rec_pos is excepted so that the record's own key is no violation.
        set_.CheckUnique(slot.data(), rec_pos, "TKeloDataManager.ovUpdateRecord", "T", Count());
        // A copy, since the slot is overwritten before RecordUpdated, which still needs the old
        // image to find the entry.
        const std::vector<std::byte> old = slots_[static_cast<std::size_t>(rec_pos)];
        slots_[static_cast<std::size_t>(rec_pos)] = slot;
        set_.RecordUpdated(rec_pos, old.data(), slot.data());
    }
    // The table's own delete: RecordDeleted is told first, then the last slot moves into rec_pos
    // and the end is dropped; when rec_pos is the last, the slot is copied onto itself and
    // removed.
    void Delete(std::int32_t rec_pos, std::int32_t current = 0) {
        const std::int32_t last = Count() - 1;
        set_.RecordDeleted(rec_pos, last, current);
        slots_[static_cast<std::size_t>(rec_pos)] = slots_.back();
        slots_.pop_back();
    }
    // Names in index n's order, each read as a zero-terminated string from the slot's first byte.
    std::vector<std::string> Names(std::int32_t n) {
        std::vector<std::string> out;
        for (const std::int32_t r : set_.Positions(n, Count()).ToVector())
            out.emplace_back(reinterpret_cast<const char*>(slots_[static_cast<std::size_t>(r)].data()));
        return out;
    }

    std::string sequence_ = "ID";
    std::vector<FieldHeaderType> fields_;
    RecordGeometry geometry_;
    std::vector<std::vector<std::byte>> slots_;
    std::uint32_t last_id_ = 0;
    IndexSet set_;
};

// Each refusal must leave the set as it was, two indexes (the sequence index and ByName), checked
// after every case.
TEST_F(IndexSetTest, AddIndexRefusesWithItsMessages) {
    const std::string w = "Error in TKeloDataManager.InternalAddIndex - ";
    set_.AddIndex("ByName", "Name", 0, "", "", Count());
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { set_.AddIndex("", "Name", 0, "", "", 0); }, w + "name is empty."},
        {[&] { set_.AddIndex(std::string(256, 'x'), "Name", 0, "", "", 0); }, w + "name length > .253"},
        {[&] { set_.AddIndex("x", " ; ,", 0, "", "", 0); }, w + "empty field name list"},
        {[&] { set_.InternalAddIndex("x", {"Name"}, {}, {}, 0, false, false, 0); }, w + "empty sort orders list"},
        {[&] { set_.AddIndex("BYNAME", "City", 0, "", "", 0); }, w + "index \"BYNAME\" already exists!"},
        {[&] { set_.AddIndex("x", "Raw", 0, "", "", 0); }, w + "unsupported field type!"},
        {[&] { set_.DeleteIndex(""); }, "Error in TKeloDataManager.DeleteIndex - name is empty."},
        {[&] { set_.DeleteIndex("nope"); }, "Error in TKeloDataManager.DeleteIndex - index \"nope\" doesn't exist!"},
        {[&] { set_.DeleteIndex("@id"); },
         "Error in TKeloDataManager.DeleteIndex - index \"@ID\" is the sequence index and cannot be deleted."},
        {[&] { set_.CheckIndex(2, 0); }, "Error in TKeloDataManager.CheckIndex - index doesn't exist, n = 2"},
    };
    for (const auto& [action, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_THAT(action, ThrowsMessage<Exception>(StrEq(message)));
        EXPECT_EQ(set_.Count(), 2);
    }
    EXPECT_THROW(set_.AddIndex("x", "Name;Town", 0, "", "", 0), KTblException);  // engine error 1067
    // "byname" finds ByName at position 1, since names are matched without ASCII case.
    EXPECT_EQ(set_.DeleteIndex("byname"), 1);
    // The last index stays: refused before anything is removed.
    EXPECT_THAT([&] { set_.DeleteIndex("@ID"); },
                ThrowsMessage<Exception>(StrEq("TKeloDataManager.DeleteIndex - last index deleted!")));
    // The lower-case name still finds "@ID".
    EXPECT_TRUE(set_.IsIndexExists("@id"));
}

// Records 0 and 2 share the name "abc" and differ in City, so the descending City key decides
// their order.
TEST_F(IndexSetTest, FieldListsDirectionsAndCase) {
    for (const auto& [name, city] : std::vector<std::pair<std::string, std::string>>{
             {"abc", "x"}, {"ABD", "y"}, {"abc", "z"}, {"Abc", "a"}})
        Add({name, city});
    // "Name; City" parses to two fields despite the space, and the third argument names City as
    // descending.
    set_.AddIndex("NC", "Name; City", 0, "city", "", Count());
    const IndexHeaderType& header = set_.Header(1);
    EXPECT_THAT(header.indexFields, ElementsAre(0, 1));
    EXPECT_EQ(header.indexOrders[0], 0b01);  // Name ascending, City descending
    EXPECT_THAT(Names(1), ElementsAre("abc", "abc", "Abc", "ABD"));
    set_.AddIndex("@@Name", "Name", ixCaseInsensitive, "", "", Count());
    EXPECT_EQ(Names(2).back(), "ABD");  // abc and Abc equal without case, both before ABD
    EXPECT_EQ(set_.Header(2).indexCaseIns[0], 1);
    set_.AddIndex("Down", "Name", ixDescending, "", "", Count());
    EXPECT_THAT(Names(3), ElementsAre("ABD", "Abc", "abc", "abc"));
}

// Codes 5,1,3,3,9,3 sort to 1,3,3,3,5,9. For code 3 the equal run is positions 1..3, so lower 1
// and upper 4. An absent code 4 gives 4 for both, the slot before 5. Code 10 gives 6, past the
// end.
TEST_F(IndexSetTest, KeySearchFindsTheRunOfEqualKeys) {
    for (const std::int32_t code : {5, 1, 3, 3, 9, 3})
        Add({"n", "c", 0, 0, code});
    set_.AddIndex("ByCode", "Code", 0, "", "", Count());
    const struct {
        std::int32_t code, lower, upper;
    } cases[] = {{3, 1, 4}, {0, 0, 0}, {4, 4, 4}, {9, 5, 6}, {10, 6, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The key is a whole slot; only its Code field counts for ByCode, so its new identifier
        // does not matter.
        const std::vector<std::byte> key = Slot({"", "", 0, 0, c.code});
        EXPECT_EQ(set_.LowerBound(1, key.data(), -1, Count()), c.lower);
        EXPECT_EQ(set_.UpperBound(1, key.data(), -1, Count()), c.upper);
    }
}

// UCode is index 1, and Add places each record at once through index 0 and through UCode, because
// it is unique.
TEST_F(IndexSetTest, UniqueIndexRefusesADuplicateAndKeepsTheSameRecord) {
    set_.AddIndex("UCode", "Code", ixUnique, "", "", Count());
    Add({"a", "", 0, 0, 1});
    Add({"b", "", 0, 0, 2});
    const std::string message = "TKeloDataManager.ovAddRecord - key violation.\r\nTable name = \"T\".\r\nUnique index name = \"UCode\".";
    EXPECT_THAT([&] { Add({"c", "", 0, 0, 2}); }, ThrowsMessage<Exception>(StrEq(message)));
    EXPECT_THROW(Update(0, {"a", "", 0, 0, 2}), Exception);
    // Record 1 already holds code 2, so the update through itself is allowed, while record 0
    // taking code 2 above was refused.
    Update(1, {"b2", "", 0, 0, 2});  // its own key is no violation
    EXPECT_EQ(Count(), 2);
    // The refused add left no entry behind, and the index still holds both records.
    EXPECT_EQ(set_.Positions(1, Count()).Size(), 2u);
}

// A build sorts on keys taken out of the records (a number for one numeric field, a compact row
// otherwise): the order must be that of a stable sort of the records by their key.
TEST_F(IndexSetTest, BuildsInTheOrderOfAStableSortOfTheRecordsByKey) {
    // The amounts include NaN twice, both signed zeros, infinity and a huge negative value, so the
    // build must order these the way CompareKeys does.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double amounts[] = {1.5, -0.0, 0.0, nan, -2, 1.5, std::numeric_limits<double>::infinity(), -1e300, nan, 7};
    const std::int32_t days[] = {3, 0, -5, 1, 3, 2};
    const char* const names[] = {"abc", "ABC", "b", "", "Abd", "abc", "zz"};
    for (int i = 0; i < 120; ++i) {
        // Codes run from -5 to 5, and the name and city lists repeat with different strides, so
        // keys repeat often and ties test stability.
        Row row{names[i % 7], names[(i * 3) % 7], amounts[i % 10], days[i % 6], (i * 37) % 11 - 5};
        // Every ninth record has a null Amount.
        row.null_amount = i % 9 == 4;
        Add(row);
    }
    const Collation collation(EngineLocale::Pinned());
    // The KeyField the engine should resolve for a field; -1 stands for the record identifier,
    // with no type, offset or size.
    const auto key = [&](std::int32_t field, bool descending, bool case_insensitive = false) {
        KeyField k{field, field < 0 ? ftUnknown : fields_[static_cast<std::size_t>(field)].type,
                   field < 0 ? 0 : geometry_.fieldOffsets[static_cast<std::size_t>(field)],
                   field < 0 ? 0 : fields_[static_cast<std::size_t>(field)].size, descending, case_insensitive};
        return k;
    };
    const struct Case {
        const char* fields;
        std::uint8_t options;
        const char* desc;
        std::vector<KeyField> keys;
    } cases[] = {
        {"Code", 0, "", {key(4, false)}},
        {"Code", ixDescending, "", {key(4, true)}},
        {"Amount", 0, "", {key(2, false)}},
        {"Amount", ixDescending, "", {key(2, true)}},
        {"Created", 0, "", {key(3, false)}},
        {"ID", ixDescending, "", {key(-1, true)}},
        {"Name", ixCaseInsensitive, "", {key(0, false, true)}},
        {"City;Code", 0, "Code", {key(1, false), key(4, true)}},
        {"Amount;Name;ID", 0, "Amount", {key(2, true), key(0, false), key(-1, false)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fields) + " " + std::to_string(c.options));
        // "I" plus the current count gives each case a name no earlier case used.
        const std::string name = "I" + std::to_string(set_.Count());
        set_.AddIndex(name, c.fields, c.options, c.desc, "", Count());
        std::vector<std::int32_t> expected(static_cast<std::size_t>(Count()));
        std::iota(expected.begin(), expected.end(), 0);
        // Stable by record position, so equal keys must keep ascending positions in the built
        // index.
        std::stable_sort(expected.begin(), expected.end(), [&](std::int32_t a, std::int32_t b) {
            return collation.CompareKeys(c.keys, geometry_, slots_[static_cast<std::size_t>(a)].data(),
                                         slots_[static_cast<std::size_t>(b)].data()) < 0;
        });
        EXPECT_EQ(set_.Positions(set_.IndexNo(name), Count()).ToVector(), expected);
    }
}

// Records added through another index are placed in this one later, together: the order must be
// the one placing each record at once gives, equal keys included, for batches placed one by one
// and merged alike.
TEST_F(IndexSetTest, AddedRecordsPlacedLaterStandWherePlacingEachAtOncePutsThem) {
    // Both indexes have the same key. Adds go through AtOnce (current 1), so it places each record
    // at once while Later, not unique, collects them.
    set_.AddIndex("AtOnce", "Code;Created", 0, "Created", "", Count());
    set_.AddIndex("Later", "Code;Created", 0, "Created", "", Count());
    std::mt19937 rng(7);
    const auto row = [&] {
        // The braced list is evaluated left to right, so Created takes 0..2 and Code 0..59 in a
        // fixed order; few key values mean many equal keys.
        return Row{"n", "c", 0, static_cast<std::int32_t>(rng() % 3), static_cast<std::int32_t>(rng() % 60)};
    };
    // A random position among the current records.
    const auto any = [&] { return static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(Count())); };
    // Batches of one up to 500 records, to exercise both small and large placements of collected
    // records.
    for (const int batch : {1, 1, 2, 1, 3, 2, 1, 300, 1, 2, 40, 500, 3, 1, 5, 2, 7}) {
        SCOPED_TRACE(batch);
        for (int i = 0; i < batch; ++i) Add(row(), 1);
        // A record updated (its slot already new) or deleted while others wait, the newest too.
        Update(batch % 2 == 0 ? Count() - 1 : any(), row());
        if (batch % 3 == 2) Delete(any(), 1);
        // Positions on Later places its collected records; the result must match AtOnce entry for
        // entry.
        ASSERT_EQ(set_.Positions(2, Count()).ToVector(), set_.Positions(1, Count()).ToVector());
        ASSERT_EQ(set_.CheckIndex(2, Count()), -1);
    }
}

// Adds, updates and deletes at random on several kinds of index, every index checked in order
// and against a fresh build after each step.
TEST_F(IndexSetTest, RandomChangesKeepEveryIndexInOrder) {
    // Besides the sequence index: a case-insensitive, a descending, a three-field mixed-direction,
    // a float and a date index, all kept through changes made via index 0.
    set_.AddIndex("CI", "Name", ixCaseInsensitive, "", "", Count());
    set_.AddIndex("Desc", "City", ixDescending, "", "", Count());
    set_.AddIndex("Multi", "City;Amount;Name", 0, "Amount", "", Count());
    set_.AddIndex("Amt", "Amount", 0, "", "", Count());
    set_.AddIndex("Date", "Created", 0, "", "", Count());
    std::mt19937 rng(42);
    const auto pick = [&](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(rng); };
    const char* const words[] = {"abc", "ABC", "Abd", "b", "", "\xE1x", "zz", "a b"};
    const auto random_row = [&] {
        // Amount from -2 to 2, Created from -1 to 4, Code from 0 to 99.
        Row row{words[pick(8)], words[pick(8)], static_cast<double>(pick(5)) - 2, pick(6) - 1, pick(100)};
        if (pick(6) == 0) row.amount = std::numeric_limits<double>::quiet_NaN();
        row.null_amount = pick(8) == 0;
        return row;
    };
    // Half the steps add, three in ten update and one in five delete, so the table grows; the
    // final check requires more than 50 records.
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE(step);
        const int op = pick(10);
        // An empty table can only be added to.
        if (Count() == 0 || op < 5)
            Add(random_row());
        else if (op < 8)
            Update(pick(Count()), random_row());
        else
            Delete(pick(Count()));
        for (std::int32_t n = 0; n < set_.Count(); ++n) {
            ASSERT_EQ(set_.CheckIndex(n, Count()), -1) << set_.Header(n).name;
            const std::vector<std::int32_t> entries = set_.Positions(n, Count()).ToVector();
            // Entries must be distinct, as many as the records, and none above Count() - 1.
            ASSERT_EQ(std::set<std::int32_t>(entries.begin(), entries.end()).size(), slots_.size());
            ASSERT_EQ(*std::max_element(entries.begin(), entries.end()), Count() - 1);
        }
    }
    ASSERT_GT(Count(), 50);
}

// Identifiers handed out of order (as a repair does), changed by updates and moved by deletes: a
// search of the sequence index by identifier always lands on the record that has it.
TEST_F(IndexSetTest, SearchByIdentifierFollowsEveryChange) {
    // Records get identifiers drawn at random, not from Slot's counter, so the sequence index
    // receives them out of order.
    std::mt19937 rng(7);
    const auto pick = [&](std::uint32_t bound) { return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(rng); };
    std::set<std::uint32_t> used;
    // A random identifier from 1 to 5000 that no current record holds; used mirrors the
    // identifiers in slots_.
    const auto fresh_id = [&] {
        std::uint32_t id;
        do id = 1 + pick(5000);
        while (!used.insert(id).second);
        return id;
    };
    const auto id_of = [&](std::int32_t p) { return GetRecordId(slots_[static_cast<std::size_t>(p)].data(), geometry_); };
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const std::uint32_t op = pick(10);
        if (Count() == 0 || op < 5) {
            std::vector<std::byte> slot = Slot({"n", "c"});
            SetRecordId(slot.data(), geometry_, fresh_id());
            set_.CheckUnique(slot.data(), -1, "add", "T", Count());
            slots_.push_back(std::move(slot));
            // Placed through index 0, the sequence index itself.
            set_.RecordAdded(Count() - 1, slots_.back().data(), 0);
        } else if (op < 7) {
            const auto p = static_cast<std::int32_t>(pick(static_cast<std::uint32_t>(Count())));
            // A copy of the slot with only its identifier changed, so the update moves the
            // record's entry in the sequence index.
            std::vector<std::byte> slot = slots_[static_cast<std::size_t>(p)];
            used.erase(id_of(p));
            SetRecordId(slot.data(), geometry_, fresh_id());
            const std::vector<std::byte> old = slots_[static_cast<std::size_t>(p)];
            slots_[static_cast<std::size_t>(p)] = slot;
            set_.RecordUpdated(p, old.data(), slot.data());
        } else {
            const auto p = static_cast<std::int32_t>(pick(static_cast<std::uint32_t>(Count())));
            used.erase(id_of(p));
            Delete(p);
        }
        // A zeroed slot carrying only the identifier searched for.
        std::vector<std::byte> key(static_cast<std::size_t>(geometry_.recInfoBufferSize));
        // A random identifier that may be absent, then the smallest and largest in use.
        for (const std::uint32_t id : {1 + pick(5000), *used.begin(), *used.rbegin()}) {
            SetRecordId(key.data(), geometry_, id);
            const auto lower = static_cast<std::size_t>(set_.LowerBound(0, key.data(), -1, Count()));
            const auto upper = static_cast<std::size_t>(set_.UpperBound(0, key.data(), -1, Count()));
            const PositionArray& order = set_.Positions(0, Count());
            // The sequence index ascends by identifier, so the lower bound equals the number of
            // identifiers in use below id, and the upper bound is one more only when id is in use.
            const auto below = static_cast<std::size_t>(std::distance(used.begin(), used.lower_bound(id)));
            ASSERT_EQ(lower, below) << id;
            ASSERT_EQ(upper, below + used.count(id)) << id;
            if (used.count(id) != 0) {
                // When id is in use, the entry at the lower bound is the record that holds it.
                ASSERT_EQ(id_of(order.At(lower)), id);
            }
        }
    }
    // After all changes, index 0 is still in order.
    EXPECT_EQ(set_.CheckIndex(0, Count()), -1);
}

}  // namespace
}  // namespace kelo
