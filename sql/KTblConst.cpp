/*
 * Maps reserved-word codes to their text and text back to codes. kWords holds one string per
 * TReservedWord value in enum order, so a code is its own index. SortedWords builds an index list
 * ordered by text once, on first use, and FindReservedWord binary-searches it after upper-casing
 * its input. The separate sorted index is needed because the table is not in overall text order:
 * the engine's own words follow the SQL-92 ones.
 */
#include "sql/KTblConst.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/AnsiText.h"

namespace kelo {

namespace {

// Entry i is the text of TReservedWord value i, so a word added to the enum must go here at the
// same position; the array size is rwNone, which the header pins at 272.
constexpr std::array<std::string_view, rwNone> kWords = {
    "ABSOLUTE", "ACTION", "ADD", "ALL", "ALLOCATE", "ALTER", "AND", "ANY", "ARE", "AS", "ASC", "ASSERTION",
    "AT", "AUTHORIZATION", "AVG", "BEGIN", "BETWEEN", "BIT", "BIT_LENGTH", "BOTH", "BY", "CASCADE", "CASCADED",
    "CASE", "CAST", "CATALOG", "CHAR", "CHARACTER", "CHAR_LENGTH", "CHARACTER_LENGTH", "CHECK", "CLOSE",
    "COALESCE", "COLLATE", "COLLATION", "COLUMN", "COMMIT", "CONNECT", "CONNECTION", "CONSTRAINT",
    "CONSTRAINTS", "CONTINUE", "CONVERT", "CORRESPONDING", "COUNT", "CREATE", "CROSS", "CURRENT",
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATE", "DAY", "DEALLOCATE",
    "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DEFERRABLE", "DEFERRED", "DELETE", "DESC", "DESCRIBE",
    "DESCRIPTOR", "DIAGNOSTICS", "DISCONNECT", "DISTINCT", "DOMAIN", "DOUBLE", "DROP", "ELSE", "END",
    "END-EXEC", "ESCAPE", "EXCEPT", "EXCEPTION", "EXEC", "EXECUTE", "EXISTS", "EXTERNAL", "EXTRACT", "FALSE",
    "FETCH", "FIRST", "FLOAT", "FOR", "FOREIGN", "FOUND", "FROM", "FULL", "GET", "GLOBAL", "GO", "GOTO",
    "GRANT", "GROUP", "HAVING", "HOUR", "IDENTITY", "IMMEDIATE", "IN", "INDICATOR", "INITIALLY", "INNER",
    "INPUT", "INSENSITIVE", "INSERT", "INT", "INTEGER", "INTERSECT", "INTERVAL", "INTO", "IS", "ISNULL",
    "ISOLATION", "JOIN", "KEY", "LANGUAGE", "LAST", "LEADING", "LEFT", "LEVEL", "LIKE", "LOCAL", "LOWER",
    "MATCH", "MAX", "MEMORY", "MIN", "MINUS", "MINUTE", "MODULE", "MONTH", "NAMES", "NATIONAL", "NATURAL",
    "NCHAR", "NEXT", "NO", "NOT", "NULL", "NULLIF", "NUMERIC", "OCTET_LENGTH", "OF", "ON", "ONLY", "OPEN",
    "OPTION", "OR", "ORDER", "OUTER", "OUTPUT", "OVERLAPS", "PAD", "PARTIAL", "POSITION", "PRECISION",
    "PREPARE", "PRESERVE", "PRIMARY", "PRIOR", "PRIVILEGES", "PROCEDURE", "PUBLIC", "READ", "REAL",
    "REFERENCES", "RELATIVE", "RESTRICT", "REVOKE", "RIGHT", "ROLLBACK", "ROWS", "SCHEMA", "SCROLL", "SECOND",
    "SECTION", "SELECT", "SESSION", "SESSION_USER", "SET", "SIZE", "SMALLINT", "SOME", "SPACE", "SQL",
    "SQLCODE", "SQLERROR", "SQLSTATE", "SUBSTRING", "SUM", "SYSTEM_USER", "TABLE", "TEMPORARY", "THEN", "TIME",
    "TIMESTAMP", "TIMEZONE_HOUR", "TIMEZONE_MINUTE", "TO", "TOP", "TRAILING", "TRANSACTION", "TRANSLATE",
    "TRANSLATION", "TRIM", "TRUE", "UNION", "UNIQUE", "UNKNOWN", "UPDATE", "UPPER", "USAGE", "USER", "USING",
    "VALUE", "VALUES", "VARCHAR", "VARYING", "VIEW", "WHEN", "WHENEVER", "WHERE", "WITH", "WORK", "WRITE",
    "YEAR", "ZONE", "PASSWORD", "BLOBCOMPRESSIONLEVEL", "BLOBBLOCKSIZE", "LASTAUTOINC", "MODIFY", "NEW",
    "INDEX", "NOCASE", "LTRIM", "RTRIM", "POS", "LENGTH", "SYSDATE", "NOW", "TODATE", "TOSTRING",
    "AUTOINDEXES", "NOAUTOINDEXES", "QUARTER", "WEEKDAY", "DAYOFWEEK", "DAYNAME", "MONTHNAME", "MSECOND",
    "ABS", "CEILING", "CEIL", "FLOOR", "MOD", "POWER", "POW", "RANDOM", "RAND", "ROUND", "SIGN", "TRUNCATE",
    "TRUNC", "SHL", "SHR", "XOR", "HEX",
};

// Indexes of kWords in text order, for the lookup.
const std::array<std::uint16_t, rwNone>& SortedWords() {
    // The lambda runs once, on the first call. Sorting compares string_views bytewise, so "ABS",
    // appended near the end of kWords, lands before "ABSOLUTE", which is entry 0.
    static const std::array<std::uint16_t, rwNone> sorted = [] {
        std::array<std::uint16_t, rwNone> s{};
        for (std::uint16_t i = 0; i < rwNone; ++i) s[i] = i;
        std::sort(s.begin(), s.end(), [](std::uint16_t a, std::uint16_t b) { return kWords[a] < kWords[b]; });
        return s;
    }();
    return sorted;
}

}  // namespace

// Codes at or past rwNone, rwNone included, give "None" instead of indexing past the table.
std::string_view ReservedWordText(TReservedWord word) { return word < rwNone ? kWords[word] : std::string_view("None"); }

TReservedWord FindReservedWord(std::string_view text) {
    // Upper-casing first makes the search case-insensitive, since every table entry is written in
    // upper case.
    const std::string upper = UpperCase(text);
    const auto& sorted = SortedWords();
    // lower_bound finds the first sorted entry not less than the text, and only an exact match
    // counts: "selec" becomes "SELEC", lands on "SELECT" and returns rwNone, while "select"
    // returns rwSELECT.
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), upper,
                                     [](std::uint16_t i, const std::string& t) { return kWords[i] < t; });
    return it != sorted.end() && kWords[*it] == upper ? static_cast<TReservedWord>(*it) : rwNone;
}

}  // namespace kelo
