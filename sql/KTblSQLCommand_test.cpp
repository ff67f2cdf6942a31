/*
 * Tests the SQL parser by running statement text through a TKeloLexer into ParseSQLCommand, then
 * checking the command objects it returns, their ToSQL text, and the KTblException codes and
 * messages it raises. Parsed keeps each lexer alive next to its command. Canonical, ErrorOf,
 * ExpectRefused and ExpectCanonical reduce each case to a printed string or a native code. The
 * tests cover printing of every statement kind, tree shapes, error positions, checks on defined
 * names, alias replacement against a MemoryRows table, dialect extensions, bound parameters, the
 * nesting limit, script parsing with an error callback, and a sample file.
 */
#include "sql/KTblSQLCommand.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sql/KTblExcept.h"
#include "sql/MemoryRows.h"

namespace kelo {
namespace {

using ::testing::HasSubstr;

// A statement with the lexer it was parsed from (its expressions keep a pointer to it).
struct Parsed {
    // The lexer is built from the text before the command is parsed, and GetNextCommand must run
    // first so the lexer has a current command to read. Its result is not checked here.
    explicit Parsed(const std::string& sql) : lex(sql) {
        lex.GetNextCommand();
        command = ParseSQLCommand(lex);
    }
    // Downcasts the parsed command to the class a test expects. On a mismatch it throws
    // logic_error, so the test fails with an exception instead of dereferencing a null pointer.
    template <typename T>
    T& As() {
        T* t = dynamic_cast<T*>(command.get());
        if (t == nullptr) throw std::logic_error("statement of another class");
        return *t;
    }
    // Declared before command, so it is constructed first and destroyed last. The command's
    // expressions point into it, so it must outlive them.
    TKeloLexer lex;
    std::unique_ptr<TKeloSQLCommand> command;
};

// The temporary Parsed lives until the end of the full expression, so its lexer is still alive
// while ToSQL runs.
std::string Canonical(const std::string& sql) { return Parsed(sql).command->ToSQL(); }

// The native code and message of the error sql raises, "" when it parses.
std::pair<std::int32_t, std::string> ErrorOf(const std::string& sql) {
    // Only KTblException is caught and turned into a pair. Any other exception leaves ErrorOf and
    // fails the calling test. Native code 0 with an empty message stands for a statement that
    // parsed.
    try {
        Parsed parsed(sql);
    } catch (const KTblException& e) {
        return {e.NativeError(), e.what()};
    }
    return {0, ""};
}

// Each statement raises its native code.
void ExpectRefused(const std::vector<std::pair<const char*, std::int32_t>>& cases) {
    // Compares only the native code, not the message. SCOPED_TRACE adds the statement text to any
    // failure reported inside the loop.
    for (const auto& [sql, native] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(ErrorOf(sql).first, native);
    }
}

// One printing case: the input text and the exact text ToSQL must give for it.
struct Case {
    const char* sql;
    const char* canonical;
};

// Each statement prints as its canonical form, and the canonical form parses back to itself.
void ExpectCanonical(const std::vector<Case>& cases) {
    // Each case is checked twice. The first print must equal the expected text, and parsing that
    // text again must print it unchanged, so ToSQL output is a fixed point of parse-then-print.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        std::string text;
        // ASSERT_NO_THROW returns from this helper on failure, so a statement that throws also
        // skips the cases after it.
        ASSERT_NO_THROW(text = Canonical(c.sql));
        EXPECT_EQ(text, c.canonical);
        EXPECT_EQ(Canonical(text), text);
    }
}

// Shows how printing normalises input. Keywords are upper-cased, ALL and ASC are dropped, aliases
// gain AS, a quoted alias 'd' becomes d, and brackets stay only where a name needs them ([a b].[c]
// prints [a b].c). Comparisons and arithmetic are wrapped in brackets, JOIN prints INNER JOIN,
// LEFT prints LEFT OUTER, and MINUS prints EXCEPT.
TEST(ParseSQLCommand, EveryStatementKindPrintsItsTree) {
    // In DDL, BOOLEAN prints LOGICAL and VARCHAR prints STRING. A column NULL and AUTOINDEXES
    // vanish, a column PRIMARY KEY moves to a table-level PRIMARY KEY (a), and table options print
    // in a fixed order. Every non-empty password prints as '***', while an empty one stays ''. A
    // bracketed join on the right keeps its brackets, but one on the left loses them.
    ExpectCanonical({
        {"select * from t", "SELECT * FROM t"},
        {"SELECT t.*, u.a FROM t, u", "SELECT t.*, u.a FROM t, u"},
        {"SELECT ALL a b, c 'd', e AS [f g] FROM t", "SELECT a AS b, c AS d, e AS [f g] FROM t"},
        {"SELECT DISTINCT TOP 10, 5 a FROM t", "SELECT DISTINCT TOP 10, 5 a FROM t"},
        {"SELECT a INTO MEMORY db.r FROM t", "SELECT a INTO MEMORY db.r FROM t"},
        {"SELECT x FROM a, b WHERE a.k = b.k", "SELECT x FROM a, b WHERE (a.k = b.k)"},
        {"SELECT [select], [a b].[c] FROM [my table] [x y]", "SELECT [select], [a b].c FROM [my table] AS [x y]"},
        {"SELECT a FROM MEMORY db.t AS x PASSWORD 'secret'", "SELECT a FROM MEMORY db.t AS x PASSWORD '***'"},
        {"SELECT a, COUNT(*) n FROM t WHERE b > 1 GROUP BY a, t.c HAVING COUNT(*) > 2 ORDER BY a DESC, t.b ASC",
         "SELECT a, COUNT(*) AS n FROM t WHERE (b > 1) GROUP BY a, t.c HAVING (COUNT(*) > 2) ORDER BY a DESC, t.b"},
        {"SELECT * FROM a JOIN b ON a.x = b.x LEFT JOIN c USING (y, z) CROSS JOIN d",
         "SELECT * FROM a INNER JOIN b ON (a.x = b.x) LEFT OUTER JOIN c USING (y, z) CROSS JOIN d"},
        {"SELECT * FROM a NATURAL RIGHT OUTER JOIN b, c NATURAL FULL JOIN d",
         "SELECT * FROM a NATURAL RIGHT OUTER JOIN b, c NATURAL FULL OUTER JOIN d"},
        {"SELECT * FROM a JOIN (b INNER JOIN c ON b.x = c.x) ON a.y = b.y",
         "SELECT * FROM a INNER JOIN (b INNER JOIN c ON (b.x = c.x)) ON (a.y = b.y)"},
        {"SELECT * FROM (a JOIN b ON a.x = b.x) NATURAL INNER JOIN c",
         "SELECT * FROM a INNER JOIN b ON (a.x = b.x) NATURAL INNER JOIN c"},
        {"SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = 'it''s')",
         "SELECT a FROM t WHERE (b IN (SELECT c FROM u WHERE d = 'it''s'))"},
        {"SELECT 1 FROM t UNION SELECT 2 FROM u INTERSECT SELECT 3 FROM v",
         "SELECT 1 FROM t UNION SELECT 2 FROM u INTERSECT SELECT 3 FROM v"},
        {"(SELECT a FROM t UNION ALL SELECT a FROM u) INTERSECT ALL SELECT a FROM v",
         "(SELECT a FROM t UNION ALL SELECT a FROM u) INTERSECT ALL SELECT a FROM v"},
        {"SELECT a FROM t EXCEPT (SELECT a FROM u MINUS SELECT a FROM w)",
         "SELECT a FROM t EXCEPT (SELECT a FROM u EXCEPT SELECT a FROM w)"},
        {"SELECT a FROM t UNION CORRESPONDING BY (a, [b c]) SELECT a FROM u UNION CORRESPONDING SELECT a FROM v",
         "SELECT a FROM t UNION CORRESPONDING BY (a, [b c]) SELECT a FROM u UNION CORRESPONDING SELECT a FROM v"},
        {"INSERT INTO t VALUES (1, 'x', NULL)", "INSERT INTO t VALUES (1, 'x', NULL)"},
        {"INSERT INTO MEMORY t PASSWORD 'p' (a, [b]) VALUES (-1, 2 * 3)",
         "INSERT INTO MEMORY t PASSWORD '***' (a, b) VALUES ((-1), (2 * 3))"},
        {"INSERT INTO t (a, b) SELECT x, y FROM u WHERE z = 1",
         "INSERT INTO t (a, b) SELECT x, y FROM u WHERE (z = 1)"},
        {"UPDATE t SET a = 1, b = b + 1 WHERE c = 2", "UPDATE t SET a = 1, b = (b + 1) WHERE (c = 2)"},
        {"UPDATE MEMORY t PASSWORD 'p' SET a = NULL", "UPDATE MEMORY t PASSWORD '***' SET a = NULL"},
        {"DELETE FROM t", "DELETE FROM t"},
        {"DELETE FROM MEMORY db.t x PASSWORD 'p' WHERE x.a = 1", "DELETE FROM MEMORY db.t AS x PASSWORD '***' WHERE (x.a = 1)"},
        {"CREATE TABLE t (id AUTOINC, name STRING(30) NOT NULL, PRIMARY KEY (id), PASSWORD 'p', BLOBCOMPRESSIONLEVEL MAX)",
         "CREATE TABLE t (id AUTOINC, name STRING(30) NOT NULL, PRIMARY KEY (id), PASSWORD '***', "
         "BLOBCOMPRESSIONLEVEL MAX)"},
        {"create table memory [order lines] (n integer null, v varchar(5), b boolean, w widestring(3), y bytes(8), "
         "blobblocksize 1024, lastautoinc 7, noautoindexes, blobcompressionlevel fastest)",
         "CREATE TABLE MEMORY [order lines] (n INTEGER, v STRING(5), b LOGICAL, w WIDESTRING(3), y BYTES(8), "
         "BLOBCOMPRESSIONLEVEL FASTEST, BLOBBLOCKSIZE 1024, LASTAUTOINC 7, NOAUTOINDEXES)"},
        {"CREATE TABLE t (a INTEGER PRIMARY KEY NOT NULL, [primary] DATE, AUTOINDEXES)",
         "CREATE TABLE t (a INTEGER NOT NULL, [primary] DATE, PRIMARY KEY (a))"},
        {"DROP TABLE t", "DROP TABLE t"},
        {"DROP TABLE MEMORY [x y]", "DROP TABLE MEMORY [x y]"},
        {"ALTER TABLE t ADD (c INTEGER NOT NULL, d STRING(10), PASSWORD 'p')",
         "ALTER TABLE t ADD (c INTEGER NOT NULL, d STRING(10), PASSWORD '***')"},
        {"ALTER TABLE t DROP (a, b)", "ALTER TABLE t DROP (a, b)"},
        {"ALTER TABLE MEMORY t MODIFY (a NULL, b FLOAT, c, NEW PASSWORD 'x')",
         "ALTER TABLE MEMORY t MODIFY (a NULL, b FLOAT, c, NEW PASSWORD '***')"},
        {"ALTER TABLE t MODIFY (a, NEW PASSWORD '')", "ALTER TABLE t MODIFY (a, NEW PASSWORD '')"},
        {"CREATE INDEX ix ON t (a)", "CREATE INDEX ix ON t (a)"},
        {"CREATE UNIQUE INDEX ix ON MEMORY t (a DESC NOCASE, b ASC CASE, PASSWORD 'p')",
         "CREATE UNIQUE INDEX ix ON MEMORY t (a DESC NOCASE, b, PASSWORD '***')"},
        {"DROP INDEX t.idx", "DROP INDEX t.idx"},
        {"DROP INDEX MEMORY t.[by name] PASSWORD 'p'", "DROP INDEX MEMORY t.[by name] PASSWORD '***'"},
    });
}

TEST(ParseSQLCommand, TreesHoldWhatWasWritten) {
    {
        Parsed p("SELECT * FROM t");
        // Even a single SELECT parses as a TKeloSQLUnion whose RootNode holds the block. A bare *
        // sets the block's AllFields and leaves SelectList empty.
        const TKeloSQLSelect& s = *p.As<TKeloSQLUnion>().RootNode().SelectCommand;
        EXPECT_TRUE(s.AllFields);
        EXPECT_TRUE(s.SelectList.empty());
    }
    {
        Parsed p("SELECT t.*, a + 1 x, u.b FROM t, u");
        const TKeloSQLSelect& s = *p.As<TKeloSQLUnion>().RootNode().SelectCommand;
        ASSERT_EQ(s.SelectList.size(), 3u);
        EXPECT_FALSE(s.AllFields);
        // A qualified t.* is a list item with its own AllFields and TableName, which is why the
        // block's AllFields stays false.
        EXPECT_TRUE(s.SelectList[0].AllFields);
        EXPECT_EQ(s.SelectList[0].TableName, "t");
        EXPECT_TRUE(s.SelectList[1].IsExpression);
        EXPECT_EQ(s.SelectList[1].Pseudonym, "x");
        // A plain column reference is not an expression and carries no ValueExpr. Its qualifier
        // and name are split into TableName and FieldName.
        EXPECT_FALSE(s.SelectList[2].IsExpression);
        EXPECT_EQ(s.SelectList[2].ValueExpr, nullptr);
        EXPECT_EQ(s.SelectList[2].TableName + "." + s.SelectList[2].FieldName, "u.b");
        EXPECT_EQ(s.FromTables.size(), 2u);
    }
    {
        Parsed p("SELECT TOP 10, 5 a FROM t");
        const TKeloSQLSelect& s = *p.As<TKeloSQLUnion>().RootNode().SelectCommand;
        // TOP takes a count, then an optional first row number. The LIMIT 10 OFFSET 20 case in
        // Extensions prints TOP 10, 21, so the first row number counts from 1, as offset + 1.
        EXPECT_EQ(s.TopRowCount, 10);
        EXPECT_EQ(s.FirstRowNo, 5);
    }
    {
        // Joins nest to the left.
        Parsed p("SELECT * FROM a LEFT JOIN b ON a.x = b.x JOIN c USING (y)");
        // The tree is ((a LEFT JOIN b) JOIN c), so the top node is the last join written. Its
        // LeftTable holds the earlier join, with that join's ON condition.
        const TKTblTableReference& top = *p.As<TKeloSQLUnion>().RootNode().SelectCommand->FromTables[0];
        EXPECT_EQ(top.TableType, kttJoinedTable);
        EXPECT_EQ(top.JoinType, kjtInner);
        EXPECT_EQ(top.RightTable->TableName, "c");
        EXPECT_EQ(*top.UsingFields, NameList{"y"});
        EXPECT_EQ(top.LeftTable->JoinType, kjtLeftOuter);
        EXPECT_EQ(top.LeftTable->LeftTable->TableName, "a");
        EXPECT_NE(top.LeftTable->SearchCondition, nullptr);
    }
    {
        // INTERSECT binds tighter: 1 UNION (2 INTERSECT 3).
        Parsed p("SELECT 1 FROM t UNION SELECT 2 FROM u INTERSECT SELECT 3 FROM v");
        // INTERSECT groups before UNION, so the root is UNION, its left side is the first block,
        // and its right side is the INTERSECT of the other two.
        const TKTblQueryExprNode& root = p.As<TKeloSQLUnion>().RootNode();
        EXPECT_EQ(root.NodeType, qetUnion);
        EXPECT_EQ(root.Left->NodeType, qetSelect);
        EXPECT_EQ(root.Right->NodeType, qetIntersect);
        EXPECT_EQ(root.Right->Right->SelectCommand->FromTables[0]->TableName, "v");
    }
    {
        Parsed p("SELECT a INTO MEMORY db.r FROM t");
        // The INTO target is stored on the union, not on a block. db.r is split into IntoDatabase
        // and IntoTable.
        const TKeloSQLUnion& u = p.As<TKeloSQLUnion>();
        EXPECT_TRUE(u.IntoMemory);
        EXPECT_EQ(u.IntoDatabase, "db");
        EXPECT_EQ(u.IntoTable, "r");
    }
    {
        // UPDATE selects the assigned fields of its one table, with its WHERE and password.
        Parsed p("UPDATE t PASSWORD 'pw' SET a = 1, b = b + 1 WHERE c = 2");
        // UPDATE keeps names and values in parallel lists, and builds an internal SELECT of the
        // assigned fields over its one table with its WHERE. ToSQL masks the password, but the
        // table reference keeps the text as given.
        const TKeloSQLUpdate& u = p.As<TKeloSQLUpdate>();
        EXPECT_EQ(u.FieldNames, (NameList{"a", "b"}));
        EXPECT_EQ(u.FieldValues.size(), 2u);
        EXPECT_EQ(u.InternalSelecter->ToSQL(), "SELECT a, b FROM t PASSWORD '***' WHERE (c = 2)");
        EXPECT_EQ(u.InternalSelecter->FromTables[0]->Password, "pw");
    }
    {
        Parsed p("DELETE FROM t");
        // Without WHERE, DELETE is marked FullDelete, and its internal SELECT reads every column
        // of the table.
        EXPECT_TRUE(p.As<TKeloSQLDelete>().FullDelete);
        EXPECT_EQ(p.As<TKeloSQLDelete>().InternalSelecter->ToSQL(), "SELECT * FROM t");
        Parsed q("DELETE FROM MEMORY t WHERE a = 1");
        EXPECT_FALSE(q.As<TKeloSQLDelete>().FullDelete);
        EXPECT_TRUE(q.As<TKeloSQLDelete>().IntoMemory);
        EXPECT_EQ(q.As<TKeloSQLDelete>().TableName, "t");
    }
    {
        Parsed p("CREATE TABLE t (id AUTOINC, name STRING(30) NOT NULL, PRIMARY KEY (id), PASSWORD 'p', "
                 "BLOBCOMPRESSIONLEVEL MAX)");
        const TKeloDDLCreateTable& c = p.As<TKeloDDLCreateTable>();
        ASSERT_EQ(c.TKTFieldDefs.size(), 2u);
        // AUTOINC yields rtNotRequared although no NULL or NOT NULL was written. STRING(30) stores
        // Length 30.
        EXPECT_EQ(c.TKTFieldDefs[0].FieldType, ftAutoInc);
        EXPECT_EQ(c.TKTFieldDefs[0].Required, rtNotRequared);
        EXPECT_EQ(c.TKTFieldDefs[1].FieldType, ftString);
        EXPECT_EQ(c.TKTFieldDefs[1].Length, 30);
        EXPECT_EQ(c.TKTFieldDefs[1].Required, rtRequared);
        EXPECT_EQ(c.PrimaryKey, NameList{"id"});
        EXPECT_EQ(c.Password, "p");
        // The test shows BLOBCOMPRESSIONLEVEL MAX stored as 4. When BLOBBLOCKSIZE and LASTAUTOINC
        // are not given, the fields hold 0 and -1.
        EXPECT_EQ(c.BlobCompressionLevel, 4);
        EXPECT_EQ(c.BlobBlockSize, 0);
        EXPECT_EQ(c.LastAutoIncValue, -1);
    }
    {
        Parsed p("ALTER TABLE t MODIFY (a, b NOT NULL, NEW PASSWORD 'n')");
        const TKeloDDLAlterTable& a = p.As<TKeloDDLAlterTable>();
        EXPECT_EQ(a.AlterType, atModify);
        // A bare name in MODIFY leaves FieldType ftUnknown and Required rtUndefined, while an
        // explicit NOT NULL sets rtRequared. NEW PASSWORD sets NewEncrypted and NewPassword.
        EXPECT_EQ(a.TKTFieldDefs[0].FieldType, ftUnknown);
        EXPECT_EQ(a.TKTFieldDefs[0].Required, rtUndefined);
        EXPECT_EQ(a.TKTFieldDefs[1].Required, rtRequared);
        EXPECT_TRUE(a.NewEncrypted);
        EXPECT_EQ(a.NewPassword, "n");
        EXPECT_TRUE(a.PrimaryKey.empty());  // the table keeps its key
    }
    {
        Parsed p("CREATE UNIQUE INDEX ix ON t (a DESC NOCASE, b)");
        const TKeloDDLCreateIndex& c = p.As<TKeloDDLCreateIndex>();
        EXPECT_TRUE(c.Unique);
        ASSERT_EQ(c.TKTIndexFields.size(), 2u);
        // The flags come from the words written after each index field. A field with neither DESC
        // nor NOCASE keeps both false.
        EXPECT_TRUE(c.TKTIndexFields[0].desc && c.TKTIndexFields[0].nocase);
        EXPECT_FALSE(c.TKTIndexFields[1].desc || c.TKTIndexFields[1].nocase);
        Parsed d("DROP INDEX t.idx");
        // DROP INDEX splits table.index at the dot into TableName and IndexName.
        EXPECT_EQ(d.As<TKeloDDLDropIndex>().TableName, "t");
        EXPECT_EQ(d.As<TKeloDDLDropIndex>().IndexName, "idx");
    }
}

TEST(ParseSQLCommand, BadStatementsRaiseTheirNativeAtTheirToken) {
    struct Bad {
        const char* sql;
        std::int32_t native;
        // Only a substring of the message is compared, so wording around the token and position
        // may differ.
        const char* where;  // part of the message: the token and its position
    };
    // A token after PASSWORD is shown as '***' even when it is not a string, as in the 1058 case.
    // Some clause errors use the form "Token 'X' expected, but 'Y' found".
    const Bad cases[] = {
        // Statement choice and tokens left over.
        {"DROP VIEW v", 2035, "'VIEW' found at line 1, column 6"},
        {"GRANT x", 1003, "'GRANT' found at line 1, column 1"},
        {"foo", 1059, "'foo' found at line 1, column 1"},
        {"CREATE", 2001, "at line 1 -"},
        {"CREATE VIEW v", 2002, "'VIEW' found"},
        {"ALTER", 2036, "at line 1 -"},
        {"SELECT * FROM t garbage garbage", 1006, "'garbage' found at line 1, column 25"},
        {"SELECT a FROM t 'x'", 1006, "'x' found at line 1, column 17"},
        // SELECT.
        {"SELECT FROM t", 1017, "'FROM' found at line 1, column 8"},
        {"SELECT a,\n  FROM t", 1021, "'FROM' found at line 2, column 3"},
        {"SELECT TOP x a FROM t", 1091, "'x' found"},
        {"SELECT TOP 1, x a FROM t", 1092, "'x' found"},
        {"SELECT TOP 99999999999 a FROM t", 1091, "'99999999999' found"},
        {"SELECT a AS 5 FROM t", 1010, "'5' found"},
        {"SELECT a INTO 5 FROM t", 1012, "'5' found"},
        {"SELECT a b c FROM t", 1014, "'c' found at line 1, column 12"},
        {"SELECT * WHERE a = 1", 1014, "'WHERE' found"},
        {"SELECT a FROM ,", 1015, "',' found"},
        {"SELECT a FROM t, ,", 1016, "',' found at line 1, column 18"},
        {"SELECT a FROM WHERE", 1019, "'WHERE' found"},
        {"SELECT a FROM t, WHERE", 1020, "'WHERE' found"},
        {"SELECT a FROM t AS 5", 1018, "'5' found"},
        {"SELECT a FROM t PASSWORD x", 1058, "'***' found"},
        {"SELECT a FROM (SELECT b FROM u)", 1022, "'SELECT' found"},
        {"SELECT a FROM t NATURAL 5", 1025, "'5' found"},
        {"SELECT a FROM t CROSS x", 1026, "'x' found"},
        {"SELECT a FROM t INNER 5", 1027, "'5' found"},
        {"SELECT a FROM t LEFT 5", 1028, "'5' found"},
        {"SELECT a FROM t RIGHT 5", 1029, "'5' found"},
        {"SELECT a FROM t FULL 5", 1030, "'5' found"},
        {"SELECT a FROM t LEFT OUTER x", 1031, "'x' found"},
        {"SELECT a FROM t LEFT WHERE", 1024, "Token 'JOIN' expected, but 'WHERE' found"},
        {"SELECT a FROM t JOIN ,", 1032, "',' found"},
        {"SELECT a FROM t JOIN u USING a", 1033, "Token '(' expected, but 'a' found"},
        {"SELECT a FROM t JOIN u USING (a, 5)", 1034, "'5' found"},
        {"SELECT a FROM t JOIN u USING ()", 1035, "')' found"},
        {"SELECT a FROM t JOIN u USING (a, )", 1036, "')' found"},
        {"SELECT a FROM t WHERE", 1039, "at line 1 -"},
        {"SELECT a FROM t GROUP a", 1063, "Token 'BY' expected, but 'a' found"},
        {"SELECT a FROM t GROUP BY a, 5", 1046, "'5' found"},
        {"SELECT a FROM t GROUP BY 5", 1064, "'5' found"},
        {"SELECT a FROM t GROUP BY t.+", 1065, "'+' found"},
        {"SELECT a FROM t GROUP BY a + 1", 1066, "'a' found at line 1, column 26"},
        {"SELECT a FROM t ORDER a", 1045, "Token 'BY' expected, but 'a' found"},
        {"SELECT a FROM t ORDER BY", 1047, "'BY' found"},
        {"SELECT a FROM t ORDER BY a,", 1048, "',' found"},
        {"SELECT a FROM t ORDER BY t.+", 1050, "'+' found"},
        {"SELECT 1 UNION", 1061, "Token 'SELECT' expected, but 'UNION' found"},
        {"SELECT 1 UNION CORRESPONDING BY a SELECT 2", 1060, "Token '(' expected, but 'a' found"},
        // INSERT.
        {"INSERT t VALUES (1)", 2071, "'t' found"},
        {"INSERT INTO", 2073, "at line 1 -"},
        {"INSERT INTO 5 VALUES (1)", 2072, "'5' found"},
        {"INSERT INTO MEMORY 5 VALUES (1)", 2150, "'5' found"},
        {"INSERT INTO t PASSWORD 5 VALUES (1)", 2080, "'5' found"},
        {"INSERT INTO t (5) VALUES (1)", 2156, "'5' found"},
        {"INSERT INTO t (a b) VALUES (1)", 2074, "'b' found"},
        {"INSERT INTO t VALUES 1", 2077, "'1' found"},
        {"INSERT INTO t", 2079, "at line 1 -"},
        {"INSERT INTO t (a)", 2075, "at line 1 -"},
        {"INSERT INTO t VALUES", 2076, "at line 1 -"},
        {"INSERT INTO t VALUES (1, )", 3011, "')' found"},
        {"INSERT INTO t foo", 2081, "'foo' found"},
        {"INSERT INTO t VALUES (1) x", 2068, "'x' found"},
        // UPDATE.
        {"UPDATE 5 SET a = 1", 2083, "'5' found"},
        {"UPDATE MEMORY 5 SET a = 1", 2151, "'5' found"},
        {"UPDATE t PASSWORD 5 SET a = 1", 2084, "'5' found"},
        {"UPDATE t a = 1", 2085, "'a' found"},
        {"UPDATE t SET a 1", 2086, "'1' found"},
        {"UPDATE t SET a =", 2087, "at line 1 -"},
        {"UPDATE t SET a = 1 b = 2", 2088, "Token ',' expected, but 'b' found"},
        {"UPDATE t SET 5 = 1", 1011, "'5' found"},
        // DELETE.
        {"DELETE t", 1014, "'t' found"},
        {"DELETE FROM t x y", 2067, "'y' found"},
        // CREATE, DROP and ALTER TABLE.
        {"CREATE TABLE", 1004, "Blank SQL command"},
        {"CREATE TABLE 'x' (a INTEGER)", 2003, "'x' found"},
        {"CREATE TABLE MEMORY 'x' (a INTEGER)", 2152, "'x' found"},
        {"CREATE TABLE t a INTEGER", 2004, "'a' found"},
        {"CREATE TABLE t (5 INTEGER)", 2005, "'5' found"},
        {"CREATE TABLE t (a 5)", 2006, "'5' found"},
        {"CREATE TABLE t (a FOO)", 2007, "Unknown field type 'FOO' at line 1, column 19"},
        {"CREATE TABLE t (s STRING)", 2008, "')' found"},
        {"CREATE TABLE t (a STRING(x))", 2009, "'x' found"},
        {"CREATE TABLE t (a STRING(3 4))", 2010, "'4' found"},
        {"CREATE TABLE t (a INTEGER NOT 5)", 2011, "'5' found"},
        {"CREATE TABLE t (a INTEGER junk)", 2044, "'junk' found"},
        {"CREATE TABLE t (a INTEGER, PASSWORD x)", 2016, "found"},
        {"CREATE TABLE t (a INTEGER, PASSWORD 'x' y)", 2017, "'y' found"},
        {"CREATE TABLE t (a INTEGER, BLOBCOMPRESSIONLEVEL 5)", 2019, "'5' found"},
        {"CREATE TABLE t (a INTEGER, BLOBCOMPRESSIONLEVEL HIGH)", 2020, "Unknown compress level: 'HIGH' found"},
        {"CREATE TABLE t (a INTEGER, BLOBCOMPRESSIONLEVEL MAX x)", 2021, "'x' found"},
        {"CREATE TABLE t (a INTEGER, BLOBBLOCKSIZE x)", 2023, "'x' found"},
        {"CREATE TABLE t (a INTEGER, BLOBBLOCKSIZE 512 x)", 2024, "'x' found"},
        {"CREATE TABLE t (a INTEGER, LASTAUTOINC x)", 2026, "'x' found"},
        {"CREATE TABLE t (a INTEGER, LASTAUTOINC 5 x)", 2027, "'x' found"},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY a)", 2118, "'a' found"},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (5))", 2119, "'5' found"},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a b))", 2120, "'b' found"},
        {"CREATE TABLE t (a INTEGER) x", 2003, "'x' found"},
        {"DROP TABLE", 2037, "Blank SQL command"},
        {"DROP TABLE t x", 2015, "'x' found"},
        {"ALTER TABLE", 2039, "Blank SQL command"},
        {"ALTER TABLE 'x' ADD (a INTEGER)", 2038, "'x' found"},
        {"ALTER TABLE t", 2042, "at line 1 -"},
        {"ALTER TABLE t CHECK (a)", 2040, "'CHECK' found"},
        {"ALTER TABLE t RENAME (a)", 2041, "'RENAME' found"},
        {"ALTER TABLE t ADD (a)", 2006, "')' found"},
        {"ALTER TABLE t DROP (a INTEGER)", 2044, "'INTEGER' found"},
        {"ALTER TABLE t MODIFY (a, NEW x)", 2046, "'x' found"},
        {"ALTER TABLE t MODIFY (a) x", 2043, "'x' found"},
        // Indexes.
        {"CREATE UNIQUE x", 2052, "'x' found"},
        {"CREATE INDEX", 2051, "Blank SQL command"},
        {"CREATE INDEX 5 ON t (a)", 2053, "'5' found"},
        {"CREATE INDEX i t (a)", 2054, "'t' found"},
        {"CREATE INDEX i ON 5 (a)", 2055, "'5' found"},
        {"CREATE INDEX i ON MEMORY 5 (a)", 2160, "'5' found"},
        {"CREATE INDEX i ON t a", 2056, "'a' found"},
        {"CREATE INDEX i ON t (5)", 2057, "'5' found"},
        {"CREATE INDEX i ON t", 2058, "at line 1 -"},
        {"CREATE INDEX i ON t (PASSWORD 5)", 2059, "'5' found"},
        {"CREATE INDEX i ON t (a b)", 3018, "')' or ',' symbol expected, but 'b' found"},
        {"CREATE INDEX i ON t (a) x", 2050, "'x' found"},
        {"DROP INDEX", 2060, "at line 1 -"},
        {"DROP INDEX MEMORY", 2161, "at line 1 -"},
        {"DROP INDEX idx", 2064, "Token '.' expected, but 'idx' found at line 1, column 12"},
        {"DROP INDEX t.", 2065, "at line 1 -"},
        {"DROP INDEX t.i PASSWORD", 2063, "at line 1 -"},
        {"DROP INDEX t.i PASSWORD 5", 2066, "'5' found"},
        {"DROP INDEX t.i x", 2061, "'x' found"},
    };
    // For each case the native code must match exactly and the message must contain the expected
    // part.
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto [native, message] = ErrorOf(c.sql);
        EXPECT_EQ(native, c.native);
        // The full message ends with " - Native error: " and the code padded to five digits, so
        // 2087 prints as 02087. At an early end, the line is that of the last line of the command.
        EXPECT_THAT(message, HasSubstr(c.where));
    }
    // A premature end names the command's last line.
    EXPECT_EQ(ErrorOf("UPDATE t\nSET a =").second, "Unexpected end of SQL command found at line 2 - Native error: 02087");
}

TEST(ParseSQLCommand, CorrectedCases) {
    // Each statement here must be refused with its code, not accepted. DELETE allows one plain
    // table and nothing else. INSERT field and value counts must match, for VALUES and for SELECT.
    // DEFAULT, CHECK, REFERENCES, UNIQUE and CONSTRAINT raise 3014. Duplicate names raise 3015,
    // and "a" and "A" count as duplicates. A key on a column that is not defined raises 2048.
    const std::vector<std::pair<const char*, std::int32_t>> refused = {
        // DELETE takes one table: a join or a list would delete from a derived result.
        {"DELETE FROM a JOIN b ON a.x = b.x", 3017},
        {"DELETE FROM a, b", 3017},
        {"DELETE FROM (a)", 3017},
        // UPDATE's WHERE cannot bring in grouping or another block.
        {"UPDATE t SET a = 1 WHERE b = 2 GROUP BY c", 2069},
        {"UPDATE t SET a = 1 WHERE b = 2 UNION SELECT 1", 2069},
        // Fields and values of INSERT match in number.
        {"INSERT INTO t (a) VALUES (1, 2)", 3016},
        {"INSERT INTO t (a, b) VALUES (1)", 3016},
        {"INSERT INTO t (a, b) SELECT x FROM u", 3016},
        // Constraints the engine cannot enforce are refused, not skipped.
        {"CREATE TABLE t (name STRING(30) NOT NULL DEFAULT 'x')", 3014},
        {"CREATE TABLE t (a INTEGER CHECK (a > 0))", 3014},
        {"CREATE TABLE t (a INTEGER REFERENCES u)", 3014},
        {"CREATE TABLE t (a INTEGER UNIQUE)", 3014},
        {"CREATE TABLE t (a INTEGER, UNIQUE (a))", 3014},
        {"CREATE TABLE t (a INTEGER, CONSTRAINT pk PRIMARY KEY (a))", 3014},
        {"ALTER TABLE t ADD (a INTEGER DEFAULT 0)", 3014},
        // Names given twice, keys on missing columns.
        {"CREATE TABLE t (a INTEGER, A STRING(3))", 3015},
        {"CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER, PRIMARY KEY (b))", 3015},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a, a))", 3015},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (b))", 2048},
        {"ALTER TABLE t DROP (a, a)", 3015},
        {"INSERT INTO t (a, a) VALUES (1, 2)", 3015},
        {"UPDATE t SET a = 1, a = 2", 3015},
        {"CREATE INDEX i ON t (a, a)", 3015},
        // An index needs a field.
        {"CREATE INDEX i ON t (PASSWORD 'p')", 2057},
        // table.* stands for several columns and takes no alias.
        {"SELECT t.* AS x FROM t", 1014},
        // INTO names one target: a query of several blocks has none.
        {"SELECT a FROM t UNION SELECT b INTO x FROM u", 1006},
        {"INSERT INTO t SELECT a INTO x FROM u", 2068},
    };
    // Only the codes are compared here. The two checks below pin exact messages.
    ExpectRefused(refused);
    // Column 19 is where VALUES starts, so the count mismatch is reported at that keyword, with
    // the value count first and the field count second.
    EXPECT_EQ(ErrorOf("INSERT INTO t (a) VALUES (1, 2)").second,
              "2 values for 1 fields at line 1, column 19 - Native error: 03016");
    // Column 30 is where DEFAULT starts. The constraint keyword is named in the message and
    // reported at its own token.
    EXPECT_EQ(ErrorOf("CREATE TABLE t (n STRING(30) DEFAULT 'x')").second,
              "Unsupported constraint 'DEFAULT' at line 1, column 30 - Native error: 03014");
    // The primary key may be given with the column, in brackets or quotes as well.
    EXPECT_EQ(Canonical("CREATE TABLE t ([a b] INTEGER, PRIMARY KEY ([a b]))"),
              "CREATE TABLE t ([a b] INTEGER, PRIMARY KEY ([a b]))");
}

TEST(ParseSQLCommand, DefinedNamesAreChecked) {
    // Common end of every invalid-name message. It lists the rules a defined name must follow and
    // code 03013.
    const std::string tail = ": a name cannot be empty, '.' or '..', begin or end with a blank, nor hold a control "
                             "character or any of / \\ ; , [ ] ' - Native error: 03013";
    // The name is quoted without its brackets. Column 14 is where the bracketed name starts, just
    // after "CREATE TABLE ".
    EXPECT_EQ(ErrorOf("CREATE TABLE [a/b] (x INTEGER)").second, "Invalid name 'a/b' at line 1, column 14" + tail);
    // Names are checked where they are defined: new table names, column names in CREATE TABLE and
    // in ALTER TABLE ADD or MODIFY, index names, and the table part of an INTO target, even after
    // a database part.
    const char* refused[] = {
        "CREATE TABLE [..] (x INTEGER)",        "CREATE TABLE [.] (x INTEGER)",
        "CREATE TABLE [a\\b] (x INTEGER)",      "CREATE TABLE t ([ x] INTEGER)",
        "CREATE TABLE t ([x ] INTEGER)",        "CREATE TABLE t ([] INTEGER)",
        "CREATE TABLE t ([a;b] INTEGER)",       "CREATE TABLE t ([a,b] INTEGER)",
        "CREATE TABLE t ([a'b] INTEGER)",       "CREATE TABLE t ([a[b] INTEGER)",
        "CREATE TABLE t ([a]]b] INTEGER)",      "CREATE TABLE t ([a\tb] INTEGER)",
        "ALTER TABLE t ADD ([a/b] INTEGER)",    "ALTER TABLE t MODIFY ([a/b] INTEGER)",
        "CREATE INDEX [i/j] ON t (a)",          "SELECT a INTO [x/y] FROM t",
        "SELECT a INTO db.[x/y] FROM t",
    };
    // Each of these must be refused with 3013.
    for (const char* sql : refused) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(ErrorOf(sql).first, 3013);
    }
    // Names that are only used, not defined, are left to the engine; odd but valid names pass.
    const char* accepted[] = {
        "ALTER TABLE t DROP ([a/b])",
        "SELECT [a/b] FROM [c/d]",
        "CREATE TABLE [Gr\xF6\xDF" "e 2024.dat] ([Stra\xDF" "e Nr] INTEGER)",
        "SELECT a INTO [a/b].x FROM t",
    };
    // Only the new name is checked. A name merely used in DROP, SELECT or FROM passes, as does the
    // database part of an INTO target. Escaped high bytes and an inner dot in a defined name are
    // accepted.
    for (const char* sql : accepted) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(ErrorOf(sql).first, 0);
    }
}

TEST(ParseSQLCommand, BaseColumnsWinOverAliases) {
    // The aliases cross over: a is shown as b, and b as a.
    Parsed p("SELECT a AS b, b AS a FROM t WHERE a = 1 AND c = 2 HAVING b > 0");
    TKeloSQLSelect& s = *p.As<TKeloSQLUnion>().RootNode().SelectCommand;
    // Parsing leaves the conditions as written; tree building replaces aliases once the FROM
    // side is known, and a column of the table keeps its own name.
    EXPECT_EQ(s.SearchCondition->ToSQL(), "((a = 1) AND (c = 2))");
    // Table t has columns a and b, so after ReplacePseudonyms, a in WHERE and b in HAVING still
    // mean the columns, and both conditions print unchanged.
    MemoryRows t("t", {{"a", ftInteger}, {"b", ftInteger}});
    s.ReplacePseudonyms(&t);
    EXPECT_EQ(s.SearchCondition->ToSQL(), "((a = 1) AND (c = 2))");
    EXPECT_EQ(s.HavingCondition->ToSQL(), "(b > 0)");
    // Without such a column the alias names the aliased field, in ON conditions as well.
    Parsed q("SELECT x.k AS xk, v AS amount FROM x JOIN y ON xk = y.k WHERE amount > 1");
    TKeloSQLSelect& s2 = *q.As<TKeloSQLUnion>().RootNode().SelectCommand;
    // The table is named x with columns k and v. Since amount and xk are not columns, they are
    // replaced by the expressions they alias: amount > 1 becomes v > 1, and xk = y.k becomes x.k =
    // y.k.
    MemoryRows xy("x", {{"k", ftInteger}, {"v", ftInteger}});
    s2.ReplacePseudonyms(&xy);
    EXPECT_EQ(s2.SearchCondition->ToSQL(), "(v > 1)");
    EXPECT_EQ(s2.FromTables[0]->SearchCondition->ToSQL(), "(x.k = y.k)");
}

TEST(ParseSQLCommand, Extensions) {
    // LIMIT n OFFSET m is stored as TOP n, m + 1, so LIMIT 10 OFFSET 20 prints TOP 10, 21. Not
    // followed by a number, limit is read as an alias. Each block of a UNION takes its own LIMIT.
    // ORDER BY 7 passes after *, because the count of columns is not known when parsing. A SELECT
    // with no FROM prints without one.
    ExpectCanonical({
        // LIMIT n [OFFSET m] is TOP n, m + 1, recognised only before a number or a parameter.
        {"SELECT a FROM t LIMIT 10", "SELECT TOP 10 a FROM t"},
        {"SELECT a FROM t WHERE b = 1 ORDER BY a limit 10 offset 20", "SELECT TOP 10, 21 a FROM t WHERE (b = 1) ORDER BY a"},
        {"SELECT a FROM t limit", "SELECT a FROM t AS limit"},
        {"SELECT a limit FROM t", "SELECT a AS limit FROM t"},
        {"SELECT a FROM t LIMIT 1 UNION SELECT b FROM u LIMIT 2", "SELECT TOP 1 a FROM t UNION SELECT TOP 2 b FROM u"},
        // ORDER BY position and by an expression of the select list.
        {"SELECT a, b + 1 FROM t ORDER BY 2 DESC, 1", "SELECT a, (b + 1) FROM t ORDER BY 2 DESC, 1"},
        {"SELECT dept, COUNT(*) FROM emp GROUP BY dept ORDER BY COUNT(*) DESC",
         "SELECT dept, COUNT(*) FROM emp GROUP BY dept ORDER BY COUNT(*) DESC"},
        {"SELECT * FROM t ORDER BY 7", "SELECT * FROM t ORDER BY 7"},
        // SELECT without FROM gives one row.
        {"SELECT 1 + 2 AS three", "SELECT (1 + 2) AS three"},
        {"SELECT 'x' UNION SELECT 'y'", "SELECT 'x' UNION SELECT 'y'"},
        {"(SELECT SYSDATE)", "SELECT SYSDATE"},
    });
    // An expression sorts by the position of the item that repeats it.
    Parsed p("SELECT a, UPPER(b) FROM t ORDER BY UPPER(b), 1");
    // ORDER BY UPPER(b) matches the second select item, so it sorts by column 2. The number 1
    // stays column 1.
    const TKeloSQLSelect& s = *p.As<TKeloSQLUnion>().RootNode().SelectCommand;
    EXPECT_EQ(s.OrderBySpecs[0].ColumnNumber, 2);
    EXPECT_EQ(s.OrderBySpecs[1].ColumnNumber, 1);
    // An ORDER BY expression that repeats no select item is refused with 1051, and the message
    // quotes the expression as printed.
    EXPECT_EQ(ErrorOf("SELECT a, b FROM t ORDER BY UPPER(b)").second,
              "Column 'UPPER(b)' from ORDER BY clause not found - Native error: 01051");
    // Positions count from 1 up to the number of select items, so 0 and 3 fail with one item.
    // LIMIT :n fails when the lexer has no parameters. OFFSET 2147483647 fails, because the stored
    // first row number, offset + 1, would be 2147483648. TOP with LIMIT leaves tokens unread
    // (1006). * and t.* without FROM raise 1014.
    const std::vector<std::pair<const char*, std::int32_t>> refused = {
        {"SELECT a FROM t ORDER BY 3", 1051},
        {"SELECT a FROM t ORDER BY 0", 1051},
        {"SELECT a FROM t LIMIT :n", 1091},
        {"SELECT a FROM t LIMIT 5 OFFSET x", 1092},
        {"SELECT a FROM t LIMIT 5 OFFSET 2147483647", 1092},
        {"SELECT TOP 5 a FROM t LIMIT 5", 1006},
        {"SELECT *", 1014},
        {"SELECT t.*", 1014},
    };
    ExpectRefused(refused);
}

TEST(ParseSQLCommand, BoundParametersAreValuesNeverNames) {
    // Parameters are looked up by name without the colon: pw holds text and n an integer.
    TKeloParams params;
    TKTblDataValue text, number;
    text.SetString("secret");
    number.SetInteger(25);
    params.Add("pw", text);
    params.Add("n", number);
    // The lexer is given the parameters. The text holds two commands separated by ';', parsed one
    // after the other from the same lexer.
    TKeloLexer lex("SELECT a FROM t PASSWORD :pw LIMIT :n; SELECT a FROM :pw", &params);
    ASSERT_TRUE(lex.GetNextCommand());
    std::unique_ptr<TKeloSQLCommand> first = ParseSQLCommand(lex);
    const TKeloSQLSelect& s = *dynamic_cast<TKeloSQLUnion&>(*first).RootNode().SelectCommand;
    // The password and the row count come from the bound values, not from the parameter names.
    EXPECT_EQ(s.FromTables[0]->Password, "secret");
    EXPECT_EQ(s.TopRowCount, 25);
    ASSERT_TRUE(lex.GetNextCommand());
    // A parameter in the place of a table name is refused, because a bound value can only stand
    // for a value.
    EXPECT_THROW(ParseSQLCommand(lex), KTblException);
}

TEST(ParseSQLCommand, NestingIsBounded) {
    // One level past the limit. The check is made both for brackets around a query and for
    // brackets around a table reference.
    const int deep = TKTblExpression::kMaxNestingDepth + 1;
    const std::string query = std::string(deep, '(') + "SELECT 1" + std::string(deep, ')');
    EXPECT_EQ(ErrorOf(query).first, 3012);
    const std::string tables = "SELECT * FROM " + std::string(deep, '(') + "t" + std::string(deep, ')');
    EXPECT_EQ(ErrorOf(tables).first, 3012);
    // Exactly kMaxNestingDepth levels must still parse.
    const std::string fine = std::string(deep - 1, '(') + "SELECT 1" + std::string(deep - 1, ')');
    EXPECT_EQ(ErrorOf(fine).first, 0);
}

TEST(ParseSQLCommand, ScriptsGoOnPastABadStatementWhenAsked) {
    // The empty statement between the two ';' is skipped, and the comment after DELETE is ignored.
    // DROP INDEX idx lacks a table, so it fails with 2064.
    TKeloLexer lex("SELECT 1; ; DROP INDEX idx; DELETE FROM t -- done\n;");
    std::vector<std::string> seen;
    // The first callback gets each parsed command, and the second gets each parse error. Because
    // the error callback returns normally, parsing goes on with the next statement.
    ParseSQLScript(
        lex, [&](std::unique_ptr<TKeloSQLCommand> s) { seen.push_back(s->ToSQL()); },
        [&](const KTblException& e) { seen.push_back(std::to_string(e.NativeError())); });
    // Commands and error codes are recorded in script order, and the empty statement adds nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"SELECT 1", "2064", "DELETE FROM t"}));
    TKeloLexer stop("SELECT 1; DROP INDEX idx; SELECT 2");
    seen.clear();
    // When the error callback throws, ParseSQLScript stops. SELECT 2 is never parsed, so only the
    // first command is recorded.
    EXPECT_THROW(ParseSQLScript(
                     stop, [&](std::unique_ptr<TKeloSQLCommand> s) { seen.push_back(s->ToSQL()); },
                     [](const KTblException& e) { throw e; }),
                 KTblException);
    EXPECT_EQ(seen, std::vector<std::string>{"SELECT 1"});
    // A script of empty statements and a comment holds no command.
    TKeloLexer blank(" ; /* nothing */ ;");
    try {
        // The error callback discards errors, yet the call still throws 1001. ADD_FAILURE marks a
        // return without an exception.
        ParseSQLScript(blank, [](std::unique_ptr<TKeloSQLCommand>) {}, [](const KTblException&) {});
        ADD_FAILURE();
    } catch (const KTblException& e) {
        EXPECT_EQ(e.NativeError(), 1001);
    }
}

// Statements a user of the dialect writes: reports, joins, grouping, DDL scripts.
TEST(ParseSQLCommand, TheDialectSamplesParse) {
    // KELO_SQL_TESTDATA_DIR must be defined when the test is built. The file is read in binary
    // mode, so its bytes reach the lexer unchanged.
    std::ifstream in(std::string(KELO_SQL_TESTDATA_DIR) + "/dialect.sql", std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    TKeloLexer lex(text.str());
    int count = 0;
    while (lex.GetNextCommand()) {
        ++count;
        // Uses the first token of the current command to give its line in the trace.
        // GetNextCommand has just returned true, so the command is present.
        const TToken& first = lex.GetCommands()[static_cast<std::size_t>(lex.CurrentCommandNo())].Tokens[0];
        SCOPED_TRACE("statement at line " + std::to_string(first.LineNum));
        std::string canonical;
        try {
            // A statement that fails is recorded as a failure, and the loop goes on, so one run
            // reports every failing sample.
            canonical = ParseSQLCommand(lex)->ToSQL();
        } catch (const KTblException& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        // Every sample that parses must print a form that parses back to itself.
        EXPECT_EQ(Canonical(canonical), canonical);
    }
    // At least 300 statements must be found, so a file read as empty or split into too few
    // commands fails the test.
    EXPECT_GE(count, 300);
}

}  // namespace
}  // namespace kelo
