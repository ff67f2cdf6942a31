// The kelotable commands on the files and folders inside a database file: ls, put, get, rm,
// mkdir and mv.
#pragma once

#include <vector>

#include "cli/Commands.h"

namespace kelo::cli {

std::vector<Command> VolumeCommands();

}  // namespace kelo::cli
