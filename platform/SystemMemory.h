// The figure of available physical memory that steers the engine's cache and log budgets.
#pragma once

#include <cstdint>

namespace kelo {

// Bytes of physical memory the system reports free; a modest fixed figure when it cannot tell.
std::uint64_t AvailablePhysicalMemory();

}  // namespace kelo
