/*
 * Tests the SQL expression engine in TKTblExpression: how it parses search and value expressions
 * from a TKeloLexer, prints them back with ToSQL, reports errors, evaluates values, declares
 * types, aggregates and rewrites filters, plus the token errors of TKeloParser. A lexer must be
 * moved to its first command before an expression is built on it, and an expression must be bound
 * to a row source with AssignAO before it is evaluated. Aggregates also need Init and then one
 * Accumulate per row. SampleRow, Parse, Eval and Show chain those steps so each case is a pair of
 * strings. JoinOperator and FilteredTable stand in for an operator tree and record what the filter
 * hooks hand them.
 */
#include "sql/KTblExpr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "sql/KTblExcept.h"
#include "sql/MemoryRows.h"

namespace kelo {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// An operator over two inputs, recording the filter pushed down to it.
class JoinOperator : public MemoryRows {
public:
    JoinOperator(MemoryRows* left, MemoryRows* right, bool outer)
        : MemoryRows("", {}), left_(left), right_(right), outer_(outer) {}
    // The left child's indices are returned as they are, and the right child's are shifted by 100.
    // A right-side index 1 comes back as 101, so it cannot match a left index below 100. All four
    // arguments are forwarded unchanged to both children.
    std::vector<std::int32_t> FieldExists(std::string_view f, std::string_view t, bool u, bool c) const override {
        std::vector<std::int32_t> found = left_->FieldExists(f, t, u, c);
        for (std::int32_t n : right_->FieldExists(f, t, u, c)) found.push_back(n + 100);
        return found;
    }
    // ApplyFilterParts reaches the leaf tables through these two accessors when it decides where
    // each conjunct can go.
    ExprRowSource* LeftChild() const override { return left_; }
    ExprRowSource* RightChild() const override { return right_; }
    // When this returns true, no conjunct is pushed into either child. The outer-join case in
    // HooksOfTheAlgebra relies on that.
    bool IsOuterJoin() const override { return outer_; }
    // Takes ownership of the pushed expression and replaces any filter set before.
    void SetFilter(std::unique_ptr<TKTblExpression> filter) override { this->filter = std::move(filter); }

    // Stays null until the expression hands this operator a part, so tests check it for null to
    // see whether anything arrived here.
    std::unique_ptr<TKTblExpression> filter;

private:
    // Neither child is owned, so both tables must outlive the operator.
    MemoryRows* left_;
    MemoryRows* right_;
    bool outer_;
};

// A leaf table that keeps the filter pushed down to it, so tests can print it with ToSQL or
// GetFilter.
class FilteredTable : public MemoryRows {
public:
    using MemoryRows::MemoryRows;
    void SetFilter(std::unique_ptr<TKTblExpression> f) override { filter = std::move(f); }
    std::unique_ptr<TKTblExpression> filter;
};

template <typename Set>
TKTblDataValue Make(Set set) {
    TKTblDataValue v;
    set(v);
    return v;
}

// "Type:text", "Type:NULL"; floats with up to 15 digits.
std::string Show(const TKTblDataValue& v) {
    // Prefixing the type name makes each expectation check the result type as well as the value,
    // for example "Integer:7" or "Integer:NULL".
    const std::string name = DataTypeName(v.DataType());
    if (v.IsNull()) return name + ":NULL";
    // Booleans are spelled out here rather than passed through ConvertDataValue.
    if (v.DataType() == ftBoolean) return name + (v.AsBoolean() ? ":true" : ":false");
    // Wide text is turned into UTF-8 by hand: one byte below 0x80, two below 0x800 and three
    // otherwise, so U+00DF becomes C3 9F. Each char16_t is encoded alone, so a surrogate pair
    // would come out as two three-byte sequences.
    if (v.DataType() == ftWideString) {
        std::string utf8;
        for (char16_t c : v.AsWideString()) {
            if (c < 0x80) utf8 += static_cast<char>(c);
            else if (c < 0x800) utf8 += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            else utf8 += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
        return name + ":" + utf8;
    }
    // Any other type is converted on a copy to ftString, leaving the caller's value untouched, and
    // then moved from ANSI to UTF-8.
    TKTblDataValue text = v;
    ConvertDataValue(text, ftString);
    return name + ":" + AnsiToUtf8(text.AsString());
}

// One row: i 7, n NULL, s 'abc', f 2.5, d 2024-03-06, t 18:30:00, w wide 'Ab\u00DF', b TRUE,
// si -3 (small), wd 5 (word), big 5000000000.
MemoryRows SampleRow() {
    // The declared sizes (s 10, w 5) are what DeclaredTypesAndSizes adds up; for example, s || i
    // is declared as 10 + 11.
    MemoryRows rows("T", {{"i", ftInteger},    {"n", ftInteger},     {"s", ftString, 10}, {"f", ftFloat},
                          {"d", ftDate},       {"t", ftTime},        {"w", ftWideString, 5}, {"b", ftBoolean},
                          {"si", ftSmallint},  {"wd", ftWord},       {"big", ftLargeint}, {"c", ftCurrency}});
    // The values must follow the column list in count and order, because a row is matched to its
    // columns by position. The wide value holds four characters.
    rows.rows.push_back({
        Make([](auto& v) { v.SetInteger(7); }),
        Make([](auto& v) { v.SetNull(ftInteger); }),
        Make([](auto& v) { v.SetString("abc"); }),
        Make([](auto& v) { v.SetFloat(2.5); }),
        Make([](auto& v) { v.SetDate(EncodeDate(2024, 3, 6)); }),
        Make([](auto& v) { v.SetTime(EncodeTime(18, 30, 0, 0)); }),
        Make([](auto& v) { v.SetWideString(u"Ab\u00DF\u03B1"); }),
        Make([](auto& v) { v.SetBoolean(true); }),
        Make([](auto& v) { v.SetSmallInt(-3); }),
        Make([](auto& v) { v.SetWord(5); }),
        Make([](auto& v) { v.SetLargeInt(5000000000LL); }),
        Make([](auto& v) { v.SetCurrency(-1.5); }),
    });
    return rows;
}

// Search parses a boolean condition, and Value parses a scalar expression that may stop before
// trailing tokens.
enum class Kind { Search, Value };

// Moves the lexer to its first command before building the expression, because the parser reads
// tokens from the current command. Without a command, parsing fails with the end-of-command error
// shown in ValueExpressionsStopBeforeWhatFollows.
std::unique_ptr<TKTblExpression> Parse(TKeloLexer& lex, Kind kind) {
    lex.GetNextCommand();
    auto e = std::make_unique<TKTblExpression>(&lex);
    if (kind == Kind::Search) e->ParseSearchExpression();
    else e->ParseValueExpr();
    return e;
}

// The value of an expression over SampleRow, or "E<native>" for a numbered failure.
std::string Eval(const std::string& sql, Kind kind = Kind::Value, const TKeloParams* params = nullptr) {
    MemoryRows rows = SampleRow();
    try {
        TKeloLexer lex(sql, params);
        auto e = Parse(lex, kind);
        // An empty parse and leftover tokens are reported as distinct strings, so a half-parsed
        // expression cannot pass as a value.
        if (e->IsEmpty()) return "<empty>";
        TToken rest;
        if (lex.GetCurrentToken(rest)) return "<stopped at " + rest.Text + ">";
        // Binding resolves the field names against the sample row; an unknown field fails here
        // with error 2108.
        e->AssignAO(&rows);
        return Show(e->GetDataValue(nullptr));
    } catch (const KTblException& x) {
        // The native number is printed without padding: error 03002 becomes "E3002".
        return "E" + std::to_string(x.NativeError());
    }
}

// Nothing is bound, so unknown names such as a or b print as written. The default kind is Search,
// so each case must be a condition.
std::string Canonical(const std::string& sql, Kind kind = Kind::Search) {
    TKeloLexer lex(sql);
    return Parse(lex, kind)->ToSQL();
}

// One input and its expected printed form or value, shared by the table-driven tests.
struct Case {
    const char* sql;
    const char* expected;
};

// Shows the canonical form ToSQL gives. AND binds tighter than OR, and arithmetic binds tighter
// than comparison. A run of the same logical or additive operator becomes one flat list, even
// across parentheses. IS FALSE becomes NOT, IS UNKNOWN becomes IS NULL, and aliases such as && and
// == become their standard spelling. Passwords print as '***' and '' prints as NULL. Hex literals
// print in decimal, so 0x1E becomes 30, $FF becomes 255, and $FFFFFFFFFFFFFFFF wraps to -1.
TEST(TKTblExpression, PrecedenceAndShape) {
    const Case cases[] = {
        {"a = 1 OR b = 2 AND c = 3", "((a = 1) OR ((b = 2) AND (c = 3)))"},
        {"x = 1 && y = 2 && z = 3", "((x = 1) AND (y = 2) AND (z = 3))"},
        {"a = 1 OR b = 2 OR c = 3", "((a = 1) OR (b = 2) OR (c = 3))"},
        {"(a = 1 AND b = 2) AND c = 3", "((a = 1) AND (b = 2) AND (c = 3))"},  // flattened
        {"NOT a = 1", "(NOT (a = 1))"},
        {"! a = 1 AND NOT NOT b <> 2", "((NOT (a = 1)) AND (NOT (NOT (b <> 2))))"},
        {"a IS NOT UNKNOWN", "(a IS NOT NULL)"},
        {"a = 1 IS UNKNOWN", "((a = 1) IS NULL)"},
        {"a = 1 IS FALSE", "(NOT (a = 1))"},
        {"a = 1 IS NOT FALSE", "(a = 1)"},
        {"a IS NULL OR b IS NOT NULL", "((a IS NULL) OR (b IS NOT NULL))"},
        {"2 * 3 + 4 = x", "(((2 * 3) + 4) = x)"},
        {"a & b * c = 1", "(((a & b) * c) = 1)"},
        {"a - b + c > -d", "((a - b + c) > (-d))"},
        {"a + b || c = 'x'", "(((a + b) || c) = 'x')"},
        {"'a' + 'b' = 'a' || 'b'", "(('a' + 'b') = ('a' || 'b'))"},
        {"(a + b) > 1", "((a + b) > 1)"},
        {"a != b and c == d", "((a <> b) AND (c = d))"},
        {"x NOT BETWEEN 1 AND 5 AND y NOT LIKE 'a%'", "((x NOT BETWEEN 1 AND 5) AND (y NOT LIKE 'a%'))"},
        {"x NOT IN (1, 2 3)", "(x NOT IN (1, 2, 3))"},
        {"x IN (SELECT a FROM t WHERE b = 'it''s' AND t.c = [my col])",
         "(x IN (SELECT a FROM t WHERE b = 'it''s' AND t.c = [my col]))"},
        {"NOT EXISTS (SELECT 1 FROM t) OR EXISTS(SELECT 2 FROM u)",
         "((NOT EXISTS (SELECT 1 FROM t)) OR (EXISTS (SELECT 2 FROM u)))"},
        {"[select] = t.[order] AND user.name = 1", "(([select] = t.[order]) AND ([user].name = 1))"},
        {"COUNT(DISTINCT x) = COUNT DISTINCT (x)", "(COUNT(DISTINCT x) = COUNT(DISTINCT x))"},
        {"SUBSTRING(s FROM 2 FOR 3) = SUBSTRING(s, 2, 3)", "(SUBSTRING(s FROM 2 FOR 3) = SUBSTRING(s FROM 2 FOR 3))"},
        {"EXTRACT(YEAR FROM d) = YEAR(d)", "(YEAR(d) = YEAR(d))"},
        {"POSITION('a' IN s) = POS('a', s)", "(POS('a', s) = POS('a', s))"},
        {"x = a MOD 2 + 7 % 3 SHL 1 XOR 1", "(x = (MOD(a, 2) + ((MOD(7, 3) SHL 1) XOR 1)))"},
        {"CAST(x AS varchar(3)) = CAST(NULL, INTEGER)", "(CAST(x AS STRING(3)) = CAST(NULL AS INTEGER))"},
        {"CASE WHEN a > 1 THEN 'x' WHEN a < 0 THEN 'y' ELSE 'z' END = s",
         "(CASE WHEN (a > 1) THEN 'x' WHEN (a < 0) THEN 'y' ELSE 'z' END = s)"},
        {"CASE a WHEN 1 THEN 2 END = COALESCE(b, c, 0) + NULLIF(d, 0)",
         "(CASE a WHEN 1 THEN 2 END = (COALESCE(b, c, 0) + NULLIF(d, 0)))"},
        {"RANDOM < 1 AND ROUND(x, 2) = TRUNC(y) AND HEX(255, 2) = ''", "((RANDOM < 1) AND (ROUND(x, 2) = TRUNCATE(y)) AND (HEX(255, 2) = NULL))"},
        {"TODATE(s, 'YYYY') < SYSDATE AND CURRENT_DATE = NOW", "((TODATE(s, 'YYYY') < SYSDATE) AND (CURRENT_DATE = SYSDATE))"},
        {"ISNULL(a) AND ISNULL(b, 0) = 1 AND LASTAUTOINC(MEMORY t PASSWORD 'pw') > 0",
         "(ISNULL(a) AND (ISNULL(b, 0) = 1) AND (LASTAUTOINC(MEMORY t PASSWORD '***') > 0))"},
        {"TRUE OR FALSE", "(TRUE OR FALSE)"},
        {"0x1E = $FF - 1.5e3", "(30 = (255 - 1500.0))"},
        {"x = 5000000000", "(x = 5000000000)"},
        {"x = ~a | !b", "(x = ((~a) | (NOT b)))"},
        {"[a]]b] = $FFFFFFFFFFFFFFFF", "([a]]b] = (-1))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(Canonical(c.sql), c.expected);
        // Parsing the canonical text again must give the same text, so ToSQL output is always
        // valid input and a fixed point.
        EXPECT_EQ(Canonical(c.expected), c.expected);  // the canonical form reads back as itself
    }
}

// A value expression ends at the first token that cannot continue it, and that token stays current
// so the caller can go on with AS, a comma, DESC, WHERE or FROM.
TEST(TKTblExpression, ValueExpressionsStopBeforeWhatFollows) {
    const std::pair<const char*, const char*> cases[] = {
        {"a + 1 AS x", "AS"}, {"b, c", ","}, {"x DESC", "DESC"}, {"1 WHERE", "WHERE"}, {"(a = 1) FROM", "FROM"},
    };
    for (const auto& [sql, next] : cases) {
        SCOPED_TRACE(sql);
        TKeloLexer lex(sql);
        auto e = Parse(lex, Kind::Value);
        EXPECT_FALSE(e->IsEmpty());
        TToken t;
        ASSERT_TRUE(lex.GetCurrentToken(t));
        EXPECT_EQ(t.Text, next);
    }
    // A leading FROM gives an empty expression rather than an error.
    TKeloLexer lex("FROM t");
    EXPECT_TRUE(Parse(lex, Kind::Value)->IsEmpty());
    TKeloLexer none("x; ");
    none.GetNextCommand();
    none.GetNextCommand();
    TKTblExpression e(&none);
    EXPECT_THAT([&] { e.ParseValueExpr(); }, ThrowsMessage<KTblException>(StrEq(
                                                 "Unexpected end of SQL command found at line 0 - Native error: 01039")));
}

TEST(TKTblExpression, ParseErrorsNameTokenLineAndColumn) {
    struct ErrorCase {
        const char* sql;
        Kind kind;
        const char* message;
    };
    const ErrorCase cases[] = {
        {"a IS MAYBE", Kind::Search, "Token 'TRUE, FALSE or UNKNOWN' expected, but 'MAYBE' found at line 1, column 6 - Native error: 01044"},
        {"a IS 5", Kind::Search, "Token 'TRUE, FALSE or UNKNOWN' expected, but '5' found at line 1, column 6 - Native error: 01044"},
        {"a = 1 IS", Kind::Search, "Unexpected token 'IS' found at line 1, column 7 - Native error: 01042"},
        {"a = 1 IS NOT", Kind::Search, "Unexpected token 'NOT' found at line 1, column 10 - Native error: 01043"},
        {"x IN ()", Kind::Search, "Expression expected, but ')' found at line 1, column 7 - Native error: 03011"},
        {"x IN (1, )", Kind::Search, "Expression expected, but ')' found at line 1, column 10 - Native error: 03011"},
        {"x IN 1", Kind::Search, "'(' symbol expected, but '1' found at line 1, column 6 - Native error: 03009"},
        {"a =\n", Kind::Search, "Expression expected, but '=' found at line 1, column 3 - Native error: 03011"},
        {"a = 1 OR", Kind::Search, "Boolean expression expected, but 'OR' found at line 1, column 7 - Native error: 01037"},
        {"a = 1 AND\n  FROM", Kind::Search, "Boolean expression expected, but 'FROM' found at line 2, column 3 - Native error: 01038"},
        {"a", Kind::Search, "Boolean expression expected, but 'a' found at line 1, column 1 - Native error: 01041"},
        {"a = 1 AND b + 1", Kind::Search, "Boolean expression expected, but 'b' found at line 1, column 11 - Native error: 01041"},
        {"select", Kind::Search, "Boolean expression expected, but 'select' found at line 1, column 1 - Native error: 01040"},
        {"NOT", Kind::Search, "Boolean expression expected, but 'NOT' found at line 1, column 1 - Native error: 01040"},
        {"x BETWEEN 1 OR 2", Kind::Search, "Token 'AND' expected, but 'OR' found at line 1, column 13 - Native error: 03006"},
        {"UPPER(1 2)", Kind::Value, "')' symbol expected, but '2' found at line 1, column 9 - Native error: 02095"},
        {"UPPER()", Kind::Value, "String argument expected for function 'UPPER', but ')' found at line 1, column 7 - Native error: 02096"},
        {"LOWER 1", Kind::Value, "'(' symbol expected, but '1' found at line 1, column 7 - Native error: 02094"},
        {"COUNT(* 1)", Kind::Value, "')' symbol expected, but '1' found at line 1, column 9 - Native error: 02103"},
        {"SUM x", Kind::Value, "'(' symbol expected, but 'x' found at line 1, column 5 - Native error: 02104"},
        {"AVG()", Kind::Value, "Argument expected for function 'AVG' at line 1, column 5 - Native error: 02105"},
        {"MAX(x y)", Kind::Value, "')' symbol expected, but 'y' found at line 1, column 7 - Native error: 02106"},
        {"MOD(1)", Kind::Value, "Token ',' expected, but ')' found at line 1, column 6 - Native error: 00081"},
        {"POWER(2,)", Kind::Value, "Argument expected for function 'POWER' at line 1, column 9 - Native error: 00082"},
        {"ROUND(1,)", Kind::Value, "Argument expected for function 'ROUND' at line 1, column 9 - Native error: 00083"},
        {"ABS 1", Kind::Value, "'(' symbol expected, but '1' found at line 1, column 5 - Native error: 00078"},
        {"ABS()", Kind::Value, "Argument expected for function 'ABS' at line 1, column 5 - Native error: 00079"},
        {"SIGN(1, 2)", Kind::Value, "')' symbol expected, but ',' found at line 1, column 7 - Native error: 00080"},
        {"(1 2)", Kind::Value, "')' symbol expected, but '2' found at line 1, column 4 - Native error: 02111"},
        {"CAST(1 AS BLOB)", Kind::Value, "Cannot convert an expression to specified type: 'unknown' - Native error: 02115"},
        {"CAST(1 AS INTEGER x)", Kind::Value, "')' symbol expected, but 'x' found at line 1, column 19 - Native error: 02116"},
        {"SUBSTRING(s 2)", Kind::Value, "Token ',' or 'from' expected, but '2' found at line 1, column 13 - Native error: 02128"},
        {"SUBSTRING(s, 2 3)", Kind::Value, "Token ')' or ',' or 'FOR' expected, but '3' found at line 1, column 16 - Native error: 02130"},
        {"TODATE(s, fmt)", Kind::Value, "Const DateFormat string expected, but 'fmt' found at line 1, column 11 - Native error: 02144"},
        {"TOSTRING(d 'x')", Kind::Value, "Token ',' expected, but 'x' found at line 1, column 12 - Native error: 02149"},
        {"POS('a' s)", Kind::Value, "Token ',' or 'IN' expected, but 's' found at line 1, column 9 - Native error: 02135"},
        {"LENGTH()", Kind::Value, "Argument expected for function 'LENGTH' at line 1, column 8 - Native error: 02138"},
        {"ISNULL(a b)", Kind::Value, "')' symbol expected, but 'b' found at line 1, column 10 - Native error: 00067"},
        {"YEAR()", Kind::Value, "Argument expected for function 'YEAR' at line 1, column 6 - Native error: 00073"},
        {"EXTRACT(YEAR d)", Kind::Value, "FROM or ',' expected, but 'd' found at line 1, column 14 - Native error: 00075"},
        {"LASTAUTOINC(t PASSWORD 5)", Kind::Value,
         "Quoted password expected (for PASSWORD \"passwordData\"), but '5' found at line 1, column 24 - Native error: 02153"},
        {"LASTAUTOINC(MEMORY 5)", Kind::Value, "Table name expected, but '5' found at line 1, column 20 - Native error: 02152"},
        {"CASE WHEN a = 1 THEN 2", Kind::Value, "Token 'END' expected, but '2' found at line 1, column 22 - Native error: 03006"},
        {"CASE a THEN 2 END", Kind::Value, "Token 'WHEN' expected, but 'THEN' found at line 1, column 8 - Native error: 03006"},
        {"CASE WHEN a THEN 2 END", Kind::Value, "Boolean expression expected, but 'a' found at line 1, column 11 - Native error: 01041"},
        {"COALESCE(1)", Kind::Value, "Token ',' expected, but ')' found at line 1, column 11 - Native error: 03006"},
        {"NULLIF(1, 2, 3)", Kind::Value, "')' symbol expected, but ',' found at line 1, column 12 - Native error: 03008"},
        {"COALESCE 1", Kind::Value, "'(' symbol expected, but '1' found at line 1, column 10 - Native error: 03009"},
        {"NULLIF(, 1)", Kind::Value, "Argument expected for function 'NULLIF' at line 1, column 8 - Native error: 03007"},
        {"x = 99999999999999999999", Kind::Search, "Invalid numeric symbol '99999999999999999999' at line 1, column 5 - Native error: 00044"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.sql);
        // The lexer is built inside the lambda, so every case parses from a new lexer and the
        // throw happens inside the matcher.
        EXPECT_THAT([&] {
            TKeloLexer lex(c.sql);
            Parse(lex, c.kind);
        }, ThrowsMessage<KTblException>(StrEq(c.message)));
    }
}

// Checks NOT, AND and OR on every ordered pair of true, false and unknown, so the result cannot
// depend on which side is unknown.
TEST(TKTblExpression, ThreeValuedLogicDoesNotDependOnOrder) {
    struct Operand {
        const char* sql;
        int truth;  // 0 false, 1 true, 2 unknown
    };
    // Comparing with NULL gives unknown, so (1 = NULL) serves as the unknown operand.
    const Operand operands[] = {{"TRUE", 1}, {"FALSE", 0}, {"(1 = NULL)", 2}};
    auto shown = [](int t) { return t == 2 ? "Boolean:NULL" : t == 1 ? "Boolean:true" : "Boolean:false"; };
    for (const Operand& a : operands) {
        // NOT keeps unknown as unknown and swaps true and false, which is 1 - truth for the two
        // known values.
        EXPECT_EQ(Eval(std::string("NOT ") + a.sql, Kind::Search), shown(a.truth == 2 ? 2 : 1 - a.truth));
        for (const Operand& b : operands) {
            // These are the expected tables. For AND, false on either side gives false; otherwise
            // unknown on either side gives unknown; otherwise true. So unknown AND FALSE is false,
            // and OR works the same way with true taking the place of false.
            const int both_and = (a.truth == 0 || b.truth == 0) ? 0 : (a.truth == 2 || b.truth == 2) ? 2 : 1;
            const int both_or = (a.truth == 1 || b.truth == 1) ? 1 : (a.truth == 2 || b.truth == 2) ? 2 : 0;
            const std::string and_sql = std::string(a.sql) + " AND " + b.sql, or_sql = std::string(a.sql) + " OR " + b.sql;
            SCOPED_TRACE(and_sql);
            EXPECT_EQ(Eval(and_sql, Kind::Search), shown(both_and));
            EXPECT_EQ(Eval(or_sql, Kind::Search), shown(both_or));
        }
    }
    // In chains of three, one decisive operand decides the result whether it comes first, in the
    // middle or last.
    EXPECT_EQ(Eval("(1 = NULL) AND FALSE AND (1 = NULL)", Kind::Search), "Boolean:false");
    EXPECT_EQ(Eval("(1 = NULL) OR (2 = NULL) OR TRUE", Kind::Search), "Boolean:true");
}

// Comparisons, IN, BETWEEN and LIKE with NULLs and mixed types. 2 IN (1, NULL) is unknown because
// no match was found and one item is NULL. 9 BETWEEN NULL AND 5 is false because the upper bound
// alone already fails. LIKE is case-sensitive and works on numbers through their text. '2' > 10 is
// true, and comparing a string with a date fails with 2093.
TEST(TKTblExpression, PredicatesWithNulls) {
    const Case cases[] = {
        {"NULL = NULL", "Boolean:NULL"},       {"1 = NULL", "Boolean:NULL"},      {"NULL <> 1", "Boolean:NULL"},
        {"n IS NULL", "Boolean:true"},         {"i IS NOT NULL", "Boolean:true"}, {"NOT (1 = NULL)", "Boolean:NULL"},
        {"2 IN (1, NULL)", "Boolean:NULL"},    {"1 IN (1, NULL)", "Boolean:true"}, {"n IN (1, 2)", "Boolean:NULL"},
        {"2 NOT IN (1, NULL)", "Boolean:NULL"}, {"3 NOT IN (1, 2)", "Boolean:true"}, {"5 BETWEEN 1 AND 5", "Boolean:true"},
        {"6 BETWEEN 1 AND 5", "Boolean:false"}, {"3 BETWEEN NULL AND 5", "Boolean:NULL"},
        {"9 BETWEEN NULL AND 5", "Boolean:false"}, {"3 NOT BETWEEN 1 AND NULL", "Boolean:NULL"},
        {"'abc' LIKE 'a%'", "Boolean:true"},   {"'abc' LIKE 'A%'", "Boolean:false"}, {"'ab' LIKE 'a_'", "Boolean:true"},
        {"'ab' LIKE 'a'", "Boolean:false"},    {"s LIKE '%b%'", "Boolean:true"},  {"s LIKE '%c'", "Boolean:true"},
        {"'aXbXc' LIKE 'a%b%c'", "Boolean:true"}, {"'abcbcd' LIKE '%b_d'", "Boolean:true"},
        {"s NOT LIKE 'x%'", "Boolean:true"},   {"n LIKE '%'", "Boolean:NULL"},    {"s NOT LIKE n", "Boolean:NULL"},
        {"w LIKE 'Ab%'", "Boolean:true"},      {"i LIKE '7'", "Boolean:true"},    {"d LIKE 'x'", "Boolean:false"},
        {"b LIKE 'x'", "Boolean:false"},
        {"'2' > 10", "Boolean:true"},          {"d = '2024-03-06'", "Boolean:true"}, {"d < '2024-03-07'", "Boolean:true"},
        {"f >= 2.5", "Boolean:true"},          {"si < wd", "Boolean:true"},       {"big > i", "Boolean:true"},
        {"b = TRUE", "Boolean:true"},          {"s = 'ABC'", "Boolean:false"},    {"b = 1", "Boolean:true"},
        {"s = d", "E2093"},                    {"b = c", "E25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(Eval(c.sql, Kind::Search), c.expected);
    }
}

// Integer division truncates toward zero, so -7 / 2 is -3, and a SMALLINT divided by 2 gives a
// Float. Results that do not fit their type fail with 3002: 2147483647 + 1 overflows Integer, but
// adding 1.0 moves it to Float. Division by zero fails with 3001. Adding a number to a Date counts
// in days, so d - 6 crosses leap day to 2024-02-29. Adding 0.25 to a Time adds six hours, so 18:30
// becomes 00:30.
TEST(TKTblExpression, ArithmeticAndItsFailures) {
    const Case cases[] = {
        {"2 * 3 + 4", "Integer:10"},          {"2 + 3 * 4", "Integer:14"},     {"7 / 2", "Integer:3"},
        {"7.0 / 2", "Float:3.5"},             {"-7 / 2", "Integer:-3"},        {"si / 2", "Float:-1.5"},
        {"i - 10 - 1", "Integer:-4"},         {"- -i", "Integer:7"},           {"+i", "Integer:7"},
        // NULL with any arithmetic operator, on either side, is NULL.
        {"1 + NULL", "Integer:NULL"},         {"NULL + 1", "Integer:NULL"},    {"i - n", "Integer:NULL"},
        {"2 * NULL", "Integer:NULL"},         {"n / 2", "Float:NULL"},         {"MOD(n, 2)", "LargeInt:NULL"},
        {"d + n", "DateTime:NULL"},
        // Text joins and skips NULLs ('' is NULL).
        {"'a' + 'b'", "String:ab"},           {"'a' || n || 'b'", "String:ab"}, {"n || 'b'", "String:b"},
        {"s + i", "String:abc7"},              {"s || w", "WideString:abcAb\xC3\x9F\xCE\xB1"}, {"n || n", "String:NULL"},
        {"'' || ''", "String:NULL"},
        // Overflow and division by zero are numbered errors.
        {"2147483647 + 1", "E3002"},          {"2147483647 + 1.0", "Float:2147483648"},
        {"big + 1", "LargeInt:5000000001"},   {"9223372036854775807 + 1", "E3002"},
        {"-2147483647 - 1", "Integer:-2147483648"}, {"-(-2147483647 - 1)", "E3002"},
        {"-9223372036854775807 - 2", "E3002"}, {"65536 * 32768", "E3002"},     {"si * 20000", "Integer:-60000"},
        {"CAST(300 AS SMALLINT) * 300", "Integer:90000"}, {"CAST(300 AS SMALLINT) * CAST(300 AS SMALLINT)", "E3002"},
        {"-wd", "Integer:-5"},                {"7 / 0", "E3001"},             {"7.0 / 0", "E3001"},
        {"(-2147483647 - 1) / -1", "E3002"},  {"MOD(7, 0)", "E3001"},         {"MOD(-7, 3)", "LargeInt:-1"},
        {"MOD(7.6, 3)", "LargeInt:2"},        {"MOD(-9223372036854775807 - 1, -1)", "LargeInt:0"},
        {"d + 1", "Date:2024-03-07"},         {"d - 6", "Date:2024-02-29"},   {"t + 0.25", "Time:00:30:00"},
        {"1 + d", "DateTime:2024-03-07"},     {"TRUE + TRUE", "E2091"},       {"- d", "E2089"},
        {"s * 2", "String:NULL"},            {"'x' / 2", "Float:NULL"},
        {"0x1E + $10", "Integer:46"},         {"5000000000", "LargeInt:5000000000"}, {"2147483647", "Integer:2147483647"},
        {"2147483648", "LargeInt:2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(Eval(c.sql), c.expected);
    }
}

// Checks math, bit, text, date, CAST, ISNULL, CASE, COALESCE and NULLIF results on the sample row.
// ABS keeps its argument's type, and wide text stays wide through UPPER, TRIM and SUBSTRING. A
// NULL argument mostly gives a typed NULL, except that LENGTH(n) is 0. COALESCE(n, si, 2.5)
// promotes its result to Float, and a CASE whose branches cannot share a type fails with 3010.
TEST(TKTblExpression, Functions) {
    const Case cases[] = {
        // Math.
        {"ABS(-3)", "Integer:3"},             {"ABS(si)", "SmallInt:3"},       {"ABS(c)", "Currency:1.5"},
        {"ABS(-2147483647 - 1)", "E3002"},    {"ABS(n)", "Integer:NULL"},      {"ABS('x')", "String:NULL"},
        {"CEILING(2.1)", "Integer:3"},        {"CEIL(-2.1)", "Integer:-2"},    {"FLOOR(-2.1)", "Integer:-3"},
        {"FLOOR(big)", "LargeInt:5000000000"}, {"CEILING(1e12)", "E3002"},
        {"SIGN(-0.5)", "Integer:-1"},         {"SIGN(0)", "Integer:0"},        {"SIGN(n)", "Integer:NULL"},
        {"POWER(2, 10)", "LargeInt:1024"},    {"POW(2, -1)", "Float:0.5"},     {"POWER(2, 0.5)", "Float:1.4142135623731"},
        {"POWER(2, 64)", "Float:1.84467440737096E19"}, {"POWER(2.5, 2)", "Float:6.25"}, {"POWER(-8, 0.5)", "E3003"},
        {"POWER(n, 2)", "LargeInt:NULL"},
        {"ROUND(2.5)", "LargeInt:3"},         {"ROUND(1.25, 1)", "Float:1.3"},  {"ROUND(7)", "Integer:7"},
        {"ROUND(-2.5)", "LargeInt:-3"},       {"ROUND(-2.4)", "LargeInt:-2"},   {"ROUND(f, n)", "Float:NULL"},
        {"ROUND(1e300)", "E3002"},            {"TRUNCATE(2.99)", "LargeInt:2"}, {"TRUNC(-2.99)", "LargeInt:-2"},
        {"TRUNCATE(1.279, 2)", "Float:1.27"}, {"ROUND(1234.5, -2)", "Float:1235"},
        {"HEX(255)", "String:000000FF"},      {"HEX(255, 1)", "String:$000000FF"}, {"HEX(255, 2)", "String:0x000000ff"},
        {"HEX('AB')", "String:4142"},         {"HEX(si)", "String:FFFD"},      {"HEX(big)", "String:000000012A05F200"},
        {"HEX(n)", "String:NULL"},            {"HEX(f)", "String:NULL"},
        {"RANDOM(0)", "E3003"},               {"RANDOM(-5)", "E3003"},        {"RANDOM(1)", "LargeInt:0"},
        {"12 & 10", "Integer:8"},             {"12 | 3", "Integer:15"},        {"12 ^ 10", "Integer:6"},
        {"1 SHL 33", "Integer:2"},            {"-1 >> 28", "Integer:15"},      {"~0", "Integer:-1"},
        {"wd << 15", "Integer:163840"},       {"CAST(1 AS SMALLINT) SHL CAST(15 AS SMALLINT)", "SmallInt:-32768"},           {"big >> 1", "LargeInt:2500000000"}, {"1.5 & 1", "Float:NULL"},
        // Text; wide strings stay wide.
        {"UPPER(s)", "String:ABC"},           {"LOWER('\xC9T\xC9')", "String:\xC3\xA9t\xC3\xA9"},
        {"UPPER(w)", "WideString:AB\xC3\x9F\xCE\x91"}, {"LOWER(w)", "WideString:ab\xC3\x9F\xCE\xB1"},
        {"UPPER(7)", "String:7"},             {"UPPER(n)", "String:NULL"},     {"TRIM('  a b \t')", "String:a b"},
        {"LTRIM('  a ')", "String:a "},       {"RTRIM('  a ')", "String:  a"}, {"TRIM(w)", "WideString:Ab\xC3\x9F\xCE\xB1"},
        {"LENGTH(s)", "Integer:3"},           {"LENGTH(w)", "Integer:4"},      {"LENGTH(n)", "Integer:0"},
        {"LENGTH(i)", "E2121"},               {"POS('b', s)", "Integer:2"},    {"POS('z', s)", "Integer:0"},
        {"POS('\xDF', w)", "Integer:3"},      {"POS(n, s)", "Integer:NULL"},   {"POS(1, s)", "E2122"},
        {"SUBSTRING(s FROM 2)", "String:bc"}, {"SUBSTRING(s, 2, 1)", "String:b"}, {"SUBSTRING(s, 0, 2)", "String:ab"},
        {"SUBSTRING(s, 5)", "String:NULL"},   {"SUBSTRING(w, 2, 2)", "WideString:b\xC3\x9F"}, {"SUBSTRING(s, 'x')", "E2107"},
        {"SUBSTRING(i, 1)", "E2125"},         {"SUBSTRING(s, n)", "String:NULL"},
        // Dates.
        {"YEAR(d)", "Word:2024"},             {"QUARTER(d)", "Word:1"},        {"MONTH(d)", "Word:3"},
        {"DAY(d)", "Word:6"},                 {"WEEKDAY(d)", "Word:4"},        {"DAYOFWEEK(d)", "Word:3"},
        {"DAYNAME(d)", "String:Wednesday"},   {"MONTHNAME(d)", "String:March"}, {"HOUR(t)", "Word:18"},
        {"MINUTE(t)", "Word:30"},             {"SECOND(t)", "Word:0"},         {"MSECOND(t)", "Word:0"},
        {"YEAR(n)", "Word:NULL"},             {"YEAR('2023-12-31')", "Word:2023"}, {"YEAR(i)", "E2140"},
        {"EXTRACT(MONTH, d)", "Word:3"},
        {"TOSTRING(d, 'DD.MM.YYYY')", "String:06.03.2024"}, {"TOSTRING(n, 'YYYY')", "String:NULL"},
        {"TOSTRING(i, 'YYYY')", "E2140"},     {"TODATE('2024', 'YYYY')", "DateTime:2024-01-01"},
        {"TODATE('12:30 PM', 'HH12:NN AMPM')", "DateTime:1899-12-30 12:30:00"},
        {"TODATE(n, 'YYYY')", "DateTime:NULL"}, {"TODATE('03', 'MM')", "<error>"},
        // CAST, ISNULL, CASE, COALESCE, NULLIF.
        {"CAST('12' AS INTEGER)", "Integer:12"}, {"CAST(70000 AS SMALLINT)", "E2093"}, {"CAST(2.5 AS INT)", "E2115"},
        {"CAST(s AS CHAR(2))", "String:ab"},  {"CAST(d AS STRING)", "String:2024-03-06"}, {"CAST(n AS FLOAT)", "Float:NULL"},
        {"CAST(1 AS BOOLEAN)", "Boolean:true"}, {"CAST(w AS WIDESTRING(2))", "WideString:Ab"},
        {"ISNULL(n)", "Boolean:true"},        {"ISNULL(n, 5)", "Integer:5"},   {"ISNULL(i, 5)", "Integer:7"},
        {"ISNULL(n, 'x')", "E68"},
        {"CASE WHEN i > 5 THEN 'big' ELSE 'small' END", "String:big"},
        {"CASE WHEN n > 5 THEN 1 WHEN i = 7 THEN 2.5 END", "Float:2.5"},
        {"CASE WHEN n > 5 THEN 1 END", "Integer:NULL"},
        {"CASE i WHEN 6 THEN 'a' WHEN 7 THEN 'b' END", "String:b"},
        {"CASE n WHEN NULL THEN 'a' ELSE 'c' END", "String:c"},
        {"CASE WHEN TRUE THEN d ELSE NULL END", "Date:2024-03-06"},
        {"CASE WHEN TRUE THEN d ELSE TRUE END", "E3010"},
        {"COALESCE(n, n, 3)", "Integer:3"},   {"COALESCE(n, si, 2.5)", "Float:-3"}, {"COALESCE(n, NULL)", "Integer:NULL"},
        {"NULLIF(i, 7)", "Integer:NULL"},     {"NULLIF(i, 8)", "Integer:7"},   {"NULLIF(n, 1)", "Integer:NULL"},
        {"NULLIF(s, n)", "String:abc"},
        {"(SELECT 1 FROM x)", "E55"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        std::string got;
        // The catch also covers exceptions that are not KTblException, which Eval lets through.
        // These print as "<error>", the result TODATE('03', 'MM') expects.
        try {
            got = Eval(c.sql);
        } catch (const Exception&) {
            got = "<error>";
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Declared type and size are read after binding and without evaluating anything. Sizes add up
// through concatenation, and wide text counts two per character, so s || w is 2 * (10 + 5) = 30.
// Operations with no fixed width report 0.
TEST(TKTblExpression, DeclaredTypesAndSizes) {
    struct TypeCase {
        const char* sql;
        TFieldType type;
        std::int32_t size;
    };
    const TypeCase cases[] = {
        {"i + si", ftInteger, 11 + 6},       {"s || i", ftString, 10 + 11}, {"s || w", ftWideString, 2 * (10 + 5)},
        {"i / 2", ftFloat, 0},               {"MOD(i, 2)", ftLargeint, 0},  {"POWER(i, 2)", ftLargeint, 0},
        {"POWER(i, -1)", ftFloat, 0},        {"POWER(i, si)", ftFloat, 0},  {"POWER(f, 2)", ftFloat, 0},
        {"-wd", ftInteger, 0},               {"ROUND(f)", ftLargeint, 0},   {"ROUND(f, 1)", ftFloat, 0},
        {"RANDOM", ftFloat, 0},              {"RANDOM(10)", ftLargeint, 0}, {"CEILING(f)", ftInteger, 0},
        {"HEX(s)", ftString, 20},            {"HEX(i, 1)", ftString, 10},   {"HEX(big, 2)", ftString, 19},
        {"UPPER(w)", ftWideString, 5},       {"SUBSTRING(s, 1)", ftString, 10}, {"LENGTH(s)", ftInteger, 0},
        {"TOSTRING(d, 'YYYY-MM-DD')", ftString, 10}, {"DAYNAME(d)", ftString, 9}, {"YEAR(d)", ftWord, 0},
        {"TODATE(s, 'YYYY')", ftDateTime, 0}, {"CURRENT_DATE", ftDate, 0}, {"CURRENT_TIME", ftTime, 0},
        {"CAST(i AS STRING(4))", ftString, 4}, {"CAST(i AS STRING)", ftString, 11}, {"ISNULL(s, 'abcdefghijkl')", ftString, 12},
        {"COUNT(*)", ftInteger, 0},          {"SUM(si)", ftLargeint, 0},    {"SUM(c)", ftCurrency, 0},
        {"AVG(si)", ftSmallint, 0},          {"MAX(s)", ftString, 10},      {"(i = 1)", ftBoolean, 0},
        {"CASE WHEN b = TRUE THEN si ELSE 1.5 END", ftFloat, 0}, {"COALESCE(wd, si)", ftInteger, 0}, {"NULLIF(s, 'x')", ftString, 10},
        {"d + 1", ftDateTime, 26 + 11},            {"'abc'", ftString, 3},       {"LASTAUTOINC(t)", ftInteger, 0},
    };
    // One bound row source serves every case, because binding does not use up rows.
    MemoryRows rows = SampleRow();
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.sql);
        TKeloLexer lex(c.sql);
        auto e = Parse(lex, Kind::Value);
        e->AssignAO(&rows);
        EXPECT_EQ(DataTypeName(e->GetDataType()), DataTypeName(c.type));
        EXPECT_EQ(e->GetDataSize(), c.size);
    }
}

TEST(TKTblExpression, AggregatesOverGroups) {
    MemoryRows rows("T", {{"x", ftInteger}, {"s", ftString, 5}, {"f", ftFloat}});
    // A missing x becomes an Integer NULL. The third row's empty string counts as NULL too, which
    // is why COUNT(s) is 3 out of 4 rows.
    auto row = [](std::optional<int> x, const char* s, double f) {
        return std::vector<TKTblDataValue>{Make([&](auto& v) { x ? v.SetInteger(*x) : v.SetNull(ftInteger); }),
                                           Make([&](auto& v) { v.SetString(s); }),
                                           Make([&](auto& v) { v.SetFloat(f); })};
    };
    // x is 1, 2, NULL, 2: COUNT(x) is 3, COUNT(DISTINCT x) is 2, SUM is 5, SUM(DISTINCT) is 3, and
    // AVG is 5 / 3 = 1 kept as Integer. f adds up to 5, so AVG(f) is 1.25. SUM(x) * 2 + COUNT(*)
    // is 5 * 2 + 4 = 14.
    rows.rows = {row(1, "b", 0.5), row(2, "a", 1.0), row(std::nullopt, "", 1.5), row(2, "c", 2.0)};
    const Case cases[] = {
        {"COUNT(*)", "Integer:4"},  {"COUNT(x)", "Integer:3"},     {"COUNT(DISTINCT x)", "Integer:2"},
        {"SUM(x)", "LargeInt:5"},   {"SUM(DISTINCT x)", "LargeInt:3"}, {"AVG(x)", "Integer:1"},
        {"AVG(f)", "Float:1.25"},   {"SUM(f)", "Float:5"},         {"MIN(x)", "Integer:1"},
        {"MAX(s)", "String:c"},     {"MIN(s)", "String:a"},        {"COUNT(s)", "Integer:3"},
        {"SUM(x) * 2 + COUNT(*)", "LargeInt:14"}, {"SUM(s)", "E2109"}, {"AVG(s)", "E2109"},
    };
    // Init opens a new group, then Accumulate runs once for each of the first row_count rows, and
    // the value is read after the last row. Passing 0 gives an empty group.
    auto run = [&](const char* sql, std::size_t row_count) {
        try {
            TKeloLexer lex(sql);
            auto e = Parse(lex, Kind::Value);
            e->AssignAO(&rows);
            EXPECT_TRUE(e->IsAggregated());
            e->Init();
            // rows.current selects the row that Accumulate reads, so it has to move before each
            // call.
            for (rows.current = 0; rows.current < row_count; ++rows.current) e->Accumulate();
            return Show(e->GetDataValue(nullptr));
        } catch (const KTblException& x) {
            return "E" + std::to_string(x.NativeError());
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(run(c.sql, rows.rows.size()), c.expected);
    }
    // Over no rows, or only NULLs, SUM is NULL and COUNT 0; Init starts a new group.
    EXPECT_EQ(run("SUM(x)", 0), "LargeInt:NULL");
    EXPECT_EQ(run("COUNT(x)", 0), "Integer:0");
    rows.rows = {row(std::nullopt, "", 0)};
    EXPECT_EQ(run("SUM(x)", 1), "LargeInt:NULL");
    EXPECT_EQ(run("AVG(x)", 1), "Integer:NULL");
    // Integer sums accumulate in 64 bits.
    rows.rows = {row(2147483647, "", 0), row(2147483647, "", 0)};
    // The two rows add up to 4294967294, which fits only because the sum is kept in 64 bits. AVG
    // divides back to 2147483647 and stays Integer.
    EXPECT_EQ(run("SUM(x)", 2), "LargeInt:4294967294");
    EXPECT_EQ(run("AVG(x)", 2), "Integer:2147483647");
    // With a LargeInt column there is no wider type to fall back on, so INT64_MAX + 1 must fail on
    // the second row.
    MemoryRows big("T", {{"x", ftLargeint}});
    big.rows.push_back({Make([](auto& v) { v.SetLargeInt(INT64_MAX); })});
    big.rows.push_back({Make([](auto& v) { v.SetLargeInt(1); })});
    TKeloLexer lex("SUM(x)");
    auto e = Parse(lex, Kind::Value);
    e->AssignAO(&big);
    // The calls are made one by one so the overflow can be shown to come from the second
    // Accumulate, after the first succeeded.
    e->Init();
    e->Accumulate();
    big.current = 1;
    EXPECT_THAT([&] { e->Accumulate(); }, ThrowsMessage<KTblException>(StrEq("Integer overflow in operator 'SUM' - Native error: 03002")));
}

// Parameters are bound as typed values, not pasted into the SQL text. A date parameter therefore
// compares equal to the date column, the millisecond in :when survives, and the quotes inside
// :text remain part of one string that does not equal s.
TEST(TKTblExpression, TypedParametersKeepTypeAndCannotChangeTheStatement) {
    TKeloParams params;
    params.Add("day", Make([](auto& v) { v.SetDate(EncodeDate(2024, 3, 6)); }));
    params.Add("when", Make([](auto& v) { v.SetDateTime(EncodeDate(2024, 3, 6) + EncodeTime(1, 2, 3, 456)); }));
    params.Add("text", Make([](auto& v) { v.SetString("x' OR 'a' = 'a"); }));
    params.Add("flag", Make([](auto& v) { v.SetBoolean(true); }));
    params.Add("ratio", Make([](auto& v) { v.SetFloat(0.1); }));
    params.Add("wide", Make([](auto& v) { v.SetWideString(u"\u4E2D"); }));
    params.Add("none", Make([](auto& v) { v.SetNull(ftInteger); }));
    const Case cases[] = {
        {"d = :day", "Boolean:true"},
        {":when", "DateTime:2024-03-06 01:02:03"},
        {"MSECOND(:when)", "Word:456"},
        {"s = :text", "Boolean:false"},
        {":text", "String:x' OR 'a' = 'a"},
        {"b = :flag", "Boolean:true"},
        {":ratio * 10", "Float:1"},
        {"LENGTH(:wide)", "Integer:1"},
        {":none + 1", "Integer:NULL"},
        {":flag", "Boolean:true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // Any case containing '=' is parsed as a condition, and the others as values.
        const Kind kind = std::string(c.sql).find('=') != std::string::npos ? Kind::Search : Kind::Value;
        EXPECT_EQ(Eval(c.sql, kind, &params), c.expected);
    }
    // Inside a subquery, the text is kept as written, so the parameter name stays in it.
    TKeloLexer lex("x IN (SELECT a FROM t WHERE b = :text)", &params);
    EXPECT_EQ(Parse(lex, Kind::Search)->ToSQL(), "(x IN (SELECT a FROM t WHERE b = :text))");
    // A lexer given no parameters leaves :p as a name and prints it back unchanged.
    TKeloLexer unbound("a = :p");
    EXPECT_EQ(Parse(unbound, Kind::Search)->ToSQL(), "(a = :p)");
}

// Without a query component, evaluating a scalar subquery, IN (SELECT ...) or EXISTS fails, with
// 55, 58 and 59 respectively.
TEST(TKTblExpression, SubQueriesRaiseUntilAQueryComponentExists) {
    EXPECT_EQ(Eval("(SELECT MAX(a) FROM t)"), "E55");
    EXPECT_EQ(Eval("i IN (SELECT a FROM t)", Kind::Search), "E58");
    EXPECT_EQ(Eval("NOT EXISTS (SELECT a FROM t)", Kind::Search), "E59");
    TKeloLexer lex("x IN (SELECT a FROM t WHERE b = 'it''s' AND c IN (1, (2)))");
    auto e = Parse(lex, Kind::Search);
    const auto* node = dynamic_cast<const TKTblExprNodeSubQueryIN*>(e->Root());
    ASSERT_NE(node, nullptr);
    // The subquery text is rebuilt from its tokens joined by single spaces, so "(1, (2))" comes
    // back as "( 1 , ( 2 ) )" while the quoted literal keeps its doubled quote.
    EXPECT_EQ(node->FSQLText, "SELECT a FROM t WHERE b = 'it''s' AND c IN ( 1 , ( 2 ) )");
}

TEST(TKTblExpression, HooksOfTheAlgebra) {
    FilteredTable t1("T1", {{"a", ftInteger}, {"b", ftInteger}, {"name", ftString, 5}});
    FilteredTable t2("T2", {{"a", ftInteger}, {"c", ftInteger}});
    // An inner join of T1 and T2, so conjuncts are allowed to move into either side.
    JoinOperator join(&t1, &t2, false);

    // Each conjunct goes to the lowest operator that can evaluate it alone.
    TKeloLexer lex("T1.a = T2.a AND b > 1 AND c < 2 AND name = 'x' AND (b = 1 OR c = 1) AND (b = 2 AND c = 3)");
    auto e = Parse(lex, Kind::Search);
    // Each top-level conjunct is tested separately; the nested (b = 2 AND c = 3) was flattened, so
    // its parts go to different tables. A conjunct whose fields all come from one table goes to
    // that table. The join condition and the OR that spans both tables stay with the join. Once
    // every part has moved, the expression is left empty.
    e->ApplyFilterParts(join);
    ASSERT_TRUE(t1.filter && t2.filter && join.filter);
    EXPECT_EQ(t1.filter->ToSQL(), "((b > 1) AND (name = 'x') AND (b = 2))");
    // GetFilter gives the same conditions as ToSQL, without the parentheses.
    EXPECT_EQ(t1.filter->GetFilter(t1), "b > 1 AND name = 'x' AND b = 2");
    EXPECT_EQ(t2.filter->ToSQL(), "((c < 2) AND (c = 3))");
    EXPECT_EQ(join.filter->ToSQL(), "((T1.a = T2.a) AND ((b = 1) OR (c = 1)))");
    EXPECT_TRUE(e->IsEmpty());

    // Nothing moves below an outer join.
    FilteredTable u1("T1", {{"a", ftInteger}}), u2("T2", {{"c", ftInteger}});
    // An outer join: the whole condition stays with the join, and neither table gets a filter.
    JoinOperator outer(&u1, &u2, true);
    TKeloLexer lex2("a = 1 AND c = 2");
    auto e2 = Parse(lex2, Kind::Search);
    e2->ApplyFilterParts(outer);
    EXPECT_FALSE(u1.filter);
    EXPECT_EQ(outer.filter->ToSQL(), "((a = 1) AND (c = 2))");

    // Join conditions leave the expression as field pairs, the first table's field first.
    TKeloLexer lex3("T2.a = T1.a AND b = c AND b = 1 AND T1.a = 1");
    auto e3 = Parse(lex3, Kind::Search);
    std::vector<ExprSelectItem> f1, f2;
    // Only equalities between a field of each table are taken, and each pair is stored with the
    // first table's field first, so T2.a = T1.a becomes T1.a and T2.a. In b = c, the tables come
    // from which table owns each column. The return value 2 counts the pairs, and the comparisons
    // with constants stay in the expression.
    EXPECT_EQ(e3->ExtractJoinConditions(t1, t2, f1, f2), 2);
    ASSERT_EQ(f1.size(), 2u);
    EXPECT_EQ(f1[0].TableName + "." + f1[0].FieldName + " " + f2[0].TableName + "." + f2[0].FieldName, "T1.a T2.a");
    EXPECT_EQ(f1[1].FieldName + " " + f2[1].FieldName, "b c");
    EXPECT_EQ(e3->ToSQL(), "((b = 1) AND (T1.a = 1))");
    TKeloLexer lex4("a = c");
    // Column a exists in both tables, so an unqualified a cannot be assigned to either and fails
    // with 1054.
    EXPECT_THAT([&] { Parse(lex4, Kind::Search)->ExtractJoinConditions(t1, t2, f1, f2); },
                ThrowsMessage<KTblException>(StrEq("Ambiguous field reference to 'a' - Native error: 01054")));

    // Aliases of plain columns are replaced, unless the table has a column of that name.
    TKeloLexer lex5("x = 1 AND a = 2 AND total > 3");
    auto e5 = Parse(lex5, Kind::Search);
    // Each entry gives an alias, a flag, and then a table and field. x becomes T1.b. a is left
    // alone because T1 has its own column a. total, whose flag is true, is not replaced either.
    e5->ReplacePseudonyms({{"x", false, "T1", "b"}, {"a", false, "T1", "b"}, {"total", true, "", ""}}, &t1);
    EXPECT_EQ(e5->ToSQL(), "((T1.b = 1) AND (a = 2) AND (total > 3))");

    // Binding, and what a field reference answers.
    TKeloLexer lex6("T1.zz + 1");
    auto e6 = Parse(lex6, Kind::Value);
    // Binding fails on a qualified field missing from the table, and the message gives the name as
    // written.
    EXPECT_THAT([&] { e6->AssignAO(&t1); }, ThrowsMessage<KTblException>(StrEq("Field 'T1.zz' not found - Native error: 02108")));
    std::string table, field;
    // An expression that is not a single field reference has no table or field to report, so
    // GetFieldInfo raises 1062.
    EXPECT_THAT([&] { e6->GetFieldInfo(table, field); },
                ThrowsMessage<KTblException>(StrEq("Node is not field - Native error: 01062")));
    TKeloLexer lex7("T2.c");
    auto e7 = Parse(lex7, Kind::Value);
    // A single qualified field reports the table and field exactly as parsed.
    ASSERT_TRUE(e7->IsField());
    e7->GetFieldInfo(table, field);
    EXPECT_EQ(table + "." + field, "T2.c");
    // An expression built from a null node has nothing to evaluate, so GetDataValue raises 1070.
    // Without a lexer, Parse throws too.
    TKTblExpression empty(NodePtr{});
    EXPECT_THAT([&] { empty.GetDataValue(nullptr); }, ThrowsMessage<KTblException>(StrEq("Cannot get expression value - Native error: 01070")));
    EXPECT_THROW(empty.Parse(), Exception);
}

TEST(TKTblExpression, GeneratedStressFinishesQuicklyAndFailsCleanlyPastTheLimit) {
    auto nested = [](int depth) { return std::string(depth, '(') + "a = 1" + std::string(depth, ')'); };
    // 150 nested parentheses are within the limit of 200, and the extra parentheses disappear from
    // the canonical form. 5000 levels fail with the nesting message.
    EXPECT_EQ(Canonical(nested(150)), "(a = 1)");
    EXPECT_THAT([&] { Canonical(nested(5000)); },
                ThrowsMessage<KTblException>(::testing::HasSubstr("Expression nested deeper than 200 levels")));
    std::string values = "1";
    for (int i = 2; i <= 5000; ++i) values += ", " + std::to_string(i);
    // A flat IN list of 5000 values still parses and finds 4999.
    EXPECT_EQ(Eval("4999 IN (" + values + ")", Kind::Search), "Boolean:true");
    std::string conjuncts = "i = 7";
    // Builds i = 7 AND i = 7 OR i = 0 AND i = 7 OR ... OR i = 999, about a thousand OR terms whose
    // first term is already true.
    for (int i = 0; i < 1000; ++i) conjuncts += " AND i = 7 OR i = " + std::to_string(i);
    EXPECT_EQ(Eval(conjuncts, Kind::Search), "Boolean:true");
    std::string product = "i";
    for (int i = 0; i < 150; ++i) product += " * 1";
    // 150 chained multiplications evaluate normally, while 5000 of them, like 5000 unary minus
    // signs, NOTs or nested ABS calls, end in native error 3004.
    EXPECT_EQ(Eval(product), "Integer:7");
    std::string long_product = "i";
    for (int i = 0; i < 5000; ++i) long_product += " * 1";
    EXPECT_EQ(Eval(long_product), "E3004");
    std::string signs;
    for (int i = 0; i < 5000; ++i) signs += "- ";
    EXPECT_EQ(Eval(signs + "1"), "E3004");
    std::string nots;
    for (int i = 0; i < 5000; ++i) nots += "NOT ";
    EXPECT_EQ(Eval(nots + "TRUE", Kind::Search), "E3004");
    std::string calls;
    for (int i = 0; i < 5000; ++i) calls += "ABS(";
    EXPECT_EQ(Eval(calls + "1" + std::string(5000, ')')), "E3004");
}

// Walker makes TKeloParser's protected token methods callable and leaves its Parse empty. Each
// GetNextToken moves past the token even when the token is rejected. An error names the token that
// was read last, with passwords shown as '***'.
TEST(TKeloParser, ErrorsNameTheLastTokenAndHidePasswords) {
    class Walker : public TKeloParser {
    public:
        using TKeloParser::TKeloParser;
        void Parse() override {}
        using TKeloParser::GetNextToken;
        using TKeloParser::RaiseAtToken;
        using TKeloParser::Token;
    };
    TKeloLexer lex("ALTER TABLE t PASSWORD 'secret'");
    lex.GetNextCommand();
    Walker w(&lex);
    // The lexer starts on ALTER, so this call reads TABLE.
    ASSERT_TRUE(w.GetNextToken(TokenTypes({tktReservedWord}), 2002, true));  // TABLE
    // 't' starts at column 13 of "ALTER TABLE t ..." and is not an integer, so the call raises; t
    // is still consumed.
    EXPECT_THAT([&] { w.GetNextToken(TokenTypes({tktInt}), 1091, true); },
                ThrowsMessage<KTblException>(StrEq("Integer expected, but 't' found at line 1, column 13 - Native error: 01091")));
    // With false as the last argument, a token of the wrong type returns false instead of raising,
    // and PASSWORD is still consumed.
    EXPECT_FALSE(w.GetNextToken(TokenTypes({tktInt}), 1091, false));  // PASSWORD
    // The quoted password starts at column 24 and is reported as '***'.
    EXPECT_THAT([&] { w.GetNextToken(TokenTypes({tktInt}), 1091, true); },
                ThrowsMessage<KTblException>(StrEq("Integer expected, but '***' found at line 1, column 24 - Native error: 01091")));
    EXPECT_THAT([&] { w.GetNextToken(TokenTypes({tktInt}), 1091, true); },
                ThrowsMessage<KTblException>(StrEq("Unexpected end of SQL command found at line 1 - Native error: 01008")));
    // No tokens are left, so the one-argument form reports the last token read, still masked as
    // '***', with the number it was given.
    EXPECT_THAT([&] { w.GetNextToken(2003); },
                ThrowsMessage<KTblException>(StrEq("Table name expected, but '***' found at line 1, column 24 - Native error: 02003")));
}

}  // namespace
}  // namespace kelo
