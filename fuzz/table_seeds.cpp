// Writes the seed corpora of the table fuzz targets into <dir>/seeds_<target>/: small valid
// tables (every field type, an encrypted one under fuzz::kTablePassword, an empty one, one with
// indexes and BLOB values, one in the old short-name layout), as T.dat alone and as T.dat with
// T.idx; the T.idx of the indexed table; T.bif with T.bdf at every compression level, encrypted
// and in both layouts; filter texts with a record slot of the indexed table.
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

// T.dat, then "#IDX" and T.idx.
std::string TableInput(TAbstractPlainFileSystem& files) {
    return ReadFileBytes(files, "T.dat") + std::string(fuzz::kIndexMarker) + ReadFileBytes(files, "T.idx");
}

// The settings byte and field count byte of the BLOB index target, T.bif, "#BDF" and T.bdf;
// old_layout writes T.bif again as a table below the compressed-index version would have it.
std::string BlobIndexInput(TAbstractPlainFileSystem& files, std::int32_t blob_fields, TCompressionLevel level,
                           bool encrypted, bool old_layout) {
    std::string bif = ReadFileBytes(files, "T.bif");
    const std::string bdf = ReadFileBytes(files, "T.bdf");
    if (old_layout) {
        const auto image = DecodeBlobIndexFile(std::as_bytes(std::span(bif)), kCurrentVersion, blob_fields, level,
                                               static_cast<std::int64_t>(bdf.size()));
        const std::vector<std::byte> plain = EncodeBlobIndexFile(image, 1.0);
        bif.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
    }
    std::string input;
    input += static_cast<char>(level | (old_layout ? 4 : 0) | (encrypted ? 8 : 0));
    input += static_cast<char>(blob_fields);
    return input + bif + std::string(fuzz::kBlobDataMarker) + bdf;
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
    const std::vector<FieldDefinition> small = {{"Name", ftString, 10}, {"Amount", ftFloat}, {"Qty", ftInteger}};
    const std::vector<FieldDefinition> memo = {{"Name", ftString, 10}, {"Notes", ftMemo}, {"Data", ftBlob}};
    const auto every_type = fuzz::MakeTable(fuzz::EveryTypeFields(), {}, "", 4);
    const auto encrypted = fuzz::MakeTable(small, {}, std::string(fuzz::kTablePassword), 3);
    const auto empty = fuzz::MakeTable(small, {}, "", 0);
    const auto indexed = fuzz::IndexedTable();
    const std::pair<const char*, std::string> tables[] = {
        {"every_type", TableInput(*every_type)},
        {"encrypted", TableInput(*encrypted)},
        {"empty", TableInput(*empty)},
        {"indexed", TableInput(*indexed)},
        {"old_layout", OldTable()},
    };
    for (const auto& [name, bytes] : tables) {
        Seed(dir, "table_check", name, bytes);
        Seed(dir, "table_header", name, bytes.substr(0, bytes.find(fuzz::kIndexMarker)));
    }

    // T.idx of the table the index target holds: as written, stale, cut after the definitions.
    const std::string idx = ReadFileBytes(*indexed, "T.idx");
    std::string stale = idx;
    stale[0] = static_cast<char>(stale[0] + 1);
    Seed(dir, "table_index", "indexed", idx);
    Seed(dir, "table_index", "stale", stale);
    Seed(dir, "table_index", "cut", idx.substr(0, idx.size() - 4 * 6 * 2));

    // Every BLOB field type, compressed at every level and not, encrypted, in both T.bif layouts.
    const std::int32_t every_blob_fields = 4;
    Seed(dir, "blob_index", "indexed_fastest", BlobIndexInput(*indexed, every_blob_fields, clFastest, false, false));
    Seed(dir, "blob_index", "indexed_old_layout", BlobIndexInput(*indexed, every_blob_fields, clFastest, false, true));
    for (const TCompressionLevel level : {clNone, clDefault, clMax}) {
        const auto table = fuzz::MakeTable(memo, {}, "", 4, level);
        Seed(dir, "blob_index", "memo_level_" + std::to_string(level), BlobIndexInput(*table, 2, level, false, false));
    }
    const auto memo_encrypted = fuzz::MakeTable(memo, {}, std::string(fuzz::kTablePassword), 4, clFastest);
    Seed(dir, "blob_index", "memo_encrypted", BlobIndexInput(*memo_encrypted, 2, clFastest, true, false));
    Seed(dir, "blob_index", "memo_encrypted_old", BlobIndexInput(*memo_encrypted, 2, clFastest, true, true));

    // Filters over the target's table (fields "F_" and the type's SQL name), each with a record's slot.
    const char* const filters[] = {
        "F_INTEGER = 15838",
        "F_INTEGER > 7919 and not F_STRING = 'a3' or F_AUTOINC is null",
        "(F_STRING like 'a%' or F_WIDESTRING <> '') and F_DATE >= 2000-01-01",
        "F_MEMO like '%value 3%' or F_FMTMEMO not like 'v%'",
        "[F_FLOAT] < 1.5 and F_LOGICAL = false and F_CURRENCY <> 2",
        "not (F_SMALLINT = 3 or F_WORD is not null) and F_LARGEINT > -1",
        "F_TIME < '12:00:00' or F_DATETIME = '2001-02-03 04:05:06' or F_BCD = 1",
        "F_BYTES = 'ab' or ID > 2",
        "F_STRING = 'A*'",
    };
    TKeloDataManager dm("T", *indexed);
    dm.SetReadOnly(true);
    if (dm.OpenTable() != kOpenOk) throw Exception("the filter table does not open");
    const auto slot_size = static_cast<std::size_t>(dm.Geometry().recInfoBufferSize);
    for (std::size_t i = 0; i < std::size(filters); ++i) {
        const std::byte* slot = dm.GetRecordDataPtr(static_cast<std::int32_t>(i % 6));
        Seed(dir, "table_filter", "filter_" + std::to_string(i),
             filters[i] + std::string(reinterpret_cast<const char*>(slot), slot_size));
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
