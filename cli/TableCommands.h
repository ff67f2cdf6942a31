// The kelotable commands on the tables of a database: `tables` lists them, `schema` shows how
// they are stored; and the table part of `check` and `repair`.
#pragma once

#include <string>
#include <vector>

#include "cli/Commands.h"
#include "engine/TableFormat.h"

namespace kelo::cli {

std::vector<Command> TableCommands();

// An index definition NAME:FIELDS[:OPTIONS] of the command line: FIELDS separated by commas,
// OPTIONS joined by '+' from primary, unique, descending, caseinsensitive. Raises UsageError.
IndexDefinition ParseIndex(const std::string& spec);

// Checks each table of the command line's database (those named after it, else every one) read
// only, with the table password when one is offered; db_password is the database file's, already
// verified (unused for a directory). Prints a line per finding and a summary line per table, each
// starting "table NAME: ". Returns 0 when every table is clean (or, encrypted without a password
// offered, not read), 3 when only leaked space was found, 1 otherwise.
int CheckTables(const Arguments& args, const std::string& db_password);
// After a repair: prints "table NAME: not whole: ..." with the first problem of each table the check
// still finds damaged, and returns how many there were.
int ReportTablesNotWhole(const Arguments& args, const std::string& db_password);

}  // namespace kelo::cli
