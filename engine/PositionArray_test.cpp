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
    std::mt19937 rng(20);
    PositionArray array;
    std::vector<std::int32_t> model;
    std::vector<std::int32_t> unused(20000);
    std::iota(unused.begin(), unused.end(), 0);
    std::shuffle(unused.begin(), unused.end(), rng);
    const auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng); };

    for (int phase = 0; phase < 3; ++phase) {
        const bool growing = phase != 1;
        for (int step = 0; step < 12000; ++step) {
            SCOPED_TRACE("phase " + std::to_string(phase) + " step " + std::to_string(step));
            const std::size_t op = pick(10);
            if (model.empty() || (growing ? op < 5 : op < 2)) {
                const std::size_t k = pick(model.size() + 1);
                const std::int32_t record = unused.back();
                unused.pop_back();
                array.Insert(k, record);
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(k), record);
            } else if (op < 7) {
                const std::size_t k = pick(model.size());
                ASSERT_EQ(array.Erase(k), model[k]);
                unused.push_back(model[k]);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(k));
            } else if (op < 8) {
                const std::size_t from = pick(model.size()), to = pick(model.size());
                array.MoveTo(from, to);
                const std::int32_t record = model[from];
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(from));
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(to), record);
            } else if (op < 9) {
                const std::size_t k = pick(model.size());
                const std::int32_t record = unused.back();
                unused.pop_back();
                array.Set(k, record);
                unused.push_back(model[k]);
                model[k] = record;
            } else {
                const std::size_t k = pick(model.size());
                ASSERT_EQ(array.At(k), model[k]);
                ASSERT_EQ(array.PositionOf(model[k]), static_cast<std::int64_t>(k));
                ASSERT_EQ(array.PositionOf(unused.back()), -1);
            }
            ASSERT_EQ(array.Size(), model.size());
            if (step % 1000 == 999) {
                ASSERT_EQ(array.ToVector(), model);
            }
        }
        if (phase == 1) {
            while (!model.empty()) {
                unused.push_back(array.Erase(0));
                model.erase(model.begin());
            }
            EXPECT_TRUE(array.Empty());
        }
    }
    for (std::size_t k = 0; k < model.size(); ++k) {
        ASSERT_EQ(array.At(k), model[k]);
        ASSERT_EQ(array.PositionOf(model[k]), static_cast<std::int64_t>(k));
    }
}

TEST(PositionArray, AssignKeepsOrderAndAnswersBothWays) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{384}, std::size_t{385}, std::size_t{100000}}) {
        SCOPED_TRACE(n);
        std::vector<std::int32_t> entries(n);
        std::iota(entries.rbegin(), entries.rend(), 0);  // descending: position k holds n-1-k
        PositionArray array;
        array.Assign(entries);
        EXPECT_EQ(array.ToVector(), entries);
        for (std::size_t k = 0; k < n; k += 97) {
            ASSERT_EQ(array.At(k), entries[k]);
            ASSERT_EQ(array.PositionOf(entries[k]), static_cast<std::int64_t>(k));
        }
        array.Insert(n, static_cast<std::int32_t>(n));  // appending after a bulk load
        EXPECT_EQ(array.At(n), static_cast<std::int32_t>(n));
    }
}

TEST(PositionArray, MisuseIsRefusedAndLeavesTheArrayIntact) {
    PositionArray array;
    array.Assign(std::vector<std::int32_t>{2, 0, 1});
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
    EXPECT_EQ(array.PositionOf(3), -1);
    EXPECT_EQ(array.PositionOf(-5), -1);

    for (const std::vector<std::int32_t>& bad : {std::vector<std::int32_t>{0, 1, 0}, std::vector<std::int32_t>{0, -2}}) {
        EXPECT_THROW(array.Assign(bad), Exception);
        EXPECT_TRUE(array.Empty());
    }
    array.Assign(std::vector<std::int32_t>{5, 4});
    EXPECT_THAT(array.ToVector(), ElementsAreArray({5, 4}));
}

}  // namespace
}  // namespace kelo
