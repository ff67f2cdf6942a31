// For the engine's tests: bytes written by hand, and a table of every storable field type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/TableFormat.h"

namespace kelo {

// "4F 56 0a" -> the bytes; blanks and line breaks are ignored.
inline std::vector<std::byte> HexBytes(std::string_view text) {
    std::vector<std::byte> out;
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::byte>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// One field of every type a table can hold; the first is the visible sequence.
inline std::vector<FieldDefinition> EveryTypeFields() {
    std::vector<FieldDefinition> fields;
    for (const TSupportedFieldType& type : GetSupportedFieldTypes()) {
        const std::int32_t declared = type.Type == ftString ? 20 : type.Type == ftWideString ? 10 : type.Type == ftBytes ? 6 : 0;
        fields.push_back({std::string("F_") + type.SqlName, type.Type, declared, type.Type == ftInteger});
    }
    return fields;
}

}  // namespace kelo
