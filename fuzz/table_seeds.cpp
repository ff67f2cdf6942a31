// Writes the seed corpora of the table fuzz targets into <dir>/seeds_<target>/: small valid
// tables (every field type, an encrypted one under fuzz::kTablePassword, an empty one and one in
// the old short-name layout), as T.dat alone and as T.dat with T.idx.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "engine/DataManager.h"
#include "filestore/FileBytes.h"
#include "fuzz/FuzzTable.h"

namespace {

using namespace kelo;

void Seed(const std::string& dir, const std::string& target, const std::string& name, const std::string& bytes) {
    const std::string folder = dir + "/seeds_" + target;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
}

// A table "T" of the fields with count records (texts short, numbers from the identifier).
std::string MakeTable(const std::vector<FieldDefinition>& fields, const std::string& password, int count) {
    TMemoryPlainFileSystem files("MEMORY");
    {
        TKeloDataManager dm("T", files);
        dm.SetEncrypted(!password.empty());
        dm.SetPassword(password);
        dm.CreateTable(fields, {}, false, 1000);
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
        }
    }
    return ReadFileBytes(files, "T.dat") + std::string(fuzz::kIndexMarker) + ReadFileBytes(files, "T.idx");
}

// The old layout (below version 4.49): a 56-byte table header and 32-byte field headers.
std::string OldTable() {
    TableHeaders headers;
    headers.table.version = 4.0;
    headers.table.sequenceName = "Nr";
    headers.table.fieldCount = 2;
    headers.table.recordCount = 2;
    headers.table.sequenceValue = 2;
    headers.fields = {{"Qty", ftInteger, 4, false}, {"Code", ftString, 6, true}};
    const RecordGeometry g = RecordGeometry::Compute(headers.fields, headers.table.version);
    const std::vector<std::byte> head = headers.Encode();
    std::string bytes(reinterpret_cast<const char*>(head.data()), head.size());
    for (std::uint32_t id = 1; id <= 2; ++id) {
        std::vector<std::byte> slot(static_cast<std::size_t>(g.recInfoBufferSize));
        StoreLE<std::int32_t>(slot.data(), static_cast<std::int32_t>(100 + id));
        slot[4] = std::byte{'x'};
        SetRecordId(slot.data(), g, id);
        bytes.append(reinterpret_cast<const char*>(slot.data()), slot.size());
    }
    return bytes;
}

void Run(const std::string& dir) {
    std::vector<FieldDefinition> every;
    for (const TSupportedFieldType& type : GetSupportedFieldTypes()) {
        const std::int32_t declared = type.Type == ftString ? 8 : type.Type == ftWideString ? 4 : type.Type == ftBytes ? 3 : 0;
        every.push_back({std::string("F_") + type.SqlName, type.Type, declared, false});
    }
    const std::vector<FieldDefinition> small = {{"Name", ftString, 10}, {"Amount", ftFloat}, {"Qty", ftInteger}};
    const std::pair<const char*, std::string> tables[] = {
        {"every_type", MakeTable(every, "", 4)},
        {"encrypted", MakeTable(small, std::string(fuzz::kTablePassword), 3)},
        {"empty", MakeTable(small, "", 0)},
        {"old_layout", OldTable()},
    };
    for (const auto& [name, bytes] : tables) {
        Seed(dir, "table_check", name, bytes);
        Seed(dir, "table_header", name, bytes.substr(0, bytes.find(fuzz::kIndexMarker)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_table_seeds DIR\n");
        return 2;
    }
    try {
        Run(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_table_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
