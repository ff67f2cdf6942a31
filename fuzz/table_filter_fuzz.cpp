// The filter language over a fixed table (fuzz::IndexedTable: every field type, memo values). The
// input is the filter text, then a record slot's bytes: its last slot-size bytes (an input
// shorter than a slot is text alone over a slot of zeros). The text is read by PreParse (what a
// text that fails leaves is still evaluated), the list evaluated over the whole table, each
// record's own test must agree with its entry, and the fuzzed slot is tested alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "engine/SearchParser.h"
#include "engine/TableSearch.h"
#include "fuzz/FuzzTable.h"

namespace {

using namespace kelo;

// The fixed table, open read only for the whole run.
struct OpenTable {
    std::unique_ptr<TMemoryPlainFileSystem> files = fuzz::IndexedTable();
    TKeloDataManager dm{"T", *files};
    std::unique_ptr<TableSearchTarget> target;

    OpenTable() {
        dm.SetReadOnly(true);
        if (dm.OpenTable() != kOpenOk) std::abort();
        target = std::make_unique<TableSearchTarget>(dm);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    static OpenTable table;
    TKeloDataManager& dm = table.dm;
    const auto slot_size = static_cast<std::size_t>(dm.Geometry().recInfoBufferSize);
    const std::size_t text_size = size >= slot_size ? size - slot_size : size;
    const std::string text(reinterpret_cast<const char*>(data), text_size);
    std::vector<std::byte> slot(slot_size);
    if (size >= slot_size) std::memcpy(slot.data(), data + text_size, slot_size);

    for (const TFilterOptions options : {TFilterOptions{0}, TFilterOptions{foCaseInsensitive | foNoPartialCompare}}) {
        TSearchParser parser(*table.target);
        parser.SetFilterOptions(options);
        try {
            parser.PreParse(text);
        } catch (const Exception&) {
        }
        if (parser.Operations().empty()) return 0;
        parser.Parse();
        const std::int32_t count = dm.tableHeader().recordCount;
        if (parser.Result().bitCount() != count) std::abort();
        std::vector<std::byte> record(slot_size);
        for (std::int32_t r = 0; r < count; ++r) {
            std::memcpy(record.data(), dm.GetRecordDataPtr(r), slot_size);
            if (parser.IsRecordMatches(record.data()) != (parser.Result().GetBit(r) == 1)) std::abort();
        }
        try {
            parser.IsRecordMatches(slot.data());
        } catch (const Exception&) {
        }
    }
    return 0;
}
