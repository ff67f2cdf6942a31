/*
 * Tests PositionArray, an ordered sequence of distinct non-negative record numbers that answers
 * both ways: At gives the record at a position, and PositionOf gives the position of a record or
 * -1. Each test mirrors the array in a plain vector and compares the two after every change.
 * Assign bulk-loads the array with a bound on record values. AttachKeys adds ascending keys that
 * KeyBound searches. Any misuse must throw Exception and leave the contents unaltered.
 */
#include "engine/PositionArray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "base/Exception.h"

namespace kelo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Every operation checked against a plain vector, through growth to thousands of entries (block
// splits), shrinking to nothing (merges and removed blocks) and growing again (reused blocks).
TEST(PositionArray, RandomOperationsMatchAVectorModel) {
    // A fixed seed makes every failing step reproducible, and the SCOPED_TRACE below names that
    // step.
    std::mt19937 rng(20);
    PositionArray array;
    std::vector<std::int32_t> model;
    // A shuffled pool of 20000 distinct record numbers. Inserts take from its back and erasures
    // return to it, so no record is ever held twice, which Insert would refuse.
    std::vector<std::int32_t> unused(20000);
    std::iota(unused.begin(), unused.end(), 0);
    std::shuffle(unused.begin(), unused.end(), rng);
    // A uniform index in [0, bound). Callers pass at least 1: erasures, moves, sets and reads only
    // run on a non-empty model, and inserts pass size + 1.
    const auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng); };

    for (int phase = 0; phase < 3; ++phase) {
        // Phases 0 and 2 grow; phase 1 shrinks.
        const bool growing = phase != 1;
        for (int step = 0; step < 12000; ++step) {
            SCOPED_TRACE("phase " + std::to_string(phase) + " step " + std::to_string(step));
            const std::size_t op = pick(10);
            // An empty model always inserts. When growing, op 0..4 inserts (half the steps), 5..6
            // erases, 7 moves, 8 sets and 9 reads. When shrinking, only 0..1 insert, so erasures
            // (2..6) outnumber inserts.
            if (model.empty() || (growing ? op < 5 : op < 2)) {
                // Any position from 0 to size, so appending at the end is covered too.
                const std::size_t k = pick(model.size() + 1);
                const std::int32_t record = unused.back();
                unused.pop_back();
                array.Insert(k, record);
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(k), record);
            } else if (op < 7) {
                const std::size_t k = pick(model.size());
                // Erase returns the record it removed, which must equal the model's entry at k.
                ASSERT_EQ(array.Erase(k), model[k]);
                unused.push_back(model[k]);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(k));
            } else if (op < 8) {
                // to indexes the sequence after from is removed, matching the erase-then-insert on
                // the model below; from == to leaves the order unchanged.
                const std::size_t from = pick(model.size()), to = pick(model.size());
                array.MoveTo(from, to);
                const std::int32_t record = model[from];
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(from));
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(to), record);
            } else if (op < 9) {
                const std::size_t k = pick(model.size());
                const std::int32_t record = unused.back();
                unused.pop_back();
                // Set swaps in a fresh record from the pool, and the replaced record goes back to
                // the pool.
                array.Set(k, record);
                unused.push_back(model[k]);
                model[k] = record;
            } else {
                const std::size_t k = pick(model.size());
                ASSERT_EQ(array.At(k), model[k]);
                ASSERT_EQ(array.PositionOf(model[k]), static_cast<std::int64_t>(k));
                // The pool's back is held by no entry, so PositionOf must report it absent.
                ASSERT_EQ(array.PositionOf(unused.back()), -1);
            }
            ASSERT_EQ(array.Size(), model.size());
            // The full contents are compared only every thousandth step, while Size is checked on
            // every step.
            if (step % 1000 == 999) {
                ASSERT_EQ(array.ToVector(), model);
            }
        }
        if (phase == 1) {
            // Erasing at the front until the model is empty drives the array to nothing before
            // phase 2 grows it again.
            while (!model.empty()) {
                unused.push_back(array.Erase(0));
                model.erase(model.begin());
            }
            EXPECT_TRUE(array.Empty());
        }
    }
    // A final sweep checks every remaining position in both directions.
    for (std::size_t k = 0; k < model.size(); ++k) {
        ASSERT_EQ(array.At(k), model[k]);
        ASSERT_EQ(array.PositionOf(model[k]), static_cast<std::int64_t>(k));
    }
}

TEST(PositionArray, AssignKeepsOrderAndAnswersBothWays) {
    // The sizes cover an empty array, one entry, two neighbouring counts and 100000.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{384}, std::size_t{385}, std::size_t{100000}}) {
        SCOPED_TRACE(n);
        std::vector<std::int32_t> entries(n);
        std::iota(entries.rbegin(), entries.rend(), 0);  // descending: position k holds n-1-k
        PositionArray array;
        // The second argument bounds the record values; the bound n fits because the entries are
        // 0..n-1.
        array.Assign(entries, n);
        EXPECT_EQ(array.ToVector(), entries);
        // Every 97th position is sampled in both directions.
        for (std::size_t k = 0; k < n; k += 97) {
            ASSERT_EQ(array.At(k), entries[k]);
            ASSERT_EQ(array.PositionOf(entries[k]), static_cast<std::int64_t>(k));
        }
        // n is one past the largest loaded record, so it is free to insert.
        array.Insert(n, static_cast<std::int32_t>(n));  // appending after a bulk load
        EXPECT_EQ(array.At(n), static_cast<std::int32_t>(n));
    }
}

// Keys kept beside the entries through inserts, erasures, replaced records, block splits and merges:
// searches by key answer as a lower and upper bound over the model's keys would.
TEST(PositionArray, KeysTravelWithTheirEntries) {
    std::mt19937 rng(21);
    const auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng); };
    struct Entry {
        std::int32_t record;
        std::uint32_t key;
    };
    std::vector<Entry> model;
    std::vector<std::uint32_t> key_of(300);
    std::vector<std::int32_t> entries(300);
    // Records 0, 1 and 2 get key 0, records 3..5 get key 10, and so on up to key 990 for records
    // 297..299.
    for (std::size_t r = 0; r < entries.size(); ++r) {
        entries[r] = static_cast<std::int32_t>(r);
        key_of[r] = static_cast<std::uint32_t>(r / 3 * 10);  // runs of equal keys
        model.push_back({static_cast<std::int32_t>(r), key_of[r]});
    }
    PositionArray array;
    array.Assign(entries, entries.size());
    // key_of is indexed by record number; the keys ascend in array order because the entries are
    // 0..299 in order.
    ASSERT_TRUE(array.AttachKeys(key_of));
    std::int32_t next_record = 300;
    // KeyBound(key, false) must equal the lower bound over the model's keys, and KeyBound(key,
    // true) the upper bound.
    const auto check = [&](std::uint32_t key) {
        const auto lower = std::lower_bound(model.begin(), model.end(), key, [](const Entry& e, std::uint32_t k) { return e.key < k; });
        const auto upper = std::upper_bound(model.begin(), model.end(), key, [](std::uint32_t k, const Entry& e) { return k < e.key; });
        ASSERT_EQ(array.KeyBound(key, false), static_cast<std::size_t>(lower - model.begin()));
        ASSERT_EQ(array.KeyBound(key, true), static_cast<std::size_t>(upper - model.begin()));
    };
    for (int step = 0; step < 30000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // The first half grows on 70% of steps and the second half on 30%, so the array rises and
        // then falls.
        const bool grow = step < 15000 ? pick(10) < 7 : pick(10) < 3;
        if (model.empty() || grow) {
            const auto key = static_cast<std::uint32_t>(pick(40000));
            // Inserting at the upper bound keeps keys ascending and places the new entry after any
            // equal keys.
            const auto at = static_cast<std::size_t>(
                std::upper_bound(model.begin(), model.end(), key, [](std::uint32_t k, const Entry& e) { return k < e.key; }) -
                model.begin());
            array.Insert(at, next_record, key);
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), {next_record++, key});
        } else if (pick(4) != 0) {
            const std::size_t k = pick(model.size());
            ASSERT_EQ(array.Erase(k), model[k].record);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(k));
        } else if (pick(2) == 0) {
            const std::size_t k = pick(model.size());
            // Set changes only the record; the key at that position stays, as model[k].key shows.
            array.Set(k, next_record);
            model[k].record = next_record++;
        } else {
            // A move inside a run of equal keys keeps them ascending.
            const std::size_t from = pick(model.size());
            std::size_t to = from;
            while (to + 1 < model.size() && model[to + 1].key == model[from].key && pick(2) == 0) ++to;
            array.MoveTo(from, to);
            const Entry moved = model[from];
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(from));
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(to), moved);
            ASSERT_EQ(array.At(to), moved.record);
        }
        ASSERT_EQ(array.Size(), model.size());
        // Inserted keys are at most 39999, so draws of 40000..40009 exceed every key and both
        // bounds must equal Size.
        check(static_cast<std::uint32_t>(pick(40010)));
        if (!model.empty()) check(model[pick(model.size())].key);
    }
    check(0);
    check(UINT32_MAX);
    EXPECT_TRUE(array.HasKeys());

    // Keys that do not ascend in the array's order are refused, and a new content drops them.
    std::vector<std::uint32_t> descending(entries.size());
    // Keys run from 300 down to 1.
    for (std::size_t r = 0; r < entries.size(); ++r) descending[r] = static_cast<std::uint32_t>(entries.size() - r);
    array.Assign(entries, entries.size());
    EXPECT_FALSE(array.HasKeys());
    EXPECT_FALSE(array.AttachKeys(descending));
    EXPECT_FALSE(array.HasKeys());
    // Without attached keys, KeyBound throws.
    EXPECT_THROW(array.KeyBound(1, false), Exception);
    EXPECT_FALSE(array.AttachKeys(std::vector<std::uint32_t>(10)));  // records without a key
}

TEST(PositionArray, MisuseIsRefusedAndLeavesTheArrayIntact) {
    PositionArray array;
    // A bound of 3 allows records 0..2.
    array.Assign(std::vector<std::int32_t>{2, 0, 1}, 3);
    // The positions used in the cases reach past size 3 or reuse held records 0 and 1. Each case
    // must throw and leave {2, 0, 1} untouched.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"insert a held record", [&] { array.Insert(0, 1); }},
        {"insert a negative record", [&] { array.Insert(0, -1); }},
        {"insert past the end", [&] { array.Insert(4, 7); }},
        {"erase past the end", [&] { array.Erase(3); }},
        {"move past the end", [&] { array.MoveTo(0, 3); }},
        {"set a held record", [&] { array.Set(0, 0); }},
        {"read past the end", [&] { array.At(3); }},
    };
    for (const auto& [name, action] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(action(), Exception);
        EXPECT_THAT(array.ToVector(), ElementsAre(2, 0, 1));
    }
    // Record 3 is not held, and neither is a negative number; both give -1.
    EXPECT_EQ(array.PositionOf(3), -1);
    EXPECT_EQ(array.PositionOf(-5), -1);

    // The bad inputs are a duplicate record, a negative record and a record not below the bound of
    // 3.
    for (const std::vector<std::int32_t>& bad :
         {std::vector<std::int32_t>{0, 1, 0}, std::vector<std::int32_t>{0, -2}, std::vector<std::int32_t>{0, 3}}) {
        EXPECT_THROW(array.Assign(bad, 3), Exception);
        // A failed Assign leaves the array empty rather than keeping {2, 0, 1}.
        EXPECT_TRUE(array.Empty());
    }
    // The bound may exceed every value given.
    array.Assign(std::vector<std::int32_t>{5, 4}, 6);
    EXPECT_THAT(array.ToVector(), ElementsAreArray({5, 4}));
}

}  // namespace
}  // namespace kelo
