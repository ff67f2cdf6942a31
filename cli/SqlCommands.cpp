#include "cli/SqlCommands.h"

#include <cstdio>
#include <string>

#include "base/AnsiText.h"
#include "cli/Console.h"
#include "cli/HostFiles.h"
#include "cli/Messages.h"
#include "sql/KTblExcept.h"
#include "sql/KTblSQLCommand.h"

namespace kelo::cli {
namespace {

// The SQL text of the command line: -e SQL, -f FILE, or standard input ("-" or nothing).
std::string SqlText(const Arguments& args) {
    const bool inline_text = args.options.count("-e") != 0, file = args.options.count("-f") != 0;
    if (inline_text + file + args.positional.size() > 1)
        throw UsageError("give the SQL text once: -e SQL, -f FILE or - (standard input)");
    if (!args.positional.empty() && args.positional[0] != "-")
        throw UsageError("the SQL text comes from -e SQL, -f FILE or - (standard input)");
    if (inline_text) return args.Option("-e");
    HostSource source(file ? args.Option("-f") : "-");
    std::string text;
    char buffer[65536];
    while (const std::size_t n = source.Read(buffer, sizeof buffer)) text.append(buffer, n);
    return text;
}

// Each statement on its own line in canonical form, or "error: " and why it is refused, in the
// order of the script.
int RunParse(const Arguments& args) {
    const std::string text = SqlText(args);
    // The engine reads SQL in CP1252; text in UTF-8 is converted, any other is taken as it is.
    std::string ansi;
    if (!Utf8ToAnsi(text, ansi)) ansi = text;
    bool bad = false;
    auto report = [&](const KTblException& e) {
        std::printf("error: %s\n", ShownAnsi(e.what()).c_str());
        bad = true;
    };
    try {
        TKeloLexer lex(ansi);
        ParseSQLScript(
            lex, [](std::unique_ptr<TKeloSQLCommand> s) { std::printf("%s\n", ShownAnsi(s->ToSQL()).c_str()); },
            report);
    } catch (const KTblException& e) {  // the text does not scan, or holds no statement
        report(e);
    }
    return bad ? 1 : 0;
}

}  // namespace

std::vector<Command> SqlCommands() {
    return {
        {"parse", "parse [-e SQL | -f FILE | -]",
         "Check SQL statements without running them; print each one's canonical form or error.",
         "Reads the SQL text from -e, from FILE, or from standard input, splits it into statements\n"
         "at ';' and parses each one; no database is needed and nothing is run. Each statement\n"
         "prints on one line: its canonical form (keywords in capitals, names bracketed where\n"
         "needed, every operation in parentheses, passwords as '***'), or \"error: \" and the\n"
         "engine's message with its line, column and native error code.\n"
         "Exit status: 0 when every statement parses, 1 otherwise.\n",
         {"-e", "-f"}, {}, 0, 1, RunParse},
    };
}

}  // namespace kelo::cli
