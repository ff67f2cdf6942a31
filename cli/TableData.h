// The kelotable commands that move rows: `insert` adds rows from a file, whole or not at all, and
// `export` writes a table's rows in a row format.
#pragma once

#include "cli/Arguments.h"

namespace kelo::cli {

int RunInsert(const Arguments& args);
int RunExport(const Arguments& args);

}  // namespace kelo::cli
