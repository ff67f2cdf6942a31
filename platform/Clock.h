// Clocks: a millisecond tick count, and volume times as file times (UTC, 100 ns units since 1601).
#pragma once

#include <cstdint>
#include <ctime>

namespace kelo {

// Milliseconds of a monotonic clock; only differences are meaningful.
std::uint64_t TickCountMs();

// 100 ns units between 1601-01-01 and the Unix epoch.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// The current time as a file time, rounded down to the 2-second precision volumes store.
std::int64_t NowFileTime();
// Conversions between Unix seconds and file times; FileTimeFromUnix rounds down to 2 seconds.
std::int64_t FileTimeFromUnix(std::time_t seconds);
std::time_t UnixFromFileTime(std::int64_t file_time);

}  // namespace kelo
