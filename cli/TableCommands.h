// The kelotable commands on the tables of a database: `tables` lists them, `schema` shows how
// they are stored.
#pragma once

#include <vector>

#include "cli/Commands.h"

namespace kelo::cli {

std::vector<Command> TableCommands();

}  // namespace kelo::cli
