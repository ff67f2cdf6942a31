// T.idx of a fixed valid table (fuzz::IndexedTable: every field type, three indexes) from the
// input. Opened read only, every index the table answers with must be a permutation of the
// records, and one built at the open must be in order. Opened for writing, the index file is
// mended where needed; the file then left must open again without a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "engine/DataManager.h"
#include "fuzz/FuzzTable.h"

namespace {

using namespace kelo;

// T.dat, T.bif and T.bdf of the fixed table.
struct FixedFiles {
    std::string dat, bif, bdf;
};

const FixedFiles& Fixed() {
    static const FixedFiles fixed = [] {
        const auto files = fuzz::IndexedTable();
        return FixedFiles{ReadFileBytes(*files, "T.dat"), ReadFileBytes(*files, "T.bif"), ReadFileBytes(*files, "T.bdf")};
    }();
    return fixed;
}

void RequireSoundIndexes(TKeloDataManager& dm) {
    IndexSet& indexes = *dm.Indexes();
    const std::int32_t count = dm.tableHeader().recordCount;
    std::vector<std::int32_t> all(static_cast<std::size_t>(count));
    std::iota(all.begin(), all.end(), 0);
    indexes.ReadStoredArrays(count);  // arrays are otherwise read when first used
    for (std::int32_t n = 0; n < indexes.Count(); ++n) {
        const bool loaded = indexes.IsUpdated(n);
        std::vector<std::int32_t> entries = indexes.Positions(n, count).ToVector();
        std::sort(entries.begin(), entries.end());
        if (entries != all) std::abort();
        if (!loaded && indexes.CheckIndex(n, count) >= 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FixedFiles& fixed = Fixed();
    TMemoryPlainFileSystem files("MEMORY");
    WriteFileBytes(files, "T.dat", fixed.dat);
    WriteFileBytes(files, "T.bif", fixed.bif);
    WriteFileBytes(files, "T.bdf", fixed.bdf);
    WriteFileBytes(files, "T.idx", std::string_view(reinterpret_cast<const char*>(data), size));
    for (const bool read_only : {true, false}) {
        TKeloDataManager dm("T", files);
        dm.SetReadOnly(read_only);
        if (dm.OpenTable() != kOpenOk) std::abort();
        RequireSoundIndexes(dm);
        dm.CloseTable();
    }
    TKeloDataManager again("T", files);
    again.SetReadOnly(true);
    if (again.OpenTable() != kOpenOk || !again.OpenWarnings().empty()) std::abort();
    RequireSoundIndexes(again);
    return 0;
}
