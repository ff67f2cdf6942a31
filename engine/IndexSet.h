// The indexes of one open table: their headers, one PositionArray each, building by sorting,
// maintenance as records are added, updated and deleted, key searches and order checks, and
// T.idx read and written with its recovery. Records are read through a RecordSource; the caller
// holds the data manager's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "engine/Collation.h"
#include "engine/PositionArray.h"
#include "engine/RecordSlots.h"
#include "engine/TableFile.h"
#include "engine/TableFormat.h"

namespace kelo {

// A change refused because a unique or primary index already holds its key.
class KeyViolation : public Exception {
public:
    // where + " - key violation." followed by the table's and the index's names, a line each.
    KeyViolation(const std::string& where, const std::string& table_name, const std::string& index_name);
};

// The slot of a physical record; the pointer stays valid until the next call.
using RecordSource = std::function<const std::byte*(std::int32_t rec_pos)>;
// Progress of an index build: start (0), rising percentages, finish (100).
using BuildProgress = std::function<void(double percent_done, bool start, bool finish)>;

// What reading T.idx found.
struct IndexLoadResult {
    bool rewrite = false;               // the file no longer describes the indexes in memory
    std::vector<std::string> warnings;  // each index definition dropped and each array rebuilt, one line each
};

// Temporary indexes ("$_IDX_" + a number) are never stored.
bool IsTemporaryIndexName(const std::string& name);

class IndexSet {
public:
    // fields, geometry and sequence_name describe the open table and must outlive this set.
    IndexSet(const std::vector<FieldHeaderType>& fields, const RecordGeometry& geometry,
             const std::string& sequence_name, double version, RecordSource records, const EngineLocale& locale);

    // Told of each stored array found unsound after the open, when it is first used (one line;
    // the index is rebuilt).
    std::function<void(const std::string& warning)> OnArrayRejected;

    std::int32_t Count() const { return static_cast<std::int32_t>(headers_.size()); }
    const IndexHeaderType& Header(std::int32_t n) const { return headers_[static_cast<std::size_t>(n)]; }
    std::int32_t IndexNo(const std::string& name) const;  // -1 when there is none (ASCII case ignored)
    bool IsIndexExists(const std::string& name) const { return IndexNo(name) >= 0; }
    bool IsUpdated(std::int32_t n) const { return updated_[static_cast<std::size_t>(n)]; }

    // Field lists separated by "," or ";"; raises engine error 1067 for a field that does not exist.
    void AddIndex(const std::string& name, const std::string& fields, std::uint8_t options,
                  const std::string& desc_fields, const std::string& case_ins_fields, std::int32_t record_count);
    // sort_orders: "up"/"down", case_ins: "yes"/"no" per field. Builds the new index at once.
    void InternalAddIndex(const std::string& name, const std::vector<std::string>& field_names,
                          const std::vector<std::string>& sort_orders, const std::vector<std::string>& case_ins,
                          std::uint8_t options, bool ignore_case, bool descending, std::int32_t record_count);
    std::int32_t DeleteIndex(const std::string& name);
    // The sequence index "@" + sequence name, unique, as index 0; built when first used.
    void CreateSequenceIndex();
    // For every field that can be a key: "@@" + name (without case) for text fields, then "@" +
    // name. Names that exist already are left alone. The new indexes are out of date.
    void CreateAutoIndexes();
    // Adds an index named "$_IDX_" + a random number that no index has, and returns its name.
    std::string CreateTemporaryIndex(const std::string& fields, const std::string& desc_fields,
                                     const std::string& case_ins_fields, std::int32_t record_count);

    void BuildIndex(std::int32_t n, std::int32_t record_count);
    // Builds every out-of-date index, all from one pass over the records.
    void UpdateAll(std::int32_t record_count);
    // An index marked out of date is rebuilt when next needed (its stored array is not read).
    void MarkOutOfDate(std::int32_t n);
    void MarkAllOutOfDate();
    // Told of each build (a sort of whole indexes); not of the placing of added records.
    BuildProgress OnBuildProgress;
    // Marks every index but keep out of date, so that changes maintain keep alone.
    void DeferAllBut(std::int32_t keep);
    // The order of index n, built first when out of date.
    const PositionArray& Positions(std::int32_t n, std::int32_t record_count);

    // Raises KeyViolation when a unique or primary index holds a record other than except
    // (-1: none) whose key equals that of image. Nothing is changed.
    void CheckUnique(const std::byte* image, std::int32_t except, const std::string& where,
                     const std::string& table_name, std::int32_t record_count);
    // The first position k >= 1 whose key equals that of entry k - 1 in index n, or -1.
    std::int32_t FirstRepeatedKey(std::int32_t n, std::int32_t record_count);
    // Maintenance of every up-to-date index; record_count is the count after the change.
    // An added record is placed at once in index current and in unique indexes (whose keys are
    // checked on every change); other indexes collect added records and place them all together
    // when next read or changed otherwise, in the order placing each at once would give.
    void RecordAdded(std::int32_t rec_pos, const std::byte* image, std::int32_t current);
    void RecordUpdated(std::int32_t rec_pos, const std::byte* old_image, const std::byte* new_image);
    // The last record (last) moved into rec_pos; returns the position of last's entry in index
    // current (0 when rec_pos was the last record).
    std::int32_t RecordDeleted(std::int32_t rec_pos, std::int32_t last, std::int32_t current);

    // The first position whose key (its first key_count key fields, all when -1) is at least
    // key's, and the first whose key is greater: [lower, upper) holds the equal keys.
    std::int32_t LowerBound(std::int32_t n, const std::byte* key, std::int32_t key_count, std::int32_t record_count);
    std::int32_t UpperBound(std::int32_t n, const std::byte* key, std::int32_t key_count, std::int32_t record_count);
    // The first position k >= 1 whose entry sorts before entry k - 1, or -1.
    std::int32_t CheckIndex(std::int32_t n, std::int32_t record_count);

    // Reads the definitions of T.idx into a set that holds the sequence index alone. Every
    // definition that reads and validates completely is kept. When the file's state is state, the
    // arrays are left in the file and each is read when its index is first used (file must stay
    // open until then, or until the records change): taken only when it is a permutation of
    // 0..record_count-1 and, for text keys, in order under the current collation, else rebuilt
    // and told to OnArrayRejected. Never raises for the file's contents.
    IndexLoadResult Load(TableFile& file, std::int32_t state, std::int32_t record_count);
    // Reads now every array Load left in the file (rejected ones stay out of date).
    void ReadStoredArrays(std::int32_t record_count);
    // Writes T.idx whole: the header with a state that cannot match (forced to the disk), the
    // definitions and arrays of every stored index (forced), then the real state. A writer killed
    // before the end leaves a file whose arrays are rebuilt.
    void Save(TableFile& file, std::int32_t state, std::int32_t record_count);

private:
    // A new index (out of date) at the end of the list.
    void Append(IndexHeaderType header);
    // Builds the indexes ns (out of date) from one pass over the records.
    void BuildIndexes(const std::vector<std::int32_t>& ns, std::int32_t record_count);
    // Index n built when out of date, its collected added records placed.
    PositionArray& Ready(std::int32_t n, std::int32_t record_count);
    void PlacePending(std::int32_t n);
    bool IsUnique(std::int32_t n) const;
    // InternalAddIndex without the build: the new index is out of date.
    void AppendIndex(const std::string& name, const std::vector<std::string>& field_names,
                     const std::vector<std::string>& sort_orders, const std::vector<std::string>& case_ins,
                     std::uint8_t options, bool ignore_case, bool descending);
    std::vector<KeyField> KeysOf(const IndexHeaderType& header) const;
    int CompareWithRecord(std::int32_t n, const std::byte* image, std::int32_t rec_pos, std::size_t key_count);
    // Why a stored definition cannot be used here, or empty.
    std::string Invalid(const IndexHeaderType& header) const;
    bool HasTextKey(std::int32_t n) const;
    // Whether index n holds the record identifiers beside its entries. An index ordered by the
    // identifier alone gets them from the records (once) when it is searched.
    bool HasIdColumn(std::int32_t n, std::int32_t record_count);
    // For an index ordered by the identifier alone: reads the identifiers of records
    // 0..record_count-1 and attaches them when they ascend in its order. False when it is another
    // kind of index or a record cannot be read.
    bool AttachIds(std::int32_t n, std::int32_t record_count);
    std::int32_t Bound(std::int32_t n, const std::byte* image, std::size_t key_count, bool upper);
    // The first position k >= 1 at which found(comparison of entry k - 1 with entry k) holds, or -1.
    std::int32_t FirstNeighbours(std::int32_t n, std::int32_t record_count, bool (*found)(int comparison));
    // Bound on the whole key for a change: the last entry is tried first, so that records added in
    // key order (the sequence index above all) cost one comparison.
    std::int32_t ChangeBound(std::int32_t n, const std::byte* image, bool upper);
    // Takes index n's array from T.idx when Load left it there; false when there is none or it
    // was rejected (then the index is to be built).
    bool ReadStoredArray(std::int32_t n, std::int32_t record_count);
    void ForgetStoredArrays();

    const std::vector<FieldHeaderType>& fields_;
    const RecordGeometry& geometry_;
    const std::string& sequence_name_;
    double version_;
    RecordSource records_;
    Collation collation_;
    std::vector<IndexHeaderType> headers_;
    std::vector<std::vector<KeyField>> keys_;  // by index, resolved from its header
    std::vector<PositionArray> positions_;
    std::vector<bool> updated_;
    std::vector<bool> ids_unreadable_;  // by index: a record's identifier could not be read for its id column
    std::vector<std::vector<std::int32_t>> pending_;  // by index: records added, not yet placed
    std::vector<std::int64_t> stored_at_;  // by index: where its array lies in stored_file_, still to be read; -1 none
    TableFile stored_file_;                // T.idx as Load found it
    std::int32_t stored_count_ = 0;        // the record count its arrays describe
    std::vector<std::byte> scratch_;  // a copy of one slot while another is read
};

}  // namespace kelo
