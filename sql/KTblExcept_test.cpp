/*
 * Checks KTblException and its message table: a native error code selects an error code and a
 * message, arguments fill the message's %s and %d slots, and a non-empty component goes in front
 * as a prefix. The table-wide test walks every code from KTblNativeCodes and fills each message
 * through FormatKTblMessage with arguments built by ArgumentsFor. It then checks that exactly the
 * non-empty message indexes are reached. Arguments that do not match a message's slots must throw
 * std::logic_error.
 */
#include "sql/KTblExcept.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>

namespace kelo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(KTblException, TextsOfRepresentativeCodes) {
    struct Case {
        std::function<KTblException()> make;
        std::int32_t error_code;
        std::string text;
    };
    // Each case builds an exception and gives the ErrorCode and what() it must yield. The text
    // always ends in " - Native error: " and the native code zero-padded to five characters, as in
    // 01084; the expected 000-1 puts the padding ahead of the minus sign. A code the table does
    // not know gives error code 0 and "Unknown error".
    const std::vector<Case> cases = {
        {[] { return KTblException(1084); }, 105, "Database handle owned by a different session - Native error: 01084"},
        {[] { return KTblException(-1); }, 0, "Unknown error - Native error: 000-1"},
        {[] { return KTblException(-12345); }, 0, "Unknown error - Native error: -12345"},
        {[] { return KTblException(999999); }, 0, "Unknown error - Native error: 999999"},
        {[] { return KTblException(1051, {"Name"}, "Query1"); }, 83,
         "Query1: Column 'Name' from ORDER BY clause not found - Native error: 01051"},
        {[] { return KTblException(1051, {"Name"}, ""); }, 83,
         "Column 'Name' from ORDER BY clause not found - Native error: 01051"},
        {[] {
             // Four arguments fill four slots in order and the bool true is written as 1; with no
             // component there is no prefix.
             return KTblException(50, {"T", "Shop", "/data/shop.kdb", true});
         },
         4,
         "Cannot open table 'T'. DatabaseName = Shop, DatabaseFileName = /data/shop.kdb, InMemory = 1. - Native "
         "error: 00050"},
        {[] { return KTblException(2158, {-5}); }, 188,
         "AutoInc uniqueness violation. Update or insert of duplicate AutoInc value (-5) failed  - Native error: "
         "02158"},
        // Without arguments the slots stay as they are.
        {[] { return KTblException(1072, {}, "Session1"); }, 93,
         "Session1: Invalid session name '%s' - Native error: 01072"},
        // User text is inserted, never read as a format.
        // A braced text of any string type is an argument, never the component.
        {[] {
             const std::string_view name = "Reports";
             return KTblException(1072, {name});
         },
         93, "Invalid session name 'Reports' - Native error: 01072"},
        {[] {
             const std::string name = "Reports";
             return KTblException(1072, {name});
         },
         93, "Invalid session name 'Reports' - Native error: 01072"},
        {[] { return KTblException(1072, {"50%d %s %"}); }, 93,
         "Invalid session name '50%d %s %' - Native error: 01072"},
        {[] {
             // Numbers fill %d slots, here a line and a column.
             return KTblException(3, {7, 12});
         },
         3, "Unterminated string at line 7, column 12 - Native error: 00003"},
    };
    for (const Case& c : cases) {
        // The expected text labels any failure, because it is what tells the cases apart.
        SCOPED_TRACE(c.text);
        const KTblException e = c.make();
        EXPECT_EQ(e.what(), c.text);
        EXPECT_EQ(e.ErrorCode(), c.error_code);
    }
}

// Pairs are (native code, expected error code). Neighbours just outside a range or list, such as
// 87, 1094 or 2162, must fall back to 0.
TEST(KTblException, NativeCodesSelectTheirMessages) {
    // Both ends of ranges and single codes of a list.
    const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
        {0, 0},      {1, 1},     {18, 8},    {19, 8},     {20, 17},    {21, 17},   {44, 29},  {46, 17},
        {85, 80},    {86, 180},  {87, 0},    {1000, 0},   {1001, 71},  {1002, 71}, {1094, 0}, {1093, 113},
        {2000, 151}, {2012, 73}, {2013, 73}, {2089, 176}, {2091, 176}, {2161, 73}, {2162, 0}, {-1, 0},
        {3000, 0},   {3001, 189}, {3005, 193}, {3010, 42}, {3011, 111}, {3017, 199}, {3018, 161}, {3019, 0},
    };
    for (const auto& [native, error_code] : cases) {
        SCOPED_TRACE(native);
        EXPECT_EQ(KTblErrorCodeOf(native), error_code);
    }
}

// The arguments a message's slots ask for: texts name their slot, numbers count up.
std::vector<KTblArg> ArgumentsFor(std::string_view message) {
    // Each argument can be found in the filled text: '%s at %d' yields {"<text 0>", 1001}, because
    // a number is 1000 plus its position. A '%' in last place is never read, because i + 1 must
    // stay inside the message.
    std::vector<KTblArg> args;
    for (std::size_t i = 0; i + 1 < message.size(); ++i) {
        if (message[i] != '%') continue;
        if (message[i + 1] == 's') args.emplace_back("<text " + std::to_string(args.size()) + ">");
        if (message[i + 1] == 'd') args.emplace_back(static_cast<int>(1000 + args.size()));
    }
    return args;
}

TEST(KTblException, EveryNativeCodeOfTheTableFormats) {
    const std::vector<std::int32_t> natives = KTblNativeCodes();
    // The table holds exactly 360 native codes, so adding or removing one means changing this
    // count.
    EXPECT_EQ(natives.size(), 360u);
    std::set<std::int32_t> selected;
    for (std::int32_t native : natives) {
        SCOPED_TRACE(native);
        const std::int32_t code = KTblErrorCodeOf(native);
        const std::string_view message = KTblMessage(code);
        ASSERT_FALSE(message.empty());
        // Collects every message index reached, for the reachability check below.
        selected.insert(code);
        const std::vector<KTblArg> args = ArgumentsFor(message);
        const std::string filled = FormatKTblMessage(message, args);
        // No '%' may survive, so every slot was recognised and filled, and each generated argument
        // must then appear in the result.
        EXPECT_THAT(filled, Not(HasSubstr("%")));
        for (std::size_t i = 0; i < args.size(); ++i)
            EXPECT_THAT(filled, HasSubstr(args[i].IsNumber() ? std::to_string(args[i].Number()) : args[i].Text()));
        char suffix[32];
        // %05d gives the suffix padding of a non-negative code, e.g. 50 becomes 00050.
        std::snprintf(suffix, sizeof suffix, " - Native error: %05d", native);
        // With no arguments the message is kept unchanged, slots included, behind the "Table1: "
        // prefix.
        EXPECT_EQ(KTblException(native, {}, "Table1").what(), "Table1: " + std::string(message) + suffix);
    }
    // Every non-empty message is reachable; the empty ones (46-70, 114-150) never are.
    for (std::int32_t code = 0; code < kKTblMessageCount; ++code) {
        SCOPED_TRACE(code);
        // Indexes in these two bands must be blank and unreachable; every other index must have
        // text and be selected by at least one native code.
        const bool empty = (code >= 46 && code <= 70) || (code >= 114 && code <= 150);
        EXPECT_EQ(KTblMessage(code).empty(), empty);
        EXPECT_EQ(selected.count(code) == 1, !empty);
    }
}

TEST(KTblException, ArgumentsNotMatchingTheSlotsAreAProgrammingError) {
    // Each case breaks its message's slots: too many texts, a number for a text, a text for a
    // number, too few numbers, or an argument for a message with no slots.
    const std::vector<std::pair<std::int32_t, std::function<void()>>> cases = {
        {1051, [] { KTblException(1051, {"a", "b"}); }}, {1051, [] { KTblException(1051, {5}); }},
        {3, [] { KTblException(3, {"7", 12}); }},        {3, [] { KTblException(3, {7}); }},
        {1084, [] { KTblException(1084, {"x"}); }},
    };
    for (const auto& [native, make] : cases) {
        SCOPED_TRACE(native);
        EXPECT_THROW(make(), std::logic_error);
    }
}

}  // namespace
}  // namespace kelo
