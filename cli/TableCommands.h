// The kelotable commands that read tables: `tables` lists them, `schema` shows how they are stored.
#pragma once

#include "cli/Arguments.h"

namespace kelo::cli {

int RunTables(const Arguments& args);
int RunSchema(const Arguments& args);

}  // namespace kelo::cli
