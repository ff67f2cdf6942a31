/*
 * Scans an SQL text once, when a TKeloLexer is built, into commands split at ';', each holding a
 * vector of tokens, and then serves those tokens through a cursor. The Scanner walks the text one
 * character at a time and keeps one unfinished token (open_). Characters are appended to that
 * token until a blank, a comment, a ';' or a character that starts another token makes Finish
 * classify it as a number, reserved word, parameter or password literal. Named parameters are
 * looked up in TKeloParams, and BindParameter puts their typed values on the tokens. After
 * construction a caller must call GetNextCommand before reading tokens, since the command index
 * starts at -1; each command keeps its own token cursor.
 */
#include "sql/KTblLexer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "sql/KTblExcept.h"

namespace kelo {

// Indexes the names by the enum's numeric value, so their order must follow TTokenType; any value
// above tktDot gives "unknown".
std::string_view TokenTypeName(TTokenType type) {
    static constexpr std::string_view kNames[] = {
        "tktNone",       "tktString",       "tktQuotedString",    "tktBracketedString",
        "tktInt",        "tktFloat",        "tktReservedWord",    "tktParam",
        "tktLeftParenthesis", "tktRightParenthesis", "tktComma", "tktDot"};
    return type <= tktDot ? kNames[type] : "unknown";
}

void TKeloParams::Add(std::string name, TKTblDataValue value, bool is_blob) {
    params_.push_back({std::move(name), std::move(value), is_blob});
}

// Linear search with ASCII case-insensitive comparison; when names are duplicated, the one added
// first wins.
const TKeloParam& TKeloParams::ParamByName(std::string_view name) const {
    for (const TKeloParam& p : params_)
        if (SameText(p.Name, name)) return p;
    throw Exception("Parameter '" + std::string(name) + "' not found");
}

namespace {

// These tests cover ASCII only; any other byte is never blank, digit or operator, so it extends
// whatever word is open.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Symbols that make operator tokens of their own.
bool IsOperatorSymbol(char c) { return std::string_view("<>=!~&|^%*/+-").find(c) != std::string_view::npos; }

// The token type and display text of a bound parameter, by its value's type.
void BindParameter(TToken& token, const TKeloParam& param) {
    // The token carries the value itself in Value with HasValue set; Text only serves display and
    // messages.
    const TKTblDataValue& v = param.Value;
    token.HasValue = true;
    token.IsBlobParam = param.IsBlob;
    token.Value = v;
    const TFieldType type = v.DataType();
    // The blob check comes before the null check, so a null blob still gets the marker text naming
    // the parameter instead of its bytes.
    if (param.IsBlob || IsBlobFieldType(type)) {
        token.TokenType = tktQuotedString;
        token.Text = "$Blob$Marker$" + param.Name;
        return;
    }
    // ftBCD becomes tktFloat here but is not handled in the switch below, so its text comes from
    // the string conversion in the default branch.
    if (IsIntegerKind(type)) token.TokenType = tktInt;
    else if (type == ftFloat || type == ftCurrency || type == ftBCD) token.TokenType = tktFloat;
    else if (IsStringKind(type) || IsDateKind(type)) token.TokenType = tktQuotedString;
    else token.TokenType = tktString;
    // A null value keeps the type chosen above with empty text: a null ftInteger parameter is
    // tktInt with "".
    if (v.IsNull()) {
        token.Text.clear();
        return;
    }
    switch (type) {
        case ftFloat:
        case ftCurrency: {
            char buffer[40];
            // %.17g gives enough digits to read the same double back: 0.1 prints as
            // 0.10000000000000001.
            std::snprintf(buffer, sizeof buffer, "%.17g", v.AsFloat());
            token.Text = buffer;
            break;
        }
        case ftDate: token.Text = DateToText(v.AsDateTime()); break;
        case ftTime: token.Text = TimeToText(v.AsDateTime()); break;
        case ftDateTime: token.Text = DateTimeToText(v.AsDateTime()); break;
        case ftWideString:
            // UnicodeText keeps the exact wide value, while Text holds its ANSI conversion for
            // display.
            token.UnicodeText = v.AsWideString();
            token.Text = WideToAnsi(token.UnicodeText);
            break;
        case ftBoolean: token.Text = v.AsBoolean() ? "TRUE" : "FALSE"; break;
        default: {
            TKTblDataValue text = v;
            ConvertDataValue(text, ftString);
            token.Text = text.AsString();
        }
    }
}

class Scanner {
public:
    Scanner(std::string_view sql, const TKeloParams* params, std::vector<TSQLCommand>& commands)
        : sql_(sql), params_(params), commands_(commands) {}

    // Each pass either consumes characters or opens a token through Start. A ';' ends the current
    // command even when it is empty, and EndCommand after the loop closes the last command and
    // raises any error left open. Comments are matched before the token logic, so in "a--x" the
    // comment ends token a.
    void Run() {
        while (i_ < sql_.size()) {
            const char c = sql_[i_];
            if (c == ';') {
                EndCommand();
                Step(c);
                continue;
            }
            if (c == '-' && Next(1) == '-') {
                LineComment();
                continue;
            }
            if (c == '/' && Next(1) == '*') {
                BlockComment();
                continue;
            }
            // With no token open, any non-blank starts one; with a token open, StartsNewToken
            // decides. A blank or a starting character finishes the open token first, which
            // matters because open_ points into the vector that NewToken appends to.
            const bool starts = open_ == nullptr ? !IsBlank(c) : StartsNewToken(c);
            if (open_ != nullptr && (IsBlank(c) || starts)) Finish();
            if (starts) {
                Start(c);
            } else if (!IsBlank(c)) {
                Continue(c);
                Step(c);
            } else {
                Step(c);
            }
        }
        EndCommand();
    }

private:
    // Past the end it answers a blank, so lookahead at the end of the text never matches a comment
    // opener or an operator pair.
    char Next(std::size_t k) const { return i_ + k < sql_.size() ? sql_[i_ + k] : ' '; }

    // Moves past c, keeping line and column.
    void Step(char c) {
        // '\r' adds no column, so CR LF counts as one line break; a tab counts as one column.
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if (c != '\r') {
            ++column_;
        }
        previous_ = c;
        ++i_;
    }

    void LineComment() {
        // Ends the token the comment follows, as in "a--x".
        Finish();
        while (i_ < sql_.size() && sql_[i_] != '\n') Step(sql_[i_]);
        if (i_ < sql_.size()) Step('\n');
        // Resetting previous_ keeps a sign after the comment from being taken as an exponent sign.
        previous_ = ' ';
    }

    void BlockComment() {
        Finish();
        const std::int32_t line = line_, column = column_;
        Step('/');
        Step('*');
        for (;;) {
            if (i_ >= sql_.size()) throw KTblException(3005, {line, column});
            if (sql_[i_] == '*' && Next(1) == '/') {
                Step('*');
                Step('/');
                break;
            }
            Step(sql_[i_]);
        }
        previous_ = ' ';
    }

    bool StartsNewToken(char c) const {
        const TTokenType open = open_->TokenType;
        // Quotes, brackets, parentheses, commas, ':' and operator symbols always break a token, so
        // a ':' inside a word begins a parameter name.
        if (std::string_view("()[],:'\"").find(c) != std::string_view::npos || IsOperatorSymbol(c)) {
            // A sign right after an exponent belongs to the number.
            const bool exponent_sign = (c == '+' || c == '-') && open == tktInt && !hex_ && AsciiLower(previous_) == 'e';
            // previous_ is the last character stepped over: in 1.5e-3 the '-' follows 'e' and
            // stays in the number; in 1e+5-2 the second '-' follows '5' and splits off.
            return !exponent_sign;
        }
        // A dot continues an open number (1.5) and splits anything else: t.a gives t, . and a.
        if (c == '.') return open != tktInt;
        // After a lone dot a digit continues the token as a number (.5); anything else starts a
        // new token.
        if (open == tktDot) return !IsDigit(c);
        return false;
    }

    TToken& NewToken(char c) {
        // Commands open lazily at their first token, so ";;" or a comment alone adds no command;
        // depth_ restarts for each command.
        if (!command_open_) {
            commands_.emplace_back();
            command_open_ = true;
            depth_ = 0;
        }
        TSQLCommand& command = commands_.back();
        command.Tokens.emplace_back();
        TToken& t = command.Tokens.back();
        t.Text = std::string(1, c);
        t.LineNum = line_;
        t.ColumnNum = column_;
        hex_ = false;
        return t;
    }

    // Starts a token at c and moves past what it takes; operators and strings finish at once.
    void Start(char c) {
        TToken& t = NewToken(c);
        open_ = &t;
        if (c == '\'' || c == '"' || c == '[') return QuotedString(t, c == '[' ? ']' : c);
        // '$' opens a hexadecimal number with empty text; Continue checks its digits and
        // FinishNumber converts them.
        if (c == '$') {
            t.TokenType = tktInt;
            t.Text.clear();
            hex_ = true;
            return Step(c);
        }
        // Parentheses and commas finish at once; each '(' or ')' moves depth_ and records its
        // position for the errors EndCommand raises.
        if (c == '(' || c == ')' || c == ',') {
            t.TokenType = c == '(' ? tktLeftParenthesis : c == ')' ? tktRightParenthesis : tktComma;
            if (c == '(') ++depth_, last_open_ = {line_, column_};
            if (c == ')') --depth_, last_close_ = {line_, column_};
            Step(c);
            return Finish();
        }
        if (c == '.') {
            t.TokenType = tktDot;
            return Step(c);
        }
        // A digit opens a number, and anything else, including ':' and operator symbols, opens a
        // word; an operator then takes a second character if the pair is listed, and is finished
        // here.
        t.TokenType = IsDigit(c) ? tktInt : tktString;
        Step(c);
        if (!IsOperatorSymbol(c)) return;
        // Two-character operators: <= <> >= != == || && << >>.
        const char n = i_ < sql_.size() ? sql_[i_] : ' ';
        const bool pair = (c == '<' && (n == '=' || n == '>' || n == '<')) || (c == '>' && (n == '=' || n == '>')) ||
                          (c == '!' && n == '=') || (c == '=' && n == '=') || (c == '|' && n == '|') ||
                          (c == '&' && n == '&');
        if (pair) {
            t.Text += n;
            Step(n);
        }
        Finish();
    }

    void QuotedString(TToken& t, char closing) {
        // The opening character picks the type ('[' gives tktBracketedString); the Text placed by
        // NewToken is cleared so no delimiter is kept.
        t.TokenType = sql_[i_] == '[' ? tktBracketedString : tktQuotedString;
        t.Text.clear();
        string_start_ = {line_, column_};
        Step(sql_[i_]);
        for (;;) {
            // At the end of the text the token stays open and string_open_ is set; EndCommand then
            // raises error 3 at the opening quote's position.
            if (i_ >= sql_.size()) {
                string_open_ = true;
                return;
            }
            const char c = sql_[i_];
            if (c == closing) {
                // A doubled closing character stands for one: 'it''s' gives it's and [x]]y] gives
                // x]y. Only the closing character is special, so other quotes inside are plain
                // text.
                if (Next(1) == closing) {
                    t.Text += c;
                    Step(c);
                    Step(c);
                    continue;
                }
                Step(c);
                return Finish();
            }
            t.Text += c;
            Step(c);
        }
    }

    void Continue(char c) {
        TToken& t = *open_;
        // A dot followed by a digit becomes a number, so .5 is read as one token.
        if (t.TokenType == tktDot && IsDigit(c)) t.TokenType = tktInt;
        if (t.TokenType == tktInt || t.TokenType == tktFloat) {
            const bool leading_zero = !hex_ && t.Text == "0";
            // An 'x' right after a lone "0" switches to hexadecimal and drops the "0", so 0x1E
            // collects "1E".
            if ((c == 'x' || c == 'X') && leading_zero) {
                t.Text.clear();
                hex_ = true;
                return;
            }
            // Decimal numbers take any mix of digits, '.', 'e', 'E' and signs here, and
            // FinishNumber checks the whole text. Any other character raises 44 at its own
            // position, as with "12a" at column 3.
            const bool ok = hex_ ? IsHexDigit(c)
                                 : IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
            if (!ok) throw KTblException(44, {std::string(1, c), line_, column_});
        }
        t.Text += c;
    }

    void Finish() {
        // With nothing open this does nothing, which lets comments, ';' and the end of text call
        // it unconditionally.
        if (open_ == nullptr) return;
        TToken& t = *open_;
        open_ = nullptr;
        if (t.TokenType == tktInt) FinishNumber(t);
        if (t.TokenType == tktString) FinishWord(t);
        const std::vector<TToken>& tokens = commands_.back().Tokens;
        if (tokens.size() >= 2) {
            const TToken& before = tokens[tokens.size() - 2];
            // The type is read after FinishWord and binding, so a bound string parameter after
            // PASSWORD is flagged, and so is a reserved word there; the first token of a command
            // never is.
            const bool literal = t.TokenType == tktString || t.TokenType == tktQuotedString ||
                                 t.TokenType == tktBracketedString || t.TokenType == tktReservedWord;
            t.IsPassword = literal && before.ReservedWord == rwPASSWORD;
        }
    }

    void FinishNumber(TToken& t) {
        // Errors name the token's text and starting position; empty hex text is shown as "$".
        auto bad = [&] { return KTblException(44, {t.Text.empty() ? std::string("$") : t.Text, t.LineNum, t.ColumnNum}); };
        if (hex_) {
            // Up to 16 hexadecimal digits, as a 64-bit two's complement value.
            if (t.Text.empty() || t.Text.size() > 16) throw bad();
            std::uint64_t value = 0;
            // The length check allows at most 16 digits, which fit in 64 bits, and Continue let
            // only hex digits in.
            std::from_chars(t.Text.data(), t.Text.data() + t.Text.size(), value, 16);
            // The signed cast turns $FFFFFFFFFFFFFFFF into -1, while $7fffffffffffffff stays the
            // largest int64.
            t.Text = std::to_string(static_cast<std::int64_t>(value));
            return;
        }
        // Without a point or exponent the token stays tktInt with its text unchanged and no range
        // check.
        if (t.Text.find_first_of(".eE") == std::string::npos) {
            if (t.Text.find_first_of("+-") != std::string::npos) throw bad();
            return;
        }
        t.TokenType = tktFloat;
        std::string_view text = t.Text;
        double value = 0;
        // from_chars must use the whole text and give a finite value, so 1.2.3 and 1e, which parse
        // only to a prefix, are rejected, and an out-of-range exponent fails too.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) throw bad();
    }

    void FinishWord(TToken& t) {
        // ':' followed by at least one character makes a parameter, while a lone ':' stays a word.
        // Without params the token remains an unbound tktParam; with params, a missing name throws
        // out of the constructor.
        if (t.Text.size() > 1 && t.Text[0] == ':') {
            t.TokenType = tktParam;
            t.Text.erase(0, 1);
            t.ParamName = t.Text;
            if (params_ != nullptr) BindParameter(t, params_->ParamByName(t.Text));
            return;
        }
        // Only words reach the reserved-word lookup; bound parameters return above, so a value's
        // text never becomes a reserved word.
        t.ReservedWord = FindReservedWord(t.Text);
        if (t.ReservedWord != rwNone) t.TokenType = tktReservedWord;
    }

    void EndCommand() {
        Finish();
        // Empty statements, in which no token opened a command, end here without adding anything.
        if (!command_open_) return;
        command_open_ = false;
        TSQLCommand& command = commands_.back();
        // NumTokens is set before the checks, so it is already filled in when one of them throws.
        command.NumTokens = static_cast<std::int32_t>(command.Tokens.size());
        // Unbalanced parentheses are reported at the last '(' or ')' seen in the command, so
        // "((a)" reports column 2; these checks come before the unterminated-string check.
        if (depth_ > 0) throw KTblException(1, {last_open_.first, last_open_.second});
        if (depth_ < 0) throw KTblException(2, {last_close_.first, last_close_.second});
        previous_ = ' ';
        if (string_open_) throw KTblException(3, {string_start_.first, string_start_.second});
    }

    std::string_view sql_;
    const TKeloParams* params_;
    std::vector<TSQLCommand>& commands_;
    std::size_t i_ = 0;
    std::int32_t line_ = 1, column_ = 1;
    char previous_ = ' ';
    // The unfinished token, always the last one in commands_.back(); it is null between tokens.
    TToken* open_ = nullptr;
    bool hex_ = false;
    bool command_open_ = false;
    bool string_open_ = false;
    // Opening minus closing parentheses in the current command.
    std::int32_t depth_ = 0;
    std::pair<std::int32_t, std::int32_t> last_open_, last_close_, string_start_;
};

}  // namespace

// The text is copied into FSQL and scanned from that copy; any scanning or parameter error leaves
// the constructor as an exception.
TKeloLexer::TKeloLexer(std::string_view sql, const TKeloParams* params) : FSQL(sql) {
    Scanner(FSQL, params, Commands).Run();
}

bool TKeloLexer::GetNextCommand() {
    // The index stops at NumCommands, so calls past the end keep returning false.
    if (FCurrentCommandNo < NumCommands()) ++FCurrentCommandNo;
    return FCurrentCommandNo < NumCommands();
}

const TSQLCommand* TKeloLexer::Current() const {
    // Null before the first GetNextCommand (index -1) and after the last command.
    return FCurrentCommandNo >= 0 && FCurrentCommandNo < NumCommands() ? &Commands[FCurrentCommandNo] : nullptr;
}

namespace {

bool TokenAt(const TSQLCommand* command, std::int32_t no, TToken& token) {
    // Out of range, only TokenType changes, to tktNone; the caller's other fields keep their
    // values.
    if (command == nullptr || no < 0 || no >= command->NumTokens) {
        token.TokenType = tktNone;
        return false;
    }
    token = command->Tokens[static_cast<std::size_t>(no)];
    return true;
}

}  // namespace

bool TKeloLexer::GetCurrentToken(TToken& token) const {
    return TokenAt(Current(), GetCurrentTokenNo(), token);
}

bool TKeloLexer::LookNextToken(TToken& token) const {
    return TokenAt(Current(), GetCurrentTokenNo() + 1, token);
}

bool TKeloLexer::GetNextToken(TToken& token) {
    const bool found = LookNextToken(token);
    // The cursor advances even when no token was found, so it can pass NumTokens: on "a b c" three
    // reads from 0 leave it at 3.
    if (FCurrentCommandNo >= 0 && FCurrentCommandNo < NumCommands()) ++Commands[FCurrentCommandNo].CurrentTokenNo;
    return found;
}

std::int32_t TKeloLexer::GetCurrentTokenNo() const {
    const TSQLCommand* command = Current();
    // 0 when no command is current.
    return command == nullptr ? 0 : command->CurrentTokenNo;
}

bool TKeloLexer::SetCurrentTokenNo(std::int32_t token_no, TToken& token) {
    // The number is stored without a range check; the returned result tells whether it names a
    // token.
    if (FCurrentCommandNo >= 0 && FCurrentCommandNo < NumCommands()) Commands[FCurrentCommandNo].CurrentTokenNo = token_no;
    return GetCurrentToken(token);
}

bool TKeloLexer::GetNextSpecifiedToken(TToken& token, TTokenTypes types) {
    while (GetNextToken(token))
        if ((types >> token.TokenType) & 1u) return true;
    return false;
}

std::string TKeloLexer::Test(bool /*generate*/, bool show_details) const {
    // The generate flag is not read; DisplayText masks password literals, and commands are
    // numbered from 1.
    std::string out = "Number of commands: " + std::to_string(NumCommands());
    for (std::size_t c = 0; c < Commands.size(); ++c) {
        out += "\r\nCommand #" + std::to_string(c + 1) + ":\r\n";
        for (const TToken& t : Commands[c].Tokens) {
            out += t.DisplayText() + "\r\n";
            if (!show_details) continue;
            out += t.TokenType == tktReservedWord ? "ReservedWord = " + std::string(ReservedWordText(t.ReservedWord))
                                                  : std::string("ReservedWord = None");
            out += "\r\nType = " + std::string(TokenTypeName(t.TokenType)) + "\r\nLine = " +
                   std::to_string(t.LineNum) + "\r\nColumn = " + std::to_string(t.ColumnNum) + "\r\n";
        }
    }
    return out;
}

}  // namespace kelo
