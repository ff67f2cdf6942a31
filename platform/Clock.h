// Clocks: a millisecond tick count, and volume times as file times (UTC, 100 ns units since 1601).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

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

// The local DOS date-time (date in the high word, 2-second time in the low word) of a file time,
// or -1 when the local time lies outside 1980..2107; and back, nothing when it names no valid time.
std::int32_t FileTimeToLocalDosDateTime(std::int64_t file_time);
std::optional<std::int64_t> LocalDosDateTimeToFileTime(std::int32_t dos_date_time);

}  // namespace kelo
