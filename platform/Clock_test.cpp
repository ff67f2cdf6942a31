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
        EXPECT_EQ(UnixFromFileTime(c.file_time), c.unix_seconds - (((c.unix_seconds % 2) + 2) % 2));
    }
    EXPECT_EQ(NowFileTime() % 20000000LL, kFileTimeUnixEpoch % 20000000LL);
}

}  // namespace
}  // namespace kelo
