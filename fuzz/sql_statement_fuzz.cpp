// SQL text through the lexer and the statement parsers: every command is parsed as the script
// processor would, and the canonical text of what parses must read back as itself. Numbered
// engine errors are expected answers; anything else (a crash, a logic error, a canonical form
// that changes) is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sql/KTblExcept.h"
#include "sql/KTblSQLCommand.h"

namespace {

using namespace kelo;

// The canonical text of the lexer's current command.
std::string Canonical(TKeloLexer& lex) { return ParseSQLCommand(lex)->ToSQL(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string sql(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<TKeloLexer> lex;
    try {
        lex = std::make_unique<TKeloLexer>(sql);
    } catch (const KTblException&) {  // the text does not scan
        return 0;
    }
    while (lex->GetNextCommand()) {
        std::string canonical;
        try {
            canonical = Canonical(*lex);
        } catch (const KTblException&) {
            continue;
        }
        // Past the nesting limits the canonical text may be refused; any other answer must match.
        try {
            TKeloLexer again(canonical);
            if (!again.GetNextCommand() || Canonical(again) != canonical) __builtin_trap();
        } catch (const KTblException& e) {
            if (e.NativeError() != 3004 && e.NativeError() != 3012) __builtin_trap();
        }
    }
    return 0;
}
