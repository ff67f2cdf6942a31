/*
 * Implements the add-index, drop-index and reindex commands and registers them with their usage
 * texts and argument counts. Each command hands its change to ChangeIndexes, which opens the
 * database and the named table, refuses a read-only database, runs the change and then closes the
 * table. Engine exceptions raised during the change are rewritten into one-line CliErrors naming
 * the operation and the table.
 */
#include "cli/IndexCommands.h"

#include <functional>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "cli/Console.h"
#include "cli/Messages.h"
#include "cli/TableAccess.h"
#include "cli/TableCommands.h"
#include "database/KeloDatabase.h"
#include "engine/DataManager.h"

namespace kelo::cli {
namespace {

// Opens the command line's table for writing and runs work on it; an engine failure becomes
// "cannot <what> table 'T': <why>" and leaves the index file as it was. The table's files are
// written when it closes.
int ChangeIndexes(const Arguments& args, const std::string& what,
                  const std::function<void(TKeloDataManager& dm, const std::string& table)>& work) {
    // The table name is taken from the arguments before the database is opened.
    const std::string table = TableNameArgument(args.positional[1]);
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, true);
    OpenedTable opened(*db, args, table, false);
    TKeloDataManager& dm = opened.Dm();
    // Checked before any work, so a read-only database gets its own message rather than an engine
    // failure.
    if (dm.ReadOnly()) throw CliError(Say(Msg::DbReadOnly, {ShownDatabase(*db)}));
    try {
        work(dm, table);
    } catch (const Exception& e) {
        // Engine texts break their lines with CR LF; the tool reports on one line.
        std::string why = e.what();
        // Each CR LF pair becomes one space, so a two-line engine text is reported on one line.
        for (std::size_t at; (at = why.find("\r\n")) != std::string::npos;) why.replace(at, 2, " ");
        throw CliError(Say(Msg::TableOperationFailed, {what, ShownAnsi(table)}) + ": " + ShownAnsi(why));
    }
    // Close is reached only when work finished without an exception.
    opened.Close();
    return 0;
}

int RunAddIndex(const Arguments& args) {
    // The index text is parsed before the database is opened, so a malformed NAME:FIELDS[:OPTIONS]
    // fails first.
    const IndexDefinition index = ParseIndex(args.positional[2]);
    return ChangeIndexes(args, "add index '" + ShownAnsi(index.Name) + "' to", [&](TKeloDataManager& dm, const std::string&) {
        dm.AddIndex(index.Name, index.Fields, index.Options, index.DescFields, index.CaseInsFields, false);
    });
}

int RunDropIndex(const Arguments& args) {
    return ChangeIndexes(args, "drop index '" + Shown(args.positional[2]) + "' of",
                         [&](TKeloDataManager& dm, const std::string& table) {
                             const std::int32_t n = IndexNumber(dm, table, args.positional[2]);
                             // Deletion uses the name stored in the index header, whatever form
                             // the argument took for IndexNumber.
                             const std::string name = dm.Indexes()->Header(n).name;
                             // Records are found by identifier through index 0.
                             if (n == 0) throw CliError(Say(Msg::IndexIsSequence, {ShownAnsi(name), ShownAnsi(table)}));
                             dm.DeleteIndex(name, false);
                         });
}

int RunReindex(const Arguments& args) {
    return ChangeIndexes(args, "rebuild the indexes of", [&](TKeloDataManager& dm, const std::string& table) {
        std::vector<std::int32_t> numbers;
        // Every name is resolved before any index is rebuilt, so a failure in IndexNumber leaves
        // nothing rebuilt.
        for (std::size_t i = 2; i < args.positional.size(); ++i)
            numbers.push_back(IndexNumber(dm, table, args.positional[i]));
        // No names after the table means every index of the table.
        if (numbers.empty()) {
            dm.BuildAllIndexes();
        } else {
            for (const std::int32_t n : numbers) {
                // Each named index is marked out of date and then built; a name given twice is
                // rebuilt twice.
                dm.Indexes()->MarkOutOfDate(n);
                dm.BuildIndex(n);
            }
        }
        // The indexes are written once, after all builds have finished.
        dm.SaveIndexesToDisk();
    });
}

}  // namespace

std::vector<Command> IndexCommands() {
    // Each entry gives the command name, its usage line, a summary, further help, its options, the
    // argument limits and the function that runs it; add-index and drop-index take exactly three
    // positional arguments, reindex two up to 1000.
    return {
        {"add-index", "add-index DB|DIR TABLE NAME:FIELDS[:OPTIONS]",
         "Add an index to a table and build it.",
         "NAME:FIELDS[:OPTIONS] is written as create-table's --index: FIELDS separated by commas,\n"
         "OPTIONS joined by '+' from primary, unique, descending, caseinsensitive. A unique or\n"
         "primary index over rows whose keys repeat is refused, and the table keeps its indexes.\n",
         kTablePasswordOptions, {}, 3, 3, Waiting<RunAddIndex>},
        {"drop-index", "drop-index DB|DIR TABLE NAME", "Remove an index from a table.",
         "The index on the identifiers (the first one 'schema' lists) cannot be removed.\n",
         kTablePasswordOptions, {}, 3, 3, Waiting<RunDropIndex>},
        {"reindex", "reindex DB|DIR TABLE [NAME...]",
         "Rebuild the indexes named (else every index of the table) and write them.",
         "Sorts the records again under the current collation, for instance after the locale changed\n"
         "or a warning about the table's index file.\n",
         kTablePasswordOptions, {}, 2, 1000, Waiting<RunReindex>},
    };
}

}  // namespace kelo::cli
