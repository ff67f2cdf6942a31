// Expression trees of the SQL dialect: one node class per kind of operation, each evaluating
// itself against the current row of a row source, declaring its result type and size, and
// taking part in the hooks the relational algebra uses (binding fields, pushing filters down,
// finding join conditions). NULL is UNKNOWN in Boolean results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/KTblCommon.h"
#include "sql/KTblDateFormat.h"

namespace kelo {

class TKTblExpression;

// Where field references read their values: an operator of the algebra tree, a table dataset,
// or (in tests) a vector of rows.
class ExprRowSource {
public:
    virtual ~ExprRowSource() = default;
    // Numbers of the fields that table_name.field_name names (table_name may be empty). unhide
    // also finds hidden fields; unhide_children_only looks for hidden ones in child operators only.
    virtual std::vector<std::int32_t> FieldExists(std::string_view field_name, std::string_view table_name,
                                                  bool unhide, bool unhide_children_only) const = 0;
    virtual std::string GetFieldName(std::int32_t field_no) const = 0;
    virtual TFieldType GetFieldType(std::int32_t field_no) const = 0;
    virtual std::int32_t GetFieldSize(std::int32_t field_no) const = 0;
    // A copy of the field of the current row.
    virtual void GetFieldValue(TKTblDataValue& out, std::int32_t field_no) const = 0;

    // LASTAUTOINC: the last auto-increment value of a table of the source's database. Without a
    // database behind the source the table cannot be opened (native 4).
    virtual std::int32_t GetLastAutoInc(const std::string& table_name, const std::string& password, bool in_memory);

    // The algebra tree around an operator, for pushing filters down: children (none for a table),
    // whether it is an outer join, and where a pushed-down filter goes (raises std::logic_error
    // for a source that takes no filter).
    virtual ExprRowSource* LeftChild() const { return nullptr; }
    virtual ExprRowSource* RightChild() const { return nullptr; }
    virtual bool IsOuterJoin() const { return false; }
    virtual void SetFilter(std::unique_ptr<TKTblExpression> filter);
};

// A select-list item as the hooks see it: its alias, whether it is an expression, and the
// table and field it names otherwise.
struct ExprSelectItem {
    std::string Pseudonym;
    bool IsExpression = false;
    std::string TableName;
    std::string FieldName;
};

class TKTblExprNode {
public:
    using NodePtr = std::unique_ptr<TKTblExprNode>;

    explicit TKTblExprNode(TKTblDataOperator op = doUNDEFINED) : Operator(op) {}
    TKTblExprNode(TKTblDataOperator op, NodePtr child);
    TKTblExprNode(TKTblDataOperator op, NodePtr child1, NodePtr child2);
    TKTblExprNode(TKTblDataOperator op, NodePtr child1, NodePtr child2, NodePtr child3);
    TKTblExprNode(const TKTblExprNode&) = delete;
    TKTblExprNode& operator=(const TKTblExprNode&) = delete;
    virtual ~TKTblExprNode();

    virtual bool CanBeAssigned(const ExprRowSource& ao) const;
    virtual std::string GetFilter(const ExprRowSource& ao) const;
    virtual bool IsJoinCondition(const ExprRowSource& ao1, const ExprRowSource& ao2) const;
    // Rewrites field references named like the alias of a non-expression item to that item's
    // table and field; a name that base has as a column of its own is left alone.
    virtual void ReplacePseudonyms(const std::vector<ExprSelectItem>& items, const ExprRowSource* base);
    virtual void AssignAO(ExprRowSource* ao);
    // Evaluates for the current row; the result is Data, valid until the next evaluation.
    virtual const TKTblDataValue& GetDataValue(ExprRowSource* dataset) = 0;
    virtual void Init();
    virtual void Accumulate();
    virtual std::int32_t GetDataSize();
    virtual TFieldType GetDataType();
    virtual bool isAggregated() const;
    virtual bool isConstant() const;
    // An indented dump: two indent characters per level.
    virtual std::string TestTree(const std::string& indent) const;
    // Canonical SQL text of the subtree, every operation in parentheses.
    virtual std::string ToSQL() const;

    std::vector<NodePtr> Children;
    TKTblDataOperator Operator;
    TKTblDataValue Data;
    static constexpr char TestIndentString = ' ';

protected:
    // The children's values, evaluated in order.
    const TKTblDataValue& ChildValue(std::size_t i, ExprRowSource* dataset) { return Children[i]->GetDataValue(dataset); }
    std::string ChildrenTestTree(const std::string& indent) const;
    std::string CallSQL(std::string_view name) const;  // NAME(child, child, ...)
    // The common type of the children's declared types, first to last.
    TFieldType FoldChildTypes(std::size_t first = 0);
};

using NodePtr = TKTblExprNode::NodePtr;

class TKTblExprNodeConst : public TKTblExprNode {
public:
    // param_name: the parameter the value was bound to (ToSQL writes :name), empty for literals.
    explicit TKTblExprNodeConst(const TKTblDataValue& value, std::string param_name = {});
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    std::int32_t GetDataSize() override;
    TFieldType GetDataType() override { return Data.DataType(); }
    std::string GetFilter(const ExprRowSource& ao) const override;
    std::string TestTree(const std::string& indent) const override;
    std::string ToSQL() const override;

    std::string ParamName;
};

class TKTblExprNodeField : public TKTblExprNode {
public:
    TKTblExprNodeField(std::string field_name, std::string table_name);
    bool CanBeAssigned(const ExprRowSource& ao) const override;
    std::string GetFilter(const ExprRowSource& ao) const override;
    void ReplacePseudonyms(const std::vector<ExprSelectItem>& items, const ExprRowSource* base) override;
    void AssignAO(ExprRowSource* ao) override;
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    std::int32_t GetDataSize() override;
    TFieldType GetDataType() override;
    bool isConstant() const override { return false; }
    std::string TestTree(const std::string& indent) const override;
    std::string ToSQL() const override;
    void FillItem(ExprSelectItem& item) const;
    // "table.field" or "field".
    std::string QualifiedName() const;

    ExprRowSource* FAO = nullptr;
    std::int32_t FieldNumber = -1;
    std::string FieldName;
    std::string TableName;
};

// A scalar, IN or EXISTS sub-query: its SQL text is kept; it runs through the query component,
// which does not exist yet, so evaluation raises native 55, 58 or 59.
class TKTblExprNodeSubQuery : public TKTblExprNode {
public:
    // display_text: the text with password literals shown as ***.
    TKTblExprNodeSubQuery(std::string query_text, std::string display_text, bool is_not, NodePtr source_node);
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    TFieldType GetDataType() override;
    bool isConstant() const override { return false; }
    std::string TestTree(const std::string& indent) const override;
    std::string ToSQL() const override;

    std::string FSQLText;
    std::string DisplayText;
    bool FNot;

protected:
    virtual std::int32_t MissingQueryNative() const { return 55; }
};

class TKTblExprNodeSubQueryIN : public TKTblExprNodeSubQuery {
public:
    using TKTblExprNodeSubQuery::TKTblExprNodeSubQuery;
    TFieldType GetDataType() override { return ftBoolean; }
    std::string ToSQL() const override;

protected:
    std::int32_t MissingQueryNative() const override { return 58; }
};

class TKTblExprNodeSubQueryExists : public TKTblExprNodeSubQuery {
public:
    using TKTblExprNodeSubQuery::TKTblExprNodeSubQuery;
    TFieldType GetDataType() override { return ftBoolean; }
    std::string ToSQL() const override;

protected:
    std::int32_t MissingQueryNative() const override { return 59; }
};

// +, -, *, /, MOD, POWER, the math functions and the bitwise operators.
class TKTblExprNodeArithmetic : public TKTblExprNode {
public:
    using TKTblExprNode::TKTblExprNode;
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    std::int32_t GetDataSize() override;
    TFieldType GetDataType() override;
    bool isConstant() const override;
    std::string ToSQL() const override;
};

// =, <>, >, <, >=, <= through CompareDataValues; a null side gives UNKNOWN.
class TKTblExprNodeComparison : public TKTblExprNode {
public:
    using TKTblExprNode::TKTblExprNode;
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    TFieldType GetDataType() override { return ftBoolean; }
    std::string GetFilter(const ExprRowSource& ao) const override;
    bool IsJoinCondition(const ExprRowSource& ao1, const ExprRowSource& ao2) const override;
    std::string ToSQL() const override;
};

// NOT, AND, OR, [NOT] IN (list), [NOT] BETWEEN, [NOT] LIKE, IS [NOT] NULL, TRUE and FALSE, in
// three-valued logic: AND is FALSE when any operand is FALSE, else UNKNOWN when any is UNKNOWN;
// OR is TRUE when any is TRUE, else UNKNOWN when any is UNKNOWN; neither depends on order.
class TKTblExprNodeBoolean : public TKTblExprNode {
public:
    using TKTblExprNode::TKTblExprNode;
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    TFieldType GetDataType() override { return ftBoolean; }
    std::string GetFilter(const ExprRowSource& ao) const override;
    std::string ToSQL() const override;
};

// UPPER, LOWER, TRIM, LTRIM, RTRIM, || (CONCAT), LENGTH, POS, SUBSTRING. Wide strings stay wide.
class TKTblExprNodeStringFunction : public TKTblExprNode {
public:
    using TKTblExprNode::TKTblExprNode;
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    std::int32_t GetDataSize() override;
    TFieldType GetDataType() override;
    std::string TestTree(const std::string& indent) const override;
    std::string ToSQL() const override;
};

// ISNULL(x) and ISNULL(x, y).
class TKTblExprNodeIsNullFunction : public TKTblExprNode {
public:
    using TKTblExprNode::TKTblExprNode;
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    std::int32_t GetDataSize() override;
    TFieldType GetDataType() override;
    std::string ToSQL() const override { return CallSQL("ISNULL"); }

private:
    TFieldType FType1 = ftUnknown, FType2 = ftUnknown;
    bool types_known_ = false;
};

class TKTblExprNodeCast : public TKTblExprNode {
public:
    TKTblExprNodeCast(NodePtr child, TFieldType cast_type, std::int32_t size);
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    std::int32_t GetDataSize() override;
    TFieldType GetDataType() override { return CastType; }
    std::string ToSQL() const override;

    TFieldType CastType;
    std::int32_t CastSize;  // the length written after a string type, 0 when none
};

// LASTAUTOINC([MEMORY] table [PASSWORD pwd]).
class TKTblExprNodeSystem : public TKTblExprNode {
public:
    TKTblExprNodeSystem(std::string table_name, std::string password, bool in_memory);
    void AssignAO(ExprRowSource* ao) override { FAO = ao; }
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    TFieldType GetDataType() override { return ftInteger; }
    bool isConstant() const override { return false; }
    std::string ToSQL() const override;

    ExprRowSource* FAO = nullptr;
    std::string TableName;
    std::string Password;
    bool InMemory;
};

// COUNT(*), COUNT, SUM, AVG, MIN, MAX, with DISTINCT over the values met in the group. Integer
// sums accumulate in 64 bits and raise 3002 on overflow.
class TKTblExprNodeAggregated : public TKTblExprNode {
public:
    explicit TKTblExprNodeAggregated(TKTblDataOperator op);  // COUNT(*)
    TKTblExprNodeAggregated(TKTblDataOperator op, bool is_distinct, NodePtr child);
    ~TKTblExprNodeAggregated() override;
    void Init() override;
    void Accumulate() override;
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    std::int32_t GetDataSize() override;
    TFieldType GetDataType() override;
    bool isAggregated() const override { return true; }
    bool isConstant() const override { return false; }
    std::string TestTree(const std::string& indent) const override;
    std::string ToSQL() const override;

    std::int32_t count = 0;
    bool distinct = false;
    TKTblDataValue AvgSum;

private:
    struct DistinctSet;
    std::unique_ptr<DistinctSet> seen_;
    std::int64_t integer_sum_ = 0;
    double float_sum_ = 0;
};

// SYSDATE, NOW, CURRENT_TIMESTAMP, CURRENT_DATE, CURRENT_TIME, TODATE, TOSTRING and the date parts.
class TKTblExprNodeDateFunction : public TKTblExprNode {
public:
    TKTblExprNodeDateFunction(TKTblDataOperator op, NodePtr child, std::string_view format);
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    std::int32_t GetDataSize() override;
    TFieldType GetDataType() override;
    bool isConstant() const override;
    std::string ToSQL() const override;

    std::unique_ptr<TDateFormater> DateFormater;

private:
    std::string format_;
};

// Our additions: CASE (searched: children are WHEN/THEN pairs then the optional ELSE; simple:
// the operand first), COALESCE and NULLIF. The declared type is the common type of the
// results (NULL literals aside); results are converted to it.
class TKTblExprNodeCase : public TKTblExprNode {
public:
    TKTblExprNodeCase(TKTblDataOperator op, bool has_operand, bool has_else);
    const TKTblDataValue& GetDataValue(ExprRowSource* dataset) override;
    std::int32_t GetDataSize() override;
    TFieldType GetDataType() override;
    std::string ToSQL() const override;

    bool HasOperand;
    bool HasElse;

private:
    std::vector<std::size_t> ResultIndexes() const;
};

// Quotes text for SQL: 'it''s'.
std::string QuoteSQLText(std::string_view text);
// A name as SQL writes it: bare when it is a plain identifier and not a reserved word, else in
// square brackets with a ']' inside doubled.
std::string SQLName(std::string_view name);
// The field type of an SQL type name (matched after upper-casing; BOOLEAN is LOGICAL and CHAR,
// VARCHAR, VARCHAR2 are STRING), ftUnknown for an unknown name.
TFieldType FieldTypeOfSQLName(std::string_view name);

}  // namespace kelo
