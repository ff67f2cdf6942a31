// The kelotable commands: each takes its parsed arguments and returns the exit status. The
// commands live by subject (DatabaseCommands, VolumeCommands, TableCommands, IndexCommands); this
// file holds what they share: the command record, the list of every command, the open modes and
// --wait.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "volume/KSingleFileSystem.h"
#include "volume/PageFileManager.h"

namespace kelo {
class TAbstractPlainFileSystem;
}  // namespace kelo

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

// Every command, grouped by subject.
const std::vector<Command>& Commands();

// Open modes of the tool: read only, shared with other readers; read-write, alone. A database
// that another program holds otherwise is waited for (--wait), then refused.
constexpr std::uint32_t kOpenReadOnly = fmOpenRead | fmShareDenyWrite;
constexpr std::uint32_t kOpenReadWrite = fmOpenReadWrite | fmShareExclusive;

// The options of every command that opens a database with its password.
inline const std::set<std::string> kPasswordOptions = {"--password-file", "--wait"};
// ... and of every command that opens a table with its table password.
inline const std::set<std::string> kTablePasswordOptions = {"--password-file", "--table-password-file", "--wait"};

// Refuses a database path that is missing, a folder, unreadable or not a database.
void CheckDatabaseFile(const std::string& db);

// Refuses to change a database whose volume, opened for writing, came back read only: a lost part
// of its file (DbPartLost), or no permission to write (DbReadOnly).
void CheckWritableVolume(const std::string& db, const TKSingleFileSystem& volume);
// The same for the file system of a database file opened for writing through the database file
// store, which opens a volume that another program reads for reading only: VolumeInUse then.
void CheckWritableStore(const std::string& db, TAbstractPlainFileSystem* files);

// Runs a command that opens a database with the process waiting --wait SECONDS (5 by default)
// for another program that holds it; then it fails with the in-use message.
int RunWaiting(const Arguments& args, int (*run)(const Arguments&));
template <int (*Run)(const Arguments&)>
int Waiting(const Arguments& args) {
    return RunWaiting(args, Run);
}

}  // namespace kelo::cli
