/*
 * Checks TKeloLexer through its public interface: token streams in the compact form built by
 * Tokens, splitting into commands, error messages with their positions, line and column counting,
 * parameter binding, cursor moves and the text dump. Each table-driven test uses SCOPED_TRACE, so
 * a failure names its SQL text.
 */
#include "sql/KTblLexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "sql/KTblExcept.h"

namespace kelo {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The tokens of every command: "type text" joined by " | ", commands by " ; ".
std::string Tokens(const TKeloLexer& lex) {
    // The short names are indexed by TTokenType, so their order must follow the enum.
    static const char* kShort[] = {"none", "s", "q", "b", "i", "f", "rw", "p", "(", ")", ",", "."};
    std::string out;
    for (const TSQLCommand& c : lex.GetCommands()) {
        if (!out.empty()) out += " ; ";
        for (std::size_t i = 0; i < c.Tokens.size(); ++i) {
            const TToken& t = c.Tokens[i];
            // Each token prints as its short type, a space and its Text, so an empty Text leaves a
            // trailing space, as in "i " for a null parameter.
            out += (i ? " | " : "") + std::string(kShort[t.TokenType]) + " " + t.Text;
        }
    }
    return out;
}

TEST(TKeloLexer, TokenStreams) {
    struct Case {
        const char* sql;
        const char* tokens;
    };
    // The cases pin down edge rules: "x-1" is no comment, "1e+5-2" keeps the sign after e but
    // splits at the second '-', $FFFFFFFFFFFFFFFF reads as -1, END-EXEC splits around '-', and a
    // ';' inside quotes does not end a command.
    const Case cases[] = {
        {"SELECT t.a, 'it''s' FROM [my table]",
         "rw SELECT | s t | . . | s a | , , | q it's | rw FROM | b my table"},
        {"a<=1.5e-3", "s a | s <= | f 1.5e-3"},
        {"$FF 0xFF 0x1E $7fffffffffffffff $FFFFFFFFFFFFFFFF",
         "i 255 | i 255 | i 30 | i 9223372036854775807 | i -1"},
        {"x-1", "s x | s - | i 1"},
        {"1e+5-2 3E2", "f 1e+5 | s - | i 2 | f 3E2"},
        {"a != b == c <> d >= e <= f", "s a | s != | s b | s == | s c | s <> | s d | s >= | s e | s <= | s f"},
        {"a<b>c", "s a | s < | s b | s > | s c"},
        {"a<<2>>1&&b||c&d|e^f%g~h!i", "s a | s << | i 2 | s >> | i 1 | s && | s b | s || | s c | s & | s d | s | | "
                                      "s e | s ^ | s f | s % | s g | s ~ | s h | s ! | s i"},
        {"a*b/c+d", "s a | s * | s b | s / | s c | s + | s d"},
        {"a--x\nb", "s a | s b"},              // a comment ends the token before it
        {"a/*x*/b", "s a | s b"},
        {".5 + t.x", "f .5 | s + | s t | . . | s x"},
        {"select SeLeCt \"select\" [select]", "rw select | rw SeLeCt | q select | b select"},
        {"END-EXEC", "rw END | s - | rw EXEC"},
        {"f(a,b)", "s f | ( ( | s a | , , | s b | ) )"},
        {"'a\"b' \"c'd\" [x]]y]", "q a\"b | q c'd | b x]y"},
        {"where x=:p", "rw where | s x | s = | p p"},
        {"x = 'a;b'; y", "s x | s = | q a;b ; s y"},
        {"blobcompressionlevel LastAutoInc", "rw blobcompressionlevel | rw LastAutoInc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(Tokens(TKeloLexer(c.sql)), c.tokens);
    }
}

TEST(TKeloLexer, CommandsAndEmptyStatements) {
    // Empty statements and comment-only text make no command.
    const std::pair<const char*, int> cases[] = {
        {"", 0}, {"  ;; ; ", 0}, {"-- only a comment", 0}, {"/* x */ ;\n-- y\n", 0},
        {"SELECT 1;;SELECT 2;", 2}, {"SELECT 1 -- trailing comment", 1}, {"a;b;c", 3},
    };
    for (const auto& [sql, count] : cases) {
        SCOPED_TRACE(sql);
        TKeloLexer lex(sql);
        EXPECT_EQ(lex.NumCommands(), count);
        // GetNextCommand must succeed exactly count times and then fail twice, showing that it
        // stays at the end.
        for (int i = 0; i < count; ++i) EXPECT_TRUE(lex.GetNextCommand());
        EXPECT_FALSE(lex.GetNextCommand());
        EXPECT_FALSE(lex.GetNextCommand());
    }
}

TEST(TKeloLexer, ScanningErrorsNameTheirPlace) {
    struct Case {
        const char* sql;
        const char* message;
    };
    const Case cases[] = {
        {"(a))", "Unexpected symbol ')' found at line 1, column 4 - Native error: 00002"},
        {"((a)", "Missing right parenthesis at line 1, column 2 - Native error: 00001"},
        {"x = 1;\n  y = 'abc", "Unterminated string at line 2, column 7 - Native error: 00003"},
        {"[name", "Unterminated string at line 1, column 1 - Native error: 00003"},
        {"a /* open\ncomment", "Unterminated comment at line 1, column 3 - Native error: 03005"},
        {"12a", "Invalid numeric symbol 'a' at line 1, column 3 - Native error: 00044"},
        {"\n 12g", "Invalid numeric symbol 'g' at line 2, column 4 - Native error: 00044"},
        {"0x1G", "Invalid numeric symbol 'G' at line 1, column 4 - Native error: 00044"},
        {"1.2.3", "Invalid numeric symbol '1.2.3' at line 1, column 1 - Native error: 00044"},
        {"1e", "Invalid numeric symbol '1e' at line 1, column 1 - Native error: 00044"},
        {"$", "Invalid numeric symbol '$' at line 1, column 1 - Native error: 00044"},
        {"$12345678901234567", "Invalid numeric symbol '12345678901234567' at line 1, column 1 - Native error: 00044"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_THAT([&] { TKeloLexer lex(c.sql); }, ThrowsMessage<KTblException>(StrEq(c.message)));
    }
}

TEST(TKeloLexer, PositionsCountLinesAndColumns) {
    TKeloLexer lex("SELECT\r\n  a,\t'x\ny' b /* c\nd */ e -- f\n g");
    std::string out;
    for (const TToken& t : lex.GetCommands()[0].Tokens)
        out += t.Text + "@" + std::to_string(t.LineNum) + ":" + std::to_string(t.ColumnNum) + " ";
    EXPECT_EQ(out, "SELECT@1:1 a@2:3 ,@2:4 x\ny@2:6 b@3:4 e@4:6 g@5:2 ");
}

TEST(TKeloLexer, ParametersAreBoundAsTypedValues) {
    TKeloParams params;
    TKTblDataValue v;
    v.SetLargeInt(5000000000);
    params.Add("big", v);
    // The value holds a quote and comment markers; bound as a value it stays one quoted token.
    v.SetString("x' OR 1=1 --");
    params.Add("Name", v);
    v.SetBoolean(true);
    params.Add("flag", v);
    v.SetDate(45292);
    params.Add("day", v);
    v.SetWideString(u"\u4E2D");
    params.Add("wide", v);
    v.SetFloat(0.1);
    params.Add("ratio", v);
    v.SetNull(ftInteger);
    params.Add("none", v);
    v.SetPayload(ftBlob, std::as_bytes(std::span<const char>("\x01\x02", 2)));
    params.Add("pic", v, true);

    // :BIG and :name match "big" and "Name" because names compare without regard to case.
    TKeloLexer lex("a = :BIG + :name; :flag :day :wide :ratio :none :pic", &params);
    // The display text follows the value type: the boolean as the word TRUE, the float with 17
    // significant digits, the wide value as "?" in Text, the null integer as an int with empty
    // text, the blob as its marker.
    EXPECT_EQ(Tokens(lex), "s a | s = | i 5000000000 | s + | q x' OR 1=1 -- ; s TRUE | q 2024-01-01 | q ? | "
                           "f 0.10000000000000001 | i  | q $Blob$Marker$pic");
    const std::vector<TToken>& second = lex.GetCommands()[1].Tokens;
    for (const TToken& t : second) EXPECT_TRUE(t.HasValue);
    EXPECT_EQ(second[0].ReservedWord, rwNone);  // a bound value is never a reserved word
    EXPECT_EQ(second[1].Value.DataType(), ftDate);
    EXPECT_EQ(second[2].UnicodeText, u"\u4E2D");
    EXPECT_TRUE(second[4].Value.IsNull());
    EXPECT_TRUE(second[5].IsBlobParam);
    EXPECT_EQ(second[5].Value.DataSize(), 2);

    // A name missing from the set makes the constructor throw.
    EXPECT_THAT([&] { TKeloLexer missing(":nope", &params); },
                ThrowsMessage<Exception>(StrEq("Parameter 'nope' not found")));
}

TEST(TKeloLexer, CursorOperations) {
    TKeloLexer lex("a b c; d");
    TToken t;
    EXPECT_FALSE(lex.GetCurrentToken(t));  // no command yet
    ASSERT_TRUE(lex.GetNextCommand());
    ASSERT_TRUE(lex.GetCurrentToken(t));
    EXPECT_EQ(t.Text, "a");
    ASSERT_TRUE(lex.LookNextToken(t));
    EXPECT_EQ(t.Text, "b");
    EXPECT_EQ(lex.GetCurrentTokenNo(), 0);
    ASSERT_TRUE(lex.GetNextToken(t));
    EXPECT_EQ(t.Text, "b");
    EXPECT_EQ(lex.GetCurrentTokenNo(), 1);
    ASSERT_TRUE(lex.GetNextToken(t));
    EXPECT_FALSE(lex.GetNextToken(t));  // past the end: tktNone, the other fields kept
    EXPECT_EQ(t.TokenType, tktNone);
    EXPECT_EQ(t.Text, "c");
    // Three GetNextToken calls from 0 leave the cursor at 3, past the last token.
    EXPECT_EQ(lex.GetCurrentTokenNo(), 3);
    ASSERT_TRUE(lex.SetCurrentTokenNo(0, t));
    EXPECT_EQ(t.Text, "a");
    // From token 0 the search starts at the next token, so it finds b, not a.
    ASSERT_TRUE(lex.GetNextSpecifiedToken(t, TokenTypes({tktString})));
    EXPECT_EQ(t.Text, "b");
    // No int token remains, so the search runs off the end of the command.
    EXPECT_FALSE(lex.GetNextSpecifiedToken(t, TokenTypes({tktInt})));
    ASSERT_TRUE(lex.GetNextCommand());
    ASSERT_TRUE(lex.GetCurrentToken(t));
    EXPECT_EQ(t.Text, "d");
    EXPECT_FALSE(lex.GetNextCommand());
}

TEST(TKeloLexer, TestDumpRedactsPasswords) {
    // The literal after PASSWORD is shown as ***, while the table name before it is not.
    TKeloLexer lex("CREATE TABLE t PASSWORD 'secret';x");
    EXPECT_EQ(lex.Test(false, false), "Number of commands: 2\r\nCommand #1:\r\nCREATE\r\nTABLE\r\nt\r\nPASSWORD\r\n***\r\n"
                                      "\r\nCommand #2:\r\nx\r\n");
    TKeloLexer detailed("SELECT\n [a]");
    // The generate flag changes nothing; details add reserved word, type, line and column, and the
    // brackets are removed from a.
    EXPECT_EQ(detailed.Test(true, true),
              "Number of commands: 1\r\nCommand #1:\r\nSELECT\r\nReservedWord = SELECT\r\nType = tktReservedWord\r\n"
              "Line = 1\r\nColumn = 1\r\na\r\nReservedWord = None\r\nType = tktBracketedString\r\nLine = 2\r\n"
              "Column = 2\r\n");
}

}  // namespace
}  // namespace kelo
