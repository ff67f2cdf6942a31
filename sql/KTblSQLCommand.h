// The statements of the SQL dialect as parsed trees: SELECT blocks and query expressions, INSERT,
// UPDATE, DELETE and the table and index definitions. Each statement parses itself from the
// shared lexer in its constructor and prints itself back in one canonical line; execution comes
// later and reads the trees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/KTblExcept.h"
#include "sql/KTblExpr.h"

namespace kelo {

using ExpressionPtr = std::unique_ptr<TKTblExpression>;
using NameList = std::vector<std::string>;

struct TKTblSelectListItem {
    std::string TableName;
    bool AllFields = false;  // the item is table.*
    std::string FieldName;
    bool IsExpression = false;
    ExpressionPtr ValueExpr;  // set when IsExpression; a plain field reference is held by its names
    std::string Pseudonym;    // the alias, may be empty
};

// A list of plain field references (GROUP BY).
class TKTblFields {
public:
    void Append(const TKTblSelectListItem& item);
    std::int32_t ItemCount() const { return static_cast<std::int32_t>(Items.size()); }

    std::vector<TKTblSelectListItem> Items;  // names only, never an expression
};

struct TKTblSortSpecification {
    std::string TableName;
    std::string ColumnName;
    bool Descending = false;
    // Our extension: ORDER BY by select-list position (1-based), or by an expression of the select
    // list (ValueExpr), which also sets the position of the item it repeats. 0 sorts by name.
    std::int32_t ColumnNumber = 0;
    ExpressionPtr ValueExpr;
};

enum TKTblTableType : std::uint8_t { kttTable, kttJoinedTable, kttSubQuery };

class TKTblTableReference {
public:
    // The reference becomes a joined one: its current content moves into LeftTable.
    void MakeJoin(std::unique_ptr<TKTblTableReference> right_node, TKTblJoinType join_type, bool is_natural,
                  std::optional<NameList> fields, ExpressionPtr on_condition);
    std::string ToSQL() const;

    TKTblTableType TableType = kttTable;
    std::string DatabaseName;
    std::string TableName;
    std::string Pseudonym;
    std::string Password;
    bool InMemory = false;
    bool NaturalJoin = false;
    TKTblJoinType JoinType = kjtInner;
    std::unique_ptr<TKTblTableReference> LeftTable;
    std::unique_ptr<TKTblTableReference> RightTable;
    std::optional<NameList> UsingFields;
    ExpressionPtr SearchCondition;  // ON
};

// The parse operations every statement shares. Parsers keep Token on the first token they have
// not consumed; past the end of the command it is tktNone and carries the text and position of
// the command's last token, which messages about a premature end name.
class TKeloSQLCommand : public TKeloParser {
public:
    explicit TKeloSQLCommand(TKeloLexer* lex) : TKeloParser(lex) {}

    // The statement in one line: keywords upper-case, names bracketed where SQL needs it,
    // expressions fully parenthesised, passwords as '***'. It parses back to the same tree.
    virtual std::string ToSQL() const = 0;

    bool IntoMemory = false;  // the target table lives in memory

protected:
    // Tokens that may name a table, a field or an alias. Bound parameters never do.
    static constexpr TTokenTypes kNameTypes =
        TokenTypes({tktString, tktQuotedString, tktBracketedString, tktReservedWord});

    bool AtEnd() const { return Token.TokenType == tktNone; }
    bool At(TReservedWord word) const { return Token.TokenType == tktReservedWord && Token.ReservedWord == word; }
    bool AtType(TTokenType type) const { return Token.TokenType == type; }
    bool AtSymbol(std::string_view symbol) const;
    // A tktString token whose text is word, ignoring case (words the dialect does not reserve).
    bool AtWord(std::string_view word) const;
    bool AtName(TTokenTypes types = kNameTypes) const;
    // A name that is no clause keyword (SELECT, FROM, WHERE, JOIN, ON, SET, VALUES ...).
    bool AtTableName() const;
    // The token offset places after the current one, or nullptr past the end.
    const TToken* Peek(int offset) const;
    void Advance();
    void Sync();  // Token from the lexer's cursor after another parser moved it

    [[noreturn]] void Fail(std::int32_t native) const { RaiseAtToken(native, Token); }
    // "Unexpected end of SQL command found at line %d".
    [[noreturn]] void FailEnd(std::int32_t native) const;
    // "Token '%s' expected, but '%s' found at line %d, column %d".
    [[noreturn]] void FailExpected(std::int32_t native, std::string_view expected) const;
    // Raises native unless the command ends here.
    void ExpectEnd(std::int32_t native) const;

    // A name token's text, then moves on; anything else raises native.
    std::string TakeName(std::int32_t native, TTokenTypes types = kNameTypes);
    // As TakeName for a table name, which no clause keyword can be.
    std::string TakeTableName(std::int32_t native, TTokenTypes types = kNameTypes);
    // Before taking a name that defines a table, field or index: raises 3013 for a name that the
    // engine's files or the SQL text could not hold.
    void CheckDefinedName() const;
    // Before taking a name of a list: raises 3015 when names holds it already (ignoring case).
    void CheckNewName(const NameList& names) const;
    // A quoted password (a bound string parameter too), then moves on.
    std::string TakePassword(std::int32_t native);
    // A non-negative 32-bit integer literal, then moves on.
    std::int32_t TakeInteger(std::int32_t native);
    // '(' name {',' name} ')' of string, quoted or bracketed names (USING, CORRESPONDING BY).
    NameList ReadNameList();
    // Plain field references separated by commas (GROUP BY).
    void ReadFieldList(TKTblFields& fields);
    // A value expression from the current token, or nullptr when none starts there.
    ExpressionPtr ParseValue();
    ExpressionPtr ParseSearch();
    // table-ref = primary-ref {join}; primary-ref = [MEMORY] [database .] table [[AS] alias]
    // [PASSWORD 'p'] | '(' table-ref ')'.
    std::unique_ptr<TKTblTableReference> ParseTableReference(std::int32_t missing_native, std::int32_t start_native);
    std::unique_ptr<TKTblTableReference> ParsePrimaryReference(std::int32_t missing_native, std::int32_t start_native);
    // A join keyword starts here (CROSS, NATURAL, INNER, LEFT, RIGHT, FULL, JOIN).
    bool AtJoin() const;
    // An alias without AS: a token of types that is no operator and no LIMIT clause.
    bool AtAlias(TTokenTypes types) const;
    // Our extension LIMIT n [OFFSET m]: the word LIMIT followed by a number or a parameter.
    bool AtLimit() const;

    // Parentheses nest as deep as expressions may (3012 past it), for as long as this lives.
    class Nesting {
    public:
        explicit Nesting(TKeloSQLCommand& c);
        ~Nesting() { --c_.depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        TKeloSQLCommand& c_;
    };
    // Counts a join or set operation; each nests the statement's tree one level deeper.
    void CountLink();

private:
    int depth_ = 0;
    int links_ = 0;
};

// Statements that produce a result set.
class TKeloSQLCursorCommand : public TKeloSQLCommand {
public:
    using TKeloSQLCommand::TKeloSQLCommand;

    std::string IntoDatabase;  // SELECT ... INTO [MEMORY] [database.]table
    std::string IntoTable;
};

// One SELECT block. Clauses in order: [ALL | DISTINCT] [TOP n[, m]] list [INTO t] [FROM refs]
// [WHERE c] [GROUP BY fields] [HAVING c] [ORDER BY sorts] [LIMIT n [OFFSET m]].
class TKeloSQLSelect : public TKeloSQLCursorCommand {
public:
    // Parses the block that starts at the lexer's current token.
    explicit TKeloSQLSelect(TKeloLexer* lex);
    // An empty block that UPDATE and DELETE fill themselves.
    TKeloSQLSelect() : TKeloSQLCursorCommand(nullptr) {}

    void Parse() override;
    std::string ToSQL() const override;
    // Rewrites field references in WHERE, ON and HAVING that name a select-list alias to the
    // aliased field, unless the list is *. A name that base (the FROM side, when known) has as a
    // column of its own keeps meaning that column. Tree building calls it once base is bound.
    void ReplacePseudonyms(const ExprRowSource* base);

    bool Distinct = false;
    std::int32_t TopRowCount = -1;  // -1: none
    std::int32_t FirstRowNo = -1;   // 1-based; -1: none
    bool AllFields = false;         // the select list is *
    std::vector<TKTblSelectListItem> SelectList;
    std::vector<std::unique_ptr<TKTblTableReference>> FromTables;  // empty: one row without FROM
    ExpressionPtr SearchCondition;
    TKTblFields GroupByFields;
    ExpressionPtr HavingCondition;
    std::vector<TKTblSortSpecification> OrderBySpecs;
    // Where INTO stood (line 0: no INTO), for a query expression that refuses it.
    std::int32_t IntoLine = 0, IntoColumn = 0;

private:
    void ParseTop();
    void ParseSelectList();
    void ParseItem(bool first);
    void ParseInto();
    void ParseFrom();
    void ParseOrderBy();
    void ParseSort(bool first);
    void ParseLimit();
};

enum TKTblQueryExprType : std::uint8_t { qetSelect, qetUnion, qetExcept, qetIntersect };

class TKTblQueryExprNode {
public:
    // The node becomes an operation node: its current content moves into Left.
    void AddNode(TKTblQueryExprType new_type, std::unique_ptr<TKTblQueryExprNode> right_node, bool all,
                 bool corresponding, std::optional<NameList> column_list);
    std::string ToSQL() const;

    TKTblQueryExprType NodeType = qetSelect;
    std::unique_ptr<TKTblQueryExprNode> Left;
    std::unique_ptr<TKTblQueryExprNode> Right;
    bool All = false;
    bool Corresponding = false;
    std::optional<NameList> CorrespondingFields;
    std::unique_ptr<TKeloSQLSelect> SelectCommand;  // for qetSelect
};

// A SELECT statement: SELECT blocks combined by UNION, EXCEPT, MINUS and INTERSECT, which binds
// tighter; all left-associative.
class TKeloSQLUnion : public TKeloSQLCursorCommand {
public:
    explicit TKeloSQLUnion(TKeloLexer* lex);
    void Parse() override;
    std::string ToSQL() const override;
    const TKTblQueryExprNode& RootNode() const { return *FRootNode; }
    TKTblQueryExprNode& RootNode() { return *FRootNode; }

private:
    std::unique_ptr<TKTblQueryExprNode> ParseQuery();
    std::unique_ptr<TKTblQueryExprNode> ParseTerm();
    std::unique_ptr<TKTblQueryExprNode> ParsePrimary();
    // [ALL] [CORRESPONDING [BY (names)]] after a set operator, then the right operand.
    void ParseOperation(TKTblQueryExprNode& node, TKTblQueryExprType type, bool term);

    std::unique_ptr<TKTblQueryExprNode> FRootNode;
};

// The fields INSERT and UPDATE share.
class TKeloSQLAssignment : public TKeloSQLCommand {
public:
    using TKeloSQLCommand::TKeloSQLCommand;

    std::string TableName;
    std::string Password;
    NameList FieldNames;
    std::vector<ExpressionPtr> FieldValues;
    std::unique_ptr<TKeloSQLSelect> InternalSelecter;

protected:
    // [MEMORY] name [PASSWORD 'password'].
    void ParseTarget(std::int32_t name_native, std::int32_t memory_native, std::int32_t password_native);
    std::string TargetSQL() const;
};

// INSERT INTO [MEMORY] t [PASSWORD 'p'] [(fields)] (VALUES (values) | SELECT block).
class TKeloSQLInsert : public TKeloSQLAssignment {
public:
    explicit TKeloSQLInsert(TKeloLexer* lex);
    void Parse() override;
    std::string ToSQL() const override;
};

// UPDATE [MEMORY] t [PASSWORD 'p'] SET f = value {, f = value} [WHERE c]. InternalSelecter
// selects the assigned fields of the rows to change.
class TKeloSQLUpdate : public TKeloSQLAssignment {
public:
    explicit TKeloSQLUpdate(TKeloLexer* lex);
    void Parse() override;
    std::string ToSQL() const override;
};

// DELETE FROM one table reference [WHERE c]. InternalSelecter selects the rows to delete.
class TKeloSQLDelete : public TKeloSQLCommand {
public:
    explicit TKeloSQLDelete(TKeloLexer* lex);
    void Parse() override;
    std::string ToSQL() const override;

    std::unique_ptr<TKeloSQLSelect> InternalSelecter;
    std::string TableName;
    bool FullDelete = false;  // no WHERE
};

enum TRequaredType : std::uint8_t { rtRequared, rtNotRequared, rtUndefined };

struct TKeloFieldDef {
    std::string FieldName;
    TFieldType FieldType = ftUnknown;  // ftUnknown: not given (ALTER)
    std::int32_t Length = 0;
    TRequaredType Required = rtNotRequared;
};

// The table options and column definitions of CREATE, DROP and ALTER TABLE.
class TKeloDDLTableManipulation : public TKeloSQLCommand {
public:
    using TKeloSQLCommand::TKeloSQLCommand;

    std::string Password;
    std::int32_t BlobBlockSize = 0;         // 0: not given
    std::int32_t BlobCompressionLevel = 0;  // 0: not given, else 1-4 (NONE, FASTEST, DEFAULT, MAX)
    std::int32_t LastAutoIncValue = -1;     // -1: not given
    std::string TableName;
    std::vector<TKeloFieldDef> TKTFieldDefs;
    NameList PrimaryKey;  // in ALTER, empty keeps the table's key
    bool UseAutoIndexes = true;
    // ALTER ... NEW PASSWORD 'p': an empty password removes the encryption.
    bool NewPasswordGiven = false;
    std::string NewPassword;
    bool NewEncrypted = false;

protected:
    // How column elements read: CREATE and ALTER ... ADD need a type, ALTER ... MODIFY may
    // leave it out, ALTER ... DROP names columns alone.
    enum class ColumnMode { Create, Add, Modify, Drop };

    // At TABLE: TABLE [MEMORY] name; nothing after TABLE raises blank_native.
    void ParseTableName(std::int32_t blank_native, std::int32_t name_native, bool defines);
    // '(' element {',' element} ')'.
    void ParseElements(ColumnMode mode);
    // The elements in canonical text: columns, then the primary key and the options.
    std::string ElementsSQL(ColumnMode mode) const;

private:
    // Returns false when the element is a column, leaving the lexer on its name.
    bool ParseOption(ColumnMode mode);
    void ParseColumn(ColumnMode mode);
    // column: the column whose definition ends in PRIMARY KEY, nullptr for the table element.
    void ParsePrimaryKey(const std::string* column);
    void ExpectElementEnd(std::int32_t native) const;
};

class TKeloDDLCreateTable : public TKeloDDLTableManipulation {
public:
    explicit TKeloDDLCreateTable(TKeloLexer* lex);
    void Parse() override;
    std::string ToSQL() const override;
};

class TKeloDDLDropTable : public TKeloDDLTableManipulation {
public:
    explicit TKeloDDLDropTable(TKeloLexer* lex);
    void Parse() override;
    std::string ToSQL() const override;
};

enum TAlterType : std::uint8_t { atAdd, atDrop, atModify };

class TKeloDDLAlterTable : public TKeloDDLTableManipulation {
public:
    explicit TKeloDDLAlterTable(TKeloLexer* lex);
    void Parse() override;
    std::string ToSQL() const override;

    TAlterType AlterType = atAdd;
};

struct TKeloIndexField {
    std::string FieldName;
    bool desc = false;
    bool nocase = false;
};

// CREATE [UNIQUE] INDEX name ON [MEMORY] table (field [ASC | DESC] [NOCASE | CASE], ...
// [, PASSWORD 'p']).
class TKeloDDLCreateIndex : public TKeloSQLCommand {
public:
    explicit TKeloDDLCreateIndex(TKeloLexer* lex);
    void Parse() override;
    std::string ToSQL() const override;

    bool Unique = false;
    std::string IndexName;
    std::string TableName;
    std::string Password;
    std::vector<TKeloIndexField> TKTIndexFields;
};

// DROP INDEX [MEMORY] table.index [PASSWORD 'p'].
class TKeloDDLDropIndex : public TKeloSQLCommand {
public:
    explicit TKeloDDLDropIndex(TKeloLexer* lex);
    void Parse() override;
    std::string ToSQL() const override;

    std::string TableName;
    std::string IndexName;
    std::string Password;
};

// Moves a node's content into a new node and leaves the node empty, for a node that becomes an
// operation over what it was.
template <typename Node>
std::unique_ptr<Node> TakeContent(Node& node) {
    auto content = std::make_unique<Node>(std::move(node));
    node = Node();
    return content;
}

// Parts separated by ", ".
std::string Joined(const std::vector<std::string>& parts);
// Names separated by ", ", bracketed where SQL needs it.
std::string NamesSQL(const NameList& names);
// lead, then text in parentheses: Parenthesised(" USING ", "a, b") is " USING (a, b)".
std::string Parenthesised(std::string_view lead, const std::string& text);

// The statement of the lexer's current command, chosen by its first tokens and parsed whole: a
// token left over raises the statement's "Unexpected token" error. Scripts are read command by
// command: while (lex.GetNextCommand()) ParseSQLCommand(lex).
std::unique_ptr<TKeloSQLCommand> ParseSQLCommand(TKeloLexer& lex);

// A script read command by command, as the script processor reads it: each statement that parses
// goes to on_statement, the error of each that does not to on_error, which may raise it again
// (to stop at the first) or note it and let the next command be read. A script without any
// statement raises 1001.
void ParseSQLScript(TKeloLexer& lex, const std::function<void(std::unique_ptr<TKeloSQLCommand>)>& on_statement,
                    const std::function<void(const KTblException&)>& on_error);

}  // namespace kelo
