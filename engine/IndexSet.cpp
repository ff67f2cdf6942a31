/*
 * Keeps a table's indexes: each one's definition, its derived key fields and a PositionArray that
 * lists record positions in key order. Parallel per-index vectors (headers_, keys_, positions_,
 * updated_, ids_unreadable_, pending_, stored_at_) are grown by Append and shrunk by DeleteIndex
 * together, so one index number selects the same index in each. Load decodes definitions from the
 * index file and notes where each stored array starts; an index is made ready on first use by
 * reading that array or, failing that, by one pass over the records that builds every index needed
 * together. RecordAdded, RecordUpdated and RecordDeleted keep ready indexes in step, deferring
 * additions to non-unique indexes in pending_ until the index is next used. Save writes
 * definitions and arrays under a header whose state matches only once everything is on disk.
 */
#include "engine/IndexSet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <span>
#include <utility>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "engine/IndexKeys.h"
#include "sql/KTblExcept.h"

namespace kelo {
namespace {

const std::string kAddWhere = "Error in TKeloDataManager.InternalAddIndex - ";

// A field list: names separated by "," or ";" (a run of separators counts as one), each trimmed.
std::vector<std::string> SplitFieldList(const std::string& list) {
    std::vector<std::string> names;
    std::string current;
    const auto flush = [&] {
        const auto first = current.find_first_not_of(" \t");
        // A piece that is all blanks adds nothing, so " a ;; b," gives {"a", "b"}.
        if (first != std::string::npos) names.push_back(current.substr(first, current.find_last_not_of(" \t") - first + 1));
        current.clear();
    };
    for (const char c : list) {
        if (c == ',' || c == ';')
            flush();
        else
            current += c;
    }
    flush();
    return names;
}

bool ListHas(const std::vector<std::string>& names, const std::string& name) {
    // Names match case-insensitively, as everywhere in this file.
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, name); });
}

// Bits are packed least significant first: k = 9 reads bit 1 of byte 1, so the array needs (count
// + 7) / 8 bytes.
bool Bit(const std::vector<std::uint8_t>& bits, std::size_t k) { return (bits[k / 8] >> (k % 8)) & 1u; }

const std::string kTemporaryPrefix = "$_IDX_";

// T.idx is read from its start in this much for the definitions (more when they need it), and
// its arrays are written in chunks of about this much.
constexpr std::int64_t kDefinitionsRead = 16 * 1024;
constexpr std::size_t kArrayChunk = 1024 * 1024;

}  // namespace

KeyViolation::KeyViolation(const std::string& where, const std::string& table_name, const std::string& index_name)
    : Exception(where + " - key violation.\r\nTable name = \"" + table_name + "\".\r\nUnique index name = \"" +
                index_name + "\".") {}

// Only the leading "$" is tested, so any name beginning with it is treated as temporary and
// neither saved nor loaded.
bool IsTemporaryIndexName(const std::string& name) { return name.starts_with("$"); }

IndexSet::IndexSet(const std::vector<FieldHeaderType>& fields, const RecordGeometry& geometry,
                   const std::string& sequence_name, double version, RecordSource records, const EngineLocale& locale)
    : fields_(fields), geometry_(geometry), sequence_name_(sequence_name), version_(version),
      records_(std::move(records)), collation_(locale) {}

// Linear, case-insensitive search; -1 when no index has the name.
std::int32_t IndexSet::IndexNo(const std::string& name) const {
    for (std::size_t i = 0; i < headers_.size(); ++i)
        if (SameText(headers_[i].name, name)) return static_cast<std::int32_t>(i);
    return -1;
}

void IndexSet::AddIndex(const std::string& name, const std::string& fields, std::uint8_t options,
                        const std::string& desc_fields, const std::string& case_ins_fields,
                        std::int32_t record_count) {
    // Per-field direction and case lists become "up"/"down" and "yes"/"no" per key; the
    // whole-index option flags force every key down or case-insensitive.
    const std::vector<std::string> names = SplitFieldList(fields);
    const std::vector<std::string> desc = SplitFieldList(desc_fields), case_ins = SplitFieldList(case_ins_fields);
    std::vector<std::string> orders, cases;
    for (const std::string& field : names) {
        const bool exists = SameText(field, sequence_name_) ||
                            std::any_of(fields_.begin(), fields_.end(),
                                        [&](const FieldHeaderType& f) { return SameText(f.name, field); });
        // An unknown field throws before anything is appended, so a failed call leaves the set
        // unchanged.
        if (!exists) throw KTblException(1067, {field});
        orders.push_back((options & ixDescending) || ListHas(desc, field) ? "down" : "up");
        cases.push_back((options & ixCaseInsensitive) || ListHas(case_ins, field) ? "yes" : "no");
    }
    InternalAddIndex(name, names, orders, cases, options, (options & ixCaseInsensitive) != 0,
                     (options & ixDescending) != 0, record_count);
}

void IndexSet::InternalAddIndex(const std::string& name, const std::vector<std::string>& field_names,
                                const std::vector<std::string>& sort_orders, const std::vector<std::string>& case_ins,
                                std::uint8_t options, bool ignore_case, bool descending, std::int32_t record_count) {
    AppendIndex(name, field_names, sort_orders, case_ins, options, ignore_case, descending);
    // AppendIndex adds at the end, so the new index is number Count() - 1.
    BuildIndex(Count() - 1, record_count);
}

void IndexSet::AppendIndex(const std::string& name, const std::vector<std::string>& field_names,
                           const std::vector<std::string>& sort_orders, const std::vector<std::string>& case_ins,
                           std::uint8_t options, bool ignore_case, bool descending) {
    if (name.empty()) throw Exception(kAddWhere + "name is empty.");
    // The longest name allowed depends on the table version: 20 characters below 4.495, 255 from
    // then on.
    if (name.size() > (version_ < 4.495 ? 20u : 255u)) throw Exception(kAddWhere + "name length > .253");
    if (field_names.empty()) throw Exception(kAddWhere + "empty field name list");
    if (sort_orders.empty()) throw Exception(kAddWhere + "empty sort orders list");
    // Every check runs before the header is built, so a rejected definition changes nothing.
    if (IsIndexExists(name)) throw Exception(kAddWhere + "index \"" + name + "\" already exists!");
    IndexHeaderType header;
    header.name = name;
    const std::size_t bit_bytes = (field_names.size() + 7) / 8;
    header.indexOrders.assign(bit_bytes, 0);
    header.indexCaseIns.assign(bit_bytes, 0);
    for (std::size_t k = 0; k < field_names.size(); ++k) {
        // -1 marks the sequence field, read from the record identifier rather than a field slot.
        std::int32_t field = -1;
        if (!SameText(field_names[k], sequence_name_)) {
            const auto it = std::find_if(fields_.begin(), fields_.end(),
                                         [&](const FieldHeaderType& f) { return SameText(f.name, field_names[k]); });
            if (it == fields_.end()) throw KTblException(1067, {field_names[k]});
            if (!IsIndexableFieldType(it->type)) throw Exception(kAddWhere + "unsupported field type!");
            field = static_cast<std::int32_t>(it - fields_.begin());
        }
        header.indexFields.push_back(field);
        const auto bit = static_cast<std::uint8_t>(1u << (k % 8));
        // A set bit means ascending; a key without an order entry, or with anything but "down", is
        // ascending.
        if (k >= sort_orders.size() || LowerCase(sort_orders[k]) != "down") header.indexOrders[k / 8] |= bit;
        const bool text = field >= 0 && (fields_[static_cast<std::size_t>(field)].type == ftString ||
                                         fields_[static_cast<std::size_t>(field)].type == ftWideString);
        // Case-insensitivity is recorded only for string and wide-string fields; "yes" on any
        // other key is ignored.
        if (text && k < case_ins.size() && LowerCase(case_ins[k]) == "yes") header.indexCaseIns[k / 8] |= bit;
    }
    header.ignoreCase = ignore_case;
    header.descending = descending;
    header.indexOptions = options;
    Append(std::move(header));
}

void IndexSet::Append(IndexHeaderType header) {
    // keys_ is derived before header is moved from; the new index starts not updated, with no
    // pending records and no stored array.
    keys_.push_back(KeysOf(header));
    headers_.push_back(std::move(header));
    positions_.emplace_back();
    updated_.push_back(false);
    ids_unreadable_.push_back(false);
    pending_.emplace_back();
    stored_at_.push_back(-1);
}

std::int32_t IndexSet::DeleteIndex(const std::string& name) {
    if (name.empty()) throw Exception("Error in TKeloDataManager.DeleteIndex - name is empty.");
    const std::int32_t n = IndexNo(name);
    if (n < 0) throw Exception("Error in TKeloDataManager.DeleteIndex - index \"" + name + "\" doesn't exist!");
    // Refused before anything is removed: a table always keeps at least one index.
    if (Count() == 1) throw Exception("TKeloDataManager.DeleteIndex - last index deleted!");
    // Look-ups by identifier and the uniqueness of identifiers go through index 0.
    if (n == 0)
        throw Exception("Error in TKeloDataManager.DeleteIndex - index \"" + headers_[0].name +
                        "\" is the sequence index and cannot be deleted.");
    // The same slot is erased from every parallel vector, so indexes after n move down by one; the
    // number is returned so callers can do the same.
    const auto at = static_cast<std::ptrdiff_t>(n);
    headers_.erase(headers_.begin() + at);
    keys_.erase(keys_.begin() + at);
    positions_.erase(positions_.begin() + at);
    updated_.erase(updated_.begin() + at);
    ids_unreadable_.erase(ids_unreadable_.begin() + at);
    pending_.erase(pending_.begin() + at);
    stored_at_.erase(stored_at_.begin() + at);
    return n;
}

void IndexSet::CreateSequenceIndex() {
    // The sequence index is unique on the identifier alone and is appended without being built.
    AppendIndex("@" + sequence_name_, {sequence_name_}, {"up"}, {"no"}, ixUnique, false, false);
}

void IndexSet::CreateAutoIndexes() {
    for (const FieldHeaderType& field : fields_) {
        if (!IsIndexableFieldType(field.type)) continue;
        // A text field gets a case-insensitive "@@" index as well as the plain "@" one; names
        // already present are skipped, so a second call adds nothing.
        if ((field.type == ftString || field.type == ftWideString) && !IsIndexExists("@@" + field.name))
            AppendIndex("@@" + field.name, {field.name}, {"up"}, {"yes"}, ixCaseInsensitive, true, false);
        if (!IsIndexExists("@" + field.name)) AppendIndex("@" + field.name, {field.name}, {"up"}, {"no"}, 0, false, false);
    }
}

std::string IndexSet::CreateTemporaryIndex(const std::string& fields, const std::string& desc_fields,
                                           const std::string& case_ins_fields, std::int32_t record_count) {
    // A random name with the temporary prefix, drawn until no index has it.
    const std::string name = RandomDecimalName(kTemporaryPrefix, [&](const std::string& n) { return IsIndexExists(n); });
    AddIndex(name, fields, 0, desc_fields, case_ins_fields, record_count);
    return name;
}

void IndexSet::UpdateAll(std::int32_t record_count) {
    std::vector<std::int32_t> ns;
    for (std::int32_t n = 0; n < Count(); ++n)
        if (!IsUpdated(n) && !ReadStoredArray(n, record_count)) ns.push_back(n);
    if (!ns.empty()) BuildIndexes(ns, record_count);
}

void IndexSet::MarkOutOfDate(std::int32_t n) {
    updated_[static_cast<std::size_t>(n)] = false;
    // Dropping the stored offset as well makes the next use rebuild from the records instead of
    // trusting the file; pending records are cleared later by BuildIndexes.
    stored_at_[static_cast<std::size_t>(n)] = -1;
}

void IndexSet::MarkAllOutOfDate() {
    for (std::int32_t n = 0; n < Count(); ++n) MarkOutOfDate(n);
}

// The records change: a stored array not yet read no longer describes them.
void IndexSet::ForgetStoredArrays() { stored_at_.assign(stored_at_.size(), -1); }

void IndexSet::DeferAllBut(std::int32_t keep) {
    for (std::int32_t n = 0; n < Count(); ++n)
        if (n != keep) MarkOutOfDate(n);
}

std::vector<KeyField> IndexSet::KeysOf(const IndexHeaderType& header) const {
    std::vector<KeyField> keys;
    for (std::size_t k = 0; k < header.indexFields.size(); ++k) {
        KeyField key;
        key.field = header.indexFields[k];
        if (key.field >= 0) {
            const FieldHeaderType& field = fields_[static_cast<std::size_t>(key.field)];
            key.type = field.type;
            key.offset = geometry_.fieldOffsets[static_cast<std::size_t>(key.field)];
            key.size = field.size;
        }
        // The whole-index flag is combined by OR, not XOR: a key stored as descending in a
        // descending index is still descending.
        key.descending = !Bit(header.indexOrders, k) || header.descending;
        key.case_insensitive = Bit(header.indexCaseIns, k) || header.ignoreCase;
        keys.push_back(key);
    }
    return keys;
}

void IndexSet::BuildIndex(std::int32_t n, std::int32_t record_count) {
    // Nothing happens when the index is already updated, or when its stored array is read and
    // accepted.
    if (!IsUpdated(n) && !ReadStoredArray(n, record_count)) BuildIndexes({n}, record_count);
}

// Each record is read once and the keys of every index taken from it; each index is then sorted
// on its keys alone (IndexKeys): O(n log n) whatever the input order. Equal keys keep physical
// order. Progress: the pass over the records up to 90%, then each sorted index its share.
void IndexSet::BuildIndexes(const std::vector<std::int32_t>& ns, std::int32_t record_count) {
    const auto report = [&](double percent, bool start, bool finish) {
        if (OnBuildProgress) OnBuildProgress(percent, start, finish);
    };
    report(0, true, false);
    std::vector<IndexKeys> keys;
    keys.reserve(ns.size());
    for (const std::int32_t n : ns) {
        // Each IndexKeys refers to keys_[n]; keys_ is not changed in this function, so those
        // references stay valid.
        keys.emplace_back(keys_[static_cast<std::size_t>(n)], geometry_, collation_);
        keys.back().Reserve(static_cast<std::size_t>(record_count));
    }
    constexpr std::int32_t kReports = 90;
    // E.g. 1000 records give a step of 11 and about 90 reports; below 90 records every record
    // reports, and with none the loop never divides.
    const std::int32_t step = std::max(1, record_count / kReports);
    for (std::int32_t r = 0; r < record_count; ++r) {
        const std::byte* slot = records_(r);
        for (IndexKeys& k : keys) k.Add(r, slot);
        if ((r + 1) % step == 0) report(90.0 * (r + 1) / record_count, false, false);
    }
    for (std::size_t i = 0; i < ns.size(); ++i) {
        const auto n = static_cast<std::size_t>(ns[i]);
        positions_[n].Assign(keys[i].Sorted());
        // Every record was read from its slot, so deferred additions are already in the new order.
        pending_[n].clear();
        updated_[n] = true;
        ids_unreadable_[n] = false;
        AttachIds(ns[i], record_count);
        // With 3 indexes the reports after the first two are about 93.3% and 96.7%; the last index
        // ends with the 100% report.
        if (i + 1 < ns.size()) report(90.0 + 10.0 * static_cast<double>(i + 1) / static_cast<double>(ns.size()), false, false);
    }
    report(100, false, true);
}

// A primary index is unique too.
bool IndexSet::IsUnique(std::int32_t n) const { return (Header(n).indexOptions & (ixUnique | ixPrimary)) != 0; }

PositionArray& IndexSet::Ready(std::int32_t n, std::int32_t record_count) {
    BuildIndex(n, record_count);
    // Deferred additions are placed only after the array exists, since building reads every record
    // anyway.
    PlacePending(n);
    return positions_[static_cast<std::size_t>(n)];
}

// A few records go in one by one; many are merged with the order in one stable sort of the
// entries followed by the added records: equal keys keep the entries first and the added records
// in the order they came, as placing each after its equals would. A failure (a record that cannot
// be read) leaves the index out of date.
void IndexSet::PlacePending(std::int32_t n) {
    const auto i = static_cast<std::size_t>(n);
    if (pending_[i].empty()) return;
    // The list is taken before any work, so a failure drops it; the catch below then marks the
    // index out of date, and a rebuild reads those records from their slots.
    const std::vector<std::int32_t> pending = std::exchange(pending_[i], {});
    PositionArray& positions = positions_[i];
    try {
        constexpr std::size_t kOneByOne = 64;  // entries per added record below which each is placed alone
        // E.g. 10 pending records go in one by one when the order holds at least 640 entries;
        // fewer entries and they are merged by one sort.
        if (pending.size() * kOneByOne <= positions.Size()) {
            scratch_.resize(static_cast<std::size_t>(geometry_.recInfoBufferSize));
            for (const std::int32_t record : pending) {
                // Bound reads other records through records_ while comparing, so the pending
                // record is compared from its own copy.
                std::memcpy(scratch_.data(), records_(record), scratch_.size());
                // An upper bound places the record after its equals, in the order the records were
                // added.
                positions.Insert(static_cast<std::size_t>(Bound(n, scratch_.data(), SIZE_MAX, true)), record,
                                 GetRecordId(scratch_.data(), geometry_));
            }
            return;
        }
        IndexKeys keys(keys_[i], geometry_, collation_);
        keys.Reserve(positions.Size() + pending.size());
        // The existing entries go in first, in their current order, so the stable sort keeps them
        // ahead of the added records on equal keys.
        for (const std::int32_t record : positions.ToVector()) keys.Add(record, records_(record));
        for (const std::int32_t record : pending) keys.Add(record, records_(record));
        positions.Assign(keys.Sorted());
    } catch (...) {
        MarkOutOfDate(n);
        throw;
    }
}

// True when the identifiers were read (attached, or refused because they do not ascend).
bool IndexSet::AttachIds(std::int32_t n, std::int32_t record_count) {
    const auto i = static_cast<std::size_t>(n);
    const std::vector<KeyField>& keys = keys_[i];
    // Only an index keyed on the identifier alone gets an identifier column, and not once its
    // records were found unreadable.
    if (keys.size() != 1 || keys[0].field >= 0 || ids_unreadable_[i]) return false;
    // ids[p] is the identifier of the record at position p.
    std::vector<std::uint32_t> ids(static_cast<std::size_t>(record_count));
    try {
        for (std::int32_t p = 0; p < record_count; ++p) ids[static_cast<std::size_t>(p)] = GetRecordId(records_(p), geometry_);
    } catch (const Exception&) {
        ids_unreadable_[i] = true;  // a damaged record: searches compare records one by one
        return false;
    }
    positions_[i].AttachKeys(ids);
    return true;
}

bool IndexSet::HasIdColumn(std::int32_t n, std::int32_t record_count) {
    const auto i = static_cast<std::size_t>(n);
    if (positions_[i].HasKeys()) return true;
    // The array must already cover every record (nothing pending) before identifiers are attached.
    if (positions_[i].Size() != static_cast<std::size_t>(record_count) || !AttachIds(n, record_count)) return false;
    if (positions_[i].HasKeys()) return true;
    // The identifiers do not ascend: an array in a wrong order is never searched.
    if (OnArrayRejected) OnArrayRejected("index \"" + headers_[i].name + "\" is out of identifier order; rebuilt");
    // The array is rebuilt from the records and checked once more; no further retry follows.
    MarkOutOfDate(n);
    BuildIndex(n, record_count);
    return positions_[i].HasKeys();
}

const PositionArray& IndexSet::Positions(std::int32_t n, std::int32_t record_count) {
    return Ready(n, record_count);
}

int IndexSet::CompareWithRecord(std::int32_t n, const std::byte* image, std::int32_t rec_pos, std::size_t key_count) {
    const std::span<const KeyField> keys(keys_[static_cast<std::size_t>(n)]);
    // key_count limits the comparison to the first keys; SIZE_MAX compares them all. The result is
    // below zero when the image sorts before the record.
    return collation_.CompareKeys(keys.first(std::min(key_count, keys.size())), geometry_, image, records_(rec_pos));
}

std::int32_t IndexSet::Bound(std::int32_t n, const std::byte* image, std::size_t key_count, bool upper) {
    const PositionArray& positions = positions_[static_cast<std::size_t>(n)];
    // With an identifier column the bound is found among the identifiers, without reading records.
    if (positions.HasKeys() && key_count > 0)
        return static_cast<std::int32_t>(positions.KeyBound(GetRecordId(image, geometry_), upper));
    std::size_t low = 0, high = positions.Size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const int c = CompareWithRecord(n, image, positions.At(mid), key_count);
        // Lower bound: first entry not below the image; upper bound: first entry above it. For
        // keys [1, 2, 2, 3] and image 2 they are 1 and 3.
        if (upper ? c >= 0 : c > 0)
            low = mid + 1;
        else
            high = mid;
    }
    return static_cast<std::int32_t>(low);
}

std::int32_t IndexSet::ChangeBound(std::int32_t n, const std::byte* image, bool upper) {
    const PositionArray& positions = positions_[static_cast<std::size_t>(n)];
    if (!positions.Empty()) {
        // Checking the last entry first makes an image at or past the end of the order cost one
        // comparison instead of a binary search.
        const int c = CompareWithRecord(n, image, positions.Back(), SIZE_MAX);
        if (upper ? c >= 0 : c > 0) return static_cast<std::int32_t>(positions.Size());
    }
    return Bound(n, image, SIZE_MAX, upper);
}

std::int32_t IndexSet::LowerBound(std::int32_t n, const std::byte* key, std::int32_t key_count,
                                  std::int32_t record_count) {
    Ready(n, record_count);
    HasIdColumn(n, record_count);
    // A negative key_count means every key.
    return Bound(n, key, key_count < 0 ? SIZE_MAX : static_cast<std::size_t>(key_count), false);
}

std::int32_t IndexSet::UpperBound(std::int32_t n, const std::byte* key, std::int32_t key_count,
                                  std::int32_t record_count) {
    Ready(n, record_count);
    HasIdColumn(n, record_count);
    return Bound(n, key, key_count < 0 ? SIZE_MAX : static_cast<std::size_t>(key_count), true);
}

void IndexSet::CheckUnique(const std::byte* image, std::int32_t except, const std::string& where,
                           const std::string& table_name, std::int32_t record_count) {
    for (std::int32_t n = 0; n < Count(); ++n) {
        if (!IsUnique(n)) continue;
        // Positions places any deferred records first, so every record is checked.
        const PositionArray& positions = Positions(n, record_count);
        // Entries equal to the image start at its lower bound; only the entry of record except,
        // the one being changed, may share its key.
        for (auto k = static_cast<std::size_t>(ChangeBound(n, image, false));
             k < positions.Size() && CompareWithRecord(n, image, positions.At(k), SIZE_MAX) == 0; ++k) {
            if (positions.At(k) != except)
                throw KeyViolation(where, table_name, Header(n).name);
        }
    }
}

// An index whose maintenance fails part-way is marked out of date, to be rebuilt whole.
void IndexSet::RecordAdded(std::int32_t rec_pos, const std::byte* image, std::int32_t current) {
    // The arrays in the file no longer describe the records, so they are never read from now on.
    ForgetStoredArrays();
    for (std::int32_t n = 0; n < Count(); ++n) {
        // An index not yet updated is built from the records later, including this one.
        if (!IsUpdated(n)) continue;
        if (n != current && !IsUnique(n)) {
            // Only the current index and unique indexes take the record at once; the others defer
            // it until next used.
            pending_[static_cast<std::size_t>(n)].push_back(rec_pos);
            continue;
        }
        try {
            // Deferred records are placed first so the new record's position is found among all
            // records.
            PlacePending(n);
            positions_[static_cast<std::size_t>(n)].Insert(static_cast<std::size_t>(ChangeBound(n, image, true)), rec_pos,
                                                          GetRecordId(image, geometry_));
        } catch (...) {
            MarkOutOfDate(n);
            throw;
        }
    }
}

void IndexSet::RecordUpdated(std::int32_t rec_pos, const std::byte* old_image, const std::byte* new_image) {
    ForgetStoredArrays();
    for (std::int32_t n = 0; n < Count(); ++n) {
        // An index whose keys did not change keeps the record where it is.
        if (!IsUpdated(n) || collation_.CompareKeys(keys_[static_cast<std::size_t>(n)], geometry_, old_image,
                                                    new_image) == 0)
            continue;
        PositionArray& positions = positions_[static_cast<std::size_t>(n)];
        std::vector<std::int32_t>& pending = pending_[static_cast<std::size_t>(n)];
        try {
            // The record's slot already holds the new image: it leaves the order (or the records
            // waiting) before the waiting records are placed by comparisons with the others.
            const std::int64_t at = positions.PositionOf(rec_pos);
            const auto waiting = std::find(pending.begin(), pending.end(), rec_pos);
            if (at >= 0)
                positions.Erase(static_cast<std::size_t>(at));
            else if (waiting != pending.end())
                pending.erase(waiting);
            else
                throw Exception("TKeloDataManager.ovUpdateRecord - invalid record Number, recPos = " +
                                std::to_string(rec_pos));
            // Placing waiting records before re-inserting means none is compared against the
            // record's old position.
            PlacePending(n);
            // Upper bound puts the record after its new equals.
            positions.Insert(static_cast<std::size_t>(Bound(n, new_image, SIZE_MAX, true)), rec_pos,
                             GetRecordId(new_image, geometry_));
        } catch (...) {
            MarkOutOfDate(n);
            throw;
        }
    }
}

std::int32_t IndexSet::RecordDeleted(std::int32_t rec_pos, std::int32_t last, std::int32_t current) {
    ForgetStoredArrays();
    std::int32_t result = 0;
    for (std::int32_t n = 0; n < Count(); ++n) {
        if (!IsUpdated(n)) continue;
        PositionArray& positions = positions_[static_cast<std::size_t>(n)];
        try {
            PlacePending(n);
            const std::int64_t at = positions.PositionOf(rec_pos);
            if (at < 0)
                throw Exception("TKeloDataManager.ovDeleteRecord - invalid record Number, recPos = " +
                                std::to_string(rec_pos));
            std::int64_t last_at = 0;
            // When a record other than the last is deleted, the record at last takes position
            // rec_pos, so its entry is renamed below.
            if (rec_pos < last) {
                last_at = positions.PositionOf(last);
                if (last_at < 0)
                    throw Exception("TKeloDataManager.ovDeleteRecord - invalid record Number, last = " +
                                    std::to_string(last));
            }
            positions.Erase(static_cast<std::size_t>(at));
            // Erasing shifts later entries down one: with at = 2 and last_at = 5 the renamed entry
            // is then at 4.
            if (rec_pos < last) positions.Set(static_cast<std::size_t>(last_at > at ? last_at - 1 : last_at), rec_pos);
            // The result is last_at as found in index current before the erase; it stays 0 when
            // rec_pos is the last record or current is not updated.
            if (n == current) result = static_cast<std::int32_t>(last_at);
        } catch (...) {
            MarkOutOfDate(n);
            throw;
        }
    }
    return result;
}

std::int32_t IndexSet::CheckIndex(std::int32_t n, std::int32_t record_count) {
    if (n < 0 || n >= Count())
        throw Exception("Error in TKeloDataManager.CheckIndex - index doesn't exist, n = " + std::to_string(n));
    // The first position whose key sorts before the key just ahead of it, or -1 when the order
    // holds.
    return FirstNeighbours(n, record_count, [](int c) { return c > 0; });
}

std::int32_t IndexSet::FirstRepeatedKey(std::int32_t n, std::int32_t record_count) {
    // The first position whose key equals the key just ahead of it, or -1 when every key differs.
    return FirstNeighbours(n, record_count, [](int c) { return c == 0; });
}

std::int32_t IndexSet::FirstNeighbours(std::int32_t n, std::int32_t record_count, bool (*found)(int comparison)) {
    const PositionArray& positions = Positions(n, record_count);
    scratch_.resize(static_cast<std::size_t>(geometry_.recInfoBufferSize));
    const std::span<const KeyField> keys(keys_[static_cast<std::size_t>(n)]);
    for (std::size_t k = 1; k < positions.Size(); ++k) {
        // The previous record is copied because the next records_ call may reuse the buffer it
        // returned.
        std::memcpy(scratch_.data(), records_(positions.At(k - 1)), scratch_.size());
        if (found(collation_.CompareKeys(keys, geometry_, scratch_.data(), records_(positions.At(k)))))
            return static_cast<std::int32_t>(k);
    }
    return -1;
}

std::string IndexSet::Invalid(const IndexHeaderType& header) const {
    if (header.name.empty()) return "an index without a name";
    const std::string what = "index \"" + header.name + "\"";
    // Temporary indexes are never kept from a file.
    if (IsTemporaryIndexName(header.name)) return "the temporary " + what;
    for (const std::int32_t field : header.indexFields) {
        // -1 is allowed, being the sequence field.
        if (field < -1 || field >= static_cast<std::int32_t>(fields_.size()))
            return what + ": key field number " + std::to_string(field) + " is not a field of the table";
        if (field >= 0 && !IsIndexableFieldType(fields_[static_cast<std::size_t>(field)].type))
            return what + ": key field \"" + fields_[static_cast<std::size_t>(field)].name + "\" cannot be a key";
    }
    // Only indexes already appended are checked, so the first of two definitions with one name is
    // kept.
    if (IsIndexExists(header.name)) return what + ": a second index of that name";
    // An empty string means the definition is accepted.
    return {};
}

bool IndexSet::HasTextKey(std::int32_t n) const {
    const std::vector<KeyField>& keys = keys_[static_cast<std::size_t>(n)];
    return std::any_of(keys.begin(), keys.end(),
                       [](const KeyField& k) { return k.type == ftString || k.type == ftWideString; });
}

// The definitions lie at the start of T.idx; the prefix read for them grows until they are complete
// or the whole file is read. The arrays after them are read when each index is first used.
IndexLoadResult IndexSet::Load(TableFile& file, std::int32_t state, std::int32_t record_count) {
    IndexLoadResult result;
    const std::int64_t size = file.Size();
    std::vector<std::byte> bytes;
    IndexFileHeaderType file_header;
    file_header.indexCount = 0;
    double layout_version = version_;
    std::vector<IndexHeaderType> stored;  // decoded definitions in file order
    std::size_t at = IndexFileHeaderType::kSize;
    bool complete = false;
    // The read grows sixteenfold each time (16 KB, 256 KB, 4 MB, ...), capped at the file size,
    // until every definition decodes or the whole file has been read.
    for (std::int64_t want = std::min<std::int64_t>(size, kDefinitionsRead);; want = std::min(size, want * 16)) {
        bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(want, 0)));
        if (!bytes.empty()) file.ReadAt(0, bytes.data(), want);
        const std::span<const std::byte> all(bytes);
        if (all.size() >= IndexFileHeaderType::kSize)
            file_header = IndexFileHeaderType::DecodeFrom(all.first<IndexFileHeaderType::kSize>());
        // The file's own version tells its layout; an implausible one is taken as the table's.
        const bool plausible = file_header.version > 1 && file_header.version < kCurrentVersion + 0.001;
        layout_version = plausible ? file_header.version : version_;
        const auto field_count = static_cast<std::int64_t>(fields_.size());
        // A bound on keys per index for plausibility: 3 fields allow 160.
        const std::int64_t max_keys = 10 * (field_count + 1) * (field_count + 1);
        stored.clear();
        at = IndexFileHeaderType::kSize;
        // A file with no definitions is never complete, so it is read through once and ends the
        // loop.
        complete = file_header.indexCount > 0;
        for (std::int32_t i = 0; complete && i < file_header.indexCount; ++i) {
            IndexHeaderType header;
            const std::size_t used = IndexHeaderType::DecodeFrom(all.subspan(std::min(at, all.size())), layout_version, header);
            const auto keys = static_cast<std::int64_t>(header.indexFields.size());
            // A definition that decodes to no bytes or an implausible key count makes this read
            // incomplete, which triggers a longer one.
            complete = used != 0 && keys >= 1 && keys <= max_keys;
            if (!complete) break;
            at += used;
            stored.push_back(std::move(header));
        }
        if (complete || want >= size) break;
    }
    // A file in another layout is written back in the table's own.
    if (layout_version != version_) result.rewrite = true;

    // target[i] is the number stored definition i has here, -1 when dropped.
    const std::string sequence_index = "@" + sequence_name_;
    std::vector<std::int32_t> target;
    std::int32_t auto_names = 0;
    for (IndexHeaderType& header : stored) {
        if (header.name.starts_with("@")) ++auto_names;
        // The stored sequence index is taken as number 0 and not appended again, so index 0 must
        // already be the sequence index.
        if (SameText(header.name, sequence_index) && header.indexFields == std::vector<std::int32_t>{-1} &&
            std::find(target.begin(), target.end(), 0) == target.end()) {
            target.push_back(0);
            continue;
        }
        const std::string why = Invalid(header);
        if (!why.empty()) {
            result.warnings.push_back("definition of " + why + " dropped");
            target.push_back(-1);
            continue;
        }
        Append(std::move(header));
        target.push_back(Count() - 1);
    }
    // A file shorter than its header decodes no definitions.
    if (size > 0 && size < static_cast<std::int64_t>(IndexFileHeaderType::kSize))
        result.warnings.push_back("index file cut short; every index rebuilt");
    if (!complete && file_header.indexCount > 0)
        result.warnings.push_back(std::to_string(file_header.indexCount - static_cast<std::int32_t>(target.size())) +
                                  " index definition(s) could not be read and were dropped");
    const bool dropped = !complete || std::find(target.begin(), target.end(), -1) != target.end();
    if (dropped) {
        result.rewrite = true;
        // The table had automatic indexes when names other than the sequence index's began with "@".
        if (auto_names > 1) CreateAutoIndexes();
    }

    if (record_count == 0) {
        // With no records each index is empty and is built now at no cost.
        for (std::int32_t n = 0; n < Count(); ++n) BuildIndex(n, 0);
    } else if (!dropped && file_header.state == state) {
        const std::int64_t array_bytes = std::int64_t{record_count} * 4;
        // Each array holds 4 bytes per record: 1000 records and 5 arrays need 20000 bytes after
        // the definitions.
        if (size - static_cast<std::int64_t>(at) < static_cast<std::int64_t>(target.size()) * array_bytes) {
            result.warnings.push_back("index arrays cut short; every index rebuilt");
            result.rewrite = true;
        } else {
            stored_file_ = file;
            stored_count_ = record_count;
            for (std::size_t i = 0; i < target.size(); ++i)
                stored_at_[static_cast<std::size_t>(target[i])] = static_cast<std::int64_t>(at) + static_cast<std::int64_t>(i) * array_bytes;
        }
    }
    return result;
}

void IndexSet::ReadStoredArrays(std::int32_t record_count) {
    for (std::int32_t n = 0; n < Count(); ++n)
        if (!IsUpdated(n) && stored_at_[static_cast<std::size_t>(n)] >= 0) ReadStoredArray(n, record_count);
}

// The array is read in one piece straight into the entries, and must be a permutation of the
// records (checked while it is taken in); an index with text keys must also be in order under the
// current collation, since the file does not tell which collation ordered it. A record that cannot
// be read (damaged) leaves the stored order standing.
bool IndexSet::ReadStoredArray(std::int32_t n, std::int32_t record_count) {
    const auto i = static_cast<std::size_t>(n);
    // The offset is consumed, so each stored array is tried once at most.
    const std::int64_t at = std::exchange(stored_at_[i], -1);
    // A record count unlike the one seen at load means the array describes other records.
    if (at < 0 || record_count != stored_count_) return false;
    const std::string array = "array of index \"" + headers_[i].name + "\" ";
    std::string problem;
    std::vector<std::int32_t> entries(static_cast<std::size_t>(record_count));
    try {
        stored_file_.ReadAt(at, entries.data(), std::int64_t{record_count} * 4);
    } catch (const Exception& e) {
        problem = array + "cannot be read (" + e.what() + "); rebuilt";
    }
    if constexpr (std::endian::native != std::endian::little)
        for (std::int32_t& e : entries) e = LoadLE<std::int32_t>(reinterpret_cast<const std::byte*>(&e));
    try {
        // As many distinct entries as records, each below the record count: a permutation.
        if (problem.empty()) positions_[i].Assign(entries, entries.size());
    } catch (const Exception&) {
        problem = array + "is not a permutation of the records; rebuilt";
    }
    if (problem.empty()) {
        updated_[i] = true;
        ids_unreadable_[i] = false;
        bool out_of_order = false;
        try {
            // A damaged record makes CheckIndex throw, which is ignored so the stored order
            // stands.
            out_of_order = HasTextKey(n) && CheckIndex(n, record_count) >= 0;
        } catch (const Exception&) {
        }
        if (!out_of_order) return true;
        updated_[i] = false;
        problem = "index \"" + headers_[i].name + "\" is out of order under the current collation; rebuilt";
    }
    if (OnArrayRejected) OnArrayRejected(problem);
    return false;
}

// Nothing is held in memory beyond one chunk of the arrays: the definitions, then each array
// block by block in large sequential writes.
void IndexSet::Save(TableFile& file, std::int32_t state, std::int32_t record_count) {
    std::vector<std::int32_t> stored;
    for (std::int32_t n = 0; n < Count(); ++n)
        if (!IsTemporaryIndexName(Header(n).name)) stored.push_back(n);
    // Every array is built before anything is written.
    for (const std::int32_t n : stored) Ready(n, record_count);

    std::vector<std::byte> out(IndexFileHeaderType::kSize);
    // Definitions follow room left for the file header at the start.
    for (const std::int32_t n : stored) Header(n).EncodeTo(out, version_);
    // The header that cannot match reaches the disk before anything it would vouch for changes.
    IndexFileHeaderType header;
    // The inverted state never matches, so a save cut short leaves arrays that Load will not
    // trust.
    header.state = ~state;
    header.indexCount = static_cast<std::int32_t>(stored.size());
    header.version = version_;
    std::array<std::byte, IndexFileHeaderType::kSize> head{};
    header.EncodeTo(head);
    file.WriteAt(0, head.data(), IndexFileHeaderType::kSize);
    file.Flush();
    std::int64_t at = IndexFileHeaderType::kSize;
    const auto write = [&](std::size_t from) {
        file.WriteAt(at, out.data() + from, static_cast<std::int64_t>(out.size() - from));
        at += static_cast<std::int64_t>(out.size() - from);
        out.clear();
    };
    write(IndexFileHeaderType::kSize);
    if (record_count > 0) {
        out.reserve(kArrayChunk + 4 * 1024);
        for (const std::int32_t n : stored) {
            // Arrays go in the order the definitions were written, which is the order Load maps
            // them back by.
            positions_[static_cast<std::size_t>(n)].VisitInOrder([&](std::span<const std::int32_t> run) {
                const std::size_t start = out.size();
                out.resize(start + run.size() * 4);
                std::byte* p = out.data() + start;
                for (const std::int32_t entry : run) {
                    StoreLE<std::int32_t>(p, entry);
                    p += 4;
                }
                // A chunk is written once it reaches about 1 MB, so memory stays near one chunk.
                if (out.size() >= kArrayChunk) write(0);
            });
        }
        write(0);
    }
    // A shorter save would otherwise leave old bytes past the end.
    if (file.Size() != at) file.SetSize(at);
    file.Flush();
    // The real state needs no forcing of its own: lost, it leaves arrays that are rebuilt.
    header.state = state;
    header.EncodeTo(head);
    file.WriteAt(0, head.data(), IndexFileHeaderType::kSize);
}

}  // namespace kelo
