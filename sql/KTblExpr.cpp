/*
 * Implements the token-reading helpers shared by parsers, and the evaluation and tree-rewriting
 * methods of TKTblExpression. The helpers advance the lexer and turn a missing or unexpected token
 * into a KTblException that carries the token's text, line and column. Most expression methods
 * forward to the root node and treat an empty root as an empty expression, giving a no-op,
 * ftUnknown, size 0 or empty text; GetDataValue and GetFieldInfo raise errors instead.
 * ApplyFilterParts and ExtractJoinConditions both split a top-level AND into its conjuncts, move
 * the qualifying ones out, and collapse what remains.
 */
#include "sql/KTblExpr.h"

#include "base/Exception.h"
#include "sql/KTblExcept.h"

namespace kelo {

// ---- Parser base ----

void TKeloParser::RaiseAtToken(std::int32_t native_error, const TToken& token) const {
    // native_error's message must have a text slot followed by two number slots; otherwise the
    // exception constructor throws std::logic_error instead of the intended error.
    throw KTblException(native_error, {token.DisplayText(), token.LineNum, token.ColumnNum});
}

bool TKeloParser::GetNextToken(std::int32_t native_error) {
    // Token is copied before the read, so the error names the last token read successfully,
    // whatever the failed read leaves in Token.
    const TToken last = Token;
    if (GetNextToken()) return true;
    // RaiseAtToken is [[noreturn]], so no return statement is needed after it.
    RaiseAtToken(native_error, last);
}

bool TKeloParser::GetNextToken(TTokenTypes permitted, std::int32_t native_error, bool raise_exceptions) {
    // The copy keeps the previous token's line for error 1008, which reports where input ended.
    const TToken last = Token;
    if (!GetNextToken()) {
        if (raise_exceptions) throw KTblException(1008, {last.LineNum});
        return false;
    }
    // permitted is a bit set indexed by token type: a token of type 3 passes only when bit 3
    // (value 8) is set.
    if (permitted != 0 && native_error != -1 && !((permitted >> Token.TokenType) & 1u)) {
        if (raise_exceptions) RaiseAtToken(native_error, Token);
        return false;
    }
    return true;
}

bool TKeloParser::GetNextSpecifiedToken(TTokenTypes permitted, std::int32_t native_error, bool raise_exceptions) {
    return GetNextToken(permitted, native_error, raise_exceptions);
}

// ---- Expression ----

TKTblExpression::TKTblExpression(TKeloLexer* lex) : TKeloParser(lex) {}

// FLex is null here, so the token-reading members must not be called on an expression made this
// way.
TKTblExpression::TKTblExpression(NodePtr root) : TKeloParser(nullptr), FRootNode(std::move(root)) {}

TKTblExpression::~TKTblExpression() = default;

void TKTblExpression::Parse() { throw Exception("This Method is not supported"); }

const TKTblDataValue& TKTblExpression::GetDataValue(ExprRowSource* dataset) {
    // Evaluating an empty expression is an error, unlike the other forwarders below, which return
    // defaults.
    if (!FRootNode) throw KTblException(1070);
    return FRootNode->GetDataValue(dataset);
}

TFieldType TKTblExpression::GetDataType() { return FRootNode ? FRootNode->GetDataType() : ftUnknown; }
std::int32_t TKTblExpression::GetDataSize() { return FRootNode ? FRootNode->GetDataSize() : 0; }

void TKTblExpression::Init() {
    if (FRootNode) FRootNode->Init();
}

void TKTblExpression::Accumulate() {
    if (FRootNode) FRootNode->Accumulate();
}

void TKTblExpression::AssignAO(ExprRowSource* ao) {
    if (FRootNode) FRootNode->AssignAO(ao);
}

std::string TKTblExpression::GetFilter(const ExprRowSource& ao) const {
    return FRootNode ? FRootNode->GetFilter(ao) : std::string();
}

void TKTblExpression::ReplacePseudonyms(const std::vector<ExprSelectItem>& items, const ExprRowSource* base) {
    if (FRootNode) FRootNode->ReplacePseudonyms(items, base);
}

// An empty root gives false, because dynamic_cast of a null pointer yields null.
bool TKTblExpression::IsField() const { return dynamic_cast<const TKTblExprNodeField*>(FRootNode.get()) != nullptr; }

void TKTblExpression::GetFieldInfo(std::string& table_name, std::string& field_name) const {
    const auto* field = dynamic_cast<const TKTblExprNodeField*>(FRootNode.get());
    if (field == nullptr) throw KTblException(1062);
    table_name = field->TableName;
    field_name = field->FieldName;
}

std::string TKTblExpression::TestTree() const { return FRootNode ? FRootNode->TestTree("") : std::string(); }
std::string TKTblExpression::ToSQL() const { return FRootNode ? FRootNode->ToSQL() : std::string(); }

void TKTblExpression::ApplyFilterParts(ExprRowSource& ao) {
    // Operators below ao take their conjuncts first, so ao keeps only what none of them could
    // evaluate. The descent stops at an outer join, so its inputs receive no filter from this
    // expression.
    if (!ao.IsOuterJoin()) {
        if (ExprRowSource* left = ao.LeftChild()) ApplyFilterParts(*left);
        if (ExprRowSource* right = ao.RightChild()) ApplyFilterParts(*right);
    }
    if (!FRootNode) return;
    NodePtr collected;
    // Both checks are needed: an AND is split into conjuncts only when the node is also a Boolean
    // node.
    if (FRootNode->Operator == doAND && dynamic_cast<TKTblExprNodeBoolean*>(FRootNode.get()) != nullptr) {
        std::vector<NodePtr> kept, moved;
        for (NodePtr& conjunct : FRootNode->Children)
            (conjunct->CanBeAssigned(ao) ? moved : kept).push_back(std::move(conjunct));
        FRootNode->Children = std::move(kept);
        // A single moved conjunct becomes the filter itself; several are joined under a new AND
        // node.
        if (moved.size() == 1) {
            collected = std::move(moved[0]);
        } else if (!moved.empty()) {
            collected = std::make_unique<TKTblExprNodeBoolean>(doAND);
            collected->Children = std::move(moved);
        }
        // Collapses the remainder: no conjuncts empties the expression, and one conjunct replaces
        // the AND, so no AND is left with fewer than two children.
        if (FRootNode->Children.empty()) FRootNode.reset();
        else if (FRootNode->Children.size() == 1) FRootNode = std::move(FRootNode->Children[0]);
    } else if (FRootNode->CanBeAssigned(ao)) {
        collected = std::move(FRootNode);
    }
    // ao receives a filter only when something moved, wrapped in an expression of its own that
    // owns the moved nodes.
    if (collected) ao.SetFilter(std::make_unique<TKTblExpression>(std::move(collected)));
}

int TKTblExpression::ExtractJoinConditions(const ExprRowSource& ao1, const ExprRowSource& ao2,
                                           std::vector<ExprSelectItem>& fields1, std::vector<ExprSelectItem>& fields2) {
    if (!FRootNode) return 0;
    int pairs = 0;
    // Takes a join condition's fields, the one of ao1 first.
    auto take = [&](const TKTblExprNode& comparison) {
        // The static_casts assume both children are field nodes; take is applied only to nodes
        // that IsJoinCondition accepted.
        const auto& f1 = static_cast<const TKTblExprNodeField&>(*comparison.Children[0]);
        const auto& f2 = static_cast<const TKTblExprNodeField&>(*comparison.Children[1]);
        // f1 counts as ao1's field only when FieldExists finds exactly one match for it in ao1;
        // otherwise f2 is taken as ao1's.
        const bool first_in_ao1 = ao1.FieldExists(f1.FieldName, f1.TableName, false, false).size() == 1;
        ExprSelectItem a, b;
        (first_in_ao1 ? f1 : f2).FillItem(a);
        (first_in_ao1 ? f2 : f1).FillItem(b);
        // fields1[i] and fields2[i] always form pair i, ao1's side first.
        fields1.push_back(a);
        fields2.push_back(b);
        ++pairs;
    };
    if (FRootNode->Operator == doAND && dynamic_cast<TKTblExprNodeBoolean*>(FRootNode.get()) != nullptr) {
        std::vector<NodePtr> kept;
        for (NodePtr& conjunct : FRootNode->Children) {
            if (conjunct->IsJoinCondition(ao1, ao2)) take(*conjunct);
            else kept.push_back(std::move(conjunct));
        }
        FRootNode->Children = std::move(kept);
        // Same collapse as in ApplyFilterParts: an emptied AND empties the expression and a single
        // survivor replaces it.
        if (FRootNode->Children.empty()) FRootNode.reset();
        else if (FRootNode->Children.size() == 1) FRootNode = std::move(FRootNode->Children[0]);
    } else if (FRootNode->IsJoinCondition(ao1, ao2)) {
        take(*FRootNode);
        // The whole condition was the join condition, so the expression becomes empty.
        FRootNode.reset();
    }
    return pairs;
}

}  // namespace kelo
