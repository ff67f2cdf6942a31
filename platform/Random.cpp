/*
 * Fills a buffer from getrandom. It loops because one call can return fewer bytes than asked,
 * retries when a signal interrupts it, and raises OsError on any other failure.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/Exception.h"

namespace kelo {

void SecureRandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw OsError("SecureRandomBytes - the system random source failed", errno);
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace kelo
