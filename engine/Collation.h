// Key comparison for indexes: text in the engine locale's order (AnsiCompare, the order SQL
// comparison uses too), and the order of every indexable field type within record slots
// (RecordSlots.h). Nothing here writes to the bytes it compares, so cached records and callers'
// buffers can be compared directly. Not for several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/RecordSlots.h"
#include "engine/TableFormat.h"
#include "platform/Locale.h"

namespace kelo {

// One key field of an index, resolved against the table's fields.
struct KeyField {
    std::int32_t field = -1;  // field number; -1 is the sequence (the record identifier)
    TFieldType type = ftUnknown;
    std::int32_t offset = 0;  // of the value within the slot
    std::int32_t size = 0;    // bytes of the value in the slot
    bool descending = false;
    bool case_insensitive = false;
};

class Collation {
public:
    explicit Collation(const EngineLocale& locale);

    // Zero-terminated 8-bit texts of at most size bytes (a text without a zero byte ends at size).
    int CompareText(const std::byte* a, const std::byte* b, std::size_t size, bool case_insensitive) const;
    // Zero-terminated UTF-16 texts (little-endian code units) of at most size bytes.
    int CompareWideText(const std::byte* a, const std::byte* b, std::size_t size, bool case_insensitive) const;
    // Whether two characters are the same one, with or without regard to case (LIKE matching).
    bool SameCharacter(std::uint8_t a, std::uint8_t b, bool case_insensitive) const {
        const char x = static_cast<char>(a), y = static_cast<char>(b);
        return AnsiCompare(locale_, std::string_view(&x, 1), std::string_view(&y, 1), case_insensitive) == 0;
    }
    bool SameWideCharacter(char16_t a, char16_t b, bool case_insensitive) const {
        return AnsiCompareWide(locale_, std::u16string_view(&a, 1), std::u16string_view(&b, 1), case_insensitive) == 0;
    }
    // Two stored values of one field, ascending (< 0, 0, > 0); nulls are the caller's.
    int CompareValues(const KeyField& key, const std::byte* a, const std::byte* b) const;
    // Two record slots by an index's key fields in order, directions applied.
    int CompareKeys(std::span<const KeyField> keys, const RecordGeometry& geometry, const std::byte* a,
                    const std::byte* b) const;

private:
    EngineLocale locale_;
    mutable std::u16string wide_a_, wide_b_;  // units of the compared wide texts, reused
};

}  // namespace kelo
