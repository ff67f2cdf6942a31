/*
 * Tests the filter language on a five-record table built in memory. A first test covers TBitsArray
 * on its own. The fixture then creates a table with a field of each kind, fills it row by row, and
 * runs filters through a TSearchParser over a TableSearchTarget. Select checks that Parse's
 * whole-table result and IsRecordMatches agree on every record, and returns the identifiers
 * selected. Shape renders the operation list that PreParse built. Further tests cover error
 * messages, what a failed PreParse leaves behind, and Parse following records added after the text
 * was read.
 */
#include "engine/SearchParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "engine/DataManager.h"
#include "engine/TableSearch.h"
#include "filestore/MemoryFile.h"
#include "platform/DayCount.h"

namespace kelo {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// a keeps 1, 2 and 4, and b keeps 2, 3 and 4, so AndBits leaves 2 and 4. After OrBits a holds 2, 3
// and 4, and NotBits over six entries turns that into 0, 1 and 5, which the finds then walk.
// FindNext keeps giving -1 once it has passed the last match.
TEST(TBitsArray, CombinesAndFinds) {
    TBitsArray a(6), b(6);
    for (const std::int32_t i : {1, 2, 4}) a.SetBit(i, 1);
    for (const std::int32_t i : {2, 3, 4}) b.SetBit(i, 7);  // stored as 1
    a.AndBits(b);
    EXPECT_EQ(a.FindFirst(1), 2);
    EXPECT_EQ(a.FindNext(), 4);
    EXPECT_EQ(a.FindNext(), -1);
    EXPECT_EQ(a.FindNext(), -1);
    a.OrBits(b);
    a.NotBits();
    EXPECT_EQ(a.FindFirst(1), 0);
    EXPECT_EQ(a.FindNext(), 1);
    EXPECT_EQ(a.FindNext(), 5);
    EXPECT_EQ(a.FindFirst(0), 2);
    a.AndBit(0, 0);
    a.OrBit(3, 1);
    EXPECT_EQ(a.GetBit(0), 0);
    EXPECT_EQ(a.GetBit(3), 1);
    // Growing from 6 to 8 entries adds entries that read 0. SetBits(1) then sets all eight, so no
    // 0 is left to find.
    a.SetSize(8);
    EXPECT_EQ(a.bitCount(), 8);
    EXPECT_EQ(a.GetBit(7), 0);
    a.SetBits(1);
    EXPECT_EQ(a.FindFirst(0), -1);

    // Indices are checked against 0..bitCount()-1, and the message names that range. AndBits
    // refuses arrays of different sizes (here 8 and 6) instead of combining them.
    EXPECT_THAT([&] { a.SetBit(8, 1); }, ThrowsMessage<Exception>(StrEq("TBitsArray.SetBit - bitNo 8 is outside 0..7")));
    EXPECT_THAT([&] { a.GetBit(-1); }, ThrowsMessage<Exception>(StrEq("TBitsArray.GetBit - bitNo -1 is outside 0..7")));
    EXPECT_THAT([&] { a.AndBits(b); },
                ThrowsMessage<Exception>(StrEq("TBitsArray.AndBits - arrays of 8 and 6 entries")));
}

// A small table with a value of every kind and nulls in between:
//   ID  Name      Age  City     Born        Active  Notes  Score  Full Name  Wide     Memo
//   1   Anna      30   Berlin   1990-05-01  true    x      1.5    A B        Anna     hello world
//   2   O'Brien   45   Bern     1980-01-02  false   -      2.25   -          Olaf     (empty)
//   3   -         -    Paris    -           -       y      -      C D        -        -
//   4   bob       25   -        2000-12-31  true    x      -1     -          bob      Hello
//   5   Élodie    30   berlin   1990-05-01  false   -      0      E F        Ännchen  -
class FilterTable : public ::testing::Test {
protected:
    // An empty optional or a null pointer makes the field null. memo defaults to null, so rows
    // that leave it out get a null memo, while record 2's "" is an empty memo that is not null.
    struct Row {
        const char* name;
        std::optional<std::int32_t> age;
        const char* city;
        const char* born;
        std::optional<bool> active;
        const char* notes;
        std::optional<double> score;
        const char* full_name;
        const char* wide;
        const char* memo = nullptr;
    };

    // The creating data manager lives only inside the inner block, so dm_ opens the finished table
    // afresh before any rows are added.
    void SetUp() override {
        {
            TKeloDataManager creator("People", files_);
            creator.CreateTable({{"ID", ftAutoInc},
                                 {"Name", ftString, 20},
                                 {"Age", ftInteger},
                                 {"City", ftString, 20},
                                 {"Born", ftDate},
                                 {"Active", ftBoolean},
                                 {"Notes", ftString, 10},
                                 {"Score", ftFloat},
                                 {"Full Name", ftString, 10},
                                 {"Wide", ftWideString, 20},
                                 {"Memo", ftMemo}},
                                {}, false, 1000);
        }
        dm_ = std::make_unique<TKeloDataManager>("People", files_);
        ASSERT_EQ(dm_->OpenTable(), kOpenOk) << dm_->LastOpenError();
        const Row rows[] = {
            {"Anna", 30, "Berlin", "1990-05-01", true, "x", 1.5, "A B", "Anna", "hello world"},
            {"O'Brien", 45, "Bern", "1980-01-02", false, nullptr, 2.25, nullptr, "Olaf", ""},
            {nullptr, {}, "Paris", nullptr, {}, "y", {}, "C D", nullptr},
            {"bob", 25, nullptr, "2000-12-31", true, "x", -1, nullptr, "bob", "Hello"},
            {"\xc9lodie", 30, "berlin", "1990-05-01", false, nullptr, 0, "E F", "\xc4nnchen"},
        };
        // Rows are added in order and each takes the next identifier, so the records carry
        // identifiers 1 to 5, the numbers the cases below expect.
        for (const Row& row : rows) Add(row);
        target_ = std::make_unique<TableSearchTarget>(*dm_);
        parser_ = std::make_unique<TSearchParser>(*target_);
    }

    // Builds one record image and appends it. The slot is value-initialised to zero bytes, so a
    // text copied without its terminator is still followed by a zero when it is shorter than its
    // field. Every field gets its null flag, and numbers are stored little-endian at the field's
    // offset.
    void Add(const Row& row) {
        const RecordGeometry& g = dm_->Geometry();
        std::vector<std::byte> slot(static_cast<std::size_t>(g.recInfoBufferSize));
        const auto at = [&](const char* field) { return slot.data() + g.fieldOffsets[static_cast<std::size_t>(No(field))]; };
        const auto null = [&](const char* field, bool is_null) { SetFieldNull(slot.data(), g, No(field), is_null); };
        const auto text = [&](const char* field, const char* value) {
            null(field, value == nullptr);
            if (value != nullptr) std::memcpy(at(field), value, std::strlen(value));
        };
        text("Name", row.name);
        text("City", row.city);
        text("Notes", row.notes);
        text("Full Name", row.full_name);
        null("Age", !row.age);
        if (row.age) StoreLE<std::int32_t>(at("Age"), *row.age);
        null("Born", row.born == nullptr);
        // The date text goes through TextToDateTime to a day count, and is stored as the day
        // number DayCountToDayNumber gives for it.
        double day_count = 0;
        if (row.born != nullptr && TextToDateTime(row.born, day_count))
            StoreLE<std::int32_t>(at("Born"), DayCountToDayNumber(day_count));
        null("Active", !row.active);
        if (row.active) at("Active")[0] = std::byte{*row.active ? std::uint8_t{1} : std::uint8_t{0}};
        null("Score", !row.score);
        if (row.score) StoreDoubleLE(at("Score"), *row.score);
        null("Wide", row.wide == nullptr);
        if (row.wide != nullptr) {
            const std::u16string wide = AnsiToWide(row.wide);
            // Wide text is stored as UTF-16 code units, two little-endian bytes each.
            for (std::size_t i = 0; i < wide.size(); ++i) StoreLE<std::uint16_t>(at("Wide") + 2 * i, wide[i]);
        }
        null("Memo", row.memo == nullptr);
        SetRecordId(slot.data(), g, dm_->NextRecordId());
        dm_->ovAddRecord(slot.data(), 0);
        // The memo is written after ovAddRecord because it names its record by number: recordCount
        // - 1 is the record just appended.
        if (row.memo != nullptr)
            dm_->ovWriteBLOBValue(std::as_bytes(std::span(row.memo, std::strlen(row.memo))), No("Memo"),
                                  dm_->tableHeader().recordCount - 1);
    }

    // Passing true makes an unknown field name raise instead of giving a code.
    std::int32_t No(const char* field) const { return dm_->InternalGetFieldNo(field, true); }

    // The identifiers of the records the filter selects over the whole table; every record's
    // own test must agree with its entry.
    std::vector<std::uint32_t> Select(const std::string& filter, TFilterOptions options = 0) {
        // The options are set before PreParse and Parse, so they are in force for both steps.
        parser_->SetFilterOptions(options);
        parser_->PreParse(filter);
        parser_->Parse();
        std::vector<std::uint32_t> ids;
        // Parse sizes its result to the table, with one entry per physical record.
        EXPECT_EQ(parser_->Result().bitCount(), dm_->tableHeader().recordCount);
        for (std::int32_t r = 0; r < dm_->tableHeader().recordCount; ++r) {
            const std::byte* record = dm_->GetRecordDataPtr(r);
            const bool bit = parser_->Result().GetBit(r) == 1;
            // The test of each single record must agree with its entry from the whole-table pass.
            EXPECT_EQ(parser_->IsRecordMatches(record), bit) << "record " << r;
            if (bit) ids.push_back(GetRecordId(record, dm_->Geometry()));
        }
        return ids;
    }

    // The operation list as text: "( Age= or Score> ) and Notes=".
    std::string Shape(const std::string& filter) {
        parser_->PreParse(filter);
        // Both tables are indexed by enum value, so their order must follow TBoolOperator and
        // TSearchOperator exactly.
        static const char* const kBool[] = {"", "not", "and", "or", "(", ")"};
        static const char* const kSearch[] = {"=", "<>", "<=", ">=", "<", ">", " like", " not like", " is null", " is not null"};
        std::string shape;
        for (const TSearchOperation& op : parser_->Operations()) {
            if (!shape.empty()) shape += ' ';
            shape += op.BoolOp == boNone ? op.FieldName + kSearch[op.SearchOp] : kBool[op.BoolOp];
        }
        return shape;
    }

    TMemoryPlainFileSystem files_{"MEMORY"};
    std::unique_ptr<TKeloDataManager> dm_;
    std::unique_ptr<TableSearchTarget> target_;
    std::unique_ptr<TSearchParser> parser_;
};

TEST_F(FilterTable, SelectsRecords) {
    struct Case {
        const char* filter;
        std::vector<std::uint32_t> ids;
        TFilterOptions options = 0;
    };
    // Each case lists identifiers in record order. Nulls sort below every value, so Age < 30 also
    // takes record 3. Text compares partially unless foNoPartialCompare is given, so City = 'Ber'
    // meets both Berlin and Bern. Keywords need no blanks around them, so ((Age=30orAge=45)) reads
    // as an or.
    const Case cases[] = {
        // Numbers, with nulls below every value.
        {"Age = 30", {1, 5}},
        {"Age <> 30", {2, 3, 4}},
        {"Age < 30", {3, 4}},
        {"Age <= 30", {1, 3, 4, 5}},
        {"Age > 30", {2}},
        {"Age >= -5", {1, 2, 4, 5}},
        {"not Age > 30", {1, 3, 4, 5}},
        {"Age is null", {3}},
        {"Age is not null", {1, 2, 4, 5}},
        {"Age isnotnull", {1, 2, 4, 5}},
        {"Score > 1.5", {2}},
        {"Score = -1", {4}},
        {"Score = +2.25", {2}},
        // The sequence.
        {"ID > 3", {4, 5}},
        {"ID = 2", {2}},
        {"ID is null", {}},
        {"ID <> ''", {1, 2, 3, 4, 5}},
        // Text: quotes doubled, partial compare, blanks in bracketed names, case.
        {"Name = 'O''Brien'", {2}},
        {"Name = \"O'Brien\"", {2}},
        {"Name = ''", {3}},
        {"Name <> ''", {1, 2, 4, 5}},
        {"Name = ''", {3}, foNoPartialCompare},
        {"City = 'Ber*'", {1, 2}},
        {"City = 'Ber'", {1, 2}},
        {"City = 'Ber*'", {}, foNoPartialCompare},
        {"City = 'Bern'", {2}, foNoPartialCompare},
        {"City = 'ber'", {1, 2, 5}, foCaseInsensitive},
        {"City > 'Bern'", {3}},
        {"City < 'B'", {4, 5}},  // b sorts before B
        {"[Full Name] = 'C D'", {3}},
        {"[ Full Name ] is null", {2, 4}},
        {"Name = '\xc9lodie'", {5}},
        {"Name = '\xe9LODIE'", {5}, foCaseInsensitive},
        {"Wide = 'Ann'", {1}},
        {"Wide = '\xe4nnchen'", {5}, foCaseInsensitive},
        // LIKE: nulls meet neither form.
        {"Name like 'A%'", {1}},
        {"Name like '_ob'", {4}},
        {"Name like 'a%'", {1}, foCaseInsensitive},
        {"Name not like 'A%'", {2, 4, 5}},
        {"Name notlike '%o%'", {1, 2}},
        {"Name like '%o%'", {2, 4, 5}, foCaseInsensitive},
        {"Wide like '%n%'", {1, 5}},
        {"Memo like '%world'", {1}},
        {"Memo like 'h%'", {1}},
        {"Memo like 'h%'", {1, 4}, foCaseInsensitive},
        {"Memo not like 'h%'", {2, 4}},  // an empty memo meets not like only
        {"Memo like '%'", {1, 4}},
        {"Memo not like '%'", {2}},
        // Dates, booleans.
        {"Born = '1990-05-01'", {1, 5}},
        {"Born < 1990-05-01", {2, 3}},
        {"Born >= '2000-12-31'", {4}},
        {"Active = true", {1, 4}},
        {"Active = False", {2, 5}},
        {"Active < TRUE", {2, 3, 5}},
        // Combinations and precedence.
        {"Age = 30 and City = 'Berlin'", {1}},
        {"Age = 45 or Age = 25 and Active = true", {2, 4}},
        {"(Age = 45 or Age = 25) and Active = true", {4}},
        {"not (Age = 30 or Age = 45)", {3, 4}},
        {"not not Age = 30", {1, 5}},
        {"((Age=30orAge=45))", {1, 2, 5}},
        {"Age=30ANDCity='b*'", {5}, 0},
        {"Age = 1 or (Age = 2 or (Age = 3 or (Age = 4 or (Age = 5 or (Age = 6 or Age = 25)))))", {4}},
        // A field whose name begins with "not".
        {"Notes = 'x'", {1, 4}},
        {"not Notes = 'x'", {2, 3, 5}},
        {"not(Notes = 'x')", {2, 3, 5}},
        {"[Notes] = 'y'", {3}},
        {"Notes is null and not Notes = 'y'", {2, 5}},
    };
    // The trace names the filter and its options in any failure, since all cases share one test.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " options " + std::to_string(c.options));
        EXPECT_EQ(Select(c.filter, c.options), c.ids);
    }
}

TEST_F(FilterTable, BuildsOperationList) {
    // Brackets around an or stay in the list as bracket operations. Brackets around a lone
    // comparison leave nothing, however deeply they nest.
    EXPECT_EQ(Shape("(Age = 1 or Score = 2) and City = 'x'"), "( Age= or Score= ) and City=");
    EXPECT_EQ(Shape("(Age = 30)"), "Age=");
    EXPECT_EQ(Shape("((((Age = 30))))"), "Age=");
    // Even an outer pair that only wraps another bracketed group is kept when the group holds an
    // or.
    EXPECT_EQ(Shape("((Age=1orScore=1))"), "( ( Age= or Score= ) )");
    EXPECT_EQ(Shape("not (Age = 1)"), "not Age=");
    // The target turns null tests into = and <> with a null constant.
    EXPECT_EQ(Shape("Name = ''"), "Name=");
    // For a table field the target rewrites is not null as <> with a null constant. For the
    // sequence ID the operator stays as written.
    EXPECT_EQ(Shape("Age is not null"), "Age<>");
    EXPECT_EQ(Shape("ID is not null"), "ID is not null");
    // A blank text yields an empty list without raising; only Parse then complains.
    EXPECT_EQ(Shape("  "), "");
    EXPECT_TRUE(parser_->Operations().empty());
    parser_->PreParse("City = 'Ber*'");
    ASSERT_EQ(parser_->Operations().size(), 1u);
    // A constant ending in * sets partial compare and keeps the field number the table reports.
    EXPECT_TRUE(parser_->Operations()[0].bPartialCompare);
    EXPECT_EQ(parser_->Operations()[0].FieldNo, No("City"));
}

TEST_F(FilterTable, ReportsSyntaxErrors) {
    // deep is one bracket over the limit, and nots is two nots over it.
    const std::string deep(TSearchParser::kMaxNesting + 1, '(');
    std::string nots;
    for (int i = 0; i < TSearchParser::kMaxNesting + 2; ++i) nots += "not ";
    // As these expectations show, Note is read as the keyword not followed by a field named e,
    // while Notes in SelectsRecords is taken as a field. After eight lone brackets the empty rest
    // is looked up as a field name. The nesting message quotes the text from the first bracket or
    // not past the limit: the 129th in each case.
    const std::pair<std::string, std::string> cases[] = {
        {"Age >> 3", "Number expected, but \"> 3\"  found"},
        {"Age =", "Number expected, but \"\"  found"},
        {"Age = 1 Name", "End of line expected, but \"Name\" found"},
        {"Age = 1)", "End of line expected, but \")\" found"},
        {"(Age = 1 or Age = 2", "Closing bracket \")\" expected, but \"\" found"},
        {"(Age = 1 City = 'x')", "Closing bracket \")\" expected, but \"City = 'x')\" found"},
        {"[Name = 'x'", "Closing square bracket \"]\" expected, but not found in \"Name = 'x'\""},
        {"[  ] = 1", "Invalid field name \"  \""},
        {"Age 30", "Operator expected, but \"30\"  found"},
        {"Age ! 30", "Operator expected, but \"! 30\"  found"},
        {"Name = 'abc", "Unterminated string abc"},
        {"Name = 'it''s", "Unterminated string it's"},
        {"Active = tru", "Unexpected meet of \"tru\"  found"},
        {"Nome = 1", "Error in TKeloDataManager.InternalGetFieldNo - field \"Nome\" not found!"},
        {"Note = 'x'", "Error in TKeloDataManager.InternalGetFieldNo - field \"e\" not found!"},
        {"((((((((", "Error in TKeloDataManager.InternalGetFieldNo - field \"\" not found!"},
        {deep + "Age = 1", "Expression nested too deeply (more than 128 brackets and nots) at \"(Age = 1\""},
        {nots + "Age = 1",
         "Expression nested too deeply (more than 128 brackets and nots) at \"not not Age = 1\""},
        // The values the target cannot read.
        {"Age = 1.5", "Invalid value \"1.5\" for field \"Age\""},
        {"Age = 99999999999", "Invalid value \"99999999999\" for field \"Age\""},
        {"Born = 'soon'", "Invalid value \"soon\" for field \"Born\""},
        {"ID = 'x'", "Invalid value \"x\" for the sequence \"ID\""},
        {"Age like '1%'",
         "Error in TKeloDataSet.PrepareValueBuffer - 'like / not like' operation call with not AnsiString field!"},
        {"Memo = 'x'", "Error in TKeloDataSet.PrepareValueBuffer - unsupported field type!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_THAT([&] { parser_->PreParse(c.first); }, ThrowsMessage<Exception>(StrEq(c.second)));
    }
    // PreParse of an empty text succeeds, and Parse of the empty list then raises.
    EXPECT_THAT([&] { parser_->PreParse(""); parser_->Parse(); },
                ThrowsMessage<Exception>(StrEq("TSearchParser.Parse - Expression is blank.")));
}

// The opening brackets of a text that then fails all stay in the list; the list grows as far as
// the text needs, and whatever a failed text left evaluates without reading past its end.
TEST_F(FilterTable, KeepsWhatAFailedTextBuilt) {
    // All eight opening brackets stay in the list after the failure.
    EXPECT_THROW(parser_->PreParse("(((((((("), Exception);
    EXPECT_EQ(parser_->Operations().size(), 8u);
    // These are the results the leftovers must give. A lone trailing and or or adds nothing, so
    // Age = 30 still selects 1 and 5. A trailing and not selects nothing, and eight bare brackets
    // select every record.
    const std::pair<const char*, std::vector<std::uint32_t>> left[] = {
        {"((((((((", {1, 2, 3, 4, 5}},
        {"Age = 30 and", {1, 5}},
        {"Age = 30 or", {1, 5}},
        {"Age = 30 and not", {}},
        {"(Age = 30 or (Age = 45 and", {1, 2, 5}},
    };
    for (const auto& [filter, ids] : left) {
        SCOPED_TRACE(filter);
        EXPECT_THROW(parser_->PreParse(filter), Exception);
        // Parse must run over the incomplete list without raising.
        parser_->Parse();
        std::vector<std::uint32_t> got;
        for (std::int32_t r = 0; r < dm_->tableHeader().recordCount; ++r) {
            const std::byte* record = dm_->GetRecordDataPtr(r);
            EXPECT_EQ(parser_->IsRecordMatches(record), parser_->Result().GetBit(r) == 1);
            if (parser_->Result().GetBit(r) == 1) got.push_back(GetRecordId(record, dm_->Geometry()));
        }
        EXPECT_EQ(got, ids);
    }
    std::string deep;
    // With 128 steps alternating, this makes 64 brackets and 64 nots: exactly kMaxNesting, so nots
    // count toward the limit too, and a text at the limit is accepted.
    for (int i = 0; i < TSearchParser::kMaxNesting; ++i) deep += i % 2 == 0 ? "(" : "not ";
    deep += "Age = 30";
    for (int i = 0; i < TSearchParser::kMaxNesting / 2; ++i) deep += ")";
    EXPECT_EQ(Select(deep), (std::vector<std::uint32_t>{1, 5}));
}

// Parse follows the table: a record added after the text was read gets its entry.
TEST_F(FilterTable, ParseSizesToTheTable) {
    EXPECT_EQ(Select("Age > 40"), (std::vector<std::uint32_t>{2}));
    // A sixth record (identifier 6, age 50) is added after PreParse, and Parse is run again
    // without PreParse.
    Add({"Zed", 50, nullptr, nullptr, {}, nullptr, {}, nullptr, nullptr});
    parser_->Parse();
    EXPECT_EQ(parser_->Result().bitCount(), 6);
    // FindFirst and FindNext give record positions, not identifiers: position 1 is record 2, and
    // position 5 is the new record.
    EXPECT_EQ(parser_->Result().FindFirst(1), 1);
    EXPECT_EQ(parser_->Result().FindNext(), 5);
}

}  // namespace
}  // namespace kelo
