/*
 * Parses a filter expression into opArr, a flat list in reading order of comparisons (BoolOp
 * boNone) and the connectives and, or, not and brackets. That list is then evaluated in one of two
 * ways. Parse computes one bit per record in bitsArr, a stack of bit arrays combined by and or or,
 * while IsRecordMatches tests one record buffer with short-circuiting. Both walk the list with the
 * shared index opNo under the grammar sum, product, factor, so PreParse must fill opArr first.
 * Field lookup, value conversion and matching are left to ds.
 */
#include "engine/SearchParser.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "platform/Locale.h"

namespace kelo {
namespace {

// Blanks are what trimming removes: spaces and control characters.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Unquoted field names, and the word probed after "not", are made only of ASCII letters, digits
// and underscores.
bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Trimmed(std::string_view text) {
    std::size_t first = 0, last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    return std::string(text.substr(first, last - first));
}

TSearchOperation Connective(TBoolOperator bool_op) {
    TSearchOperation op;
    op.BoolOp = bool_op;
    return op;
}

// Stack arrays are added this many at a time.
constexpr std::size_t AllocBy = 5;

}  // namespace

// bitsArr starts with AllocBy arrays, and Parse sizes them to the record count.
TSearchParser::TSearchParser(SearchTarget& ds1) : ds(ds1), bitsArr(AllocBy) {}

// ---- Reading ----

void TSearchParser::SkipBlanks() {
    while (pos_ < FParsedStr.size() && IsBlank(FParsedStr[pos_])) ++pos_;
}

// pos_ is clamped, so a message never reads past the end.
std::string TSearchParser::Rest() { return FParsedStr.substr(std::min(pos_, FParsedStr.size())); }

// Case-insensitive, with blanks skipped in the text and in the keyword alike; letters may follow.
bool TSearchParser::MatchKeyword(const char* keyword) {
    // Works on a copy of the position, so a failed match leaves pos_ untouched and another keyword
    // can be tried from the same place.
    std::size_t p = pos_;
    for (const char* k = keyword; *k != '\0'; ++k) {
        // A space in the keyword lets "not like" also match with any blanks, or none, between the
        // words.
        if (*k == ' ') continue;
        while (p < FParsedStr.size() && IsBlank(FParsedStr[p])) ++p;
        if (p >= FParsedStr.size() || AsciiLower(FParsedStr[p]) != *k) return false;
        ++p;
    }
    pos_ = p;
    return true;
}

void TSearchParser::PreParse(const std::string& filter) {
    opArr.clear();
    FParsedStr = filter;
    pos_ = 0;
    // A blank filter leaves opArr empty, which Parse refuses.
    if (Trimmed(filter).empty()) return;
    ParseSum(0);
    SkipBlanks();
    // Text left after a complete expression, as in "A = 1 B", is an error.
    if (pos_ < FParsedStr.size()) throw Exception("End of line expected, but \"" + Rest() + "\" found");
}

void TSearchParser::ParseSum(std::int32_t depth) {
    ParseProduct(depth);
    // or binds looser than and: "A = 1 or B = 2 and C = 3" groups as A = 1 or (B = 2 and C = 3).
    while (MatchKeyword("or")) {
        opArr.push_back(Connective(boOr));
        ParseProduct(depth);
    }
}

void TSearchParser::ParseProduct(std::int32_t depth) {
    ParseFactor(depth);
    while (MatchKeyword("and")) {
        opArr.push_back(Connective(boAnd));
        ParseFactor(depth);
    }
}

void TSearchParser::ParseFactor(std::int32_t depth) {
    SkipBlanks();
    const std::size_t start = pos_;
    bool is_not = MatchKeyword("not");
    if (is_not) {
        // "not" is the operator only when the word it begins does not name a field: Notes = 'x'.
        std::size_t end = start;
        while (end < FParsedStr.size() && IsNameCharacter(FParsedStr[end])) ++end;
        // For "Notes = 'x'" the probed word is "Notes"; for "not A = 1" the scan stops at the
        // blank and the word is "not". Only a result of -2 from GetFieldNo keeps the operator.
        is_not = ds.GetFieldNo(FParsedStr.substr(start, end - start), false) == -2;
        if (!is_not) pos_ = start;
    }
    const bool is_open = !is_not && pos_ < FParsedStr.size() && FParsedStr[pos_] == '(';
    if (!is_not && !is_open) return ParseComparison();
    // Depth counts brackets and nots together. pos_ returns to the factor's start so the message
    // quotes the factor.
    if (depth >= kMaxNesting) {
        pos_ = start;
        throw Exception("Expression nested too deeply (more than " + std::to_string(kMaxNesting) +
                        " brackets and nots) at \"" + Rest() + "\"");
    }
    if (is_not) {
        opArr.push_back(Connective(boNot));
        return ParseFactor(depth + 1);
    }
    ++pos_;
    const std::size_t open = opArr.size();
    opArr.push_back(Connective(boOpenParenthesis));
    ParseSum(depth + 1);
    SkipBlanks();
    if (pos_ >= FParsedStr.size() || FParsedStr[pos_] != ')')
        throw Exception("Closing bracket \")\" expected, but \"" + Rest() + "\" found");
    ++pos_;
    // When exactly one entry follows the opening bracket and that entry is a comparison, "(A = 1)"
    // collapses to the comparison alone; otherwise a close marker is added.
    if (opArr.size() == open + 2 && opArr[open + 1].BoolOp == boNone) {
        // A bracket around one comparison is that comparison.
        opArr[open] = std::move(opArr[open + 1]);
        opArr.pop_back();
    } else {
        opArr.push_back(Connective(boCloseParenthesis));
    }
}

void TSearchParser::ParseComparison() {
    TSearchOperation op;
    op.FieldName = ParseFieldName();
    // Called with true for a real comparison, whereas the "not" probe passes false.
    op.FieldNo = ds.GetFieldNo(op.FieldName, true);
    op.SearchOp = ParseOperator();
    ParseValue(op);
    opArr.push_back(std::move(op));
}

std::string TSearchParser::ParseFieldName() {
    SkipBlanks();
    if (pos_ < FParsedStr.size() && FParsedStr[pos_] == '[') {
        ++pos_;
        const std::size_t close = FParsedStr.find(']', pos_);
        if (close == std::string::npos)
            throw Exception("Closing square bracket \"]\" expected, but not found in \"" + Rest() + "\"");
        const std::string between = FParsedStr.substr(pos_, close - pos_);
        // "[ Order Date ]" gives "Order Date"; the brackets allow names with characters outside
        // IsNameCharacter.
        const std::string name = Trimmed(between);
        if (name.empty()) throw Exception("Invalid field name \"" + between + "\"");
        pos_ = close + 1;
        return name;
    }
    const std::size_t start = pos_;
    while (pos_ < FParsedStr.size() && IsNameCharacter(FParsedStr[pos_])) ++pos_;
    return FParsedStr.substr(start, pos_ - start);
}

TSearchOperator TSearchParser::ParseOperator() {
    // Longer operators precede their prefixes: "<>" and "<=" come before "<", and ">=" before ">".
    // "is null" is tried before "is not null" but fails at the 'o' without moving pos_.
    static constexpr std::pair<const char*, TSearchOperator> kOperators[] = {
        {"=", soEQ},     {"<>", soNEQ},          {"<=", soLTE},        {">=", soGTE},
        {"<", soLT},     {">", soGT},            {"like", soLike},     {"not like", soNotLike},
        {"is null", soIsNull}, {"is not null", soIsNotNull},
    };
    for (const auto& [text, op] : kOperators)
        if (MatchKeyword(text)) return op;
    SkipBlanks();
    throw Exception("Operator expected, but \"" + Rest() + "\"  found");
}

void TSearchParser::ParseValue(TSearchOperation& op) {
    std::string value;
    if (op.SearchOp != soIsNull && op.SearchOp != soIsNotNull) {
        SkipBlanks();
        const char c = pos_ < FParsedStr.size() ? FParsedStr[pos_] : '\0';
        if (c == '\'' || c == '"') {
            value = ParseTextConstant();
            // Unless foNoPartialCompare is set, a text constant is compared partially. = ''
            // becomes is null and <> '' becomes is not null, and a trailing '*' is dropped, so
            // 'Sm*' gives "Sm".
            if ((FFilterOptions & foNoPartialCompare) == 0) {
                op.bPartialCompare = true;
                if (value.empty()) {
                    if (op.SearchOp == soEQ) op.SearchOp = soIsNull;
                    if (op.SearchOp == soNEQ) op.SearchOp = soIsNotNull;
                } else if (value.back() == '*') {
                    value.pop_back();
                }
            }
        } else if (c == 't' || c == 'T' || c == 'f' || c == 'F') {
            // Five characters are read. "true" needs only its four letters, so pos_ advances 4,
            // while "false" must match all five.
            const std::string word = LowerCase(FParsedStr.substr(pos_, 5));
            if (word.starts_with("true")) {
                value = "true";
            } else if (word == "false") {
                value = "false";
            } else {
                throw Exception("Unexpected meet of \"" + Rest() + "\"  found");
            }
            pos_ += value.size();
        } else {
            const char separator = CurrentEngineLocale().DecimalSeparator;
            const std::size_t start = pos_;
            // Digits, the locale's decimal separator and signs are gathered as text; their order
            // is not checked here but left to PrepareValueBuffer.
            while (pos_ < FParsedStr.size() &&
                   ((FParsedStr[pos_] >= '0' && FParsedStr[pos_] <= '9') || FParsedStr[pos_] == separator ||
                    FParsedStr[pos_] == '+' || FParsedStr[pos_] == '-'))
                ++pos_;
            if (pos_ == start) throw Exception("Number expected, but \"" + Rest() + "\"  found");
            value = FParsedStr.substr(start, pos_ - start);
        }
    }
    ds.PrepareValueBuffer(op.FieldNo, op.SearchOp, value, op.ValueBuffer);
}

// A constant in the quote character that starts it; that character written twice stands for itself.
std::string TSearchParser::ParseTextConstant() {
    // The constant 'it''s' reads as it's.
    const char quote = FParsedStr[pos_++];
    std::string value;
    for (;;) {
        if (pos_ >= FParsedStr.size()) throw Exception("Unterminated string " + value + Rest());
        const char c = FParsedStr[pos_++];
        if (c != quote) {
            value += c;
        } else if (pos_ < FParsedStr.size() && FParsedStr[pos_] == quote) {
            value += c;
            ++pos_;
        } else {
            return value;
        }
    }
}

// ---- Evaluating ----
// A list that a failed PreParse left unfinished may end where an operand belongs: an and or or
// that is the last operation is ignored, and any other missing operand counts as met.

void TSearchParser::Parse() {
    if (opArr.empty()) throw Exception("TSearchParser.Parse - Expression is blank.");
    recordCount_ = ds.RecordCount();
    // Every bit array is sized to the current record count before evaluation.
    for (TBitsArray& bits : bitsArr) bits.SetSize(recordCount_);
    bitsArrNo = 0;
    opNo = 0;
    EvalJoined(boOr);
}

void TSearchParser::PushBits() {
    ++bitsArrNo;
    // When the top reaches the end, AllocBy more arrays are added. This can reallocate bitsArr, so
    // references into it are taken only after operands have run.
    if (static_cast<std::size_t>(bitsArrNo) == bitsArr.size())
        bitsArr.resize(bitsArr.size() + AllocBy, TBitsArray(recordCount_));
}

// One level of the grammar: operands joined by the connective (by or: products; by and: factors).
void TSearchParser::EvalJoined(TBoolOperator connective) {
    const auto operand = [&] { connective == boOr ? EvalJoined(boAnd) : EvalFactor(); };
    operand();
    while (opNo < opArr.size() && opArr[opNo].BoolOp == connective) {
        // A connective that is the last entry has no right operand and is skipped.
        if (++opNo == opArr.size()) break;
        PushBits();
        operand();
        // The right operand lies at the top and the left just below it; the result stays in the
        // left and the top is popped.
        TBitsArray& left = bitsArr[static_cast<std::size_t>(bitsArrNo - 1)];
        const TBitsArray& right = bitsArr[static_cast<std::size_t>(bitsArrNo)];
        connective == boOr ? left.OrBits(right) : left.AndBits(right);
        --bitsArrNo;
    }
}

void TSearchParser::EvalFactor() {
    // top is used only before any call that may push, since a nested bracket can resize bitsArr.
    TBitsArray& top = bitsArr[static_cast<std::size_t>(bitsArrNo)];
    const TBoolOperator kind = opNo < opArr.size() ? opArr[opNo].BoolOp : boCloseParenthesis;
    switch (kind) {
        case boNone:
            top.SetBits(0);
            // The top is cleared first, then handed to GetMatchedRecords to mark the matching
            // records.
            ds.GetMatchedRecords(opArr[opNo++], FFilterOptions, top);
            break;
        case boNot:
            ++opNo;
            EvalFactor();
            // Re-indexed instead of using top, which the nested factor may have invalidated.
            bitsArr[static_cast<std::size_t>(bitsArrNo)].NotBits();
            break;
        case boOpenParenthesis:
            ++opNo;
            EvalJoined(boOr);
            // A close bracket missing at the end of an unfinished list is tolerated.
            if (opNo < opArr.size() && opArr[opNo].BoolOp == boCloseParenthesis) ++opNo;
            break;
        default:  // a missing operand
            // Every record is set, and opNo does not advance.
            top.SetBits(1);
            break;
    }
}

bool TSearchParser::IsRecordMatches(const std::byte* record_buf) {
    recordBuffer = record_buf;
    opNo = 0;
    return TestJoined(boOr, true);
}

// Without evaluate, an operand is only passed over in the list.
bool TSearchParser::TestJoined(TBoolOperator connective, bool evaluate) {
    const auto operand = [&](bool e) { return connective == boOr ? TestJoined(boAnd, e) : TestFactor(e); };
    // An or is settled by true, an and by false.
    const bool decisive = connective == boOr;  // the result that settles the level
    bool result = operand(evaluate);
    while (opNo < opArr.size() && opArr[opNo].BoolOp == connective) {
        if (++opNo == opArr.size()) break;
        // Once the result is decisive, the remaining operands are walked with evaluate off, so
        // opNo still moves past them. In "A = 1 or B = 2", a true first comparison means B is
        // never queried.
        const bool right = operand(evaluate && result != decisive);
        if (result != decisive) result = right;
    }
    return result;
}

bool TSearchParser::TestFactor(bool evaluate) {
    const TBoolOperator kind = opNo < opArr.size() ? opArr[opNo].BoolOp : boCloseParenthesis;
    switch (kind) {
        case boNone: {
            const TSearchOperation& op = opArr[opNo++];
            // A comparison that is passed over reports false, which its caller ignores.
            return evaluate && ds.IsRecordMatches(op, FFilterOptions, recordBuffer);
        }
        case boNot:
            ++opNo;
            return !TestFactor(evaluate);
        case boOpenParenthesis: {
            ++opNo;
            const bool result = TestJoined(boOr, evaluate);
            if (opNo < opArr.size() && opArr[opNo].BoolOp == boCloseParenthesis) ++opNo;
            return result;
        }
        default:  // a missing operand
            // Counts as met, matching the all-set bits of EvalFactor.
            return true;
    }
}

}  // namespace kelo
