// The kelotable commands on the indexes of a table: `add-index` builds one, `drop-index` removes
// one, `reindex` rebuilds some or all; each writes the table's index file.
#pragma once

#include <vector>

#include "cli/Commands.h"

namespace kelo::cli {

std::vector<Command> IndexCommands();

}  // namespace kelo::cli
