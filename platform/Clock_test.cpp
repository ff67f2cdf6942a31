/*
 * Checks the 2-second flooring of file times, negative Unix times included, the inverse
 * conversion, and a round trip through local DOS date-times together with values the DOS form
 * cannot hold.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(Clock, FileTimesKeepTwoSecondPrecision) {
    struct Case {
        std::time_t unix_seconds;
        std::int64_t file_time;
    };
    const Case cases[] = {
        {0, kFileTimeUnixEpoch},
        {1, kFileTimeUnixEpoch},  // odd seconds round down
        {2, kFileTimeUnixEpoch + 20000000LL},
        {-1, kFileTimeUnixEpoch - 20000000LL},
        {1700000001, kFileTimeUnixEpoch + 1700000000LL * 10000000LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unix_seconds);
        EXPECT_EQ(FileTimeFromUnix(c.unix_seconds), c.file_time);
        // The inverse gives the floored second: 1700000001 returns 1700000000 and -1 returns -2.
        EXPECT_EQ(UnixFromFileTime(c.file_time), c.unix_seconds - (((c.unix_seconds % 2) + 2) % 2));
    }
    // A time on the 2-second grid has the same remainder modulo 20000000 as the epoch itself.
    EXPECT_EQ(NowFileTime() % 20000000LL, kFileTimeUnixEpoch % 20000000LL);
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

TEST(Clock, DosDateTimesRoundTripAndRefuseWhatTheyCannotHold) {
    const std::int64_t when = FileTimeFromUnix(1700000000);  // 2023
    const std::int32_t dos = FileTimeToLocalDosDateTime(when);
    ASSERT_NE(dos, -1);
    EXPECT_EQ(LocalDosDateTimeToFileTime(dos), when);
    EXPECT_EQ(FileTimeToLocalDosDateTime(FileTimeFromUnix(0)), -1);  // before 1980
    EXPECT_EQ(LocalDosDateTimeToFileTime(0), std::nullopt);          // month 0, day 0
}

}  // namespace
}  // namespace kelo
