// SQL text through the lexer and the expression grammar: every command is read as a search
// condition and as a value expression; what parses is evaluated over one row, and its canonical
// text must read back as itself. Numbered engine errors and conversion errors are expected
// answers; anything else (a crash, a logic error, a canonical form that changes) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Exception.h"
#include "sql/KTblExcept.h"
#include "sql/KTblExpr.h"
#include "sql/MemoryRows.h"

namespace {

using namespace kelo;

// One row: a integer 7, b NULL, s 'abc', d a date.
MemoryRows OneRow() {
    MemoryRows row("t", {{"a", ftInteger}, {"b", ftInteger}, {"s", ftString, 10}, {"d", ftDate}});
    row.rows.emplace_back(4);
    row.rows[0][0].SetInteger(7);
    row.rows[0][1].SetNull(ftInteger);
    row.rows[0][2].SetString("abc");
    row.rows[0][3].SetDate(45357);
    return row;
}

// The canonical text of the expression that parses from sql, or "" when none does.
std::string Canonical(const std::string& sql, bool search, MemoryRows* row) {
    TKeloLexer lex(sql);
    if (!lex.GetNextCommand()) return {};
    TKTblExpression e(&lex);
    if (search) e.ParseSearchExpression();
    else e.ParseValueExpr();
    if (e.IsEmpty()) return {};
    if (row != nullptr) {
        try {
            e.AssignAO(row);
            e.GetDataType();
            e.GetDataSize();
            e.Init();
            e.Accumulate();
            e.GetDataValue(nullptr);
        } catch (const Exception&) {  // KTblException and conversion errors
        }
    }
    return e.ToSQL();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string sql(reinterpret_cast<const char*>(data), size);
    MemoryRows row = OneRow();
    for (bool search : {true, false}) {
        std::string canonical;
        try {
            canonical = Canonical(sql, search, &row);
        } catch (const Exception&) {
            continue;
        }
        // Past the nesting limit the canonical text may be refused; any other answer must match.
        if (canonical.empty()) continue;
        try {
            if (Canonical(canonical, search, nullptr) != canonical) __builtin_trap();
        } catch (const KTblException& e) {
            if (e.NativeError() != 3004) __builtin_trap();
        }
    }
    return 0;
}
