// Arithmetic nodes: + - * /, MOD, POWER, the math functions, HEX and the bitwise operators.
// Integer results that leave their type raise 3002 and division by zero 3001 instead of
// wrapping around or stopping the process; a NULL operand gives NULL.
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "platform/Random.h"
#include "sql/ExprSupport.h"
#include "sql/KTblExcept.h"
#include "sql/KTblExprNode.h"

namespace kelo {

namespace {

// Currency counts as a floating kind, so it takes the double arithmetic paths.
bool IsFloatKind(TFieldType t) { return t == ftFloat || t == ftCurrency; }

// Keeps currency results tagged as currency instead of turning them into plain floats.
void SetFloatKind(TKTblDataValue& out, TFieldType type, double x) {
    if (type == ftCurrency) out.SetCurrency(x);
    else out.SetFloat(x);
}

// Integer kinds go through IntegerKindValue and then to double; any other kind is converted to
// ftFloat first.
double NumberOf(const TKTblDataValue& v) {
    return IsIntegerKind(v.DataType()) ? static_cast<double>(IntegerKindValue(v)) : ConvertedCopy(v, ftFloat).AsFloat();
}

std::int64_t LargeIntOf(const TKTblDataValue& v) { return ConvertedCopy(v, ftLargeint).AsLargeInt(); }

// Each thread has its own engine, seeded once from SecureRandomBytes on first use, so no locking
// is needed.
std::mt19937_64& RandomEngine() {
    thread_local std::mt19937_64 engine = [] {
        std::uint64_t seed = 0;
        SecureRandomBytes(&seed, sizeof seed);
        return std::mt19937_64(seed);
    }();
    return engine;
}

// Adds b to the running value a (both non-null, not text).
void AddValue(TKTblDataValue& a, const TKTblDataValue& b) {
    // Integer sums are computed in 64 bits and raise 3002 on overflow; SetIntegerResult then
    // stores the sum in the common type and receives "+" as the operator name for its errors.
    const TFieldType type = CommonDataType(a.DataType(), b.DataType());
    if (IsIntegerKind(type)) {
        std::int64_t sum = 0;
        if (__builtin_add_overflow(LargeIntOf(a), LargeIntOf(b), &sum)) throw KTblException(3002, {"+"});
        return SetIntegerResult(a, type, sum, "+");
    }
    if (IsFloatKind(type)) return SetFloatKind(a, type, NumberOf(a) + NumberOf(b));
    if (IsDateKind(type)) {
        const double sum = ConvertedCopy(a, ftDateTime).AsDateTime() + ConvertedCopy(b, ftDateTime).AsDateTime();
        // The negated test also sends a NaN sum to 3002, since every comparison with NaN is false.
        if (!(sum > -693594 && sum < 2958466)) throw KTblException(3002, {"+"});
        // A date-kind a keeps its own kind, e.g. a date plus a number stays a date; otherwise the
        // common type decides.
        const TFieldType into = IsDateKind(a.DataType()) ? a.DataType() : type;
        if (into == ftDate) a.SetDate(sum);
        else if (into == ftTime) a.SetTime(sum);
        else a.SetDateTime(sum);
        return;
    }
    // Any other common type, such as Boolean, is not addable and raises 2091.
    throw KTblException(2091, {"+"});
}

// The bit pattern of an integer kind, and back within the kind's width.
int WidthOf(TFieldType t) { return t == ftLargeint ? 64 : (t == ftSmallint || t == ftWord) ? 16 : 32; }

// Bits are cut to the kind's width and read back as signed, e.g. bits 0xFFFF become smallint -1.
void SetBits(TKTblDataValue& out, TFieldType type, std::uint64_t bits) {
    switch (type) {
        case ftSmallint: return out.SetSmallInt(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits)));
        case ftWord: return out.SetWord(static_cast<std::uint16_t>(bits));
        case ftLargeint: return out.SetLargeInt(static_cast<std::int64_t>(bits));
        default:
            out.SetInteger(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
            // SetInteger tags the value as an integer, so an autoinc operand is retagged to keep
            // its type.
            if (type == ftAutoInc) out.Retag(ftAutoInc);
    }
}

// Text gives two uppercase hex digits per byte with the terminator left out (one byte for
// ftString, two for ftWideString), e.g. "AB" gives "4142". Integers give width/4 digits of their
// two's-complement pattern, e.g. smallint -1 gives "FFFF".
std::string HexOf(const TKTblDataValue& v) {
    char digit[4];
    std::string out;
    if (v.DataType() == ftString || v.DataType() == ftWideString) {
        const std::int32_t terminator = v.DataType() == ftString ? 1 : 2;
        for (std::int32_t i = 0; i < v.DataSize() - terminator; ++i) {
            std::snprintf(digit, sizeof digit, "%02X", std::to_integer<unsigned>(v.Data()[i]));
            out += digit;
        }
        return out;
    }
    const int width = WidthOf(v.DataType());
    const auto bits = static_cast<std::uint64_t>(IntegerKindValue(v));
    for (int shift = width - 4; shift >= 0; shift -= 4) out += "0123456789ABCDEF"[(bits >> shift) & 0xF];
    return out;
}

// x raised to a non-negative integer power, or nothing when it leaves 64 bits.
bool IntegerPower(std::int64_t x, std::int64_t n, std::int64_t& out) {
    // Square-and-multiply, e.g. 3 to the 5: result 3, x 9, x 81, result 243. Squaring is skipped
    // once n reaches 0, so an unneeded final square cannot report an overflow.
    std::int64_t result = 1;
    while (n > 0) {
        if ((n & 1) && __builtin_mul_overflow(result, x, &result)) return false;
        n >>= 1;
        if (n > 0 && __builtin_mul_overflow(x, x, &x)) return false;
    }
    out = result;
    return true;
}

// 10 to the n for n > 0, else 1.
double ScaleOf(const TKTblDataValue& digits) {
    const std::int64_t n = LargeIntOf(digits);
    // The exponent is capped at 308, so the power of ten stays finite as a double.
    return n > 0 ? std::pow(10.0, static_cast<double>(std::min<std::int64_t>(n, 308))) : 1.0;
}

void SetRoundedLarge(TKTblDataValue& out, double x, std::string_view op) {
    // The upper bound is exclusive because 2^63 is not an int64; the negated test also sends NaN
    // to 3002.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) throw KTblException(3002, {op});
    out.SetLargeInt(static_cast<std::int64_t>(x));
}

}  // namespace

// Evaluates the children through ChildValue and stores the result in Data, returned by reference.
// Most operators return a typed NULL when an operand is NULL or not numeric.
const TKTblDataValue& TKTblExprNodeArithmetic::GetDataValue(ExprRowSource* dataset) {
    const std::string_view name = DataOperatorName(Operator);
    auto numeric = [](const TKTblDataValue& v) { return !v.IsNull() && IsNumericKind(v.DataType()); };
    auto null_result = [&]() -> const TKTblDataValue& {
        // The NULL carries the node's declared type, so callers still see the right column type.
        Data.SetNull(GetDataType());
        return Data;
    };
    switch (Operator) {
        case doADD: {
            TKTblDataValue running = ChildValue(0, dataset);
            // Once any operand is text the flag stays set, so later operands are joined as text.
            // Numbers read before it were already added, e.g. in 1 + 2 + 'a' the integers are
            // summed before the text is joined.
            bool text = IsStringKind(running.DataType());
            bool null_seen = running.IsNull();
            for (std::size_t i = 1; i < Children.size(); ++i) {
                const TKTblDataValue& v = ChildValue(i, dataset);
                text = text || IsStringKind(v.DataType());
                if (v.IsNull()) {
                    null_seen = true;
                    continue;
                }
                if (running.IsNull()) {
                    // The first non-NULL operand starts the running value, so NULLs before it are
                    // skipped rather than added.
                    running = v;
                    continue;
                }
                if (text) {
                    const TFieldType type = CommonDataType(running.DataType(), v.DataType());
                    if (type == ftWideString)
                        running.SetWideString(ConvertedCopy(running, type).AsWideString() + ConvertedCopy(v, type).AsWideString());
                    else
                        running.SetString(ConvertedCopy(running, ftString).AsString() + ConvertedCopy(v, ftString).AsString());
                } else {
                    AddValue(running, v);
                }
            }
            // Text skips NULLs ('' is NULL); numbers and dates with a NULL operand are NULL.
            if (!text && null_seen) return null_result();
            Data = std::move(running);
            return Data;
        }
        case doSUB: {
            const TKTblDataValue& v = ChildValue(0, dataset);
            if (v.IsNull()) return null_result();
            const TFieldType type = v.DataType();
            if (IsIntegerKind(type)) {
                const std::int64_t n = IntegerKindValue(v);
                // Negating the smallest int64 would overflow, so it raises 3002.
                if (n == std::numeric_limits<std::int64_t>::min()) throw KTblException(3002, {"-"});
                // A word is unsigned, so its negation is stored as an integer, e.g. word 5 gives
                // integer -5.
                SetIntegerResult(Data, type == ftWord ? ftInteger : type, -n, "-");
            } else if (IsFloatKind(type)) {
                SetFloatKind(Data, type, -v.AsFloat());
            } else {
                throw KTblException(2089, {"-"});
            }
            return Data;
        }
        case doMUL: {
            const TKTblDataValue a = ChildValue(0, dataset);
            const TKTblDataValue& b = ChildValue(1, dataset);
            if (!numeric(a) || !numeric(b)) return null_result();
            const TFieldType type = CommonDataType(a.DataType(), b.DataType());
            if (IsIntegerKind(type)) {
                std::int64_t product = 0;
                // The product is checked in 64 bits, then narrowed to the common type by
                // SetIntegerResult.
                if (__builtin_mul_overflow(IntegerKindValue(a), IntegerKindValue(b), &product))
                    throw KTblException(3002, {"*"});
                SetIntegerResult(Data, type, product, "*");
            } else if (IsFloatKind(type)) {
                SetFloatKind(Data, type, NumberOf(a) * NumberOf(b));
            } else {
                throw KTblException(2091, {"*"});
            }
            return Data;
        }
        case doDIV: {
            const TKTblDataValue a = ChildValue(0, dataset);
            const TKTblDataValue& b = ChildValue(1, dataset);
            if (!numeric(a) || !numeric(b)) return null_result();
            auto whole = [](TFieldType t) { return t == ftInteger || t == ftAutoInc; };
            // Only integer and autoinc pairs divide as integers, truncating toward zero (7 / 2
            // gives 3); every other pair, smallint and largeint included, divides as double (7 /
            // 2.0 gives 3.5).
            if (whole(a.DataType()) && whole(b.DataType())) {
                const std::int32_t x = a.AsInteger(), y = b.AsInteger();
                if (y == 0) throw KTblException(3001, {"/"});
                // The smallest int32 divided by -1 does not fit in int32, so it raises 3002.
                if (x == std::numeric_limits<std::int32_t>::min() && y == -1) throw KTblException(3002, {"/"});
                Data.SetInteger(x / y);
                return Data;
            }
            const double y = NumberOf(b);
            if (y == 0) throw KTblException(3001, {"/"});
            Data.SetFloat(NumberOf(a) / y);
            return Data;
        }
        case doMOD: {
            const TKTblDataValue a = ChildValue(0, dataset);
            const TKTblDataValue& b = ChildValue(1, dataset);
            if (!numeric(a) || !numeric(b)) return null_result();
            const std::int64_t x = LargeIntOf(a), y = LargeIntOf(b);
            if (y == 0) throw KTblException(3001, {"MOD"});
            // A divisor of -1 gives 0 directly, because INT64_MIN % -1 overflows in C++. The sign
            // follows the dividend: -7 MOD 3 gives -1.
            Data.SetLargeInt(y == -1 ? 0 : x % y);
            return Data;
        }
        case doPOWER: {
            const TKTblDataValue a = ChildValue(0, dataset);
            const TKTblDataValue& b = ChildValue(1, dataset);
            if (!numeric(a) || !numeric(b)) return null_result();
            std::int64_t power = 0;
            // An exact integer power is used only for integer operands, a non-negative exponent
            // and a result that fits. Otherwise pow is used: 2 to the 64 fails IntegerPower and
            // becomes a float, while 0 to the -1 is infinite and raises 3003.
            if (IsIntegerKind(a.DataType()) && IsIntegerKind(b.DataType()) && IntegerKindValue(b) >= 0 &&
                IntegerPower(IntegerKindValue(a), IntegerKindValue(b), power)) {
                Data.SetLargeInt(power);
                return Data;
            }
            const double x = std::pow(NumberOf(a), NumberOf(b));
            if (!std::isfinite(x)) throw KTblException(3003, {"POWER"});
            Data.SetFloat(x);
            return Data;
        }
        case doABS:
        case doSIGN:
        case doCEILING:
        case doFLOOR: {
            const TKTblDataValue& v = ChildValue(0, dataset);
            if (!numeric(v)) return null_result();
            const TFieldType type = v.DataType();
            if (Operator == doSIGN) {
                const double x = NumberOf(v);
                // SIGN always answers as an integer (1, 0 or -1), whatever the operand's kind.
                Data.SetInteger(x > 0 ? 1 : x < 0 ? -1 : 0);
            } else if (IsIntegerKind(type)) {
                const std::int64_t n = IntegerKindValue(v);
                if (Operator == doABS && n == std::numeric_limits<std::int64_t>::min()) throw KTblException(3002, {name});
                // CEILING and FLOOR leave integer kinds unchanged; ABS raises 3002 for INT64_MIN,
                // whose negation does not fit.
                SetIntegerResult(Data, type, Operator == doABS && n < 0 ? -n : n, name);
            } else if (Operator == doABS) {
                SetFloatKind(Data, type, std::fabs(v.AsFloat()));
            } else {
                const double x = Operator == doCEILING ? std::ceil(v.AsFloat()) : std::floor(v.AsFloat());
                // Float results must fit in int32, so CEILING(3e9) raises 3002; NaN fails the test
                // as well.
                if (!(x >= INT32_MIN && x <= INT32_MAX)) throw KTblException(3002, {name});
                Data.SetInteger(static_cast<std::int32_t>(x));
            }
            return Data;
        }
        case doRANDOM: {
            if (Children.empty()) {
                // Without an argument: a double in [0, 1).
                Data.SetFloat(std::uniform_real_distribution<double>(0.0, 1.0)(RandomEngine()));
                return Data;
            }
            const TKTblDataValue& v = ChildValue(0, dataset);
            if (!numeric(v)) return null_result();
            const std::int64_t n = LargeIntOf(v);
            if (n <= 0) throw KTblException(3003, {"RANDOM"});
            // With n: an integer in [0, n - 1]. A non-integer n is converted to largeint first,
            // and n <= 0 raises 3003.
            Data.SetLargeInt(std::uniform_int_distribution<std::int64_t>(0, n - 1)(RandomEngine()));
            return Data;
        }
        case doROUND:
        case doTRUNCATE: {
            const TKTblDataValue x = ChildValue(0, dataset);
            if (!numeric(x)) return null_result();
            const bool two = Children.size() == 2;
            // A NULL digit count gives NULL, but an integer value is returned unchanged whatever
            // the digits.
            if (two && ChildValue(1, dataset).IsNull()) return null_result();
            if (IsIntegerKind(x.DataType())) {
                Data = x;
                return Data;
            }
            // Rounding is symmetric about zero: -2.5 rounds to -3 as 2.5 rounds to 3.
            const double value = x.AsFloat(), magnitude = std::fabs(value), sign = value < 0 ? -1 : 1;
            if (!two) {
                // With one argument the result is a largeint: ROUND(-2.5) gives magnitude 2.5 +
                // 0.5 = 3, truncated to 3, then signed to -3.
                SetRoundedLarge(Data, sign * std::trunc(Operator == doROUND ? magnitude + 0.5 : magnitude), name);
                return Data;
            }
            const double m = ScaleOf(ChildValue(1, dataset));
            // m is 10 to the digits, and 1 when digits <= 0: TRUNCATE(1.75, 1) gives 17.5,
            // truncated to 17, then 1.7, and ROUND(-7.5, 0) gives -8.
            const double scaled = Operator == doROUND ? std::trunc((magnitude + 0.5 / m) * m) : std::trunc(magnitude * m);
            Data.SetFloat(sign * scaled / m);
            return Data;
        }
        case doHEX: {
            const TKTblDataValue v = ChildValue(0, dataset);
            const TFieldType type = v.DataType();
            if (v.IsNull() || !(IsIntegerKind(type) || type == ftString || type == ftWideString)) return null_result();
            std::string text = HexOf(v);
            if (Children.size() == 2) {
                const TKTblDataValue& form = ChildValue(1, dataset);
                // A form that is NULL or not numeric counts as 0, which adds no prefix.
                const std::int64_t f = numeric(form) ? LargeIntOf(form) : 0;
                if (f == 1) text = "$" + text;
                if (f == 2) {
                    text = "0x" + text;
                    // Form 2 lowercases the whole text, e.g. integer 255 gives "0x000000ff".
                    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
            }
            Data.SetString(text);
            return Data;
        }
        case doBitwiseNOT:
        case doBitwiseAND:
        case doBitwiseOR:
        case doXOR:
        case doSHL:
        case doSHR: {
            const TKTblDataValue a = ChildValue(0, dataset);
            const bool unary = Operator == doBitwiseNOT;
            // For NOT, b repeats a, so the integral check and the masking below work for one
            // operand as for two.
            const TKTblDataValue b = unary ? a : ChildValue(1, dataset);
            auto integral = [](const TKTblDataValue& v) { return !v.IsNull() && IsIntegerKind(v.DataType()); };
            if (!integral(a) || !integral(b)) return null_result();
            const TFieldType type = unary ? a.DataType() : CommonDataType(a.DataType(), b.DataType());
            const int width = WidthOf(type);
            const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
            const auto x = static_cast<std::uint64_t>(IntegerKindValue(a)) & mask;
            const auto y = static_cast<std::uint64_t>(IntegerKindValue(b)) & mask;
            // The shift count is masked to 31 or 63, so integer 1 SHL 33 gives 2. Operands are
            // masked to unsigned first, so SHR shifts in zeros: integer -1 SHR 28 gives 15.
            const unsigned count = static_cast<unsigned>(y & (width == 64 ? 63 : 31));
            std::uint64_t bits = 0;
            switch (Operator) {
                case doBitwiseNOT: bits = ~x; break;
                case doBitwiseAND: bits = x & y; break;
                case doBitwiseOR: bits = x | y; break;
                case doXOR: bits = x ^ y; break;
                case doSHL: bits = count >= 64 ? 0 : x << count; break;
                default: bits = count >= 64 ? 0 : x >> count; break;
            }
            // The result is cut back to the width and stored in the common type, e.g. NOT of
            // smallint 0 gives -1.
            SetBits(Data, type, bits & mask);
            return Data;
        }
        default:
            throw Exception("Unknown Operator");
    }
}

// Static result types, which must agree with what GetDataValue stores; SUB mirrors its
// word-to-integer rule.
TFieldType TKTblExprNodeArithmetic::GetDataType() {
    switch (Operator) {
        case doDIV: return ftFloat;
        case doMOD: return ftLargeint;
        case doHEX: return ftString;
        case doCEILING:
        case doFLOOR:
        case doSIGN: return ftInteger;
        case doROUND:
        case doTRUNCATE: return Children.size() == 1 ? ftLargeint : ftFloat;
        case doRANDOM: return Children.empty() ? ftFloat : ftLargeint;
        case doPOWER: {
            // An integer only where the exponent is a constant whole number >= 0.
            if (!IsIntegerKind(Children[0]->GetDataType()) || !Children[1]->isConstant()) return ftFloat;
            // The exponent is constant, so it is evaluated without a dataset to decide the type.
            const TKTblDataValue& exponent = Children[1]->GetDataValue(nullptr);
            const bool whole = !exponent.IsNull() && IsIntegerKind(exponent.DataType()) && IntegerKindValue(exponent) >= 0;
            return whole ? ftLargeint : ftFloat;
        }
        case doSUB: {
            const TFieldType type = Children[0]->GetDataType();
            return type == ftWord ? ftInteger : type;
        }
        default: return FoldChildTypes();
    }
}

std::int32_t TKTblExprNodeArithmetic::GetDataSize() {
    // Only ADD (text joining) and HEX have a size; every other operator reports 0.
    if (Operator == doADD) return JoinedTextSize(*this);
    if (Operator != doHEX) return 0;
    std::int32_t size = 0;
    switch (Children[0]->GetDataType()) {
        case ftString:
        // Each text byte becomes two characters. For the integer kinds the size is one more than
        // the digit count HexOf writes (4, 8 or 16).
        case ftWideString: size = 2 * Children[0]->GetDataSize(); break;
        case ftSmallint:
        case ftWord: size = 5; break;
        case ftInteger:
        case ftAutoInc: size = 9; break;
        case ftLargeint: size = 17; break;
        default: break;
    }
    // The prefix is counted only when the form is constant; a non-constant form adds nothing.
    if (Children.size() == 2 && Children[1]->isConstant()) {
        const TKTblDataValue& form = Children[1]->GetDataValue(nullptr);
        const std::int64_t f = !form.IsNull() && IsIntegerKind(form.DataType()) ? IntegerKindValue(form) : 0;
        size += f == 1 ? 1 : f == 2 ? 2 : 0;
    }
    return size;
}

// RANDOM is never constant, even with constant arguments, so it is not evaluated once and reused.
bool TKTblExprNodeArithmetic::isConstant() const { return Operator != doRANDOM && TKTblExprNode::isConstant(); }

std::string TKTblExprNodeArithmetic::ToSQL() const {
    auto infix = [&](std::string_view symbol) {
        std::string out = "(";
        out += Children[0]->ToSQL() + " " + std::string(symbol) + " " + Children[1]->ToSQL() + ")";
        return out;
    };
    switch (Operator) {
        case doADD: {
            std::string out = "(";
            out += Children[0]->ToSQL();
            for (std::size_t i = 1; i < Children.size(); ++i) {
                const TKTblExprNode& c = *Children[i];
                // A negation child of an ADD is written as subtraction, e.g. children x and -(y)
                // give "(x - y)".
                const bool minus = c.Operator == doSUB && dynamic_cast<const TKTblExprNodeArithmetic*>(&c) != nullptr;
                out += minus ? " - " + c.Children[0]->ToSQL() : " + " + c.ToSQL();
            }
            return out + ")";
        }
        case doSUB: return "(-" + Children[0]->ToSQL() + ")";
        case doBitwiseNOT: return "(~" + Children[0]->ToSQL() + ")";
        case doMUL: return infix("*");
        case doDIV: return infix("/");
        case doBitwiseAND: return infix("&");
        case doBitwiseOR: return infix("|");
        case doXOR: return infix("XOR");
        case doSHL: return infix("SHL");
        case doSHR: return infix("SHR");
        // Without arguments RANDOM is written bare; every other function uses call syntax.
        case doRANDOM: return Children.empty() ? "RANDOM" : CallSQL("RANDOM");
        default: return CallSQL(DataOperatorName(Operator));
    }
}

}  // namespace kelo
