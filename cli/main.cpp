// kelotable: command-line access to KeloTable database files.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "base/Exception.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Messages.h"
#include "platform/FileSystem.h"
#include "sql/KTblExcept.h"

namespace {

using kelo::cli::Command;

// Writes the general help to out. The command list comes from Commands(), so each registered
// command appears with its name padded to eight columns and its summary. main sends this help to
// stdout when help is asked for and to stderr when no command is given.
void PrintUsage(std::FILE* out) {
    std::fputs(
        "Usage: kelotable COMMAND [OPTIONS] DB [ARGS]\n"
        "\n"
        "KeloTable command-line tool: create, inspect, check, repair and re-key .kdb database\n"
        "files, and copy files in and out of them.\n"
        "\n"
        "Commands:\n",
        out);
    for (const Command& c : kelo::cli::Commands()) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fputs(
        "\n"
        "Passwords never come from the command line: set KELOTABLE_PASSWORD (KELOTABLE_NEW_PASSWORD\n"
        "for a new one), give --password-file FILE (--new-password-file FILE), or type them at the\n"
        "prompt when a terminal is attached. Control answers come from KELOTABLE_ANSWER or the prompt.\n"
        "\n"
        "Paths inside a database: '/' separates folders ('\\' too); a leading '/' and doubled\n"
        "slashes are ignored, a trailing '/' says the path is a folder, '.' is the folder it is in,\n"
        "'..' is refused. Names are UTF-8 here and Windows-1252 inside: other characters, control\n"
        "characters and names over 255 bytes (in UTF-8) are refused. Host paths are used as given.\n"
        "\n"
        "A database is written by one program at a time and read while nobody writes it. A command\n"
        "waits for a database that another program holds, 5 seconds or --wait SECONDS, then fails.\n"
        "\n"
        "Every command takes --verbose: failures then also show the engine's own text.\n"
        "Exit status: 0 success, 1 failure (for check: damage found), 2 wrong usage,\n"
        "3 check found leaked space only; a signal ends the tool with 128 + its number.\n"
        "Run 'kelotable COMMAND --help' for the options of a command.\n",
        out);
}

// Prints the usage line and summary of one command. Details are added only when that text is not
// empty, and no newline follows them, so the details text must carry its own.
void PrintCommandHelp(const Command& c) {
    std::printf("Usage: kelotable %s\n\n%s\n", c.usage, c.summary);
    if (c.details[0] != '\0') std::printf("\n%s", c.details);
}

}  // namespace

// Dispatches on argv[1]: help and version words are answered directly, a command name is matched
// in Commands(), and anything else is an unknown command. Exit status 0 means help or version, 2
// means wrong usage, 1 means a failure, and otherwise it is the command's own result.
int main(int argc, char** argv) {
    // Host paths reach the system as the bytes the shell gave; only names inside a database are
    // converted.
    kelo::SetPathEncoding(kelo::PathEncoding::Bytes);
    // Installed before any argument is parsed, so a signal during any command is handled the same
    // way.
    kelo::cli::InstallSignalHandlers();
    // With no command word the tool shows the usage on stderr and exits 2, the status for wrong
    // usage.
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    // Only the first word is checked here; 'kelotable COMMAND --help' goes through ParseArguments
    // and sets args.help.
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (name == "--version") {
        std::puts("kelotable 0.1");
        return 0;
    }
    // The first command whose name equals argv[1] exactly runs. If none does, the loop ends and
    // the unknown-command message follows.
    for (const Command& c : kelo::cli::Commands()) {
        if (name != c.name) continue;
        try {
            // Parsing starts at argv[2]. Which options take a value and which are bare flags comes
            // from the command's own tables.
            const kelo::cli::Arguments args =
                kelo::cli::ParseArguments(argc, argv, 2, c.value_options, c.flag_options);
            // Set before the help check and before run, so it holds for the whole command and for
            // the error texts printed in the handlers below.
            kelo::cli::SetVerbose(args.verbose);
            // Help is checked before the argument count, so 'kelotable check --help' works without
            // a DB argument.
            if (args.help) {
                PrintCommandHelp(c);
                return 0;
            }
            if (args.positional.size() < c.min_args || args.positional.size() > c.max_args)
                throw kelo::cli::UsageError("wrong number of arguments (usage: kelotable " + std::string(c.usage) + ")");
            // The command's own result becomes the exit status, e.g. 3 from check when only leaked
            // space was found.
            return c.run(args);
        } catch (const kelo::cli::Stopped&) {
            // Per the usage text, the tool then ends with status 128 plus the signal number.
            kelo::cli::InterruptGuard::EndBySignal();
        } catch (const kelo::cli::UsageError& e) {
            // UsageError is caught ahead of CliError and the other kinds, and only it gives status
            // 2.
            std::fprintf(stderr, "kelotable: %s\n", e.what());
            return 2;
        } catch (const kelo::cli::CliError& e) {
            std::fprintf(stderr, "kelotable: %s\n", e.what());
            return 1;
        } catch (const kelo::KTblException& e) {
            // An engine error: its text ends with the native code.
            std::fprintf(stderr, "kelotable: %s\n", kelo::cli::ShownAnsi(e.what()).c_str());
            return 1;
        } catch (const kelo::OsError& e) {
            // The system's message for the error number comes first, then whatever EngineDetail
            // makes of the exception text.
            std::fprintf(stderr, "kelotable: %s%s\n", std::strerror(e.ErrorNumber()),
                         kelo::cli::EngineDetail(e.what()).c_str());
            return 1;
        } catch (const std::exception& e) {
            // Any other standard exception is reported as a possibly damaged database, with a
            // pointer to the check command.
            std::fprintf(stderr, "kelotable: the database could not be used; it may be damaged (run 'kelotable check' on it)%s\n",
                         kelo::cli::EngineDetail(e.what()).c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "kelotable: unknown command '%s' (see kelotable --help)\n", name.c_str());
    return 2;
}
