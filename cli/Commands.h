// The kelotable commands: each takes its parsed arguments and returns the exit status.
#pragma once

#include <set>
#include <string>

#include "cli/Arguments.h"

namespace kelo::cli {

struct Command {
    const char* name;
    const char* usage;    // the synopsis after "kelotable "
    const char* summary;  // one line for the command list
    const char* details;  // the rest of the command's --help
    std::set<std::string> value_options;
    std::set<std::string> flag_options;
    std::size_t min_args;
    std::size_t max_args;
    int (*run)(const Arguments& args);
};

const std::vector<Command>& Commands();

// Refuses a database path that is missing, a folder, unreadable or not a database.
void CheckDatabaseFile(const std::string& db);
// The database's password (empty when it is not encrypted) from its sources; refused with the
// wrong-password message when it does not open the database.
std::string VerifiedPassword(const Arguments& args, const std::string& db);

}  // namespace kelo::cli
