/*
 * Checks a table read only and collects what it finds in a TableCheckReport. CheckTable opens the
 * table and turns a failed open into a single problem. It then records the opening warnings and
 * any space or BLOB records left past the table's end. Next it reads each record once, checking
 * that identifiers are in range and unique and that texts end. Indexes are checked only when every
 * record could be read. Finally the table is closed and the BLOB files are checked on their own.
 * Findings go to Problems, left-over space to Leaks, and Kind caps the repeats of one kind.
 */
#include "engine/TableCheck.h"

#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/Exception.h"
#include "engine/DataManager.h"
#include "engine/TableInfo.h"

namespace kelo {
namespace {

// Findings of one kind, capped at kMaxFindingsOfAKind lines and a line that counts the rest.
class Kind {
public:
    // Kinds that share one output interleave their lines in the order found. Each count line is
    // appended when its Kind is destroyed, so those lines come last, in reverse order of
    // declaration.
    explicit Kind(std::vector<std::string>& out) : out_(out) {}
    ~Kind() {
        if (dropped_ > 0) out_.push_back("... and " + std::to_string(dropped_) + " more like it");
    }
    Kind(const Kind&) = delete;
    Kind& operator=(const Kind&) = delete;
    void Add(std::string line) {
        // shown_ counts every Add, dropped ones included. Once the cap is reached, each further
        // line only raises dropped_.
        if (shown_++ < kMaxFindingsOfAKind) out_.push_back(std::move(line));
        else ++dropped_;
    }
    bool Any() const { return shown_ > 0; }

private:
    std::vector<std::string>& out_;
    std::size_t shown_ = 0, dropped_ = 0;
};

// The first sized field (string or wide string) of a non-null value without its terminating zero.
const FieldHeaderType* UnterminatedText(const std::byte* slot, const std::vector<FieldHeaderType>& fields,
                                        const RecordGeometry& g) {
    // Null fields are skipped. A string field ends if a zero byte lies anywhere within its size. A
    // wide field ends only if a zero byte pair lies at an even offset. For example, a 20-byte
    // field tests the pairs at offsets 0, 2, … 18.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldHeaderType& f = fields[i];
        if (f.type != ftString && f.type != ftWideString) continue;
        if (IsFieldNull(slot, g, static_cast<std::int32_t>(i))) continue;
        const std::byte* value = slot + g.fieldOffsets[i];
        bool ended = false;
        if (f.type == ftString) {
            ended = std::memchr(value, 0, static_cast<std::size_t>(f.size)) != nullptr;
        } else {
            for (std::int32_t k = 0; k + 1 < f.size && !ended; k += 2)
                ended = value[k] == std::byte{0} && value[k + 1] == std::byte{0};
        }
        if (!ended) return &f;
    }
    return nullptr;
}

// Reads every record once: checksum, identifier, texts. Returns whether all of them read.
bool CheckRecords(TKeloDataManager& dm, TableCheckReport& report) {
    const RecordGeometry& g = dm.Geometry();
    const std::int32_t count = dm.tableHeader().recordCount;
    // Only the first holder is stored, so every later record with that identifier is reported
    // against the first one.
    std::unordered_map<std::uint32_t, std::int32_t> owner;  // identifier -> first record holding it
    bool all_read = true;
    Kind unreadable(report.Problems), identifiers(report.Problems), texts(report.Problems);
    // A record that raises on reading is reported and skipped, and the loop goes on.
    // RecordsChecked counts only the records that were read.
    for (std::int32_t p = 0; p < count; ++p) {
        const std::byte* slot = nullptr;
        try {
            slot = dm.GetRecordDataPtr(p);
        } catch (const Exception& e) {
            unreadable.Add("record " + std::to_string(p) + ": " + e.what());
            all_read = false;
            continue;
        }
        ++report.RecordsChecked;
        const std::uint32_t id = GetRecordId(slot, g);
        // Identifiers are handed out from 1; 0 is what a zeroed slot holds.
        if (id == 0 || id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            identifiers.Add("record " + std::to_string(p) + ": identifier " + std::to_string(id) +
                            " is outside 1..2147483647");
        else if (const auto [it, fresh] = owner.emplace(id, p); !fresh)
            identifiers.Add("records " + std::to_string(it->second) + " and " + std::to_string(p) +
                            " both have identifier " + std::to_string(id));
        if (const FieldHeaderType* f = UnterminatedText(slot, dm.fieldHeaders(), g))
            texts.Add("record " + std::to_string(p) + ": field \"" + f->name + "\" has no end within its " +
                      std::to_string(f->size) + " bytes");
    }
    return all_read;
}

// One index: a permutation of the records, in order, and for unique indexes no two equal keys.
void CheckOneIndex(IndexSet& indexes, std::int32_t n, std::int32_t count, std::int32_t slot_size,
                   TKeloDataManager& dm, TableCheckReport& report) {
    const IndexHeaderType& header = indexes.Header(n);
    const std::string name = "index \"" + header.name + "\": ";
    // The stages run in order, and each failing stage returns. Checking the order and the keys
    // both assume that the positions are a permutation of the records.
    const PositionArray& positions = indexes.Positions(n, count);
    if (positions.Size() != static_cast<std::size_t>(count)) {
        report.Problems.push_back(name + "holds " + std::to_string(positions.Size()) + " entries for " +
                                  std::to_string(count) + " records");
        return;
    }
    std::vector<bool> seen(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < positions.Size(); ++k) {
        const std::int32_t p = positions.At(k);
        if (p < 0 || p >= count || seen[static_cast<std::size_t>(p)]) {
            report.Problems.push_back(name + "entry " + std::to_string(k) + " (record " + std::to_string(p) +
                                      ") is outside the records or repeated");
            return;
        }
        seen[static_cast<std::size_t>(p)] = true;
    }
    // CheckIndex gives the first entry out of order, or a negative value when all entries are in
    // order.
    if (const std::int32_t k = indexes.CheckIndex(n, count); k >= 0) {
        report.Problems.push_back(name + "entry " + std::to_string(k) + " sorts before the entry above it");
        return;
    }
    if (!(header.indexOptions & (ixUnique | ixPrimary))) return;
    // The key is a copy of the whole record slot. UpperBound gives the end of the run of entries
    // whose key equals it, starting at k. For example, with k = 3 and upper = 6, the entries 3 to
    // 5 share a key: one line names the first two records, and k moves on to 6.
    std::vector<std::byte> key(static_cast<std::size_t>(slot_size));
    Kind duplicates(report.Problems);
    for (std::size_t k = 0; k < positions.Size();) {
        const std::int32_t p = positions.At(k);
        std::memcpy(key.data(), dm.GetRecordDataPtr(p), key.size());
        const std::int32_t upper = indexes.UpperBound(n, key.data(), -1, count);
        if (upper - static_cast<std::int32_t>(k) > 1)
            duplicates.Add(name + "records " + std::to_string(p) + " and " + std::to_string(positions.At(k + 1)) +
                           " have the same key in a unique index");
        // Taking the max with k + 1 keeps the loop moving even when upper is not past k.
        k = static_cast<std::size_t>(std::max(upper, static_cast<std::int32_t>(k) + 1));
    }
}

// An index that raises is reported and the loop goes on. IndexesChecked counts every index whose
// check finished without raising, whether it found problems or not.
void CheckIndexes(TKeloDataManager& dm, TableCheckReport& report) {
    IndexSet& indexes = *dm.Indexes();
    const std::int32_t count = dm.tableHeader().recordCount;
    for (std::int32_t n = 0; n < indexes.Count(); ++n) {
        try {
            CheckOneIndex(indexes, n, count, dm.Geometry().recInfoBufferSize, dm, report);
            ++report.IndexesChecked;
        } catch (const Exception& e) {
            report.Problems.push_back("index \"" + indexes.Header(n).name + "\" cannot be checked: " + e.what());
        }
    }
}

// When CheckTableBlobs raises, its message becomes the only BLOB problem and the count comes from
// a default-constructed report. uncounted_records passes on the BLOB records of an interrupted
// write.
void CheckBlobs(TAbstractPlainFileSystem& files, const std::string& table_name, const std::string& password,
                TableCheckReport& report, std::int32_t uncounted_records = 0) {
    BlobCheckReport blobs;
    try {
        blobs = CheckTableBlobs(files, table_name, password, uncounted_records);
    } catch (const Exception& e) {
        blobs.Problems.push_back(e.what());
    }
    report.Problems.insert(report.Problems.end(), blobs.Problems.begin(), blobs.Problems.end());
    report.BlobValuesChecked = blobs.ValuesChecked;
}

}  // namespace

TableCheckReport CheckTable(TAbstractPlainFileSystem& files, const std::string& table_name,
                            const std::string& password) {
    TableCheckReport report;
    TKeloDataManager dm(table_name, files);
    // Read only, with the password set before OpenTable, so that opening can test it.
    dm.SetReadOnly(true);
    dm.SetFastOpen(true);  // one pass over the records: no point in caching them
    dm.SetPassword(password);
    std::int32_t opened = kOpenFilesFailed;
    try {
        opened = dm.OpenTable();
    } catch (const Exception& e) {
        // A table that must be converted before use cannot be opened read only.
        report.Problems.push_back(e.what());
        return report;
    }
    switch (opened) {
        case kOpenOk: break;
        case kOpenNoTable: report.Problems.push_back("the table's file \"" + table_name + ".dat\" is missing"); return report;
        // With an empty password the records cannot be read, so they are marked skipped, but the
        // BLOB files are still checked.
        case kOpenWrongPassword:
            if (password.empty()) {
                report.RecordsSkipped = true;
                CheckBlobs(files, table_name, password, report);
            } else {
                report.Problems.push_back("the table password is wrong, or the records it is tested on are damaged");
            }
            return report;
        default: report.Problems.push_back(dm.LastOpenError()); return report;
    }
    // What opening repaired in memory: index definitions dropped, arrays rebuilt (a stale file is
    // rebuilt without a warning: a writer was stopped before it wrote the file). The stored arrays
    // are read now, so that those found unsound are told even when the records cannot be read.
    dm.Indexes()->ReadStoredArrays(dm.tableHeader().recordCount);
    for (const std::string& warning : dm.OpenWarnings()) report.Problems.push_back(warning);
    // used is the header plus one slot per record. For example, a 512-byte header and 5 slots of
    // 100 bytes give 1012, so a 1100-byte file reports 88 bytes.
    const std::int64_t used = dm.tableHeaderSize() + std::int64_t{dm.tableHeader().recordCount} * dm.Geometry().recInfoBufferSize;
    if (const std::int64_t size = dm.DataFileSize(); size > used)
        report.Leaks.push_back(std::to_string(size - used) + " bytes after the last record of \"" + table_name +
                               ".dat\" (left by an interrupted write)");
    const std::int32_t uncounted_blob_records = dm.BlobRecordsOfAnInterruptedWrite();
    if (uncounted_blob_records > 0)
        report.Leaks.push_back(std::to_string(uncounted_blob_records) +
                               " BLOB records past the table's end (left by an interrupted write)");
    // Indexes order records, so they are checked only when every record could be read.
    if (CheckRecords(dm, report))
        CheckIndexes(dm, report);
    else
        report.Problems.push_back("indexes not checked: records they order cannot be read");
    dm.CloseTable();  // the BLOB check opens the files itself
    // The BLOB check is given the count of uncounted BLOB records so that it can take them into
    // account.
    CheckBlobs(files, table_name, password, report, uncounted_blob_records);
    return report;
}

}  // namespace kelo
