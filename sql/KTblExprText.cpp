// String and date function nodes. Text functions keep wide strings wide; || and + skip NULL
// operands, because the engine stores an empty string as NULL.
#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/AnsiText.h"
#include "platform/Locale.h"
#include "sql/ExprSupport.h"
#include "sql/KTblExcept.h"
#include "sql/KTblExprNode.h"

namespace kelo {

namespace {

// Case mapping of one UTF-16 unit: CP1252 letters through the engine locale, Greek and Cyrillic
// by their blocks, anything else unchanged.
char16_t MapWideCase(char16_t c, bool upper) {
    // WideToAnsi turns the one unit into CP1252 text, and a unit it cannot map comes back as '?'.
    // So a '?' from any unit other than '?' itself means the unit is outside CP1252, and the Greek
    // and Cyrillic ranges below handle it instead.
    const std::string ansi = WideToAnsi(std::u16string_view(&c, 1));
    if (ansi[0] != '?' || c == u'?') {
        // A mappable unit goes through the same engine locale tables that the narrow UPPER and
        // LOWER use, then back to UTF-16, so wide and narrow text case the same way.
        const auto& table = upper ? CurrentEngineLocale().UpperCase : CurrentEngineLocale().LowerCase;
        const char mapped = static_cast<char>(table[static_cast<std::uint8_t>(ansi[0])]);
        return AnsiToWide(std::string_view(&mapped, 1))[0];
    }
    if (upper) {
        // Lower-case letters in these two ranges are shifted down by 0x20, so 0x3B1 becomes 0x391.
        // 0x3C2 is left out of the shift because it has its own mapping on the next line.
        if ((c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F)) return static_cast<char16_t>(c - 0x20);
        if (c == 0x3C2) return 0x3A3;
        if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    } else {
        // Upper-case ranges shift up by 0x20. 0x3A2 is skipped because the upper case shown maps
        // nothing onto it.
        if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) return static_cast<char16_t>(c + 0x20);
        if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
    }
    return c;
}

// Strips every unit at or below the space character, so control characters go as well as blanks.
// Only the ends asked for are stripped: both ends of "  ab " give "ab", the left end alone gives
// "ab ". Text that is all blank gives an empty result.
template <typename Text>
Text Trimmed(const Text& text, bool left, bool right) {
    std::size_t first = 0, last = text.size();
    while (left && first < last && static_cast<std::uint32_t>(text[first]) <= ' ') ++first;
    while (right && last > first && static_cast<std::uint32_t>(text[last - 1]) <= ' ') --last;
    return text.substr(first, last - first);
}

// The native error raised when a text function's argument cannot become text. RTRIM and any other
// operator share the default number.
std::int32_t NativeOfTextFunction(TKTblDataOperator op) {
    switch (op) {
        case doUPPER: return 2098;
        case doLOWER: return 2099;
        case doTRIM: return 2100;
        case doLTRIM: return 2101;
        default: return 2102;
    }
}

// A string or wide string copy of v, or false when v cannot become text.
bool AsText(const TKTblDataValue& v, TKTblDataValue& out) {
    // Wide strings are returned as they are, so no unit is lost by narrowing them to CP1252.
    if (v.DataType() == ftWideString) {
        out = v;
        return true;
    }
    try {
        out = ConvertedCopy(v, ftString);
        return true;
    } catch (const KTblException&) {
        return false;
    }
}

// The local wall-clock time as a day count: the date part plus the fraction of a day. The
// milliseconds come from the system clock, because std::tm has none.
double NowDayCount() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
           EncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), static_cast<int>(ms));
}

// Date kinds are read directly and text is parsed into a date-time. Any other type raises 2140, so
// date parts of a number fail.
double DayCountOf(const TKTblDataValue& v) {
    if (IsDateKind(v.DataType())) return v.AsDateTime();
    if (IsStringKind(v.DataType())) return ConvertedCopy(v, ftDateTime).AsDateTime();
    throw KTblException(2140);
}

// Sunday comes first, to match the Sunday-first index computed in the date functions.
constexpr const char* kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// ---- String functions ----

const TKTblDataValue& TKTblExprNodeStringFunction::GetDataValue(ExprRowSource* dataset) {
    // The operator's name is passed into the error messages raised below.
    const std::string_view name = DataOperatorName(Operator);
    switch (Operator) {
        case doUPPER:
        case doLOWER:
        case doTRIM:
        case doLTRIM:
        case doRTRIM: {
            const TKTblDataValue& v = ChildValue(0, dataset);
            TKTblDataValue text;
            // A NULL argument gives NULL, typed wide only when the argument is wide, matching what
            // GetDataType declares.
            if (v.IsNull()) {
                Data.SetNull(v.DataType() == ftWideString ? ftWideString : ftString);
                return Data;
            }
            if (!AsText(v, text)) throw KTblException(NativeOfTextFunction(Operator), {name});
            // TRIM strips both ends, LTRIM only the left and RTRIM only the right. UPPER and LOWER
            // ignore these flags.
            const bool left = Operator != doRTRIM, right = Operator != doLTRIM;
            if (text.DataType() == ftWideString) {
                std::u16string s = text.AsWideString();
                if (Operator == doUPPER || Operator == doLOWER)
                    for (char16_t& c : s) c = MapWideCase(c, Operator == doUPPER);
                else
                    s = Trimmed(s, left, right);
                Data.SetWideString(s);
            } else {
                std::string s = text.AsString();
                if (Operator == doUPPER || Operator == doLOWER) {
                    const auto& table = Operator == doUPPER ? CurrentEngineLocale().UpperCase : CurrentEngineLocale().LowerCase;
                    // Each byte is mapped through the locale table, so case folding is byte-wise
                    // over the CP1252 range.
                    for (char& c : s) c = static_cast<char>(table[static_cast<std::uint8_t>(c)]);
                } else {
                    s = Trimmed(s, left, right);
                }
                Data.SetString(s);
            }
            return Data;
        }
        // NULL operands are dropped, so 'a' || NULL || 'b' gives 'ab'. When every operand is NULL
        // the result is an empty string, not NULL. The result is wide as soon as any non-NULL
        // operand is wide.
        case doCONCAT: {
            std::vector<TKTblDataValue> parts;
            TFieldType type = ftString;
            for (std::size_t i = 0; i < Children.size(); ++i) {
                const TKTblDataValue& v = ChildValue(i, dataset);
                if (v.IsNull()) continue;
                if (v.DataType() == ftWideString) type = ftWideString;
                parts.push_back(v);
            }
            std::u16string wide;
            std::string narrow;
            for (const TKTblDataValue& part : parts) {
                // Every part, numbers included, is converted to the chosen text type before it is
                // appended.
                if (type == ftWideString) wide += ConvertedCopy(part, ftWideString).AsWideString();
                else narrow += ConvertedCopy(part, ftString).AsString();
            }
            if (type == ftWideString) Data.SetWideString(wide);
            else Data.SetString(narrow);
            return Data;
        }
        case doLENGTH: {
            const TKTblDataValue& v = ChildValue(0, dataset);
            // NULL counts as length 0 rather than NULL. Wide text counts UTF-16 units and narrow
            // text counts bytes. Any other type raises 2121.
            if (v.IsNull()) Data.SetInteger(0);
            else if (v.DataType() == ftWideString) Data.SetInteger(static_cast<std::int32_t>(v.AsWideString().size()));
            else if (IsStringKind(v.DataType())) Data.SetInteger(static_cast<std::int32_t>(v.AsString().size()));
            else throw KTblException(2121, {"LENGTH"});
            return Data;
        }
        case doPOS: {
            const TKTblDataValue sub = ChildValue(0, dataset);
            const TKTblDataValue& s = ChildValue(1, dataset);
            // The types are checked before NULLs, so a non-text operand raises even when the other
            // operand is NULL.
            if (!sub.IsNull() && !IsStringKind(sub.DataType())) throw KTblException(2122, {"POS"});
            if (!s.IsNull() && !IsStringKind(s.DataType())) throw KTblException(2123, {"POS"});
            if (sub.IsNull() || s.IsNull()) {
                Data.SetNull(ftInteger);
                return Data;
            }
            std::size_t at = 0;
            // The search runs in wide text when either side is wide. The 0-based find result
            // becomes 1-based, and a miss gives 0: POS('b', 'abc') is 2 and POS('x', 'abc') is 0.
            if (sub.DataType() == ftWideString || s.DataType() == ftWideString)
                at = ConvertedCopy(s, ftWideString).AsWideString().find(ConvertedCopy(sub, ftWideString).AsWideString());
            else
                at = ConvertedCopy(s, ftString).AsString().find(ConvertedCopy(sub, ftString).AsString());
            Data.SetInteger(at == std::string::npos ? 0 : static_cast<std::int32_t>(at) + 1);
            return Data;
        }
        case doSUBSTRING: {
            const TKTblDataValue s = ChildValue(0, dataset);
            const TKTblDataValue start = ChildValue(1, dataset);
            const TKTblDataValue length = Children.size() > 2 ? ChildValue(2, dataset) : TKTblDataValue();
            // Start and length must be integer kinds, otherwise 2107 is raised. When no length is
            // given it stays an empty value that is never read.
            for (const TKTblDataValue* n : {&start, &length})
                if (!n->IsNull() && !IsIntegerKind(n->DataType())) throw KTblException(2107);
            if (!s.IsNull() && !IsStringKind(s.DataType())) throw KTblException(2125, {"SUBSTRING"});
            const bool wide = s.DataType() == ftWideString;
            // A NULL text or start gives NULL, and so does a NULL length when one was given.
            if (s.IsNull() || start.IsNull() || (Children.size() > 2 && length.IsNull())) {
                Data.SetNull(wide ? ftWideString : ftString);
                return Data;
            }
            // 1-based; a start before the text begins at its first character.
            const std::int64_t from = std::max<std::int64_t>(IntegerKindValue(start), 1) - 1;
            // Without a length the substring runs to the end of the text.
            const std::int64_t count = Children.size() > 2 ? IntegerKindValue(length) : INT64_MAX;
            auto cut = [&](const auto& text) {
                using Text = std::decay_t<decltype(text)>;
                // A count of zero or less, or a start past the end, gives empty text rather than
                // NULL.
                if (count <= 0 || from >= static_cast<std::int64_t>(text.size())) return Text();
                return text.substr(static_cast<std::size_t>(from),
                                   static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(text.size()) - from)));
            };
            if (wide) Data.SetWideString(cut(s.AsWideString()));
            else Data.SetString(cut(ConvertedCopy(s, ftString).AsString()));
            return Data;
        }
        default:
            throw Exception("Unknown Operator");
    }
}

TFieldType TKTblExprNodeStringFunction::GetDataType() {
    switch (Operator) {
        case doLENGTH:
        case doPOS: return ftInteger;
        case doSUBSTRING:
        case doUPPER:
        case doLOWER:
        case doTRIM:
        case doLTRIM:
        // These functions take their declared type from the first child alone: wide when that
        // child is wide, otherwise string.
        case doRTRIM: return Children[0]->GetDataType() == ftWideString ? ftWideString : ftString;
        default: {
            // For CONCAT the children's types are folded into their common type, and only a wide
            // common type makes the result wide.
            const TFieldType type = FoldChildTypes();
            return type == ftWideString ? ftWideString : ftString;
        }
    }
}

std::int32_t TKTblExprNodeStringFunction::GetDataSize() {
    switch (Operator) {
        case doLENGTH:
        case doPOS: return 0;
        case doCONCAT: return JoinedTextSize(*this);
        // SUBSTRING, the case functions and the trims declare the first child's size, which bounds
        // the size of their result.
        default: return Children[0]->GetDataSize();
    }
}

std::string TKTblExprNodeStringFunction::TestTree(const std::string& indent) const {
    // The extra two spaces put this node one level deeper than indent, and its children are dumped
    // beneath it.
    return indent + "  <string function> " + std::string(DataOperatorName(Operator)) + "\r\n" + ChildrenTestTree(indent);
}

std::string TKTblExprNodeStringFunction::ToSQL() const {
    switch (Operator) {
        case doCONCAT: {
            std::string out = "(";
            // CONCAT is written as a parenthesised chain of ||, which can be parsed back.
            for (std::size_t i = 0; i < Children.size(); ++i) out += (i ? " || " : "") + Children[i]->ToSQL();
            return out + ")";
        }
        case doLENGTH: return CallSQL("LENGTH");
        case doPOS: return CallSQL("POS");
        case doSUBSTRING:
            // SUBSTRING uses the FROM/FOR form, with FOR left out when no length child exists.
            return "SUBSTRING(" + Children[0]->ToSQL() + " FROM " + Children[1]->ToSQL() +
                   (Children.size() > 2 ? " FOR " + Children[2]->ToSQL() : "") + ")";
        default: return CallSQL(DataOperatorName(Operator));
    }
}

// ---- Date functions ----

TKTblExprNodeDateFunction::TKTblExprNodeDateFunction(TKTblDataOperator op, NodePtr child, std::string_view format)
    : TKTblExprNode(op), format_(format) {
    // The clock functions are built without a child, so Children is empty for them.
    if (child) Children.push_back(std::move(child));
    // Only TODATE and TOSTRING get a formatter, and only those two branches dereference
    // DateFormater.
    if (op == doTODATE || op == doTOSTRING) DateFormater = std::make_unique<TDateFormater>(format);
}

const TKTblDataValue& TKTblExprNodeDateFunction::GetDataValue(ExprRowSource* dataset) {
    switch (Operator) {
        // The clock functions read the current time at every evaluation and take no argument.
        case doSYSDATE: Data.SetDateTime(NowDayCount()); return Data;
        case doCURRENT_DATE: Data.SetDate(NowDayCount()); return Data;
        case doCURRENT_TIME: Data.SetTime(NowDayCount()); return Data;
        default: break;
    }
    const TKTblDataValue& v = ChildValue(0, dataset);
    if (v.IsNull()) {
        // A NULL argument gives NULL of the declared type, for example a NULL ftWord for YEAR.
        Data.SetNull(GetDataType());
        return Data;
    }
    if (Operator == doTODATE) {
        // The argument is converted to a string and parsed with the format given at construction.
        Data.SetDateTime(DateFormater->ToDate(ConvertedCopy(v, ftString).AsString()));
        return Data;
    }
    if (Operator == doTOSTRING) {
        // Unlike the date parts, TOSTRING accepts only date kinds and does not parse text.
        if (!IsDateKind(v.DataType())) throw KTblException(2140);
        Data.SetString(DateFormater->ToString(v.AsDateTime()));
        return Data;
    }
    const double when = DayCountOf(v);
    int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
    DecodeDate(when, y, m, d);
    DecodeTime(when, h, n, s, ms);
    // Renumbers so that Sunday is first: a DayOfWeekMonday result of 7 gives 1 and a result of 1
    // gives 2. WEEKDAY and DAYNAME use this number, while DAYOFWEEK keeps the unconverted one.
    const int sunday_first = DayOfWeekMonday(when) % 7 + 1;
    int part = 0;
    switch (Operator) {
        case doYEAR: part = y; break;
        // Months 1 to 3 give 1 and months 4 to 6 give 2, so May (5) gives (4)/3 + 1 = 2.
        case doQUARTER: part = (m - 1) / 3 + 1; break;
        case doMONTH: part = m; break;
        case doDAY: part = d; break;
        case doWEEKDAY: part = sunday_first; break;
        case doDAYOFWEEK: part = DayOfWeekMonday(when); break;
        case doHOUR: part = h; break;
        case doMINUTE: part = n; break;
        case doSECOND: part = s; break;
        case doMSECOND: part = ms; break;
        case doDAYNAME: Data.SetString(kDayNames[sunday_first - 1]); return Data;
        case doMONTHNAME: Data.SetString(kMonthNames[m - 1]); return Data;
        default: throw Exception("Unknown Operator");
    }
    // Every numeric part is returned as an unsigned 16-bit word, matching the ftWord that
    // GetDataType declares by default.
    Data.SetWord(static_cast<std::uint16_t>(part));
    return Data;
}

TFieldType TKTblExprNodeDateFunction::GetDataType() {
    switch (Operator) {
        case doSYSDATE:
        case doTODATE: return ftDateTime;
        case doCURRENT_DATE: return ftDate;
        case doCURRENT_TIME: return ftTime;
        case doTOSTRING:
        case doDAYNAME:
        case doMONTHNAME: return ftString;
        default: return ftWord;
    }
}

std::int32_t TKTblExprNodeDateFunction::GetDataSize() {
    if (Operator == doTOSTRING) return DateFormater->GetStringMaxSize();
    // 9 is the length of the longest names in the tables, "Wednesday" and "September". Numeric
    // parts report size 0.
    return Operator == doDAYNAME || Operator == doMONTHNAME ? 9 : 0;
}

bool TKTblExprNodeDateFunction::isConstant() const {
    // The clock functions change between evaluations, so they are never treated as constant. Every
    // other operator follows the base rule.
    const bool clock = Operator == doSYSDATE || Operator == doCURRENT_DATE || Operator == doCURRENT_TIME;
    return !clock && TKTblExprNode::isConstant();
}

std::string TKTblExprNodeDateFunction::ToSQL() const {
    switch (Operator) {
        case doSYSDATE: return "SYSDATE";
        case doCURRENT_DATE: return "CURRENT_DATE";
        case doCURRENT_TIME: return "CURRENT_TIME";
        // The format text kept at construction is written back as a quoted SQL literal.
        case doTODATE: return "TODATE(" + Children[0]->ToSQL() + ", " + QuoteSQLText(format_) + ")";
        case doTOSTRING: return "TOSTRING(" + Children[0]->ToSQL() + ", " + QuoteSQLText(format_) + ")";
        default: return CallSQL(DataOperatorName(Operator));
    }
}

}  // namespace kelo
