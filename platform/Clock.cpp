/*
 * Converts between Unix seconds, file times and packed local DOS date-times, and reads a monotonic
 * millisecond tick. FileTimeFromUnix floors to an even second, so every file time made here lies
 * on the 2-second grid. The DOS conversions pass through localtime_r and mktime, so they follow
 * the process's time zone.
 */
#include "platform/Clock.h"

#include <chrono>

namespace kelo {

std::uint64_t TickCountMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::int64_t FileTimeFromUnix(std::time_t seconds) {
    std::int64_t s = static_cast<std::int64_t>(seconds);
    // Example: 5 becomes 4, and -1 becomes -2, since -1 % 2 is -1 in C++ and adding 2 makes the
    // remainder positive.
    s -= ((s % 2) + 2) % 2;  // floor to an even second, also for times before 1970
    return s * 10000000LL + kFileTimeUnixEpoch;
}

std::time_t UnixFromFileTime(std::int64_t file_time) {
    // Whole seconds first (rounding down), then the epoch shift: no overflow at the ends of the
    // 64-bit range, which damaged records can hold.
    std::int64_t s = file_time / 10000000LL;
    // Division truncates toward zero, so a negative remainder means the quotient must drop by one:
    // -1 gives 0, corrected to -1.
    if (file_time % 10000000LL < 0) --s;
    return static_cast<std::time_t>(s - kFileTimeUnixEpoch / 10000000LL);
}

std::int32_t FileTimeToLocalDosDateTime(std::int64_t file_time) {
    const std::time_t t = UnixFromFileTime(file_time);
    std::tm lt{};
    if (localtime_r(&t, &lt) == nullptr) return -1;
    const int year = lt.tm_year + 1900;
    // The DOS year field holds 7 bits counted from 1980.
    if (year < 1980 || year > 2107) return -1;
    const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
    // Seconds are stored halved, so an odd second is lost.
    const auto time = static_cast<std::uint32_t>((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
    return static_cast<std::int32_t>((date << 16) | time);
}

std::optional<std::int64_t> LocalDosDateTimeToFileTime(std::int32_t dos_date_time) {
    const auto value = static_cast<std::uint32_t>(dos_date_time);
    const std::uint32_t date = value >> 16, time = value & 0xFFFF;
    std::tm lt{};
    lt.tm_year = static_cast<int>(date >> 9) + 80;
    lt.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
    lt.tm_mday = static_cast<int>(date & 31);
    lt.tm_hour = static_cast<int>(time >> 11);
    lt.tm_min = static_cast<int>((time >> 5) & 63);
    lt.tm_sec = static_cast<int>(time & 31) * 2;
    // -1 lets mktime decide whether daylight saving applies.
    lt.tm_isdst = -1;
    if (lt.tm_mon < 0 || lt.tm_mon > 11 || lt.tm_mday < 1 || lt.tm_hour > 23 || lt.tm_min > 59 || lt.tm_sec > 59)
        return std::nullopt;
    const std::time_t t = std::mktime(&lt);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return FileTimeFromUnix(t);
}

std::int64_t NowFileTime() { return FileTimeFromUnix(std::time(nullptr)); }

}  // namespace kelo
