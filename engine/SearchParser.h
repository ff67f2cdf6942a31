// The filter language of datasets: comparisons of a field with a constant combined with and, or,
// not and brackets. TSearchParser turns a text into a flat list of operations once (PreParse) and
// evaluates it over a whole table (Parse: one TBitsArray entry per physical record) or for one
// record image (IsRecordMatches). Fields, constants and the matching of a single comparison are
// the SearchTarget's, which the dataset implements (TableSearch.h serves a bare table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/BitsArray.h"

namespace kelo {

enum TBoolOperator : std::uint8_t {
    boNone,  // a comparison
    boNot, boAnd, boOr, boOpenParenthesis, boCloseParenthesis,
};

enum TSearchOperator : std::uint8_t {
    soEQ, soNEQ, soLTE, soGTE, soLT, soGT, soLike, soNotLike, soIsNull, soIsNotNull,
};

// The dataset framework's filter options; the flags combine with |.
enum TFilterOption : std::uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = std::uint8_t;

// One operation of a parsed filter. A comparison (boNone) holds its constant in ValueBuffer: a
// record image with the value at the field's place, as the target's PrepareValueBuffer built it.
struct TSearchOperation {
    TBoolOperator BoolOp = boNone;
    std::int32_t FieldNo = 0;  // -1: the record identifier (the sequence)
    std::string FieldName;
    TSearchOperator SearchOp = soEQ;
    bool bPartialCompare = false;  // text compared only on the constant's length
    std::vector<std::byte> ValueBuffer;
};

// What the filter language needs of the records it filters.
class SearchTarget {
public:
    virtual ~SearchTarget() = default;
    // The number of the field a filter names (-1 the sequence); with exception_allowed an unknown
    // name raises, otherwise it gives -2.
    virtual std::int32_t GetFieldNo(const std::string& field_name, bool exception_allowed) = 0;
    // Turns the constant text of a comparison into value_buffer; may change search_op. An empty
    // text with soEQ or soNEQ (and soIsNull, soIsNotNull) asks for a null test.
    virtual void PrepareValueBuffer(std::int32_t field_no, TSearchOperator& search_op, const std::string& value,
                                    std::vector<std::byte>& value_buffer) = 0;
    // Whether the record image meets one comparison.
    virtual bool IsRecordMatches(const TSearchOperation& search_operation, TFilterOptions filter_options,
                                 const std::byte* record_buffer) = 0;
    // Sets the entries of every physical record that meets one comparison; record_bits is sized
    // to RecordCount and cleared.
    virtual void GetMatchedRecords(const TSearchOperation& search_operation, TFilterOptions filter_options,
                                   TBitsArray& record_bits) = 0;
    // Physical records of the table.
    virtual std::int32_t RecordCount() = 0;
};

class TSearchParser {
public:
    // Brackets and nots nested deeper than this are refused, so that no text can exhaust the stack.
    static constexpr std::int32_t kMaxNesting = 128;

    explicit TSearchParser(SearchTarget& ds1);

    // Replaces the operation list by the one of filter. Syntax errors raise kelo::Exception; the
    // operations built before the error stay until the next PreParse.
    void PreParse(const std::string& filter);
    // Evaluates the list over the whole table; Result() then holds one entry per physical record.
    // An empty list raises "TSearchParser.Parse - Expression is blank.".
    void Parse();
    TBitsArray& Result() { return bitsArr.front(); }
    // Evaluates the list for one record image; a record matches exactly when its entry of Parse
    // would be 1.
    bool IsRecordMatches(const std::byte* record_buf);

    const std::string& ParsedStr() const { return FParsedStr; }
    const std::vector<TSearchOperation>& Operations() const { return opArr; }
    TFilterOptions FilterOptions() const { return FFilterOptions; }
    void SetFilterOptions(TFilterOptions value) { FFilterOptions = value; }

private:
    // Reading, at pos_ in FParsedStr.
    void SkipBlanks();
    std::string Rest();
    bool MatchKeyword(const char* keyword);
    void ParseSum(std::int32_t depth);
    void ParseProduct(std::int32_t depth);
    void ParseFactor(std::int32_t depth);
    void ParseComparison();
    std::string ParseFieldName();
    TSearchOperator ParseOperator();
    void ParseValue(TSearchOperation& op);
    std::string ParseTextConstant();

    // Evaluating, at opNo. The bits forms work on bitsArr[bitsArrNo].
    void EvalJoined(TBoolOperator connective);
    void EvalFactor();
    void PushBits();
    bool TestJoined(TBoolOperator connective, bool evaluate);
    bool TestFactor(bool evaluate);

    SearchTarget& ds;
    std::string FParsedStr;
    std::size_t pos_ = 0;
    std::vector<TBitsArray> bitsArr;  // a stack of intermediate results, bitsArrNo its top
    std::int32_t bitsArrNo = 0;
    std::int32_t recordCount_ = 0;    // entries of each array during Parse
    const std::byte* recordBuffer = nullptr;
    std::vector<TSearchOperation> opArr;
    std::size_t opNo = 0;
    TFilterOptions FFilterOptions = 0;
};

}  // namespace kelo
