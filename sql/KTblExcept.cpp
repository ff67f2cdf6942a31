/*
 * Turns a native error code, a number naming the site that failed, into the text of a
 * KTblException. A sorted table maps each native code to an index in the message table, and many
 * natives share one message. A binary search finds the index, and an unknown native falls back to
 * index 0. The constructor builds the text in one pass: it looks up the message, fills its %d and
 * %s slots from typed arguments, prefixes the component name and appends the padded native code.
 * FormatKTblMessage checks the arguments against the slots and raises std::logic_error on any
 * mismatch.
 */
#include "sql/KTblExcept.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace kelo {

namespace {

// One row of the native-to-message map: native is the code that raising sites pass, and error_code
// is an index into kMessages.
struct NativeCodeEntry {
    std::int32_t native;
    std::int32_t error_code;
};

// Messages 46-70 and 114-150 are empty and never selected; message 188 ends with a blank.
constexpr std::size_t kMessageCount = kKTblMessageCount;
// The array is indexed by error code, so entries may only be appended: inserting one would shift
// the message that every later native code selects. If there are fewer initializers than
// kMessageCount, std::array leaves the remaining entries as empty views.
const std::array<std::string_view, kMessageCount> kMessages = {
    "Unknown error",  // 0
    "Missing right parenthesis at line %d, column %d",
    "Unexpected symbol ')' found at line %d, column %d",
    "Unterminated string at line %d, column %d",
    "Cannot open table '%s'. DatabaseName = %s, DatabaseFileName = %s, InMemory = %d.",
    "Cannot set filter '%s' on table '%s'. DatabaseName = %s, DatabaseFileName = %s, InMemory = %d.",
    "Different Length of arrays. Length1 = %d, Length2 = %d.",
    "Table is not opened, table name = '%s'.",
    "Record buffer is nil. Table name = '%s'.",
    "Invalid field number. Table name = '%s', FieldNo = %d",
    "Invalid field. Table name = '%s', FieldNo = %d",  // 10
    "Field header is nil. Table name = '%s', i = %d",
    "Field not found. Table name = '%s', Field name = '%s'",
    "Invalid table name. Table name = '%s', alias = '%s', invalid table name = '%s'",
    "Field link is invalid - AO = Dataset = nil. Table name = '%s', FieldNo = %d",
    "Cannot read hidden field. Table name = '%s', FieldNo = %d",
    "Cannot set index - result dataset does not exists.",
    "Invalid field. Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d",
    "Array is empty. ItemCount = %d",
    "Field is hidden. FieldName = '%s', DisplayName = '%s', j = %d",
    "Invalid type cast.",  // 20
    "Invalid type cast. Field1 = '%s', Field2 = '%s'.",
    "Both join fields are from the same table. Field1 = '%s', Field2 = '%s', No1 = %d, No2 = %d.",
    "Invalid type - compare is not supported.",
    "Invalid type - compare is not supported. Field1 = '%s', Field2 = '%s'.",
    "Equal records in joins, while not EOF loop.",
    "Distinct index not created. FTableName = '%s', FDistinctFields = '%s'.",
    "Invalid union type = %d.",
    "Invalid field name. Table name = '%s', field name = '%s', FieldCount = %d",
    "Invalid numeric symbol '%s' at line %d, column %d",
    "Filter expression should be Boolean. Filter type = %d",  // 30
    "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', FieldNo = %d, Found field name = "
    "'%s'",
    "Using Non-Aggregate expressions in queries with GROUP BY option is prohibited. Field name = '%s', FieldNo = %d",
    "Query component supplied to Expression is nil",
    "Sub-query returns no rows",
    "Sub-query returns multiple rows",
    "Not a float data type",
    "Not a small integer data type",
    "Not a large integer data type",
    "Not a word data type",
    "No correlated columns have been passed to correlated sub-query",  // 40
    "No column was passed to IN sub-query",
    "Types mismatches in SQL function %s: %d, %d",
    "Argument expected in SQL function %s",
    "FROM or ',' expected, but '%s' found at line %d, column %d",
    "Error - no children in expression node",
    "",
    "",
    "",
    "",
    "",  // 50
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",  // 60
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",  // 70
    "Blank SQL command",
    "SQL token expected, but '%s' found at line %d, column %d",
    "Unexpected end of SQL command found at line %d",
    "Field name expected, but '%s' found at line %d, column %d",
    "Field pseudonym expected, but '%s' found at line %d, column %d",
    "Table name expected, but '%s' found at line %d, column %d",
    "FROM expected, but '%s' found at line %d, column %d",
    "Field list expected, but '%s' found at line %d, column %d",
    "Unexpected token '%s' found at line %d, column %d",
    "Token '%s' expected, but '%s' found at line %d, column %d",  // 80
    "Boolean expression expected, but '%s' found at line %d, column %d",
    "Sort specification expected, but '%s' found at line %d, column %d",
    "Column '%s' from ORDER BY clause not found",
    "Field '%s' not found",
    "Operator with code=%d is not supported",
    "Ambiguous field reference to '%s'",
    "Circular datalinks are not allowed",
    "Node is not field",
    "Cannot add index. Field '%s' not found",
    "No cursor in query.",  // 90
    "Search condition '%s' is not applicable",
    "Cannot get expression value",
    "Invalid session name '%s'",
    "Cannot perform this operation on an active session",
    "Cannot modify SessionName while AutoSessionName is enabled",
    "Duplicate session name '%s'",
    "Session name missing",
    "KeloTable Engine is not initialized",
    "Cannot enable AutoSessionName property with more than one session on a form or data-module",
    "Cannot add a session to the form or data-module while session '%s' has AutoSessionName enabled",  // 100
    "Cannot perform this operation on an open database",
    "Database name missing",
    "Duplicate database name '%s'",
    "Cannot perform this operation on a closed database",
    "Database handle owned by a different session",
    "Dataset not in edit or insert mode",
    "Field '%s' is not indexed and cannot be modified",
    "Database manager handle is nil",
    "Error creating cursor handle. Try to use ExecSQL instead of Open method",
    "Internal engine error. Cannot create visible records list",  // 110
    "Expression expected, but '%s' found at line %d, column %d",
    "Integer expected, but '%s' found at line %d, column %d",
    "Duplicate table pseudonym '%s'",
    "",
    "",
    "",
    "",
    "",
    "",
    "",  // 120
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",  // 130
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",  // 140
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",  // 150
    "Non-insert SQL command",
    "'TABLE' or 'INDEX' keyword expected, but '%s' found at line %d, column %d",
    "'(' symbol expected, but '%s' found at line %d, column %d",
    "Field type expected, but '%s' found at line %d, column %d",
    "Unknown field type '%s' at line %d, column %d",
    "Decimal constant expected, but '%s' found at line %d, column %d",
    "')' symbol expected, but '%s' found at line %d, column %d",
    "'NULL' expected (for NOT NULL), but '%s' found at line %d, column %d",
    "Error creating table: '%s'",
    "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d",  // 160
    "')' or ',' symbol expected, but '%s' found at line %d, column %d",
    "Blob Compression Level value expected, but '%s' found at line %d, column %d",
    "Unknown compress level: '%s' found at line %d, column %d",
    "Error dropping table: '%s'",
    "ADD, DROP or MODIFY keyword expected, but '%s' found at line %d, column %d",
    "New data type or NULL or NOT NULL keyword expected, but '%s' found at line %d, column %d",
    "'PASSWORD' keyword expected (for NEW PASSWORD), but '%s' found at line %d, column %d",
    "Error dropping column(s): '%s'",
    "'INDEX' keyword expected, but '%s' found at line %d, column %d",
    "index name expected, but '%s' found at line %d, column %d",  // 170
    "'ON' keyword expected, but '%s' found at line %d, column %d",
    "INTO keyword expected, but '%s' found at line %d, column %d",
    "Insert from select is not supported yet",
    "'SET' keyword expected, but '%s' found at line %d, column %d",
    "Token '=' expected, but '%s' found at line %d, column %d",
    "Not numeric argument in numeric operator '%s'",
    "Can't convert data type from '%s' to '%s'",
    "String argument expected for function '%s', but '%s' found at line %d, column %d",
    "Not string argument in function '%s'",
    "Argument expected for function '%s' at line %d, column %d",  // 180
    "Not Integer data type",
    "Not Boolean data type",
    "Cannot convert an expression to specified type: '%s'",
    "Cannot create table. Table '%s' already exists",
    "Not DateTime data type",
    "Const DateFormat string expected, but '%s' found at line %d, column %d",
    "AM/PM word expected, but '%s' found",
    "AutoInc uniqueness violation. Update or insert of duplicate AutoInc value (%d) failed ",
    // 189-193: failures the engine reports instead of wrapping around, crashing or reading on
    // (natives 3001-3005).
    "Division by zero in operator '%s'",
    "Integer overflow in operator '%s'",
    "Invalid argument in function '%s'",
    "Expression nested deeper than %d levels at line %d, column %d",
    "Unterminated comment at line %d, column %d",
    // 194-199: statement parsing (natives 3012-3017).
    "Statement nested deeper than %d levels at line %d, column %d",
    "Invalid name '%s' at line %d, column %d: a name cannot be empty, '.' or '..', begin or end with a blank, "
    "nor hold a control character or any of / \\ ; , [ ] '",
    "Unsupported constraint '%s' at line %d, column %d",
    "Duplicate name '%s' at line %d, column %d",
    "%d values for %d fields at line %d, column %d",
    "Single table expected, but '%s' found at line %d, column %d",
};

// Sorted by native code.
// Natives from 3001 are ours:
//   3001 integer division or MOD by zero            3002 integer arithmetic overflow
//   3003 RANDOM(n) with n <= 0                       3004 expression nesting past the limit
//   3005 unterminated block comment                  3006 CASE, NULLIF, BETWEEN: a word or ',' expected
//   3007 CASE/COALESCE/NULLIF: operand expected      3008 COALESCE/NULLIF: ')' expected
//   3009 COALESCE, NULLIF, IN: '(' expected          3010 CASE/COALESCE/NULLIF: branches of types
//                                                    that meet in no common type
//   3011 an operand missing after an operator or in a list
//   3012 statement nesting past the limit            3013 a defined name the engine cannot hold
//   3014 a constraint the engine cannot enforce       3015 a name given twice in one list
//   3016 INSERT: values and fields differ in number   3017 DELETE: more than one table
//   3018 CREATE INDEX: ',' or ')' expected after a field
const std::array<NativeCodeEntry, 360> kNativeCodes = {{
    {0, 0},      {1, 1},      {2, 2},      {3, 3},      {4, 4},      {5, 5},      {6, 6},      {7, 7},      {8, 8},
    {9, 9},      {10, 10},    {11, 9},     {12, 11},    {13, 12},    {14, 13},    {15, 14},    {16, 15},    {17, 16},
    {18, 8},     {19, 8},     {20, 17},    {21, 17},    {22, 18},    {23, 6},     {24, 19},    {25, 20},    {26, 21},
    {27, 22},    {28, 23},    {29, 24},    {30, 25},    {31, 19},    {32, 26},    {33, 84},    {34, 86},    {35, 6},
    {36, 18},    {37, 18},    {38, 21},    {39, 24},    {40, 27},    {41, 9},     {42, 9},     {43, 28},    {44, 29},
    {45, 9},     {46, 17},    {47, 30},    {48, 12},    {49, 31},    {50, 4},     {51, 20},    {52, 23},    {53, 32},
    {54, 30},    {55, 33},    {56, 34},    {57, 35},    {58, 33},    {59, 33},    {60, 36},    {61, 37},    {62, 38},
    {63, 39},    {64, 40},    {65, 41},    {66, 180},   {67, 157},   {68, 42},    {69, 153},   {70, 43},    {71, 153},
    {72, 157},   {73, 180},   {74, 153},   {75, 44},    {76, 45},    {77, 12},    {78, 153},   {79, 180},   {80, 157},
    {81, 80},    {82, 180},   {83, 180},   {84, 180},   {85, 80},    {86, 180},   {1001, 71},  {1002, 71},  {1003, 72},
    {1004, 71},  {1005, 72},  {1006, 79},  {1007, 79},  {1008, 73},  {1009, 74},  {1010, 75},  {1011, 74},  {1012, 76},
    {1013, 76},  {1014, 77},  {1015, 76},  {1016, 76},  {1017, 78},  {1018, 75},  {1019, 76},  {1020, 76},  {1021, 74},
    {1022, 74},  {1023, 79},  {1024, 80},  {1025, 79},  {1026, 79},  {1027, 79},  {1028, 79},  {1029, 79},  {1030, 79},
    {1031, 79},  {1032, 76},  {1033, 80},  {1034, 79},  {1035, 74},  {1036, 74},  {1037, 81},  {1038, 81},  {1039, 73},
    {1040, 81},  {1041, 81},  {1042, 79},  {1043, 79},  {1044, 80},  {1045, 80},  {1046, 79},  {1047, 82},  {1048, 82},
    {1049, 74},  {1050, 79},  {1051, 83},  {1052, 84},  {1053, 85},  {1054, 86},  {1055, 86},  {1056, 87},  {1057, 86},
    {1058, 160}, {1059, 72},  {1060, 80},  {1061, 80},  {1062, 88},  {1063, 80},  {1064, 74},  {1065, 74},  {1066, 74},
    {1067, 89},  {1068, 90},  {1069, 91},  {1070, 92},  {1071, 30},  {1072, 93},  {1073, 94},  {1074, 95},  {1075, 96},
    {1076, 97},  {1077, 98},  {1078, 99},  {1079, 100}, {1080, 101}, {1081, 102}, {1082, 103}, {1083, 104}, {1084, 105},
    {1085, 106}, {1086, 107}, {1087, 108}, {1088, 109}, {1089, 110}, {1090, 111}, {1091, 112}, {1092, 112}, {1093, 113},
    {2000, 151}, {2001, 73},  {2002, 152}, {2003, 76},  {2004, 153}, {2005, 74},  {2006, 154}, {2007, 155}, {2008, 153},
    {2009, 156}, {2010, 157}, {2011, 158}, {2012, 73},  {2013, 73},  {2014, 159}, {2015, 79},  {2016, 160}, {2017, 161},
    {2018, 73},  {2019, 162}, {2020, 163}, {2021, 161}, {2022, 73},  {2023, 156}, {2024, 161}, {2025, 73},  {2026, 156},
    {2027, 161}, {2028, 73},  {2029, 73},  {2030, 71},  {2031, 76},  {2032, 79},  {2033, 164}, {2034, 79},  {2035, 152},
    {2036, 73},  {2037, 71},  {2038, 76},  {2039, 71},  {2040, 165}, {2041, 165}, {2042, 73},  {2043, 79},  {2044, 161},
    {2045, 166}, {2046, 167}, {2047, 168}, {2048, 84},  {2049, 79},  {2050, 79},  {2051, 71},  {2052, 169}, {2053, 170},
    {2054, 171}, {2055, 76},  {2056, 153}, {2057, 74},  {2058, 73},  {2059, 160}, {2060, 73},  {2061, 79},  {2062, 79},
    {2063, 73},  {2064, 80},  {2065, 73},  {2066, 160}, {2067, 79},  {2068, 79},  {2069, 79},  {2070, 71},  {2071, 172},
    {2072, 76},  {2073, 73},  {2074, 161}, {2075, 73},  {2076, 73},  {2077, 153}, {2078, 173}, {2079, 73},  {2080, 160},
    {2081, 79},  {2082, 71},  {2083, 76},  {2084, 160}, {2085, 174}, {2086, 175}, {2087, 73},  {2088, 80},  {2089, 176},
    {2090, 176}, {2091, 176}, {2092, 177}, {2093, 177}, {2094, 153}, {2095, 157}, {2096, 178}, {2097, 179}, {2098, 179},
    {2099, 179}, {2100, 179}, {2101, 179}, {2102, 179}, {2103, 157}, {2104, 153}, {2105, 180}, {2106, 157}, {2107, 181},
    {2108, 84},  {2109, 176}, {2110, 28},  {2111, 157}, {2112, 28},  {2113, 182}, {2114, 179}, {2115, 183}, {2116, 157},
    {2117, 184}, {2118, 153}, {2119, 74},  {2120, 161}, {2121, 179}, {2122, 179}, {2123, 179}, {2124, 179}, {2125, 179},
    {2126, 153}, {2127, 180}, {2128, 80},  {2129, 180}, {2130, 80},  {2131, 157}, {2132, 153}, {2133, 157}, {2134, 180},
    {2135, 80},  {2136, 180}, {2137, 153}, {2138, 180}, {2139, 157}, {2140, 185}, {2141, 180}, {2142, 153}, {2143, 80},
    {2144, 186}, {2145, 157}, {2146, 187}, {2147, 153}, {2148, 180}, {2149, 80},  {2150, 76},  {2151, 76},  {2152, 76},
    {2153, 160}, {2154, 157}, {2155, 153}, {2156, 74},  {2157, 188}, {2158, 188}, {2159, 188}, {2160, 76},  {2161, 73},
    {3001, 189}, {3002, 190}, {3003, 191}, {3004, 192}, {3005, 193}, {3006, 80},  {3007, 180}, {3008, 157},
    {3009, 153}, {3010, 42},  {3011, 111}, {3012, 194}, {3013, 195}, {3014, 196}, {3015, 197}, {3016, 198},
    {3017, 199}, {3018, 161},
}};

// Pads with printf's "%5d" and then turns each blank into '0'. So 2146 gives " 2146" and then
// "02146", and -1 gives "   -1" and then "000-1", with the minus staying in place. A code with
// more than five digits prints at its full width.
std::string NativeSuffix(std::int32_t native_error) {
    // Sixteen bytes covers the widest int32, which is eleven characters with the minus sign, plus
    // the terminator.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%5d", native_error);
    std::string text = digits;
    std::replace(text.begin(), text.end(), ' ', '0');
    return " - Native error: " + text;
}

// Builds the full exception text as message, then filled arguments, then component prefix, then
// suffix. Native 2146 with {"XM"} selects message 187 and gives "AM/PM word expected, but 'XM'
// found - Native error: 02146". An unknown native selects "Unknown error", but the suffix still
// shows the native as given, so the failure site stays visible.
std::string Compose(std::int32_t native_error, std::initializer_list<KTblArg> args, std::string_view component) {
    // The lookup cannot fail: an absent native maps to 0. Message 0 has no slots, so passing
    // arguments with an unknown native raises std::logic_error for the arguments left over.
    const std::string_view message = KTblMessage(KTblErrorCodeOf(native_error));
    // With no arguments the message is used as written, so its slots stay as a literal %d or %s
    // and nothing is checked. With any argument, the count and kinds must match the slots exactly.
    std::string text = args.size() == 0
                           ? std::string(message)
                           : FormatKTblMessage(message, std::span<const KTblArg>(args.begin(), args.size()));
    // The component goes before the message, so the native suffix always ends the text.
    if (!component.empty()) text = std::string(component) + ": " + text;
    return text + NativeSuffix(native_error);
}

}  // namespace

// The range check comes first, so a negative or too-large code returns an empty view instead of
// indexing past the array. The table's empty entries return an empty view too, just as an
// out-of-range code does.
std::string_view KTblMessage(std::int32_t error_code) {
    if (error_code < 0 || error_code >= kKTblMessageCount) return {};
    return kMessages[static_cast<std::size_t>(error_code)];
}

// This is a binary search, so kNativeCodes must stay sorted by native, with each native listed
// once; a row added out of order could be missed. lower_bound gives the first row whose native is
// not below the one sought. For 2146 it lands on {2146, 187} and returns 187. For 87, which is
// absent, it lands on {1001, 71}, fails the equality test and returns 0.
std::int32_t KTblErrorCodeOf(std::int32_t native_error) {
    const auto it = std::lower_bound(kNativeCodes.begin(), kNativeCodes.end(), native_error,
                                     [](const NativeCodeEntry& e, std::int32_t n) { return e.native < n; });
    // The end check covers a native above every row, such as 5000, where lower_bound returns
    // end().
    return it != kNativeCodes.end() && it->native == native_error ? it->error_code : 0;
}

// Copies the natives in table order, which the sorted table makes ascending; reserve sizes the
// vector once for all rows.
std::vector<std::int32_t> KTblNativeCodes() {
    std::vector<std::int32_t> codes;
    codes.reserve(kNativeCodes.size());
    for (const NativeCodeEntry& e : kNativeCodes) codes.push_back(e.native);
    return codes;
}

std::string FormatKTblMessage(std::string_view format, std::span<const KTblArg> args) {
    std::string text;
    // used counts the arguments consumed so far. It is also the index of the next argument and,
    // after the loop, the number of slots found.
    std::size_t used = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A slot is '%' followed by d or s. Any other '%', including one at the very end, is
        // copied as plain text, and the i + 1 bound keeps the check from reading past the format.
        const bool slot = format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 'd' || format[i + 1] == 's');
        if (!slot) {
            text += format[i];
            continue;
        }
        // The pre-increment steps onto the slot letter, so the loop's own increment then moves
        // past the whole two-character slot.
        const bool number = format[++i] == 'd';
        // The count test comes first, so args[used] is never read past the end. A missing argument
        // and an argument of the wrong kind both raise, and the message names the 1-based
        // position.
        if (used == args.size() || args[used].IsNumber() != number)
            throw std::logic_error("FormatKTblMessage - argument " + std::to_string(used + 1) + " of \"" +
                                   std::string(format) + "\" is missing or not a " + (number ? "number" : "text"));
        // The argument is consumed only after its kind has been checked, so the error above names
        // the position that failed.
        const KTblArg& arg = args[used++];
        // Numbers print in plain decimal through std::to_string, with no padding or grouping.
        text += number ? std::to_string(arg.Number()) : arg.Text();
    }
    // Arguments left over after the last slot are an error just as missing ones are: 2 slots with
    // 3 arguments raise here.
    if (used != args.size())
        throw std::logic_error("FormatKTblMessage - " + std::to_string(args.size()) + " arguments for " +
                               std::to_string(used) + " slots of \"" + std::string(format) + "\"");
    return text;
}

// Compose runs while the Exception base is built, so a std::logic_error from mismatched arguments
// propagates before any KTblException exists. ErrorCode is looked up again from the native and is
// 0 for an unknown native, while NativeError keeps the code as given.
KTblException::KTblException(std::int32_t native_error, std::initializer_list<KTblArg> args, std::string_view component)
    : Exception(Compose(native_error, args, component)),
      FErrorCode(KTblErrorCodeOf(native_error)),
      FNativeError(native_error) {}

}  // namespace kelo
