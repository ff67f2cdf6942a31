// The kelotable commands on SQL text: `parse` checks statements without running them.
#pragma once

#include <vector>

#include "cli/Commands.h"

namespace kelo::cli {

std::vector<Command> SqlCommands();

}  // namespace kelo::cli
