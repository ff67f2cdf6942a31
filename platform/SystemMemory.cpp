/*
 * Reports free physical memory as available pages times page size from sysconf, or 256 MiB when
 * either figure is missing.
 */
#include "platform/SystemMemory.h"

#include <unistd.h>

namespace kelo {

std::uint64_t AvailablePhysicalMemory() {
    constexpr std::uint64_t kFallback = 256ull * 1024 * 1024;
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return kFallback;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace kelo
