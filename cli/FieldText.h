// Field values as the tool reads and writes them: UTF-8 text in one form per type. DATE is
// YYYY-MM-DD, TIME HH:MM:SS.mmm, DATETIME YYYY-MM-DDTHH:MM:SS.mmm, LOGICAL true or false, BYTES
// base64, numbers in C-locale notation with every digit a double needs to read back equal (BCD
// with up to four decimals), texts as they are. A null value has no text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/RecordSlots.h"
#include "engine/TableFormat.h"

namespace kelo::cli {

// A text that does not fit its field; what() says why ("not a whole number", ...).
class FieldTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a value is written in JSON: a number, true/false, or a string.
enum class JsonKind { Number, Boolean, Text };
JsonKind JsonKindOf(TFieldType type);

// Whether the tool can read and write the type in a record (the BLOB types live elsewhere).
bool IsRecordFieldType(TFieldType type);

// The text of stored field field_no of a record slot; nothing for null. Raises FieldTextError
// for a stored value that has no text (a date and time without a day number).
std::optional<std::string> FieldToText(const std::byte* slot, const RecordGeometry& g, const FieldHeaderType& field,
                                       std::int32_t field_no);
// Stores text in field field_no of a record slot and clears its null flag. Raises FieldTextError.
void TextToField(const std::string& text, std::byte* slot, const RecordGeometry& g, const FieldHeaderType& field,
                 std::int32_t field_no);

// Appends a Unicode code point to UTF-8 text.
void AppendUtf8(std::string& out, char32_t code);

// A record identifier (the AUTOINC column): 1 to 2147483647.
std::uint32_t TextToRecordId(const std::string& text);

}  // namespace kelo::cli
