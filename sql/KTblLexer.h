// TKeloLexer: turns an SQL request (one or more statements separated by ';') into commands of
// tokens in one pass, binding named parameters (:name) as typed values. Every parser reads the
// text only through it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sql/KTblCommon.h"
#include "sql/KTblConst.h"

namespace kelo {

enum TTokenType : std::uint8_t {
    tktNone, tktString, tktQuotedString, tktBracketedString, tktInt, tktFloat, tktReservedWord, tktParam,
    tktLeftParenthesis, tktRightParenthesis, tktComma, tktDot,
};

// A set of token types: bit n for type n.
using TTokenTypes = std::uint16_t;
constexpr TTokenTypes TokenTypes(std::initializer_list<TTokenType> types) {
    TTokenTypes set = 0;
    for (TTokenType t : types) set = static_cast<TTokenTypes>(set | (1u << t));
    return set;
}
std::string_view TokenTypeName(TTokenType type);

struct TToken {
    TTokenType TokenType = tktNone;
    TReservedWord ReservedWord = rwNone;
    // As written: quotes and brackets removed, doubled closing quotes reduced to one, hexadecimal
    // numbers in decimal; for a bound parameter the display text of its value.
    std::string Text;
    std::u16string UnicodeText;  // a wide-string parameter's value
    std::int32_t LineNum = 0;
    std::int32_t ColumnNum = 0;
    // A bound parameter carries its value typed; the parser takes the value, never the text, so
    // no parameter value can change what a statement does.
    bool HasValue = false;
    bool IsBlobParam = false;
    std::string ParamName;  // the name of a parameter token, bound or not
    TKTblDataValue Value;
    // The literal after PASSWORD: messages and dumps show "***" instead.
    bool IsPassword = false;

    std::string DisplayText() const { return IsPassword ? "***" : Text; }
};

struct TSQLCommand {
    std::vector<TToken> Tokens;
    std::int32_t NumTokens = 0;
    std::int32_t CurrentTokenNo = 0;
};

// Named values bound to :name parameters; BLOB parameters (memo, graphic, BLOB bytes) are
// flagged so that execution fetches them as BLOB data.
struct TKeloParam {
    std::string Name;
    TKTblDataValue Value;
    bool IsBlob = false;
};

class TKeloParams {
public:
    void Add(std::string name, TKTblDataValue value, bool is_blob = false);
    // Names compare without regard to ASCII case; raises kelo::Exception "Parameter 'x' not found".
    const TKeloParam& ParamByName(std::string_view name) const;

private:
    std::vector<TKeloParam> params_;
};

// Scanning errors are raised from the constructor: 1 missing ')', 2 unexpected ')', 3
// unterminated string, 3005 unterminated comment (line and column of what was left open), 44 a
// character that cannot be part of a number.
class TKeloLexer {
public:
    TKeloLexer(std::string_view sql, const TKeloParams* params = nullptr);
    TKeloLexer(const TKeloLexer&) = delete;
    TKeloLexer& operator=(const TKeloLexer&) = delete;

    std::int32_t NumCommands() const { return static_cast<std::int32_t>(Commands.size()); }
    std::int32_t CurrentCommandNo() const { return FCurrentCommandNo; }
    const std::vector<TSQLCommand>& GetCommands() const { return Commands; }

    // Moves to the next command; false past the last one.
    bool GetNextCommand();
    // Token CurrentTokenNo of the current command; past the end Token.TokenType becomes tktNone
    // (the other fields stay) and the answer is false.
    bool GetCurrentToken(TToken& token) const;
    bool LookNextToken(TToken& token) const;
    // LookNextToken, then the cursor moves on whether or not there was a token.
    bool GetNextToken(TToken& token);
    std::int32_t GetCurrentTokenNo() const;
    bool SetCurrentTokenNo(std::int32_t token_no, TToken& token);
    // Skips to the next token whose type is in types; false when the command ends first.
    bool GetNextSpecifiedToken(TToken& token, TTokenTypes types);
    // A dump of the commands and tokens, lines ending in CR LF; password literals show "***".
    std::string Test(bool generate, bool show_details) const;

private:
    const TSQLCommand* Current() const;

    std::string FSQL;
    std::vector<TSQLCommand> Commands;
    std::int32_t FCurrentCommandNo = -1;
};

}  // namespace kelo
