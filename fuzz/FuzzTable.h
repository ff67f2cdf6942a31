// Shared by the table fuzz targets and their seed generator: the table's files in memory, made
// from the input (T.dat, then T.idx after a marker), the password of the encrypted seeds, and the
// small tables the seeds and the fixed parts of some inputs come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "engine/DataManager.h"
#include "filestore/FileBytes.h"
#include "filestore/MemoryFile.h"

namespace kelo::fuzz {

inline constexpr std::string_view kTablePassword = "fuzz key";
// Separates T.dat from T.idx in the input of the whole-table target.
inline constexpr std::string_view kIndexMarker = "#IDX";
// Separates T.bif from T.bdf in the input of the BLOB index target.
inline constexpr std::string_view kBlobDataMarker = "#BDF";

// The input before the marker and after it (empty without one).
inline std::pair<std::string_view, std::string_view> SplitInput(const std::uint8_t* data, std::size_t size,
                                                                 std::string_view marker) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t at = input.find(marker);
    if (at == std::string_view::npos) return {input, {}};
    return {input.substr(0, at), input.substr(at + marker.size())};
}

// Table "T" in memory: T.dat is the input up to the marker, T.idx what follows it (empty without one).
inline std::unique_ptr<TMemoryPlainFileSystem> TableFromInput(const std::uint8_t* data, std::size_t size) {
    auto files = std::make_unique<TMemoryPlainFileSystem>("MEMORY");
    const auto [dat, idx] = SplitInput(data, size, kIndexMarker);
    WriteFileBytes(*files, "T.dat", dat);
    WriteFileBytes(*files, "T.idx", idx);
    return files;
}

// One field of every type a table can hold, named "F_" and the type's SQL name (F_INTEGER).
inline std::vector<FieldDefinition> EveryTypeFields() {
    std::vector<FieldDefinition> every;
    for (const TSupportedFieldType& type : GetSupportedFieldTypes()) {
        const std::int32_t declared = type.Type == ftString ? 8 : type.Type == ftWideString ? 4 : type.Type == ftBytes ? 3 : 0;
        every.push_back({std::string("F_") + type.SqlName, type.Type, declared, false});
    }
    return every;
}

// A table "T" of the fields with count records, made the same way every time (its state too):
// texts "a" and a digit, numbers from the identifier, the first field of record 1 null, and in
// every BLOB field of every record but the first a value that grows with the record.
inline std::unique_ptr<TMemoryPlainFileSystem> MakeTable(const std::vector<FieldDefinition>& fields,
                                                         const std::vector<IndexDefinition>& indexes,
                                                         const std::string& password, int count,
                                                         TCompressionLevel level = clNone) {
    auto files = std::make_unique<TMemoryPlainFileSystem>("MEMORY");
    TKeloDataManager dm("T", *files);
    dm.SetEncrypted(!password.empty());
    dm.SetPassword(password);
    dm.SetBlobCompression(level);
    dm.CreateTable(fields, indexes, false, 1000);
    if (dm.OpenTable() != kOpenOk) throw Exception("the seed table does not open");
    const RecordGeometry& g = dm.Geometry();
    for (int i = 0; i < count; ++i) {
        std::vector<std::byte> slot(static_cast<std::size_t>(g.recInfoBufferSize));
        const std::uint32_t id = dm.NextRecordId();
        for (std::size_t f = 0; f < dm.fieldHeaders().size(); ++f) {
            std::byte* value = slot.data() + g.fieldOffsets[f];
            const FieldHeaderType& field = dm.fieldHeaders()[f];
            if (field.type == ftString && field.size > 2) value[0] = std::byte{'a'}, value[1] = static_cast<std::byte>('0' + id % 10);
            else if (field.size >= 4) StoreLE<std::uint32_t>(value, id * 7919u);
        }
        SetRecordId(slot.data(), g, id);
        if (i == 1) SetFieldNull(slot.data(), g, 0, true);
        dm.ovAddRecord(slot.data(), 0);
        for (std::size_t f = 0; i > 0 && f < dm.fieldHeaders().size(); ++f) {
            if (!IsBlobFieldType(dm.fieldHeaders()[f].type)) continue;
            std::string value;
            for (int k = 0; k < i; ++k) value += "value " + std::to_string(id) + " of " + dm.fieldHeaders()[f].name + "; ";
            dm.ovWriteBLOBValue(std::as_bytes(std::span(value)), static_cast<std::int32_t>(f), i);
        }
    }
    dm.CloseTable();
    return files;
}

// The table of every field type with an index of each kind (unique, without case, descending
// over two fields) and zlib-compressed BLOB values: the fixed T.dat, T.bif and T.bdf of the
// index and filter targets.
inline std::unique_ptr<TMemoryPlainFileSystem> IndexedTable() {
    return MakeTable(EveryTypeFields(),
                     {{"ByNumber", "F_INTEGER", ixUnique, "", ""},
                      {"ByText", "F_STRING", ixCaseInsensitive, "", "F_STRING"},
                      {"ByDateText", "F_DATE;F_WIDESTRING", 0, "F_DATE", ""}},
                     "", 6, clFastest);
}

}  // namespace kelo::fuzz
