// The parse operations the statements share, table references, and the choice of a command's
// statement by its first tokens.
#include "sql/KTblSQLCommand.h"

#include <charconv>

#include "base/AnsiText.h"
#include "sql/KTblExcept.h"

namespace kelo {

namespace {

// Limits the number of joins and set operations of one statement, whose trees nest one level
// for each of them.
constexpr int kMaxLinks = 10000;

// True when the text starts with one of the operator characters. Symbols reach the parser as
// tktString tokens, and the name checks use this to tell them apart from words.
bool IsOperatorText(std::string_view text) {
    return !text.empty() && std::string_view("=<>!~&|^%+-*/").find(text[0]) != std::string_view::npos;
}

// types is a bit set indexed by token type. A token whose type bit is clear, or that carries a
// value, is no name, and neither is a tktString that starts with an operator character, such as
// "=" or "<>".
bool IsNameToken(const TToken& t, TTokenTypes types) {
    if (!((types >> t.TokenType) & 1u) || t.HasValue) return false;
    return t.TokenType != tktString || !IsOperatorText(t.Text);
}

// Words that start or join clauses never name a table.
bool IsClauseWord(const TToken& t) {
    // Only reserved-word tokens count, so a quoted or bracketed name spelled like a clause keyword
    // can still name a table.
    if (t.TokenType != tktReservedWord) return false;
    switch (t.ReservedWord) {
        case rwSELECT:
        case rwFROM:
        case rwWHERE:
        case rwGROUP:
        case rwHAVING:
        case rwORDER:
        case rwUNION:
        case rwEXCEPT:
        case rwMINUS:
        case rwINTERSECT:
        case rwJOIN:
        case rwON:
        case rwUSING:
        case rwINNER:
        case rwLEFT:
        case rwRIGHT:
        case rwFULL:
        case rwCROSS:
        case rwNATURAL:
        case rwOUTER:
        case rwSET:
        case rwVALUES:
        case rwINTO: return true;
        default: return false;
    }
}

// What a table, field or index may be called: the engine keeps these names in file names and
// headers, and SQL text quotes them in brackets.
bool IsValidDefinedName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.front() == ' ' || name.back() == ' ') return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < ' ' || u == 127 || std::string_view("/\\;,[]'").find(c) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

// ---- Table references ----

void TKTblFields::Append(const TKTblSelectListItem& item) {
    // Only the names, AllFields and the alias are copied. IsExpression stays false and ValueExpr
    // stays empty, because a unique_ptr cannot be copied and this list holds names only.
    TKTblSelectListItem copy;
    copy.TableName = item.TableName;
    copy.FieldName = item.FieldName;
    copy.AllFields = item.AllFields;
    copy.Pseudonym = item.Pseudonym;
    Items.push_back(std::move(copy));
}

void TKTblTableReference::MakeJoin(std::unique_ptr<TKTblTableReference> right_node, TKTblJoinType join_type,
                                   bool is_natural, std::optional<NameList> fields, ExpressionPtr on_condition) {
    // The content must move into LeftTable before any field is overwritten. TakeContent resets
    // this node, so DatabaseName, TableName, Pseudonym, Password and InMemory come back empty for
    // the joined node.
    LeftTable = TakeContent(*this);
    TableType = kttJoinedTable;
    RightTable = std::move(right_node);
    JoinType = join_type;
    NaturalJoin = is_natural;
    UsingFields = std::move(fields);
    SearchCondition = std::move(on_condition);
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string out;
    // A separator goes before every part but the first: {"a", "b"} gives "a, b", and an empty list
    // gives "".
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
}

std::string NamesSQL(const NameList& names) {
    std::vector<std::string> parts;
    for (const std::string& name : names) parts.push_back(SQLName(name));
    return Joined(parts);
}

std::string Parenthesised(std::string_view lead, const std::string& text) {
    std::string out(lead);
    out += '(';
    out += text;
    out += ')';
    return out;
}

std::string TKTblTableReference::ToSQL() const {
    if (TableType == kttJoinedTable) {
        // JoinType indexes this table directly, so its order must match the values of
        // TKTblJoinType.
        static constexpr const char* kJoins[] = {"CROSS JOIN",      "INNER JOIN",       "UNION JOIN",
                                                 "LEFT OUTER JOIN", "RIGHT OUTER JOIN", "FULL OUTER JOIN"};
        const std::string right = RightTable->ToSQL();
        // Joins nest to the left, so only a right operand that is itself a join needs parentheses
        // to print back to the same tree: a JOIN (b JOIN c).
        std::string out = LeftTable->ToSQL() + (NaturalJoin ? " NATURAL " : " ") + kJoins[JoinType] + " " +
                          (RightTable->TableType == kttJoinedTable ? Parenthesised("", right) : right);
        if (SearchCondition) out += " ON " + SearchCondition->ToSQL();
        if (UsingFields) out += Parenthesised(" USING ", NamesSQL(*UsingFields));
        return out;
    }
    std::string out = InMemory ? "MEMORY " : "";
    if (!DatabaseName.empty()) out += SQLName(DatabaseName) + ".";
    out += SQLName(TableName);
    if (!Pseudonym.empty()) out += " AS " + SQLName(Pseudonym);
    if (!Password.empty()) out += " PASSWORD '***'";
    return out;
}

// ---- Shared parse operations ----

bool TKeloSQLCommand::AtSymbol(std::string_view symbol) const {
    // The text is compared exactly, unlike AtWord, which ignores case.
    return Token.TokenType == tktString && !Token.HasValue && Token.Text == symbol;
}

bool TKeloSQLCommand::AtWord(std::string_view word) const {
    return Token.TokenType == tktString && !Token.HasValue && SameText(Token.Text, word);
}

bool TKeloSQLCommand::AtName(TTokenTypes types) const { return IsNameToken(Token, types); }

bool TKeloSQLCommand::AtTableName() const { return AtName() && !IsClauseWord(Token); }

const TToken* TKeloSQLCommand::Peek(int offset) const {
    // Reads the current command's token vector directly, without moving the lexer. Offset 0 is the
    // current token, and any position outside the vector gives nullptr.
    const std::vector<TToken>& tokens = FLex->GetCommands()[static_cast<std::size_t>(FLex->CurrentCommandNo())].Tokens;
    const std::int64_t at = static_cast<std::int64_t>(FLex->GetCurrentTokenNo()) + offset;
    return at >= 0 && at < static_cast<std::int64_t>(tokens.size()) ? &tokens[static_cast<std::size_t>(at)] : nullptr;
}

void TKeloSQLCommand::Advance() {
    // Sync follows so that Token turns into tktNone once the cursor passes the last token.
    FLex->GetNextToken(Token);
    Sync();
}

void TKeloSQLCommand::Sync() {
    // When the lexer has no current token, Token takes the command's last token for its text and
    // position and becomes tktNone, so AtEnd holds and end messages point at where the command
    // stopped. For a command without tokens, only the type changes.
    if (FLex->GetCurrentToken(Token)) return;
    const std::vector<TToken>& tokens = FLex->GetCommands()[static_cast<std::size_t>(FLex->CurrentCommandNo())].Tokens;
    if (!tokens.empty()) Token = tokens.back();
    Token.TokenType = tktNone;
}

void TKeloSQLCommand::FailEnd(std::int32_t native) const { throw KTblException(native, {Token.LineNum}); }

void TKeloSQLCommand::FailExpected(std::int32_t native, std::string_view expected) const {
    throw KTblException(native, {expected, Token.DisplayText(), Token.LineNum, Token.ColumnNum});
}

void TKeloSQLCommand::ExpectEnd(std::int32_t native) const {
    // Fail reports the token found where the end was expected.
    if (!AtEnd()) Fail(native);
}

std::string TKeloSQLCommand::TakeName(std::int32_t native, TTokenTypes types) {
    if (!AtName(types)) Fail(native);
    // The text is copied before Advance overwrites Token.
    std::string name = Token.Text;
    Advance();
    return name;
}

std::string TKeloSQLCommand::TakeTableName(std::int32_t native, TTokenTypes types) {
    // The clause-word check comes first, so FROM in a table position raises native instead of
    // being taken as a name.
    if (IsClauseWord(Token)) Fail(native);
    return TakeName(native, types);
}

void TKeloSQLCommand::CheckDefinedName() const {
    // Only a name token is checked; any other token is left for the following TakeName to refuse
    // with its own code.
    if (AtName() && !IsValidDefinedName(Token.Text)) Fail(3013);
}

void TKeloSQLCommand::CheckNewName(const NameList& names) const {
    // Compares the current token's text with every name so far, ignoring case, so "A" after "a"
    // raises 3015.
    for (const std::string& name : names)
        if (SameText(name, Token.Text)) Fail(3015);
}

std::string TKeloSQLCommand::TakePassword(std::int32_t native) {
    // Only a quoted string token is accepted here.
    if (!AtType(tktQuotedString)) Fail(native);
    std::string password = Token.Text;
    Advance();
    return password;
}

std::int32_t TKeloSQLCommand::TakeInteger(std::int32_t native) {
    std::int32_t n = -1;
    const std::string& text = Token.Text;
    // from_chars must consume the whole text, and it fails on values beyond int32. So "2147483648"
    // and "12x" raise native, "-5" fails the n < 0 test, and "007" gives 7. The token type is
    // checked in the same condition, after parsing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (!AtType(tktInt) || error != std::errc() || end != text.data() + text.size() || n < 0) Fail(native);
    Advance();
    return n;
}

NameList TKeloSQLCommand::ReadNameList() {
    constexpr TTokenTypes kTypes = TokenTypes({tktString, tktQuotedString, tktBracketedString});
    // Precondition: the current token is '('. It is skipped unchecked, and callers test for it
    // first.
    Advance();  // (
    // "(a, b)" gives {"a", "b"}. "()" raises 1035, "(a,)" raises 1036, and a missing ')' raises
    // 1034.
    NameList names{TakeName(1035, kTypes)};
    while (AtType(tktComma)) {
        Advance();
        if (AtType(tktRightParenthesis)) Fail(1036);
        names.push_back(TakeName(1034, kTypes));
    }
    if (!AtType(tktRightParenthesis)) Fail(1034);
    Advance();
    return names;
}

void TKeloSQLCommand::ReadFieldList(TKTblFields& fields) {
    for (;;) {
        // A qualifier must be followed by a field name.
        const TToken* dot = Peek(1);
        // For a qualified field like t.f, the token after the dot is checked before parsing. "t."
        // at the end raises 1065 at the dot, and "t.5" raises 1065 at 5.
        if (AtName() && dot != nullptr && dot->TokenType == tktDot) {
            const TToken* name = Peek(2);
            if (name == nullptr) RaiseAtToken(1065, *dot);
            if (!IsNameToken(*name, TokenTypes({tktString, tktBracketedString}))) RaiseAtToken(1065, *name);
        }
        if (!AtName()) Fail(1064);
        // The start token is copied before ParseValue moves the lexer, so 1066 points at the
        // beginning of the expression, not past it.
        const TToken start = Token;
        ExpressionPtr field = ParseValue();
        if (!field) Fail(1064);
        if (!field->IsField()) RaiseAtToken(1066, start);
        TKTblSelectListItem item;
        field->GetFieldInfo(item.TableName, item.FieldName);
        fields.Append(item);
        // The list ends at the first token that is no comma. A comma must be followed by a name,
        // or 1046 is raised.
        if (!AtType(tktComma)) return;
        Advance();
        if (!AtName()) Fail(1046);
    }
}

ExpressionPtr TKeloSQLCommand::ParseValue() {
    if (AtEnd()) return nullptr;
    // The expression parses from the shared lexer and moves its cursor, so Sync must bring Token
    // up to date afterwards.
    auto e = std::make_unique<TKTblExpression>(FLex);
    e->ParseValueExpr();
    Sync();
    if (e->IsEmpty()) return nullptr;
    return e;
}

ExpressionPtr TKeloSQLCommand::ParseSearch() {
    // Unlike ParseValue, reaching the end here is an error (1039), and an expression object is
    // always returned.
    if (AtEnd()) FailEnd(1039);
    auto e = std::make_unique<TKTblExpression>(FLex);
    e->ParseSearchExpression();
    Sync();
    return e;
}

TKeloSQLCommand::Nesting::Nesting(TKeloSQLCommand& c) : c_(c) {
    // The depth counts up here and back down in the destructor, so only parentheses open at the
    // same time count toward the limit.
    if (++c_.depth_ > TKTblExpression::kMaxNestingDepth)
        throw KTblException(3012, {TKTblExpression::kMaxNestingDepth, c_.Token.LineNum, c_.Token.ColumnNum});
}

void TKeloSQLCommand::CountLink() {
    // links_ is never lowered, so it limits the total number of joins and set operations of the
    // whole command, not just those open at one time.
    if (++links_ > kMaxLinks) throw KTblException(3012, {kMaxLinks, Token.LineNum, Token.ColumnNum});
}

bool TKeloSQLCommand::AtJoin() const {
    return At(rwCROSS) || At(rwNATURAL) || At(rwINNER) || At(rwLEFT) || At(rwRIGHT) || At(rwFULL) || At(rwJOIN);
}

bool TKeloSQLCommand::AtLimit() const {
    const TToken* next = Peek(1);
    // LIMIT is no reserved word, so it arrives as a tktString. The next token decides: in "FROM t
    // limit" the word is an alias, while "FROM t LIMIT 5" starts the clause.
    return AtWord("LIMIT") && next != nullptr && (next->TokenType == tktInt || next->TokenType == tktParam);
}

bool TKeloSQLCommand::AtAlias(TTokenTypes types) const {
    // The reserved-word type is removed, so an alias without AS can never be a keyword such as
    // WHERE.
    return AtName(static_cast<TTokenTypes>(types & ~TokenTypes({tktReservedWord}))) && !AtLimit();
}

std::unique_ptr<TKTblTableReference> TKeloSQLCommand::ParsePrimaryReference(std::int32_t missing_native,
                                                                            std::int32_t start_native) {
    if (AtType(tktLeftParenthesis)) {
        Nesting nesting(*this);
        Advance();
        // After '(' only another '(' or a table name may follow, otherwise 1022 is raised. The
        // same code covers a missing ')'.
        if (!AtType(tktLeftParenthesis) && !AtTableName()) Fail(1022);
        std::unique_ptr<TKTblTableReference> ref = ParseTableReference(1022, 1022);
        if (!AtType(tktRightParenthesis)) Fail(1022);
        Advance();
        return ref;
    }
    if (!AtName()) Fail(missing_native);
    if (IsClauseWord(Token)) Fail(start_native);
    auto ref = std::make_unique<TKTblTableReference>();
    // MEMORY is taken before the name, so the in-memory flag can only lead the reference.
    if (At(rwMEMORY)) {
        ref->InMemory = true;
        Advance();
    }
    ref->TableName = TakeTableName(start_native);
    // With a dot, the first name was the database: "d.t AS x" gives DatabaseName d, TableName t
    // and Pseudonym x.
    if (AtType(tktDot)) {
        Advance();
        ref->DatabaseName = std::move(ref->TableName);
        ref->TableName = TakeTableName(start_native);
    }
    constexpr TTokenTypes kAliasTypes = TokenTypes({tktString, tktBracketedString});
    // After AS a quoted name is accepted too. Without AS, only a plain or bracketed name that
    // AtAlias allows becomes the alias.
    if (At(rwAS)) {
        Advance();
        ref->Pseudonym = TakeName(1018, TokenTypes({tktString, tktQuotedString, tktBracketedString}));
    } else if (AtAlias(kAliasTypes)) {
        ref->Pseudonym = Token.Text;
        Advance();
    }
    if (At(rwPASSWORD)) {
        Advance();
        ref->Password = TakePassword(1058);
    }
    return ref;
}

std::unique_ptr<TKTblTableReference> TKeloSQLCommand::ParseTableReference(std::int32_t missing_native,
                                                                          std::int32_t start_native) {
    // Each join wraps the tree built so far, and its right operand is a primary reference, so "a
    // JOIN b JOIN c" becomes ((a JOIN b) JOIN c).
    std::unique_ptr<TKTblTableReference> ref = ParsePrimaryReference(missing_native, start_native);
    while (AtJoin()) {
        CountLink();
        // After each join keyword the next token must be a reserved word.
        auto next_word = [&](std::int32_t native) {
            Advance();
            if (AtEnd()) FailEnd(1008);
            if (!AtType(tktReservedWord)) Fail(native);
        };
        // A bare JOIN is an inner join.
        TKTblJoinType type = kjtInner;
        bool natural = false;
        if (At(rwCROSS)) {
            type = kjtCross;
            next_word(1026);
        } else {
            if (At(rwNATURAL)) {
                natural = true;
                // NATURAL may precede INNER, LEFT, RIGHT or FULL: "NATURAL LEFT OUTER JOIN" gives
                // natural true and kjtLeftOuter.
                next_word(1025);
            }
            if (At(rwINNER)) {
                next_word(1027);
            } else if (At(rwLEFT) || At(rwRIGHT) || At(rwFULL)) {
                const bool left = At(rwLEFT), right = At(rwRIGHT);
                type = left ? kjtLeftOuter : right ? kjtRightOuter : kjtFullOuter;
                next_word(left ? 1028 : right ? 1029 : 1030);
                if (At(rwOUTER)) next_word(1031);
            }
        }
        // Every path must now stand on JOIN; for example, "CROSS OUTER" fails here with 1024.
        if (!At(rwJOIN)) FailExpected(1024, "JOIN");
        Advance();
        std::unique_ptr<TKTblTableReference> right = ParsePrimaryReference(1032, 1032);
        std::optional<NameList> fields;
        ExpressionPtr on;
        // ON and USING are both optional, and at most one is read. A join with neither keeps an
        // empty condition and no field list.
        if (At(rwON)) {
            Advance();
            on = ParseSearch();
        } else if (At(rwUSING)) {
            Advance();
            if (!AtType(tktLeftParenthesis)) FailExpected(1033, "(");
            fields = ReadNameList();
        }
        ref->MakeJoin(std::move(right), type, natural, std::move(fields), std::move(on));
    }
    return ref;
}

// ---- Statements by their first tokens ----

std::unique_ptr<TKeloSQLCommand> ParseSQLCommand(TKeloLexer& lex) {
    auto raise_at = [](std::int32_t native, const TToken& t) {
        throw KTblException(native, {t.DisplayText(), t.LineNum, t.ColumnNum});
    };
    auto is_word = [](const TToken& t, TReservedWord word) {
        return t.TokenType == tktReservedWord && t.ReservedWord == word;
    };
    TToken first, second;
    // A command without a current token raises 1002.
    if (!lex.GetCurrentToken(first)) throw KTblException(1002);
    // The second token is only looked at, so the statement's own constructor still starts from the
    // first token.
    const bool has_second = lex.LookNextToken(second);
    std::unique_ptr<TKeloSQLCommand> command;
    // 1006 is the leftover error for query statements; each other branch sets its own.
    std::int32_t leftover_native = 1006;
    // A bare SELECT and a parenthesised query both go to TKeloSQLUnion, which holds a single block
    // as a one-node tree.
    if (first.TokenType == tktLeftParenthesis || is_word(first, rwSELECT)) {
        command = std::make_unique<TKeloSQLUnion>(&lex);
    } else if (first.TokenType != tktReservedWord) {
        raise_at(1059, first);
    } else {
        switch (first.ReservedWord) {
            case rwINSERT:
                command = std::make_unique<TKeloSQLInsert>(&lex);
                leftover_native = 2068;
                break;
            case rwUPDATE:
                command = std::make_unique<TKeloSQLUpdate>(&lex);
                leftover_native = 2069;
                break;
            case rwDELETE:
                command = std::make_unique<TKeloSQLDelete>(&lex);
                leftover_native = 2067;
                break;
            case rwCREATE:
                // CREATE, DROP and ALTER need a second token to choose the statement; without one,
                // the error names only the line.
                if (!has_second) throw KTblException(2001, {first.LineNum});
                if (is_word(second, rwTABLE)) {
                    command = std::make_unique<TKeloDDLCreateTable>(&lex);
                    leftover_native = 2003;
                } else if (is_word(second, rwUNIQUE) || is_word(second, rwINDEX)) {
                    command = std::make_unique<TKeloDDLCreateIndex>(&lex);
                    leftover_native = 2049;
                } else {
                    raise_at(2002, second);
                }
                break;
            case rwDROP:
                if (!has_second) throw KTblException(2036, {first.LineNum});
                if (is_word(second, rwTABLE)) {
                    command = std::make_unique<TKeloDDLDropTable>(&lex);
                    leftover_native = 2034;
                } else if (is_word(second, rwINDEX)) {
                    command = std::make_unique<TKeloDDLDropIndex>(&lex);
                    leftover_native = 2062;
                } else {
                    raise_at(2035, second);
                }
                break;
            case rwALTER:
                // ALTER shares DROP's error codes for a missing or wrong second word.
                if (!has_second) throw KTblException(2036, {first.LineNum});
                if (!is_word(second, rwTABLE)) raise_at(2035, second);
                command = std::make_unique<TKeloDDLAlterTable>(&lex);
                leftover_native = 2043;
                break;
            default: raise_at(1003, first);
        }
    }
    TToken rest;
    // Once the statement has parsed, any token still current is left over, and the statement's own
    // code is raised at it.
    if (lex.GetCurrentToken(rest)) raise_at(leftover_native, rest);
    return command;
}

void ParseSQLScript(TKeloLexer& lex, const std::function<void(std::unique_ptr<TKeloSQLCommand>)>& on_statement,
                    const std::function<void(const KTblException&)>& on_error) {
    // An empty script is refused before any command is read.
    if (lex.NumCommands() == 0) throw KTblException(1001);
    while (lex.GetNextCommand()) {
        std::unique_ptr<TKeloSQLCommand> command;
        try {
            // Only parse errors are caught. on_statement runs outside the try, so exceptions it
            // raises stop the loop, as does an error that on_error raises again.
            command = ParseSQLCommand(lex);
        } catch (const KTblException& e) {
            on_error(e);
            // After an error, the loop moves on to the next command.
            continue;
        }
        on_statement(std::move(command));
    }
}

}  // namespace kelo
