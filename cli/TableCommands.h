// The kelotable commands on the tables of a database: `tables` lists them, `schema` shows how
// they are stored.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/Commands.h"

namespace kelo::cli {

std::vector<Command> TableCommands();

// Checks the BLOB files of the tables named after the database (every table when none is) and
// prints each problem, and a line for each table whose values all read back. password is the
// database's. Returns the number of problems.
std::size_t CheckTables(const Arguments& args, const std::string& password);

}  // namespace kelo::cli
