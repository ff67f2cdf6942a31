// SELECT blocks and the query expressions that combine them.
#include <algorithm>
#include <string>

#include "sql/KTblExcept.h"
#include "sql/KTblSQLCommand.h"

namespace kelo {

namespace {

// [table.]field as SQL writes it.
std::string FieldSQL(const std::string& table, const std::string& field) {
    // For table "t" and field "a", this gives the SQLName of t, a dot, then the SQLName of a. An
    // empty table gives the field alone.
    return (table.empty() ? "" : SQLName(table) + ".") + SQLName(field);
}

// A binary operator is either one of the words MOD, SHL, SHR or XOR, or a string token with
// HasValue false whose first character is one of the listed operator characters.
bool IsValueOperator(const TToken& t) {
    if (t.TokenType == tktReservedWord)
        return t.ReservedWord == rwMOD || t.ReservedWord == rwSHL || t.ReservedWord == rwSHR || t.ReservedWord == rwXOR;
    return t.TokenType == tktString && !t.HasValue && !t.Text.empty() &&
           std::string_view("=<>!~&|^%+-*/").find(t.Text[0]) != std::string_view::npos;
}

// Whether an ORDER BY item ends before next: nothing that would continue an expression follows.
bool EndsSortItem(const TToken* next) {
    // In "ORDER BY a + 1", the token after a is "+", so a does not end the item and the whole text
    // is parsed as an expression. A null next token, meaning the end of the input, always ends the
    // item.
    return next == nullptr ||
           !(next->TokenType == tktLeftParenthesis || next->TokenType == tktDot || IsValueOperator(*next));
}

void ReplaceInReference(TKTblTableReference& ref, const std::vector<ExprSelectItem>& items, const ExprRowSource* base) {
    // The walk goes down join trees, so every ON condition inside a FROM reference is covered.
    if (ref.SearchCondition) ref.SearchCondition->ReplacePseudonyms(items, base);
    if (ref.LeftTable) ReplaceInReference(*ref.LeftTable, items, base);
    if (ref.RightTable) ReplaceInReference(*ref.RightTable, items, base);
}

}  // namespace

// ---- SELECT block ----

TKeloSQLSelect::TKeloSQLSelect(TKeloLexer* lex) : TKeloSQLCursorCommand(lex) { Parse(); }

void TKeloSQLSelect::Parse() {
    Sync();
    if (AtEnd()) throw KTblException(1004);
    if (!At(rwSELECT)) Fail(1005);
    Advance();
    // ALL is the default and is only skipped.
    if (At(rwALL)) {
        Advance();
    } else if (At(rwDISTINCT)) {
        Distinct = true;
        Advance();
    }
    if (At(rwTOP)) ParseTop();
    ParseSelectList();
    if (At(rwINTO)) ParseInto();
    ParseFrom();
    if (At(rwWHERE)) {
        Advance();
        SearchCondition = ParseSearch();
    }
    if (At(rwGROUP)) {
        Advance();
        if (!At(rwBY)) FailExpected(1063, "BY");
        Advance();
        ReadFieldList(GroupByFields);
    }
    if (At(rwHAVING)) {
        Advance();
        HavingCondition = ParseSearch();
    }
    if (At(rwORDER)) ParseOrderBy();
    // LIMIT is read only when TOP was not given, since a negative TopRowCount means unset. After a
    // TOP, a LIMIT is left unread.
    if (AtLimit() && TopRowCount < 0) ParseLimit();
}

void TKeloSQLSelect::ParseTop() {
    Advance();
    if (AtEnd()) FailEnd(1008);
    // "TOP n, m" stores n in TopRowCount and m in FirstRowNo.
    TopRowCount = TakeInteger(1091);
    if (!AtType(tktComma)) return;
    Advance();
    if (AtEnd()) FailEnd(1008);
    FirstRowNo = TakeInteger(1092);
}

void TKeloSQLSelect::ParseSelectList() {
    if (AtSymbol("*")) {
        AllFields = true;
        Advance();
        return;
    }
    ParseItem(true);
    while (AtType(tktComma)) {
        Advance();
        ParseItem(false);
    }
}

void TKeloSQLSelect::ParseItem(bool first) {
    // These tokens cannot start an item. The first item reports 1017 and each later item 1021.
    if (AtEnd() || At(rwFROM) || AtType(tktComma) || AtType(tktRightParenthesis) || AtType(tktDot) || AtSymbol("*"))
        Fail(first ? 1017 : 1021);
    TKTblSelectListItem item;
    const TToken* dot = Peek(1);
    const TToken* star = Peek(2);
    // "name.*" is spotted by looking two tokens ahead; the star must be a string token "*" with
    // HasValue false.
    if (AtName() && dot != nullptr && dot->TokenType == tktDot && star != nullptr && star->TokenType == tktString &&
        !star->HasValue && star->Text == "*") {
        // table.* stands for several columns: it takes no alias.
        item.TableName = Token.Text;
        item.AllFields = true;
        // The three tokens skipped are the name, the dot and the star.
        for (int i = 0; i < 3; ++i) Advance();
        SelectList.push_back(std::move(item));
        return;
    }
    const TToken start = Token;
    ExpressionPtr value = ParseValue();
    if (!value) RaiseAtToken(1090, start);
    // A bare field reference is stored as table and field names. Any other value keeps its
    // expression and marks the item as an expression.
    if (value->IsField()) {
        value->GetFieldInfo(item.TableName, item.FieldName);
    } else {
        item.IsExpression = true;
        item.ValueExpr = std::move(value);
    }
    // Reserved words are not among these token types, so an alias taken here, with or without AS,
    // is a plain, quoted or bracketed name.
    constexpr TTokenTypes kAliasTypes = TokenTypes({tktString, tktQuotedString, tktBracketedString});
    if (At(rwAS)) {
        Advance();
        item.Pseudonym = TakeName(1010, kAliasTypes);
    } else if (AtAlias(kAliasTypes)) {
        item.Pseudonym = Token.Text;
        Advance();
    }
    SelectList.push_back(std::move(item));
}

void TKeloSQLSelect::ParseInto() {
    // The position of INTO is kept so that INSERT and UNION, which refuse INTO, can report where
    // it was.
    IntoLine = Token.LineNum;
    IntoColumn = Token.ColumnNum;
    Advance();
    if (At(rwMEMORY)) {
        IntoMemory = true;
        Advance();
    }
    const TToken* dot = Peek(1);
    if (dot == nullptr || dot->TokenType != tktDot) CheckDefinedName();
    IntoTable = TakeTableName(1012);
    if (!AtType(tktDot)) return;
    Advance();
    IntoDatabase = std::move(IntoTable);
    CheckDefinedName();
    IntoTable = TakeTableName(1012);
}

void TKeloSQLSelect::ParseFrom() {
    if (!At(rwFROM)) {
        // Our extension: SELECT without FROM gives one row. Its list cannot be *, and only a
        // clause, a set operator or the end may follow it.
        bool star = AllFields;
        for (const TKTblSelectListItem& item : SelectList) star = star || item.AllFields;
        const bool clause = AtEnd() || AtType(tktRightParenthesis) || At(rwWHERE) || At(rwGROUP) || At(rwHAVING) ||
                            At(rwORDER) || At(rwUNION) || At(rwEXCEPT) || At(rwMINUS) || At(rwINTERSECT) || AtLimit();
        if (star || !clause) Fail(1014);
        return;
    }
    Advance();
    // The first reference reports errors 1015 and 1019; each later reference reports 1016 and
    // 1020.
    FromTables.push_back(ParseTableReference(1015, 1019));
    while (AtType(tktComma)) {
        Advance();
        FromTables.push_back(ParseTableReference(1016, 1020));
    }
}

void TKeloSQLSelect::ParseOrderBy() {
    Advance();
    if (!At(rwBY)) FailExpected(1045, "BY");
    Advance();
    ParseSort(true);
    while (AtType(tktComma)) {
        Advance();
        ParseSort(false);
    }
}

void TKeloSQLSelect::ParseSort(bool first) {
    if (AtEnd() || AtType(tktComma) || AtType(tktRightParenthesis)) Fail(first ? 1047 : 1048);
    TKTblSortSpecification sort;
    bool by_name = false;
    if (AtName()) {
        const TToken* next = Peek(1);
        // For "t.a DESC", Peek(3) is DESC, which ends the item, so it is sorted by name; "t.a + 1"
        // is read as an expression. If the token after the dot is not a name at all, the by-name
        // path is still taken, and TakeName then raises 1050.
        if (next != nullptr && next->TokenType == tktDot) {
            const TToken* name = Peek(2);
            by_name = name == nullptr || !(name->TokenType == tktString || name->TokenType == tktQuotedString ||
                                           name->TokenType == tktBracketedString || name->TokenType == tktReservedWord) ||
                      EndsSortItem(Peek(3));
        } else {
            by_name = EndsSortItem(next);
        }
    }
    // Our extensions: a select-list position, or an expression the select list holds.
    const bool known_list = !AllFields && std::none_of(SelectList.begin(), SelectList.end(),
                                                       [](const TKTblSelectListItem& i) { return i.AllFields; });
    if (by_name) {
        sort.ColumnName = Token.Text;
        Advance();
        if (AtType(tktDot)) {
            Advance();
            sort.TableName = std::move(sort.ColumnName);
            sort.ColumnName = TakeName(1050);
        }
    } else if (AtType(tktInt) && EndsSortItem(Peek(1))) {
        const TToken at = Token;
        sort.ColumnNumber = TakeInteger(1049);
        if (sort.ColumnNumber == 0 || (known_list && sort.ColumnNumber > static_cast<std::int32_t>(SelectList.size())))
            throw KTblException(1051, {at.Text});
    } else {
        // An expression must match an expression item of the select list, compared by ToSQL text,
        // and the first match gives the position. For "SELECT a + 1 FROM t ORDER BY a + 1",
        // ColumnNumber is 1 and the expression is kept as well.
        const TToken start = Token;
        sort.ValueExpr = ParseValue();
        if (!sort.ValueExpr) RaiseAtToken(1049, start);
        const std::string text = sort.ValueExpr->ToSQL();
        for (std::size_t i = 0; i < SelectList.size() && sort.ColumnNumber == 0; ++i)
            if (SelectList[i].IsExpression && SelectList[i].ValueExpr->ToSQL() == text)
                sort.ColumnNumber = static_cast<std::int32_t>(i + 1);
        if (sort.ColumnNumber == 0) throw KTblException(1051, {text});
    }
    if (At(rwASC)) {
        Advance();
    } else if (At(rwDESC)) {
        sort.Descending = true;
        Advance();
    }
    OrderBySpecs.push_back(std::move(sort));
}

// Our extension: LIMIT n [OFFSET m] is TOP n, m + 1.
void TKeloSQLSelect::ParseLimit() {
    Advance();
    TopRowCount = TakeInteger(1091);
    if (!AtWord("OFFSET")) return;
    Advance();
    if (AtEnd()) FailEnd(1008);
    const TToken at = Token;
    const std::int32_t skip = TakeInteger(1092);
    // INT32_MAX is refused because adding 1 to it would overflow; OFFSET 10 gives FirstRowNo 11.
    if (skip == INT32_MAX) RaiseAtToken(1092, at);
    FirstRowNo = skip + 1;
}

void TKeloSQLSelect::ReplacePseudonyms(const ExprRowSource* base) {
    // With * there are no aliases to map. Otherwise the aliases are replaced in WHERE, HAVING and
    // every ON condition in FROM, but not in GROUP BY or ORDER BY.
    if (AllFields) return;
    std::vector<ExprSelectItem> items;
    for (const TKTblSelectListItem& i : SelectList) items.push_back({i.Pseudonym, i.IsExpression, i.TableName, i.FieldName});
    if (SearchCondition) SearchCondition->ReplacePseudonyms(items, base);
    if (HavingCondition) HavingCondition->ReplacePseudonyms(items, base);
    for (const std::unique_ptr<TKTblTableReference>& ref : FromTables) ReplaceInReference(*ref, items, base);
}

std::string TKeloSQLSelect::ToSQL() const {
    std::string out = "SELECT ";
    if (Distinct) out += "DISTINCT ";
    // A LIMIT that was parsed comes back out in the TOP form.
    if (TopRowCount >= 0) {
        out += "TOP " + std::to_string(TopRowCount);
        if (FirstRowNo >= 0) out += ", " + std::to_string(FirstRowNo);
        out += " ";
    }
    if (AllFields) out += "*";
    for (std::size_t i = 0; i < SelectList.size(); ++i) {
        const TKTblSelectListItem& item = SelectList[i];
        if (i > 0) out += ", ";
        if (item.AllFields) out += SQLName(item.TableName) + ".*";
        else if (item.IsExpression) out += item.ValueExpr->ToSQL();
        else out += FieldSQL(item.TableName, item.FieldName);
        if (!item.Pseudonym.empty()) out += " AS " + SQLName(item.Pseudonym);
    }
    if (!IntoTable.empty()) {
        out += " INTO ";
        if (IntoMemory) out += "MEMORY ";
        out += (IntoDatabase.empty() ? "" : SQLName(IntoDatabase) + ".") + SQLName(IntoTable);
    }
    for (std::size_t i = 0; i < FromTables.size(); ++i) out += (i == 0 ? " FROM " : ", ") + FromTables[i]->ToSQL();
    if (SearchCondition) out += " WHERE " + SearchCondition->ToSQL();
    for (std::size_t i = 0; i < GroupByFields.Items.size(); ++i) {
        const TKTblSelectListItem& item = GroupByFields.Items[i];
        out += (i == 0 ? " GROUP BY " : ", ") + FieldSQL(item.TableName, item.FieldName);
    }
    if (HavingCondition) out += " HAVING " + HavingCondition->ToSQL();
    for (std::size_t i = 0; i < OrderBySpecs.size(); ++i) {
        const TKTblSortSpecification& sort = OrderBySpecs[i];
        out += i == 0 ? " ORDER BY " : ", ";
        // An expression matched to a position is written as the expression, since ValueExpr is
        // tested first.
        if (sort.ValueExpr) out += sort.ValueExpr->ToSQL();
        else if (sort.ColumnNumber > 0) out += std::to_string(sort.ColumnNumber);
        else out += FieldSQL(sort.TableName, sort.ColumnName);
        if (sort.Descending) out += " DESC";
    }
    return out;
}

// ---- Query expressions ----

void TKTblQueryExprNode::AddNode(TKTblQueryExprType new_type, std::unique_ptr<TKTblQueryExprNode> right_node, bool all,
                                 bool corresponding, std::optional<NameList> column_list) {
    // The node's present content becomes Left, and the new operand becomes Right. Repeated calls
    // on the same node therefore build a left-deep tree, so "a UNION b UNION c" becomes (a UNION
    // b) UNION c, and the caller's pointer stays the root.
    Left = TakeContent(*this);
    NodeType = new_type;
    Right = std::move(right_node);
    All = all;
    Corresponding = corresponding;
    CorrespondingFields = std::move(column_list);
}

std::string TKTblQueryExprNode::ToSQL() const {
    if (NodeType == qetSelect) return SelectCommand->ToSQL();
    // INTERSECT binds tighter than UNION and EXCEPT; all are left-associative.
    const bool intersect = NodeType == qetIntersect;
    // "(a UNION b) INTERSECT c" wraps its left side. On the right, "a UNION (b UNION c)" is
    // wrapped so that left-associativity does not regroup it, while "a UNION b INTERSECT c" leaves
    // its right side bare.
    const bool wrap_left = intersect && Left->NodeType != qetSelect && Left->NodeType != qetIntersect;
    const bool wrap_right = Right->NodeType != qetSelect && (intersect || Right->NodeType != qetIntersect);
    std::string out = wrap_left ? Parenthesised("", Left->ToSQL()) : Left->ToSQL();
    out += NodeType == qetUnion ? " UNION" : NodeType == qetExcept ? " EXCEPT" : " INTERSECT";
    if (All) out += " ALL";
    if (Corresponding) out += " CORRESPONDING";
    if (CorrespondingFields) out += Parenthesised(" BY ", NamesSQL(*CorrespondingFields));
    out += ' ';
    out += wrap_right ? Parenthesised("", Right->ToSQL()) : Right->ToSQL();
    return out;
}

TKeloSQLUnion::TKeloSQLUnion(TKeloLexer* lex) : TKeloSQLCursorCommand(lex) { Parse(); }

void TKeloSQLUnion::Parse() {
    Sync();
    FRootNode = ParseQuery();
    // A single block keeps its INTO target as the target of the whole command.
    if (FRootNode->NodeType == qetSelect) {
        const TKeloSQLSelect& select = *FRootNode->SelectCommand;
        IntoMemory = select.IntoMemory;
        IntoDatabase = select.IntoDatabase;
        IntoTable = select.IntoTable;
        return;
    }
    // One target for a result of several blocks would be ambiguous: INTO stands alone.
    std::vector<const TKTblQueryExprNode*> pending{FRootNode.get()};
    while (!pending.empty()) {
        const TKTblQueryExprNode* node = pending.back();
        pending.pop_back();
        if (node->NodeType != qetSelect) {
            pending.push_back(node->Left.get());
            pending.push_back(node->Right.get());
        } else if (node->SelectCommand->IntoLine != 0) {
            throw KTblException(1006, {"INTO", node->SelectCommand->IntoLine, node->SelectCommand->IntoColumn});
        }
    }
}

std::unique_ptr<TKTblQueryExprNode> TKeloSQLUnion::ParseQuery() {
    std::unique_ptr<TKTblQueryExprNode> node = ParseTerm();
    while (At(rwUNION) || At(rwEXCEPT) || At(rwMINUS)) ParseOperation(*node, At(rwUNION) ? qetUnion : qetExcept, false);
    return node;
}

std::unique_ptr<TKTblQueryExprNode> TKeloSQLUnion::ParseTerm() {
    std::unique_ptr<TKTblQueryExprNode> node = ParsePrimary();
    while (At(rwINTERSECT)) ParseOperation(*node, qetIntersect, true);
    return node;
}

std::unique_ptr<TKTblQueryExprNode> TKeloSQLUnion::ParsePrimary() {
    if (AtType(tktLeftParenthesis)) {
        // The Nesting object is held while the parenthesised query is parsed, up to its closing
        // parenthesis.
        Nesting nesting(*this);
        Advance();
        std::unique_ptr<TKTblQueryExprNode> node = ParseQuery();
        if (!AtType(tktRightParenthesis)) Fail(1006);
        Advance();
        return node;
    }
    if (!At(rwSELECT)) FailExpected(1061, "SELECT");
    auto node = std::make_unique<TKTblQueryExprNode>();
    // The block is parsed by a nested SELECT on the shared lexer, and Sync is called after it
    // before this command reads on.
    node->SelectCommand = std::make_unique<TKeloSQLSelect>(FLex);
    Sync();
    return node;
}

void TKeloSQLUnion::ParseOperation(TKTblQueryExprNode& node, TKTblQueryExprType type, bool term) {
    // CountLink is called once for each set operator read.
    CountLink();
    Advance();
    const bool all = At(rwALL);
    if (all) Advance();
    const bool corresponding = At(rwCORRESPONDING);
    std::optional<NameList> fields;
    if (corresponding) {
        Advance();
        if (At(rwBY)) {
            Advance();
            // CORRESPONDING may stand alone. After BY, a parenthesised column list is required,
            // and its absence raises 1060.
            if (!AtType(tktLeftParenthesis)) FailExpected(1060, "(");
            fields = ReadNameList();
        }
    }
    // The right operand of INTERSECT is a single primary, while that of UNION or EXCEPT is a full
    // term, so "a UNION b INTERSECT c" gives b INTERSECT c as the right side.
    std::unique_ptr<TKTblQueryExprNode> right = term ? ParsePrimary() : ParseTerm();
    node.AddNode(type, std::move(right), all, corresponding, std::move(fields));
}

std::string TKeloSQLUnion::ToSQL() const { return FRootNode->ToSQL(); }

}  // namespace kelo
