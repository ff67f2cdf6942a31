/*
 * Checks TDateFormater through tables of cases: how a format splits into tokens, the text ToString
 * writes for each token and its size bound, the dates ToDate reads back, and the inputs ToDate
 * refuses. Each read result is printed through one fixed full format, so a whole date and time
 * compares as a single string. Refusals are told apart by exception type and message.
 */
#include "sql/KTblDateFormat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "sql/KTblCommon.h"
#include "sql/KTblExcept.h"

namespace kelo {
namespace {

// Keywords are matched longest first at each position. "MONDAY" gives MON then DAY because "MONDA"
// is no keyword. Quoted and unquoted literal text next to each other merge into a single dfText
// token, with the quotes dropped.
TEST(TDateFormater, SplitsFormatsIntoLongestKeywordsAndText) {
    struct Case {
        const char* format;
        const char* tokens;
    };
    const Case cases[] = {
        {"DD.MM.YYYY HH24:NN",
         "1 <dfDD> = 'DD'\r\n2 <dfText> = '.'\r\n3 <dfMM> = 'MM'\r\n4 <dfText> = '.'\r\n5 <dfYYYY> = 'YYYY'\r\n"
         "6 <dfText> = ' '\r\n7 <dfHH24> = 'HH24'\r\n8 <dfText> = ':'\r\n9 <dfNN> = 'NN'\r\n"},
        {"month", "1 <dfMONTH> = 'month'\r\n"},
        {"MONDAY", "1 <dfMON> = 'MON'\r\n2 <dfDAY> = 'DAY'\r\n"},
        {"'YYYY'\"it's\"x", "1 <dfText> = 'YYYYit'sx'\r\n"},
        {"RMDDD", "1 <dfRM> = 'RM'\r\n2 <dfDDD> = 'DDD'\r\n"},
        {"hh12ampm", "1 <dfHH12> = 'hh12'\r\n2 <dfAMPM> = 'ampm'\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(TDateFormater(c.format).DebugGetTokenList(), c.tokens);
    }
}

// In the morning row, 2024 is a leap year, so 6 March is day 31 + 29 + 6 = 66 and DDD writes 066.
// The noon row's 31 December is day 366 of the same year.
TEST(TDateFormater, WritesEveryToken) {
    // Wednesday 2024-03-06 07:05:09.045, and a noon and a midnight.
    const double morning = EncodeDate(2024, 3, 6) + EncodeTime(7, 5, 9, 45);
    const double noon = EncodeDate(2024, 12, 31) + EncodeTime(12, 0, 0, 0);
    // EncodeDate alone gives midnight, so HH12 must write 12 with AM while HH24 writes 00.
    const double midnight = EncodeDate(2024, 12, 31);
    struct Case {
        const char* format;
        double when;
        const char* text;
    };
    const Case cases[] = {
        {"YYYY YEAR YY Q", morning, "2024 2024 24 1"},
        {"MONTH MON MM M RM", morning, "March Mar 03 3 III"},
        {"DDD DD D DAY DY DW", morning, "066 06 6 Wednesday Wed 3"},
        {"HH12 HH H12 H HH24 H24", morning, "07 07 7 7 07 7"},
        {"NN N SS S ZZZ Z AMPM", morning, "05 5 09 9 045 45 AM"},
        {"HH12 H AMPM HH24", noon, "12 12 PM 12"},
        {"HH12 H12 AMPM HH24 H24", midnight, "12 12 AM 00 0"},
        {"Q RM DDD DW DY", noon, "4 XII 366 2 Tue"},
        {"'Day' DD", morning, "Day 06"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const TDateFormater f(c.format);
        EXPECT_EQ(f.ToString(c.when), c.text);
        // Every written text must fit within the bound that GetStringMaxSize gives for the same
        // format.
        EXPECT_LE(static_cast<std::int32_t>(f.ToString(c.when).size()), f.GetStringMaxSize());
    }
    EXPECT_EQ(TDateFormater("YYYY-MM-DD").GetStringMaxSize(), 10);
    // In this bound a month name counts 9 characters and a day name 12, plus the blank between
    // them.
    EXPECT_EQ(TDateFormater("MONTH DAY").GetStringMaxSize(), 9 + 1 + 12);
    EXPECT_EQ(TDateFormater("RM").GetStringMaxSize(), 4);  // VIII
}

TEST(TDateFormater, ReadsDatesWithTheFormat) {
    struct Case {
        const char* format;
        const char* text;
        const char* expected;  // YYYY-MM-DD HH24:NN:SS.ZZZ of the result
    };
    const Case cases[] = {
        {"YYYY-MM-DD", "2024-03-06", "2024-03-06 00:00:00.000"},
        {"DD.MM.YYYY HH24:NN:SS.ZZZ", "6.3.2024 7:05:09.045", "2024-03-06 07:05:09.045"},
        {"YYYY", "2024", "2024-01-01 00:00:00.000"},          // missing month and day are 1
        {"YYYY-MM", "2024-07", "2024-07-01 00:00:00.000"},
        {"YY-MM-DD", "29-01-02", "2029-01-02 00:00:00.000"},
        {"YY-MM-DD", "30-01-02", "1930-01-02 00:00:00.000"},
        {"YYYY Q", "2024 1", "2024-01-01 00:00:00.000"},
        {"YYYY Q", "2024 3", "2024-07-01 00:00:00.000"},
        {"DD MONTH YYYY", "6 march 2024", "2024-03-06 00:00:00.000"},
        {"DD MON YYYY", "06 Sep 2024", "2024-09-06 00:00:00.000"},
        {"MON DD YYYY", "September 06 2024", "2024-09-06 00:00:00.000"},
        {"DAY DD/RM/YYYY", "Friday 01/xii/2023", "2023-12-01 00:00:00.000"},
        {"DY, DD-MM-YYYY", "Fri, 01-12-2023", "2023-12-01 00:00:00.000"},
        {"YYYY DDD", "2024 060", "2024-02-29 00:00:00.000"},
        {"HH12:NN AMPM YYYY", "12:30 AM 2024", "2024-01-01 00:30:00.000"},
        {"HH12:NN AMPM YYYY", "12:30 pm 2024", "2024-01-01 12:30:00.000"},
        {"HH:NN AMPM YYYY", "01:30 PM 2024", "2024-01-01 13:30:00.000"},
        {"HH24:NN", "10:30", "1899-12-30 10:30:00.000"},      // no year: the date part is 1899-12-30
        {"YYYY-MM-DD DW", "2024-03-06 3", "2024-03-06 00:00:00.000"},
    };
    // Results are written back through a full format instead of compared as numbers, so a failing
    // case shows a readable date and time.
    const TDateFormater out("YYYY-MM-DD HH24:NN:SS.ZZZ");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " <- " + c.text);
        EXPECT_EQ(out.ToString(TDateFormater(c.format).ToDate(c.text)), c.expected);
    }
}

// Each row must raise kelo::Exception, which also catches KTblException; the two checks after the
// loop pin down which of the two kinds a failure raises.
TEST(TDateFormater, RefusesTextThatDoesNotFit) {
    struct Case {
        const char* format;
        const char* text;
    };
    const Case cases[] = {
        {"YYYY-MM-DD", "2024-02-30"},      // no such day
        {"YYYY-MM-DD", "2024-03-06 10"},   // text left over
        {"YYYY-MM-DD", "2024-03"},         // text runs out
        {"YYYY-MM-DD", "24x3-01-01"},
        {"DD MON YYYY", "06 Foo 2024"},
        {"DD/RM/YYYY", "01/XIII/2024"},
        {"HH24:NN", "24:00"},
        {"HH12 AMPM", "13 PM"},
        {"HH12 AMPM", "0 AM"},
        {"YYYY DDD", "2023 366"},
        {"YYYY Q", "2024 5"},
        {"MM-DD", "12-25"},                // a month and day without a year
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " <- " + c.text);
        EXPECT_THROW(TDateFormater(c.format).ToDate(c.text), Exception);
    }
    // A bad AM/PM word is the numbered error: native 2146 selects message 187, and the suffix pads
    // the code to five digits.
    EXPECT_THAT([] { TDateFormater("HH AMPM").ToDate("10 XM"); },
                ::testing::ThrowsMessage<KTblException>(
                    ::testing::StrEq("AM/PM word expected, but 'XM' found - Native error: 02146")));
    // KTblException derives from Exception, so it must be caught first. Otherwise the Exception
    // handler would also take a numbered error, and the check would pass wrongly.
    try {
        TDateFormater("YYYY-MM-DD").ToDate("2024-13-01");
        FAIL();
    } catch (const KTblException&) {
        FAIL() << "a date that cannot be is a conversion error, not a numbered one";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "'2024-13-01' does not match the date format 'YYYY-MM-DD'");
    }
}

}  // namespace
}  // namespace kelo
