// Store modes of a database or a table, and the page geometry a new volume gets from its
// database file mode.
#pragma once

#include <cstdint>

#include "volume/PageFileManager.h"

namespace kelo {

// Where a table's files live.
enum TovFileStoreMode : std::uint8_t {
    fsmDefault,    // the database's own mode
    fsmDisk,       // one disk file per table file in a directory
    fsmKSFS,       // files inside a volume file
    fsmInMemory,   // memory files
    fsmTemporary,  // temporary disk files deleted when closed
};

// Page geometry of a volume created for a database; it has no effect on an existing volume.
enum TDatabaseFileMode : std::uint8_t { dfmCompact, dfmNormal, dfmLarge };

constexpr std::int32_t ExtentPageCountOf(TDatabaseFileMode mode) {
    return mode == dfmCompact ? 2 : mode == dfmLarge ? 16 : 8;
}

constexpr std::int32_t PageSizeOf(TDatabaseFileMode mode) {
    return mode == dfmCompact ? kMinPageSize : mode == dfmLarge ? 8192 : 4096;
}

}  // namespace kelo
