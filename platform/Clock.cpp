#include "platform/Clock.h"

#include <chrono>

namespace kelo {

std::uint64_t TickCountMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::int64_t FileTimeFromUnix(std::time_t seconds) {
    std::int64_t s = static_cast<std::int64_t>(seconds);
    s -= ((s % 2) + 2) % 2;  // floor to an even second, also for times before 1970
    return s * 10000000LL + kFileTimeUnixEpoch;
}

std::time_t UnixFromFileTime(std::int64_t file_time) {
    const std::int64_t units = file_time - kFileTimeUnixEpoch;
    std::int64_t s = units / 10000000LL;
    if (units % 10000000LL < 0) --s;
    return static_cast<std::time_t>(s);
}

std::int64_t NowFileTime() { return FileTimeFromUnix(std::time(nullptr)); }

}  // namespace kelo
