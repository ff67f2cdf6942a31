/*
 * Implements the node tree of an SQL expression engine. Each node evaluates itself for the current
 * row (GetDataValue), reports its result type and size, and renders itself as SQL text (ToSQL), as
 * a filter string (GetFilter) and as an indented debug tree (TestTree). The base node passes
 * binding (ReplacePseudonyms, AssignAO) and aggregate steps (Init, Accumulate) down to its
 * Children. Field leaves must be bound to a row source, either through AssignAO or lazily on their
 * first evaluation, before their type and size are known. Comparison, boolean and CASE nodes use
 * three-valued logic, in which NULL becomes Unknown through TruthOf and goes back to a boolean
 * NULL through SetTruth. Aggregate nodes keep running state across rows: Init resets it,
 * Accumulate adds one row, and GetDataValue turns it into the result.
 */
#include "sql/KTblExprNode.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "base/AnsiText.h"
#include "base/Wildcards.h"
#include "platform/Locale.h"
#include "sql/ExprSupport.h"
#include "sql/KTblConst.h"
#include "sql/KTblExcept.h"
#include "sql/KTblExpr.h"

namespace kelo {

// ---- Shared helpers ----

Truth TruthOf(const TKTblDataValue& value) {
    // NULL maps to Unknown, so NOT, AND, OR and searched CASE conditions follow SQL three-valued
    // logic.
    if (value.IsNull()) return Truth::Unknown;
    if (value.DataType() == ftBoolean) return value.AsBoolean() ? Truth::True : Truth::False;
    // A non-boolean value is converted on a copy, so the caller's value keeps its type.
    return ConvertedCopy(value, ftBoolean).AsBoolean() ? Truth::True : Truth::False;
}

void SetTruth(TKTblDataValue& out, Truth truth) {
    // Unknown is stored as a boolean-typed NULL, so a later TruthOf on this value reads it back as
    // Unknown.
    if (truth == Truth::Unknown) return out.SetNull(ftBoolean);
    out.SetBoolean(truth == Truth::True);
}

TKTblDataValue ConvertedCopy(const TKTblDataValue& value, TFieldType type) {
    TKTblDataValue copy = value;
    ConvertDataValue(copy, type);
    return copy;
}

// Narrows a 64-bit result into the requested integer type and throws error 3002 naming op when it
// does not fit. For example, n = 70000 with ftSmallint fails the INT16 range check. Any type other
// than the listed integer kinds falls to the default and is stored as a large int.
void SetIntegerResult(TKTblDataValue& out, TFieldType type, std::int64_t n, std::string_view op) {
    auto check = [&](bool ok) {
        if (!ok) throw KTblException(3002, {op});
    };
    switch (type) {
        case ftSmallint: check(n >= INT16_MIN && n <= INT16_MAX); return out.SetSmallInt(static_cast<std::int16_t>(n));
        case ftWord: check(n >= 0 && n <= UINT16_MAX); return out.SetWord(static_cast<std::uint16_t>(n));
        case ftInteger:
        case ftAutoInc:
            check(n >= INT32_MIN && n <= INT32_MAX);
            out.SetInteger(static_cast<std::int32_t>(n));
            // AutoInc uses the 32-bit range and setter, then is retagged so the value keeps
            // ftAutoInc rather than ftInteger.
            if (type == ftAutoInc) out.Retag(ftAutoInc);
            return;
        default: return out.SetLargeInt(n);
    }
}

// Wraps text in single quotes and doubles each embedded quote, so O'Neil becomes 'O''Neil'.
std::string QuoteSQLText(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// A name is returned bare only if it is non-empty, does not start with a digit, contains only
// ASCII letters, digits and underscores, and is not a reserved word. Otherwise it is bracketed, so
// "order total" becomes [order total].
std::string SQLName(std::string_view name) {
    const bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                       });
    if (plain && FindReservedWord(name) == rwNone) return std::string(name);
    std::string out = "[";
    for (char c : name) {
        if (c == ']') out += ']';  // a closing bracket inside is doubled
        out += c;
    }
    return out + "]";
}

// Matching is case-insensitive because the name is upper-cased first. The BOOLEAN and
// CHAR/VARCHAR/VARCHAR2 aliases are checked before the supported-type list, and a name that
// matches nothing gives ftUnknown.
TFieldType FieldTypeOfSQLName(std::string_view name) {
    const std::string upper = UpperCase(name);
    if (upper == "BOOLEAN") return ftBoolean;
    if (upper == "CHAR" || upper == "VARCHAR" || upper == "VARCHAR2") return ftString;
    for (const TSupportedFieldType& t : GetSupportedFieldTypes())
        if (upper == t.SqlName) return t.Type;
    return ftUnknown;
}

namespace {

// The SQL name of a field type, as CAST writes it.
std::string SQLNameOfType(TFieldType type) {
    const TSupportedFieldType* t = FindSupportedFieldType(type);
    // A type missing from the supported list is written as the literal unknown.
    return t != nullptr ? t->SqlName : "unknown";
}

// The declared size of a result that joins the children's texts.
std::int32_t TextSizeOf(TKTblExprNode& node, bool wide) {
    std::int32_t size = 0;
    for (const NodePtr& child : node.Children) {
        switch (child->GetDataType()) {
            case ftString:
            case ftBytes:
            case ftWideString: size += child->GetDataSize(); continue;
            case ftSmallint: size += 6; break;
            case ftInteger:
            case ftAutoInc: size += 11; break;
            case ftWord:
            case ftBoolean: size += 5; break;
            case ftFloat:
            case ftDate:
            case ftTime:
            case ftDateTime: size += 26; break;
            case ftCurrency: size += 21; break;
            case ftLargeint: size += 20; break;
            default: break;
        }
    }
    return wide ? 2 * size : size;
}

}  // namespace

// Whether the width is doubled is decided by the node's own result type, not by its children's
// types.
std::int32_t JoinedTextSize(TKTblExprNode& node) {
    return TextSizeOf(node, node.GetDataType() == ftWideString);
}

// ---- Row sources ----

std::int32_t ExprRowSource::GetLastAutoInc(const std::string& table_name, const std::string& /*password*/,
                                           bool in_memory) {
    // The base row source keeps no auto-increment state, so it throws error 4 with the table name
    // and the in-memory flag given as 1 or 0.
    throw KTblException(4, {table_name, "", "", in_memory ? 1 : 0});
}

void ExprRowSource::SetFilter(std::unique_ptr<TKTblExpression> /*filter*/) {
    // Row sources that accept a filter must override this.
    throw std::logic_error("ExprRowSource.SetFilter - this row source takes no filter");
}

// ---- Base node ----

TKTblExprNode::TKTblExprNode(TKTblDataOperator op, NodePtr child) : Operator(op) {
    Children.push_back(std::move(child));
}

TKTblExprNode::TKTblExprNode(TKTblDataOperator op, NodePtr child1, NodePtr child2) : Operator(op) {
    Children.push_back(std::move(child1));
    Children.push_back(std::move(child2));
}

TKTblExprNode::TKTblExprNode(TKTblDataOperator op, NodePtr child1, NodePtr child2, NodePtr child3) : Operator(op) {
    Children.push_back(std::move(child1));
    Children.push_back(std::move(child2));
    Children.push_back(std::move(child3));
}

TKTblExprNode::~TKTblExprNode() = default;

// A node is assignable only if every child is; a childless node yields true because all_of over an
// empty range is true.
bool TKTblExprNode::CanBeAssigned(const ExprRowSource& ao) const {
    return std::all_of(Children.begin(), Children.end(), [&](const NodePtr& c) { return c->CanBeAssigned(ao); });
}

// Each child's filter is written preceded by a space; operators without a filter form of their
// own, such as IN and BETWEEN, fall back to this.
std::string TKTblExprNode::GetFilter(const ExprRowSource& ao) const {
    std::string out;
    for (const NodePtr& c : Children) {
        out += ' ';
        out += c->GetFilter(ao);
    }
    return out;
}

// Only equality comparisons between fields override this.
bool TKTblExprNode::IsJoinCondition(const ExprRowSource&, const ExprRowSource&) const { return false; }

// Recursion lets field leaves anywhere in the tree resolve select-list aliases.
void TKTblExprNode::ReplacePseudonyms(const std::vector<ExprSelectItem>& items, const ExprRowSource* base) {
    for (NodePtr& c : Children) c->ReplacePseudonyms(items, base);
}

// Binds each field leaf under this node to the given row source.
void TKTblExprNode::AssignAO(ExprRowSource* ao) {
    for (NodePtr& c : Children) c->AssignAO(ao);
}

// Init and Accumulate recurse so that aggregates nested at any depth are reset and fed once per
// row.
void TKTblExprNode::Init() {
    for (NodePtr& c : Children) c->Init();
}

void TKTblExprNode::Accumulate() {
    for (NodePtr& c : Children) c->Accumulate();
}

// The base node reports no size; nodes with text results override this.
std::int32_t TKTblExprNode::GetDataSize() { return 0; }

// Folds CommonDataType over the children from index first onward and returns ftUnknown when there
// is no child at that index. For children (integer, float) and first = 0, the result is
// CommonDataType(integer, float).
TFieldType TKTblExprNode::FoldChildTypes(std::size_t first) {
    if (Children.size() <= first) return ftUnknown;
    TFieldType type = Children[first]->GetDataType();
    for (std::size_t i = first + 1; i < Children.size(); ++i) type = CommonDataType(type, Children[i]->GetDataType());
    return type;
}

TFieldType TKTblExprNode::GetDataType() { return FoldChildTypes(); }

// One aggregated child makes the whole expression aggregated, while isConstant needs all children
// to be constant; with no children, isAggregated is false and isConstant is true.
bool TKTblExprNode::isAggregated() const {
    return std::any_of(Children.begin(), Children.end(), [](const NodePtr& c) { return c->isAggregated(); });
}

bool TKTblExprNode::isConstant() const {
    return std::all_of(Children.begin(), Children.end(), [](const NodePtr& c) { return c->isConstant(); });
}

std::string TKTblExprNode::ChildrenTestTree(const std::string& indent) const {
    std::string out;
    // Each level down is indented by two more TestIndentString characters.
    const std::string deeper = indent + std::string(2, TestIndentString);
    for (const NodePtr& c : Children) out += c->TestTree(deeper);
    return out;
}

std::string TKTblExprNode::TestTree(const std::string& indent) const {
    return indent + "<" + std::string(DataOperatorName(Operator)) + ">\r\n" + ChildrenTestTree(indent);
}

std::string TKTblExprNode::ToSQL() const { return CallSQL(DataOperatorName(Operator)); }

// Renders name(child1, child2, ...) with the children's SQL separated by commas; with no children
// it gives name().
std::string TKTblExprNode::CallSQL(std::string_view name) const {
    std::string out = std::string(name) + "(";
    for (std::size_t i = 0; i < Children.size(); ++i) out += (i ? ", " : "") + Children[i]->ToSQL();
    return out + ")";
}

// ---- Constants ----

TKTblExprNodeConst::TKTblExprNodeConst(const TKTblDataValue& value, std::string param_name)
    : ParamName(std::move(param_name)) {
    // Data is the node's inherited value; a non-empty ParamName marks the constant as a bound
    // parameter.
    Data = value;
}

const TKTblDataValue& TKTblExprNodeConst::GetDataValue(ExprRowSource*) { return Data; }

// The size of a string constant is its character count; constants of other types report 0.
std::int32_t TKTblExprNodeConst::GetDataSize() {
    if (Data.DataType() == ftString) return static_cast<std::int32_t>(Data.AsString().size());
    if (Data.DataType() == ftWideString) return static_cast<std::int32_t>(Data.AsWideString().size());
    return 0;
}

// Strings and dates are quoted after conversion to text, while numbers and booleans are written as
// bare converted text.
std::string TKTblExprNodeConst::GetFilter(const ExprRowSource&) const {
    if (Data.IsNull()) return "NULL";
    if (IsStringKind(Data.DataType()) || IsDateKind(Data.DataType()))
        return QuoteSQLText(ConvertedCopy(Data, ftString).AsString());
    return ConvertedCopy(Data, ftString).AsString();
}

std::string TKTblExprNodeConst::TestTree(const std::string& indent) const {
    return indent + "  <const> " + ToSQL() + "\r\n";
}

std::string TKTblExprNodeConst::ToSQL() const {
    // A parameter is written by name instead of by value, so re-parsing the SQL binds the
    // parameter again.
    if (!ParamName.empty()) return ":" + ParamName;
    if (Data.IsNull()) return "NULL";
    switch (Data.DataType()) {
        case ftBoolean: return Data.AsBoolean() ? "TRUE" : "FALSE";
        case ftString: return QuoteSQLText(Data.AsString());
        case ftWideString: return QuoteSQLText(WideToAnsi(Data.AsWideString()));
        case ftFloat:
        case ftCurrency: {
            std::string text = FloatToText(Data.AsFloat());
            // The locale decimal separator becomes '.', and a result with neither '.' nor 'E' gets
            // ".0", so 3 renders as 3.0. Negative values are wrapped in parentheses, for example
            // (-2.5).
            std::replace(text.begin(), text.end(), CurrentEngineLocale().DecimalSeparator, '.');
            if (text.find_first_of(".E") == std::string::npos) text += ".0";
            return text[0] == '-' ? "(" + text + ")" : text;
        }
        case ftDate:
        case ftTime:
        case ftDateTime:
            // Date and time constants render as a CAST of their quoted text to their own SQL type
            // name.
            return "CAST(" + QuoteSQLText(ConvertedCopy(Data, ftString).AsString()) + " AS " +
                   SQLNameOfType(Data.DataType()) + ")";
        default:
            if (IsIntegerKind(Data.DataType())) {
                const std::int64_t n = IntegerKindValue(Data);
                return n < 0 ? "(" + std::to_string(n) + ")" : std::to_string(n);
            }
            // Types without a literal form render as their type name in angle brackets.
            return "<" + DataTypeName(Data.DataType()) + ">";
    }
}

// ---- Field references ----

TKTblExprNodeField::TKTblExprNodeField(std::string field_name, std::string table_name)
    : FieldName(std::move(field_name)), TableName(std::move(table_name)) {}

std::string TKTblExprNodeField::QualifiedName() const {
    return TableName.empty() ? FieldName : TableName + "." + FieldName;
}

bool TKTblExprNodeField::CanBeAssigned(const ExprRowSource& ao) const {
    // The name must resolve to exactly one field; no match or several matches give false.
    return ao.FieldExists(FieldName, TableName, false, false).size() == 1;
}

std::string TKTblExprNodeField::GetFilter(const ExprRowSource& ao) const {
    const std::vector<std::int32_t> found = ao.FieldExists(FieldName, TableName, false, false);
    // A missing or ambiguous name throws error 1052; the resolved name is bracketed only when it
    // contains a space.
    if (found.size() != 1) throw KTblException(1052, {QualifiedName()});
    const std::string name = ao.GetFieldName(found[0]);
    return name.find(' ') == std::string::npos ? name : "[" + name + "]";
}

// Only unqualified names are replaced. If the base source has a column of that name, the column
// wins over an alias. Otherwise the first non-expression select item whose pseudonym matches
// case-insensitively supplies the field and table name, and expression items are never used.
void TKTblExprNodeField::ReplacePseudonyms(const std::vector<ExprSelectItem>& items, const ExprRowSource* base) {
    if (!TableName.empty()) return;
    if (base != nullptr && !base->FieldExists(FieldName, "", true, true).empty()) return;  // a column wins
    for (const ExprSelectItem& item : items) {
        if (!item.IsExpression && SameText(item.Pseudonym, FieldName)) {
            FieldName = item.FieldName;
            TableName = item.TableName;
            return;
        }
    }
}

void TKTblExprNodeField::AssignAO(ExprRowSource* ao) {
    const std::vector<std::int32_t> found = ao->FieldExists(FieldName, TableName, true, true);
    // Exactly one match is required, otherwise error 2108; the cached field number then serves
    // GetDataValue, GetDataType and GetDataSize.
    if (found.size() != 1) throw KTblException(2108, {QualifiedName()});
    FAO = ao;
    FieldNumber = found[0];
}

// Reads from the given dataset if there is one, else from the bound source. An unbound node
// (FieldNumber < 0) binds to that source on first use, which also sets FAO. The returned reference
// is the node's own Data, which the next call overwrites.
const TKTblDataValue& TKTblExprNodeField::GetDataValue(ExprRowSource* dataset) {
    ExprRowSource* source = dataset != nullptr ? dataset : FAO;
    if (source == nullptr) throw KTblException(2108, {QualifiedName()});
    if (FieldNumber < 0) AssignAO(source);
    source->GetFieldValue(Data, FieldNumber);
    return Data;
}

// Before binding there is no source, so size is 0 and the type below is ftUnknown.
std::int32_t TKTblExprNodeField::GetDataSize() { return FAO != nullptr ? FAO->GetFieldSize(FieldNumber) : 0; }

TFieldType TKTblExprNodeField::GetDataType() { return FAO != nullptr ? FAO->GetFieldType(FieldNumber) : ftUnknown; }

std::string TKTblExprNodeField::TestTree(const std::string& indent) const {
    return indent + ")  [field] " + QualifiedName() + "\r\n";
}

// Table and field are quoted separately, so a qualified name renders as table.field with each part
// bracketed only if needed.
std::string TKTblExprNodeField::ToSQL() const {
    return TableName.empty() ? SQLName(FieldName) : SQLName(TableName) + "." + SQLName(FieldName);
}

void TKTblExprNodeField::FillItem(ExprSelectItem& item) const {
    item.FieldName = FieldName;
    item.TableName = TableName;
}

// ---- Sub-queries ----

TKTblExprNodeSubQuery::TKTblExprNodeSubQuery(std::string query_text, std::string display_text, bool is_not,
                                             NodePtr source_node)
    : FSQLText(std::move(query_text)), DisplayText(std::move(display_text)), FNot(is_not) {
    // The source node is optional: IN keeps its left operand here, while EXISTS passes none and
    // has no children.
    if (source_node) Children.push_back(std::move(source_node));
}

const TKTblDataValue& TKTblExprNodeSubQuery::GetDataValue(ExprRowSource*) {
    // This node does not evaluate the query itself; evaluation throws an exception built from
    // MissingQueryNative().
    throw KTblException(MissingQueryNative());
}

TFieldType TKTblExprNodeSubQuery::GetDataType() { return ftUnknown; }

std::string TKTblExprNodeSubQuery::TestTree(const std::string& indent) const {
    return indent + "<sub-query> " + ToSQL() + "\r\n";
}

// The SQL is rendered from DisplayText, not from FSQLText.
std::string TKTblExprNodeSubQuery::ToSQL() const { return "(" + DisplayText + ")"; }

std::string TKTblExprNodeSubQueryIN::ToSQL() const {
    return "(" + (Children.empty() ? std::string() : Children[0]->ToSQL()) + (FNot ? " NOT IN (" : " IN (") +
           DisplayText + "))";
}

std::string TKTblExprNodeSubQueryExists::ToSQL() const {
    return std::string(FNot ? "(NOT EXISTS (" : "(EXISTS (") + DisplayText + "))";
}

// ---- Comparison ----

namespace {

// Maps a comparison result to the operator; for example doGE holds for equal or greater. Any
// operator other than the five named ones is treated as LE.
bool Holds(TKTblDataOperator op, TKTblCompareResult r) {
    switch (op) {
        case doEQ: return r == kcrEqual;
        case doNE: return r != kcrEqual;
        case doGT: return r == kcrGreater;
        case doLT: return r == kcrLower;
        case doGE: return r != kcrLower;
        default: return r != kcrGreater;  // doLE
    }
}

// Whether two non-null values compare equal, as '=' does.
bool EqualValues(const TKTblDataValue& a, const TKTblDataValue& b) {
    // Copies are compared so the callers' values stay untouched whatever CompareDataValues does
    // with its arguments.
    TKTblDataValue left = a, right = b;
    return CompareDataValues(left, right, false, false) == kcrEqual;
}

}  // namespace

const TKTblDataValue& TKTblExprNodeComparison::GetDataValue(ExprRowSource* dataset) {
    TKTblDataValue left = ChildValue(0, dataset);
    TKTblDataValue right = ChildValue(1, dataset);
    // If either side is NULL the result is a boolean NULL, so 1 = NULL is neither true nor false.
    if (left.IsNull() || right.IsNull()) {
        Data.SetNull(ftBoolean);
        return Data;
    }
    Data.SetBoolean(Holds(Operator, CompareDataValues(left, right, false, false)));
    return Data;
}

std::string TKTblExprNodeComparison::GetFilter(const ExprRowSource& ao) const {
    // Unlike ToSQL, the filter form adds no parentheses.
    return Children[0]->GetFilter(ao) + " " + std::string(DataOperatorName(Operator)) + " " + Children[1]->GetFilter(ao);
}

// True only for an equality of two field references that each resolve in one source and together
// span both. For a.id = b.a_id, with a in ao1 and b in ao2, the sides are 1 and 2, so the result
// is true. For a.id = a.x the sides are 1 and 1, so it is false. A name found in both sources
// throws 1054 for the left field and 1055 for the right field.
bool TKTblExprNodeComparison::IsJoinCondition(const ExprRowSource& ao1, const ExprRowSource& ao2) const {
    if (Operator != doEQ) return false;
    const auto* f1 = dynamic_cast<const TKTblExprNodeField*>(Children[0].get());
    const auto* f2 = dynamic_cast<const TKTblExprNodeField*>(Children[1].get());
    if (f1 == nullptr || f2 == nullptr) return false;
    auto side = [&](const TKTblExprNodeField& f, std::int32_t ambiguous_native) {
        const std::size_t in1 = ao1.FieldExists(f.FieldName, f.TableName, false, false).size();
        const std::size_t in2 = ao2.FieldExists(f.FieldName, f.TableName, false, false).size();
        if (in1 > 0 && in2 > 0) throw KTblException(ambiguous_native, {f.QualifiedName()});
        // Side 1 means exactly one match in ao1 and side 2 exactly one in ao2; 0 covers no match
        // and several matches in one source.
        return in1 == 1 ? 1 : in2 == 1 ? 2 : 0;
    };
    const int s1 = side(*f1, 1054), s2 = side(*f2, 1055);
    return (s1 == 1 && s2 == 2) || (s1 == 2 && s2 == 1);
}

std::string TKTblExprNodeComparison::ToSQL() const {
    return "(" + Children[0]->ToSQL() + " " + std::string(DataOperatorName(Operator)) + " " + Children[1]->ToSQL() + ")";
}

// ---- Boolean operators ----

namespace {

// NOT leaves Unknown as Unknown.
Truth Not(Truth t) { return t == Truth::Unknown ? t : t == Truth::True ? Truth::False : Truth::True; }

}  // namespace

const TKTblDataValue& TKTblExprNodeBoolean::GetDataValue(ExprRowSource* dataset) {
    Truth result = Truth::Unknown;
    switch (Operator) {
        case doTRUE: result = Truth::True; break;
        case doFALSE: result = Truth::False; break;
        case doNOT: result = Not(TruthOf(ChildValue(0, dataset))); break;
        case doAND:
        case doOR: {
            // The answer that decides: FALSE for AND, TRUE for OR.
            const Truth decisive = Operator == doAND ? Truth::False : Truth::True;
            // The result starts as the non-decisive value, and the loop stops at the first
            // decisive child without evaluating the rest. Otherwise any Unknown makes the result
            // Unknown. AND(TRUE, NULL, FALSE) gives FALSE, while AND(TRUE, NULL) gives Unknown.
            // With no children, AND gives TRUE and OR gives FALSE.
            bool unknown = false;
            result = Not(decisive);
            for (std::size_t i = 0; i < Children.size(); ++i) {
                const Truth t = TruthOf(ChildValue(i, dataset));
                if (t == decisive) {
                    result = decisive;
                    unknown = false;
                    break;
                }
                unknown = unknown || t == Truth::Unknown;
            }
            if (unknown) result = Truth::Unknown;
            break;
        }
        case doIN:
        case doNOTIN: {
            const TKTblDataValue left = ChildValue(0, dataset);
            // A NULL left operand leaves the result Unknown for both IN and NOT IN.
            if (left.IsNull()) break;
            result = Truth::False;
            // A NULL element makes the result Unknown unless a later element matches. So 3 IN (1,
            // NULL) is Unknown, and so is 3 NOT IN (1, NULL), while 3 IN (NULL, 3) is True.
            for (std::size_t i = 1; i < Children.size(); ++i) {
                const TKTblDataValue& element = ChildValue(i, dataset);
                if (element.IsNull()) {
                    result = Truth::Unknown;
                } else if (EqualValues(left, element)) {
                    result = Truth::True;
                    break;
                }
            }
            // Negation keeps Unknown, so NOT IN is Unknown wherever IN is.
            if (Operator == doNOTIN) result = Not(result);
            break;
        }
        case doBETWEEN:
        case doNOTBETWEEN: {
            const TKTblDataValue value = ChildValue(0, dataset);
            if (value.IsNull()) break;
            const TKTblDataValue low = ChildValue(1, dataset);
            const TKTblDataValue high = ChildValue(2, dataset);
            auto compare = [&](const TKTblDataValue& bound) {
                TKTblDataValue a = value, b = bound;
                return CompareDataValues(a, b, false, false);
            };
            // A non-null bound that excludes the value decides False even if the other bound is
            // NULL; otherwise a NULL bound makes the result Unknown. 5 BETWEEN 7 AND NULL gives
            // False, while 5 BETWEEN 1 AND NULL gives Unknown.
            result = Truth::True;
            if ((!low.IsNull() && compare(low) == kcrLower) || (!high.IsNull() && compare(high) == kcrGreater))
                result = Truth::False;
            else if (low.IsNull() || high.IsNull())
                result = Truth::Unknown;
            if (Operator == doNOTBETWEEN) result = Not(result);
            break;
        }
        case doLIKE:
        case doNOTLIKE: {
            const TKTblDataValue value = ChildValue(0, dataset);
            const TKTblDataValue pattern = ChildValue(1, dataset);
            // LIKE needs a common text type. Non-text operands give Unknown if either is NULL and
            // throw error 2114 otherwise.
            const TFieldType type = CommonDataType(value.DataType(), pattern.DataType());
            if (type != ftString && type != ftWideString) {
                if (value.IsNull() || pattern.IsNull()) break;
                throw KTblException(2114, {"LIKE"});
            }
            if (value.IsNull() || pattern.IsNull()) break;
            // Both sides are converted to the common type and matched with std::equal_to as the
            // character comparator.
            const TKTblDataValue v = ConvertedCopy(value, type), p = ConvertedCopy(pattern, type);
            const std::equal_to<> same;
            const bool match = type == ftString ? LikeMatch(v.AsString(), p.AsString(), same)
                                                : LikeMatch(v.AsWideString(), p.AsWideString(), same);
            result = (match == (Operator == doLIKE)) ? Truth::True : Truth::False;
            break;
        }
        case doISNULL:
        case doISNOTNULL:
            // IS NULL and IS NOT NULL never yield Unknown.
            result = (ChildValue(0, dataset).IsNull() == (Operator == doISNULL)) ? Truth::True : Truth::False;
            break;
        default:
            throw Exception("Unknown Operator");
    }
    SetTruth(Data, result);
    return Data;
}

// AND and OR are joined without parentheses, and IS NULL leaves a trailing space. TRUE, FALSE, IN
// and BETWEEN use the base form, which is each child's filter preceded by a space.
std::string TKTblExprNodeBoolean::GetFilter(const ExprRowSource& ao) const {
    switch (Operator) {
        case doAND:
        case doOR: {
            std::string out;
            for (std::size_t i = 0; i < Children.size(); ++i)
                out += (i ? (Operator == doAND ? " AND " : " OR ") : "") + Children[i]->GetFilter(ao);
            return out;
        }
        case doNOT: return " NOT " + Children[0]->GetFilter(ao);
        case doLIKE:
        case doNOTLIKE:
            return Children[0]->GetFilter(ao) + " " + std::string(DataOperatorName(Operator)) + " " +
                   Children[1]->GetFilter(ao);
        case doISNULL:
        case doISNOTNULL: return Children[0]->GetFilter(ao) + " " + std::string(DataOperatorName(Operator)) + " ";
        default: return TKTblExprNode::GetFilter(ao);
    }
}

std::string TKTblExprNodeBoolean::ToSQL() const {
    // Joins children from index from onward; IN lists start at 1 because child 0 is the value
    // being tested.
    auto join = [&](std::size_t from, std::string_view separator) {
        std::string out;
        for (std::size_t i = from; i < Children.size(); ++i)
            out += (i > from ? std::string(separator) : "") + Children[i]->ToSQL();
        return out;
    };
    switch (Operator) {
        case doTRUE: return "TRUE";
        case doFALSE: return "FALSE";
        case doNOT: return "(NOT " + Children[0]->ToSQL() + ")";
        case doAND: return "(" + join(0, " AND ") + ")";
        case doOR: return "(" + join(0, " OR ") + ")";
        case doIN:
        case doNOTIN:
            return "(" + Children[0]->ToSQL() + (Operator == doIN ? " IN (" : " NOT IN (") + join(1, ", ") + "))";
        case doBETWEEN:
        case doNOTBETWEEN:
            return "(" + Children[0]->ToSQL() + (Operator == doBETWEEN ? " BETWEEN " : " NOT BETWEEN ") +
                   Children[1]->ToSQL() + " AND " + Children[2]->ToSQL() + ")";
        case doLIKE:
        case doNOTLIKE:
            return "(" + Children[0]->ToSQL() + " " + std::string(DataOperatorName(Operator)) + " " +
                   Children[1]->ToSQL() + ")";
        default:  // IS NULL, IS NOT NULL
            return "(" + Children[0]->ToSQL() + " " + std::string(DataOperatorName(Operator)) + ")";
    }
}

// ---- ISNULL ----

const TKTblDataValue& TKTblExprNodeIsNullFunction::GetDataValue(ExprRowSource* dataset) {
    // The one-argument form is a predicate saying whether x is NULL; the two-argument form returns
    // the first value, or the second when the first is NULL.
    const TKTblDataValue& x = ChildValue(0, dataset);
    if (Children.size() == 1) {
        Data.SetBoolean(x.IsNull());
        return Data;
    }
    if (!x.IsNull()) {
        Data = x;
        return Data;
    }
    // Child types are read and cached only when a NULL first argument occurs. A type mismatch then
    // throws error 68 with both type codes, so ISNULL(intField, 'x') fails only on a row where
    // intField is NULL.
    if (!types_known_) {
        FType1 = Children[0]->GetDataType();
        FType2 = Children[1]->GetDataType();
        types_known_ = true;
    }
    if (FType1 != FType2) throw KTblException(68, {"ISNULL", static_cast<int>(FType1), static_cast<int>(FType2)});
    Data = ChildValue(1, dataset);
    return Data;
}

std::int32_t TKTblExprNodeIsNullFunction::GetDataSize() {
    if (Children.size() == 1) return 0;
    // The two-argument result may come from either child, so the larger size is reported.
    return std::max(Children[0]->GetDataSize(), Children[1]->GetDataSize());
}

TFieldType TKTblExprNodeIsNullFunction::GetDataType() {
    return Children.size() == 1 ? ftBoolean : FoldChildTypes();
}

// ---- CAST ----

TKTblExprNodeCast::TKTblExprNodeCast(NodePtr child, TFieldType cast_type, std::int32_t size)
    : TKTblExprNode(doCAST, std::move(child)), CastType(cast_type), CastSize(size) {}

// The value is converted to CastType, and a positive CastSize truncates string and wide-string
// results to that many characters. For example, 'abcdef' with ftString and CastSize 3 gives 'abc'.
// A NULL result is left as it is.
const TKTblDataValue& TKTblExprNodeCast::GetDataValue(ExprRowSource* dataset) {
    Data = ChildValue(0, dataset);
    ConvertDataValue(Data, CastType);
    if (CastSize > 0 && !Data.IsNull()) {
        if (CastType == ftString && Data.AsString().size() > static_cast<std::size_t>(CastSize))
            Data.SetString(Data.AsString().substr(0, static_cast<std::size_t>(CastSize)));
        if (CastType == ftWideString && Data.AsWideString().size() > static_cast<std::size_t>(CastSize))
            Data.SetWideString(Data.AsWideString().substr(0, static_cast<std::size_t>(CastSize)));
    }
    return Data;
}

std::int32_t TKTblExprNodeCast::GetDataSize() {
    // Without a declared size, the width is estimated from the child by TextSizeOf and doubled for
    // a wide-string cast.
    if (CastSize > 0) return CastSize;
    return TextSizeOf(*this, CastType == ftWideString);
}

std::string TKTblExprNodeCast::ToSQL() const {
    const std::string size = CastSize > 0 ? "(" + std::to_string(CastSize) + ")" : "";
    return "CAST(" + Children[0]->ToSQL() + " AS " + SQLNameOfType(CastType) + size + ")";
}

// ---- LASTAUTOINC ----

TKTblExprNodeSystem::TKTblExprNodeSystem(std::string table_name, std::string password, bool in_memory)
    : TableName(std::move(table_name)), Password(std::move(password)), InMemory(in_memory) {}

// Uses the given dataset or, failing that, FAO; with neither it throws error 4 with the table name
// and the in-memory flag.
const TKTblDataValue& TKTblExprNodeSystem::GetDataValue(ExprRowSource* dataset) {
    ExprRowSource* source = dataset != nullptr ? dataset : FAO;
    if (source == nullptr) throw KTblException(4, {TableName, "", "", InMemory ? 1 : 0});
    Data.SetInteger(source->GetLastAutoInc(TableName, Password, InMemory));
    return Data;
}

std::string TKTblExprNodeSystem::ToSQL() const {
    std::string args = (InMemory ? "MEMORY " : "") + (TableName.empty() ? std::string() : SQLName(TableName));
    // The password is never written out; the SQL text shows '***' in its place.
    if (!Password.empty()) args += " PASSWORD '***'";
    return "LASTAUTOINC(" + args + ")";
}

// ---- Aggregates ----

struct TKTblExprNodeAggregated::DistinctSet {
    // Orders values by CompareDataValues, so two values that compare equal are stored once and
    // count once under DISTINCT.
    struct Less {
        bool operator()(const TKTblDataValue& a, const TKTblDataValue& b) const {
            TKTblDataValue left = a, right = b;
            return CompareDataValues(left, right, false, false) == kcrLower;
        }
    };
    std::set<TKTblDataValue, Less> values;
};

TKTblExprNodeAggregated::TKTblExprNodeAggregated(TKTblDataOperator op) : TKTblExprNode(op) {}

TKTblExprNodeAggregated::TKTblExprNodeAggregated(TKTblDataOperator op, bool is_distinct, NodePtr child)
    : TKTblExprNode(op, std::move(child)), distinct(is_distinct) {}

TKTblExprNodeAggregated::~TKTblExprNodeAggregated() = default;

// Resets all running state before a group. SUM starts as a NULL of its result type. DISTINCT
// requires a child (error 76) and gets a fresh set, so values from an earlier group are not
// treated as duplicates.
void TKTblExprNodeAggregated::Init() {
    count = 0;
    integer_sum_ = 0;
    float_sum_ = 0;
    Data.Clear();
    AvgSum.Clear();
    if (Operator == doSUM) Data.SetNull(GetDataType());
    if (distinct) {
        if (Children.empty()) throw KTblException(76);
        seen_ = std::make_unique<DistinctSet>();
    }
}

void TKTblExprNodeAggregated::Accumulate() {
    if (Operator == doCOUNTALL) {
        ++count;
        return;
    }
    // The child is evaluated with a null dataset, so fields read from their bound source. NULLs
    // return before counting, so COUNT(x) counts only non-null values, and DISTINCT duplicates are
    // dropped before counting.
    const TKTblDataValue& value = Children[0]->GetDataValue(nullptr);
    if (value.IsNull()) return;
    if (distinct) {
        if (seen_ == nullptr) seen_ = std::make_unique<DistinctSet>();
        if (!seen_->values.insert(value).second) return;
    }
    const TFieldType type = value.DataType();
    if (Operator == doSUM || Operator == doAVG) {
        // SUM and AVG reject non-numeric values with error 2109. Integer-kind values add into a
        // 64-bit sum that throws 3002 on overflow, while others add into a double. The two sums
        // are kept apart and combined only when the result is read.
        if (!IsNumericKind(type)) throw KTblException(2109, {Operator == doSUM ? "sum" : "avg"});
        if (IsIntegerKind(type)) {
            if (__builtin_add_overflow(integer_sum_, IntegerKindValue(value), &integer_sum_))
                throw KTblException(3002, {DataOperatorName(Operator)});
        } else {
            float_sum_ += value.AsFloat();
        }
    } else if (Operator == doMIN || Operator == doMAX) {
        // The first counted value seeds Data, and later values replace it only when strictly lower
        // or greater, so among equal values the earliest is kept.
        if (count == 0) {
            Data = value;
        } else {
            TKTblDataValue candidate = value, current = Data;
            const TKTblCompareResult r = CompareDataValues(candidate, current, false, false);
            if (r == (Operator == doMIN ? kcrLower : kcrGreater)) Data = value;
        }
    }
    // count counts only accepted values: non-null ones, and for DISTINCT only unseen ones.
    ++count;
}

const TKTblDataValue& TKTblExprNodeAggregated::GetDataValue(ExprRowSource*) {
    switch (Operator) {
        case doCOUNT:
        case doCOUNTALL: Data.SetInteger(count); break;
        case doSUM: {
            const TFieldType type = GetDataType();
            // An empty group gives NULL; otherwise the sums are combined into the result type from
            // GetDataType.
            if (count == 0) Data.SetNull(type);
            else if (type == ftLargeint) Data.SetLargeInt(integer_sum_);
            else if (type == ftCurrency) Data.SetCurrency(float_sum_ + static_cast<double>(integer_sum_));
            else Data.SetFloat(float_sum_ + static_cast<double>(integer_sum_));
            break;
        }
        case doAVG: {
            const TFieldType type = Children[0]->GetDataType();
            if (count == 0) {
                Data.SetNull(type);
            } else if (IsIntegerKind(type)) {
                // Integer arguments average to the truncated quotient, as '/' divides integers.
                SetIntegerResult(AvgSum, ftLargeint, integer_sum_, "AVG");
                // The quotient is narrowed to the child's integer type and throws 3002 if it does
                // not fit; AvgSum keeps the sum. For a sum of 7 over 2 rows the result is 3.
                SetIntegerResult(Data, type, integer_sum_ / count, "AVG");
            } else {
                AvgSum.SetFloat(float_sum_ + static_cast<double>(integer_sum_));
                Data.SetFloat(AvgSum.AsFloat() / count);
                // For non-integer types the float quotient is converted back to the child's type
                // when that type is known, for example currency.
                if (type != ftUnknown) ConvertDataValue(Data, type);
            }
            break;
        }
        default:
            // MIN and MAX over no rows give a NULL of the child's type; otherwise Data already
            // holds the extreme value from Accumulate.
            if (count == 0) Data.SetNull(GetDataType());
            break;
    }
    return Data;
}

std::int32_t TKTblExprNodeAggregated::GetDataSize() {
    // Only MIN and MAX return a child's value as-is, so only they report the child's text width.
    return (Operator == doMIN || Operator == doMAX) ? JoinedTextSize(*this) : 0;
}

TFieldType TKTblExprNodeAggregated::GetDataType() {
    switch (Operator) {
        case doCOUNT:
        case doCOUNTALL: return ftInteger;
        case doSUM: {
            const TFieldType type = Children[0]->GetDataType();
            // SUM keeps float or currency; any other child type, integers included, sums as a
            // large int.
            return type == ftFloat || type == ftCurrency ? type : ftLargeint;
        }
        default: return Children[0]->GetDataType();
    }
}

std::string TKTblExprNodeAggregated::TestTree(const std::string& indent) const {
    return indent + "  <group function> " + ToSQL() + "\r\n";
}

std::string TKTblExprNodeAggregated::ToSQL() const {
    if (Operator == doCOUNTALL) return "COUNT(*)";
    return std::string(DataOperatorName(Operator)) + "(" + (distinct ? "DISTINCT " : "") + Children[0]->ToSQL() + ")";
}

// ---- CASE, COALESCE, NULLIF ----

TKTblExprNodeCase::TKTblExprNodeCase(TKTblDataOperator op, bool has_operand, bool has_else)
    : TKTblExprNode(op), HasOperand(has_operand), HasElse(has_else) {}

// Lists the children that can become the result: for NULLIF only child 0, for COALESCE every
// child, and for CASE the THEN positions plus ELSE. For CASE x WHEN 1 THEN a WHEN 2 THEN b ELSE c
// END, the children are x,1,a,2,b,c with first = 1 and pairs_end = 5, giving 2, 4, then 5.
std::vector<std::size_t> TKTblExprNodeCase::ResultIndexes() const {
    std::vector<std::size_t> out;
    if (Operator == doNULLIF) return {0};
    if (Operator == doCOALESCE) {
        for (std::size_t i = 0; i < Children.size(); ++i) out.push_back(i);
        return out;
    }
    const std::size_t first = HasOperand ? 1 : 0;
    const std::size_t pairs_end = Children.size() - (HasElse ? 1 : 0);
    for (std::size_t i = first + 1; i < pairs_end; i += 2) out.push_back(i);
    if (HasElse) out.push_back(Children.size() - 1);
    return out;
}

// Folds the types of the possible results and skips NULL literals. Known types with no common type
// throw error 3010, while ftUnknown results leave the type unchanged.
TFieldType TKTblExprNodeCase::GetDataType() {
    TFieldType type = ftUnknown;
    for (std::size_t i : ResultIndexes()) {
        const auto* literal = dynamic_cast<const TKTblExprNodeConst*>(Children[i].get());
        if (literal != nullptr && literal->Data.IsNull()) continue;  // NULL fits any type
        const TFieldType t = Children[i]->GetDataType();
        if (type == ftUnknown) {
            type = t;
            continue;
        }
        const TFieldType common = CommonDataType(type, t);
        if (common == ftUnknown && t != ftUnknown)
            throw KTblException(3010, {DataOperatorName(Operator), static_cast<int>(type), static_cast<int>(t)});
        if (common != ftUnknown) type = common;
    }
    return type;
}

std::int32_t TKTblExprNodeCase::GetDataSize() {
    std::int32_t size = 0;
    for (std::size_t i : ResultIndexes()) size = std::max(size, Children[i]->GetDataSize());
    return size;
}

const TKTblDataValue& TKTblExprNodeCase::GetDataValue(ExprRowSource* dataset) {
    const TKTblDataValue* chosen = nullptr;
    // COALESCE takes the first non-null child, and stops there so later children are not
    // evaluated.
    if (Operator == doCOALESCE) {
        for (std::size_t i = 0; i < Children.size() && chosen == nullptr; ++i) {
            const TKTblDataValue& v = ChildValue(i, dataset);
            if (!v.IsNull()) chosen = &v;
        }
    } else if (Operator == doNULLIF) {
        const TKTblDataValue a = ChildValue(0, dataset);
        const TKTblDataValue& b = ChildValue(1, dataset);
        // NULLIF returns its first argument, nulled with that argument's own type only when both
        // arguments are non-null and equal.
        Data = a;
        if (!a.IsNull() && !b.IsNull() && EqualValues(a, b)) Data.SetNull(a.DataType());
        return Data;
    } else {
        const TKTblDataValue operand = HasOperand ? ChildValue(0, dataset) : TKTblDataValue();
        const std::size_t first = HasOperand ? 1 : 0;
        const std::size_t pairs_end = Children.size() - (HasElse ? 1 : 0);
        // The bound i + 1 < pairs_end makes every WHEN have its THEN. A simple CASE matches only
        // on equal non-null values, so CASE NULL WHEN NULL never matches. A searched CASE matches
        // only on True, so Unknown counts as a miss.
        for (std::size_t i = first; i + 1 < pairs_end; i += 2) {
            const TKTblDataValue& when = ChildValue(i, dataset);
            const bool hit = HasOperand ? (!operand.IsNull() && !when.IsNull() && EqualValues(operand, when))
                                        : TruthOf(when) == Truth::True;
            if (hit) {
                chosen = &ChildValue(i + 1, dataset);
                break;
            }
        }
        if (chosen == nullptr && HasElse) chosen = &ChildValue(Children.size() - 1, dataset);
    }
    // With no match and no ELSE the result is NULL. Otherwise the chosen child's value is copied
    // into Data and converted to the common result type.
    const TFieldType type = GetDataType();
    if (chosen == nullptr) {
        Data.SetNull(type);
        return Data;
    }
    Data = *chosen;
    if (type != ftUnknown) ConvertDataValue(Data, type);
    return Data;
}

std::string TKTblExprNodeCase::ToSQL() const {
    // COALESCE and NULLIF render as ordinary calls, not as CASE syntax.
    if (Operator != doCASE) return CallSQL(DataOperatorName(Operator));
    std::string out = "CASE";
    const std::size_t first = HasOperand ? 1 : 0;
    if (HasOperand) out += " " + Children[0]->ToSQL();
    const std::size_t pairs_end = Children.size() - (HasElse ? 1 : 0);
    for (std::size_t i = first; i + 1 < pairs_end; i += 2)
        out += " WHEN " + Children[i]->ToSQL() + " THEN " + Children[i + 1]->ToSQL();
    if (HasElse) out += " ELSE " + Children.back()->ToSQL();
    return out + " END";
}

}  // namespace kelo
