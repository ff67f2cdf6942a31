// TKeloParser, the base of every parser that reads the lexer, and TKTblExpression: the parsed
// search condition or value expression, its evaluation, and the hooks the relational algebra
// uses on it (filter push-down, join conditions, aliases).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/KTblExprNode.h"
#include "sql/KTblLexer.h"

namespace kelo {

class TKeloParser {
public:
    explicit TKeloParser(TKeloLexer* lex) : FLex(lex) {}
    virtual ~TKeloParser() = default;
    TKeloParser(const TKeloParser&) = delete;
    TKeloParser& operator=(const TKeloParser&) = delete;

    virtual void Parse() = 0;

protected:
    bool GetCurrentToken() { return FLex->GetCurrentToken(Token); }
    bool GetNextToken() { return FLex->GetNextToken(Token); }
    // Without a next token raises native_error with the last token read: text, line, column.
    bool GetNextToken(std::int32_t native_error);
    // Without a next token raises 1008 (or returns false); a token outside permitted raises
    // native_error (or returns false). An empty set or native_error -1 accepts any token.
    bool GetNextToken(TTokenTypes permitted, std::int32_t native_error, bool raise_exceptions);
    bool GetNextSpecifiedToken(TTokenTypes permitted, std::int32_t native_error, bool raise_exceptions);
    // Raises native_error with the token's text (*** for a password), line and column.
    [[noreturn]] void RaiseAtToken(std::int32_t native_error, const TToken& token) const;

    TKeloLexer* FLex;  // not owned
    TToken Token;
};

class TKTblExpression : public TKeloParser {
public:
    // Parentheses, function calls, NOT, signs and chains of * / & | << >> ^ deeper than this
    // raise 3004, so that parsing, evaluating and freeing a tree never exhaust the stack.
    static constexpr int kMaxNestingDepth = 200;

    explicit TKTblExpression(TKeloLexer* lex);
    // Wraps an existing tree; no lexer.
    explicit TKTblExpression(NodePtr root);
    ~TKTblExpression() override;

    // Not supported: raises kelo::Exception "This Method is not supported".
    void Parse() override;
    // A search condition (WHERE, ON, HAVING) from the current token; the lexer is left on the
    // first token after it. A top-level AND takes up the conjuncts of AND operands.
    void ParseSearchExpression();
    // A value expression; leaves the expression empty when none starts at the current token.
    void ParseValueExpr();

    const TKTblDataValue& GetDataValue(ExprRowSource* dataset);
    TFieldType GetDataType();
    std::int32_t GetDataSize();
    void Init();
    void Accumulate();
    void AssignAO(ExprRowSource* ao);
    std::string GetFilter(const ExprRowSource& ao) const;
    // Moves every part of the condition that ao (or an operator below it, outer joins aside) can
    // evaluate on its own into that operator's filter.
    void ApplyFilterParts(ExprRowSource& ao);
    // Moves the join conditions between ao1 and ao2 out of the condition: their two fields go
    // to fields1 and fields2. Returns the number of pairs.
    int ExtractJoinConditions(const ExprRowSource& ao1, const ExprRowSource& ao2, std::vector<ExprSelectItem>& fields1,
                              std::vector<ExprSelectItem>& fields2);
    void ReplacePseudonyms(const std::vector<ExprSelectItem>& items, const ExprRowSource* base = nullptr);
    bool IsEmpty() const { return FRootNode == nullptr; }
    bool IsAggregated() const { return FRootNode != nullptr && FRootNode->isAggregated(); }
    bool isConstant() const { return FRootNode != nullptr && FRootNode->isConstant(); }
    bool IsField() const;
    // The qualifier and name of a field reference; raises 1062 for any other expression.
    void GetFieldInfo(std::string& table_name, std::string& field_name) const;
    std::string TestTree() const;
    std::string ToSQL() const;
    TKTblExprNode* Root() const { return FRootNode.get(); }

private:
    friend class ExpressionGrammar;
    NodePtr FRootNode;
};

}  // namespace kelo
