// TKTblDataValue: the tagged value the SQL engine computes, compares and exchanges with datasets,
// its payload in the byte layout a record buffer uses for the field type; the common-type table,
// conversions and three-way comparison; the operator codes of expression nodes; the locale's date
// and float texts (date arithmetic itself is platform/DayCount.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/TableFormat.h"
#include "platform/DayCount.h"

namespace kelo {

// Payloads (DataSize bytes):
//   ftString 1, ftMemo 16, ftFmtMemo 18   8-bit text; a string ends with a zero byte (length + 1),
//                                         memo text carries none (length)
//   ftSmallint 2 / ftWord 4               signed / unsigned 16-bit
//   ftInteger 3, ftAutoInc 14             signed 32-bit
//   ftBoolean 5                           one byte, 0 or 1
//   ftFloat 6, ftCurrency 7               IEEE double
//   ftDate 9                              signed 32-bit day number, 0001-01-01 = 1 (8 allocated)
//   ftTime 10                             signed 32-bit milliseconds since midnight (8 allocated)
//   ftDateTime 11                         double: day number x 86,400,000 + milliseconds of day
//   ftWideString 24                       UTF-16 code units and a zero unit (2 x (length + 1))
//   ftLargeint 25                         signed 64-bit
// A null value has no payload and DataSize 0 but keeps its tag; an empty string or wide string is
// null. Text ends at its first zero unit, as it does in a record. A linked value reads a payload someone else owns (a record buffer) and never frees it;
// copies are deep and never linked.
class TKTblDataValue {
public:
    TKTblDataValue() = default;
    TKTblDataValue(const TKTblDataValue& other);
    TKTblDataValue& operator=(const TKTblDataValue& other);
    TKTblDataValue(TKTblDataValue&& other) noexcept;
    TKTblDataValue& operator=(TKTblDataValue&& other) noexcept;
    ~TKTblDataValue() = default;

    TFieldType DataType() const { return FDataType; }
    std::int32_t DataSize() const { return FDataSize; }
    bool IsNull() const { return FIsNull; }
    bool IsDataLinked() const { return FIsDataLinked; }
    const std::byte* Data() const { return FIsDataLinked ? FLinked : FOwned.data(); }

    // Every setter clears the value first.
    void Clear();
    void SetNull(TFieldType type);
    void SetInteger(std::int32_t value);
    void SetSmallInt(std::int16_t value);
    void SetWord(std::uint16_t value);
    void SetLargeInt(std::int64_t value);
    void SetBoolean(bool value);
    void SetFloat(double value);
    void SetCurrency(double value);
    // From the day-count form: the date keeps its day, the time its milliseconds of day.
    void SetDate(double day_count);
    void SetTime(double day_count);
    void SetDateTime(double day_count);
    void SetString(std::string_view text);
    void SetWideString(std::u16string_view text);
    // A payload in the layout of type (copied), e.g. a field of a record buffer.
    void SetPayload(TFieldType type, std::span<const std::byte> payload);
    // Reads the payload in place; it must outlive the value or the next setter.
    void Link(TFieldType type, const std::byte* payload, std::int32_t size);
    // Changes the tag only (the payload layouts of the two types are the same).
    void Retag(TFieldType type) { FDataType = type; }

    // Getters raise their native error for a null value or another tag.
    std::int32_t AsInteger() const;    // ftInteger, ftAutoInc; 2107
    double AsFloat() const;            // ftFloat, ftCurrency; 60
    std::int16_t AsSmallInt() const;   // 61
    std::int64_t AsLargeInt() const;   // 62
    std::uint16_t AsWord() const;      // 63
    bool AsBoolean() const;            // 2113
    double AsDateTime() const;         // ftDate, ftTime, ftDateTime as the day-count form; 2140
    // The text of a string or memo, decimal text of an integer, float text of a float; else "".
    std::string AsString() const;
    // The units of a wide string (without the zero); else "".
    std::u16string AsWideString() const;

    // Bitwise equality of tag, null flag and payload (for tests and DISTINCT sets).
    bool SameAs(const TKTblDataValue& other) const;

private:
    std::byte* Allocate(TFieldType type, std::size_t size, std::int32_t data_size);
    void CheckTag(bool ok, std::int32_t native_error) const;

    TFieldType FDataType = ftUnknown;
    std::int32_t FDataSize = 0;
    bool FIsNull = true;
    bool FIsDataLinked = false;
    const std::byte* FLinked = nullptr;
    std::vector<std::byte> FOwned;
};

enum TKTblCompareResult : std::uint8_t { kcrEqual, kcrGreater, kcrLower, kcrLeftNull, kcrRightNull, kcrBothNull };

// The name of a tag in messages ("String", "SmallInt", ...; "unknown" for others).
std::string DataTypeName(std::uint8_t type);
bool IsIntegerKind(TFieldType type);  // small integer, integer, word, auto-increment, large integer
bool IsNumericKind(TFieldType type);  // integer kinds, float, currency
bool IsStringKind(TFieldType type);   // string, wide string, memo, formatted memo
bool IsDateKind(TFieldType type);     // date, time, date-time
// The value of an integer kind (small integer, integer, word, auto-increment, large integer).
std::int64_t IntegerKindValue(const TKTblDataValue& value);

// The type two operands meet in, ftUnknown when they are incompatible. The table is symmetric.
TFieldType CommonDataType(TFieldType left, TFieldType right);
// For comparison: a string against a date, time or date-time meets as that date type.
TFieldType CommonCompareType(TFieldType left, TFieldType right);

// Changes value in place to target. Null values take the tag only. An unsupported pair raises
// 2092; a conversion that fails inside (parse error, value out of the target's range, a refused
// pair) raises 2093; both "Can't convert data type from '%s' to '%s'".
void ConvertDataValue(TKTblDataValue& value, TFieldType target);

// Converts both operands in place to their common comparison type, then compares. Strings use the
// engine's 8-bit collation; with partial_key only the first length-of-right characters count.
TKTblCompareResult CompareDataValues(TKTblDataValue& left, TKTblDataValue& right, bool case_insensitive,
                                     bool partial_key);

// base followed by the decimal text of a random number below 2,147,483,647.
std::string MakeUniqueName(std::string_view base);

// Wide strings: units CP1252 can express by the engine collation, others after them by code.
int CompareWideText(std::u16string_view a, std::u16string_view b, bool case_insensitive);

// The engine locale's texts: short date, long time, both (the time omitted at midnight), and the
// float text (15 significant digits, the locale's decimal separator).
std::string DateToText(double day_count);
std::string TimeToText(double day_count);
std::string DateTimeToText(double day_count);
std::string FloatToText(double value);

// Operator codes of expression nodes and the display names used in messages and dumps.
enum TKTblDataOperator : std::uint8_t {
    doUNDEFINED, doEQ, doNE, doGT, doLT, doGE, doLE, doNOT, doAND, doOR, doIN, doNOTIN, doBETWEEN, doNOTBETWEEN,
    doLIKE, doNOTLIKE, doISNULLFUNCTION, doISNULL, doISNOTNULL, doTRUE, doFALSE, doADD, doSUB, doMUL, doDIV,
    doPOSITION, doCONCAT, doUPPER, doLOWER, doTRIM, doLTRIM, doRTRIM, doLENGTH, doPOS, doSUBSTRING, doSUM, doAVG,
    doMIN, doMAX, doCOUNT, doCOUNTALL, doSYSDATE, doCURRENT_DATE, doCURRENT_TIME, doTODATE, doTOSTRING, doYEAR,
    doQUARTER, doMONTH, doDAY, doWEEKDAY, doDAYOFWEEK, doDAYNAME, doMONTHNAME, doHOUR, doMINUTE, doSECOND,
    doMSECOND, doABS, doCEILING, doFLOOR, doMOD, doPOWER, doRANDOM, doROUND, doSIGN, doTRUNCATE, doBitwiseNOT,
    doBitwiseAND, doBitwiseOR, doSHL, doSHR, doXOR, doHEX, doCAST,
    // Our additions: CASE (searched and simple), COALESCE, NULLIF.
    doCASE, doCOALESCE, doNULLIF,
};
std::string_view DataOperatorName(TKTblDataOperator op);

// How a joined table reference combines its two sides.
enum TKTblJoinType : std::uint8_t { kjtCross, kjtInner, kjtUnion, kjtLeftOuter, kjtRightOuter, kjtFullOuter };

}  // namespace kelo
