// kelotable: command-line access to KeloTable database files.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cli/Commands.h"
#include "cli/Console.h"

namespace {

using kelo::cli::Command;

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
        "Exit status: 0 success, 1 failure (or problems found by check), 2 wrong usage.\n"
        "Run 'kelotable COMMAND --help' for the options of a command.\n",
        out);
}

void PrintCommandHelp(const Command& c) {
    std::printf("Usage: kelotable %s\n\n%s\n", c.usage, c.summary);
    if (c.details[0] != '\0') std::printf("\n%s", c.details);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (name == "--version") {
        std::puts("kelotable 0.1");
        return 0;
    }
    for (const Command& c : kelo::cli::Commands()) {
        if (name != c.name) continue;
        try {
            const kelo::cli::Arguments args =
                kelo::cli::ParseArguments(argc, argv, 2, c.value_options, c.flag_options);
            if (args.help) {
                PrintCommandHelp(c);
                return 0;
            }
            if (args.positional.size() < c.min_args || args.positional.size() > c.max_args)
                throw kelo::cli::UsageError("wrong number of arguments (usage: kelotable " + std::string(c.usage) + ")");
            return c.run(args);
        } catch (const kelo::cli::UsageError& e) {
            std::fprintf(stderr, "kelotable: %s\n", e.what());
            return 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kelotable: %s\n", e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "kelotable: unknown command '%s' (see kelotable --help)\n", name.c_str());
    return 2;
}
