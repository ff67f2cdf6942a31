// The kelotable commands on a database as a whole: create, info, check, compact, repair,
// passwd and sfx.
#pragma once

#include <vector>

#include "cli/Commands.h"

namespace kelo::cli {

std::vector<Command> DatabaseCommands();

}  // namespace kelo::cli
