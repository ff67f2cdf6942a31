/*
 * Runs a command after setting how long volume opens wait for another holder, and turns a
 * VolumeInUse failure into the in-use message. It also builds the list of every command once from
 * the subject lists.
 */
#include "cli/Commands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cli/Console.h"
#include "cli/DatabaseCommands.h"
#include "cli/IndexCommands.h"
#include "cli/Messages.h"
#include "cli/SqlCommands.h"
#include "cli/TableCommands.h"
#include "cli/VolumeCommands.h"
#include "cli/VolumePath.h"
#include "volume/KSingleFileSystem.h"

namespace kelo::cli {

namespace {

constexpr double kDefaultWaitSeconds = 5;

}  // namespace

int RunWaiting(const Arguments& args, int (*run)(const Arguments&)) {
    double seconds = kDefaultWaitSeconds;
    // An absent option, or "--wait=" with nothing after it, keeps the 5 second default.
    if (const std::string text = args.Option("--wait"); !text.empty()) {
        char* end = nullptr;
        seconds = std::strtod(text.c_str(), &end);
        // Rejects trailing text such as "3s", and NaN, whose comparisons are all false; "2.5"
        // becomes 2500 milliseconds.
        if (*end != '\0' || !(seconds >= 0 && seconds <= 86400))
            throw UsageError("--wait takes a number of seconds from 0 to 86400");
    }
    SetVolumeOpenWait(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
    try {
        return run(args);
    } catch (const VolumeInUse& e) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%g", seconds);
        // The message names the first positional argument as the database, so any command run here
        // must have at least one.
        throw CliError(Say(Msg::DbInUse, {ShowHost(args.positional[0]), shown}) + EngineDetail(e.what()));
    }
}

const std::vector<Command>& Commands() {
    // Built on the first call only; each subject's list is moved in, keeping subject order.
    static const std::vector<Command> commands = [] {
        std::vector<Command> all;
        for (std::vector<Command> (*subject)() : {DatabaseCommands, VolumeCommands, TableCommands, IndexCommands, SqlCommands})
            for (Command& c : subject()) all.push_back(std::move(c));
        return all;
    }();
    return commands;
}

}  // namespace kelo::cli
