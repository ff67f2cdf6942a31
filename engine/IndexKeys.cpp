/*
 * Takes each record's index key once so an index can be sorted without rereading records. A lone
 * numeric or identifier key becomes an order-keeping 64-bit number paired with the order it was
 * added in. Any other key is copied into a packed row laid out by row_geometry_ and compared by
 * the collation. The constructor picks the form and lays out the row, Reserve sizes the buffers,
 * Add runs once per record, and Sorted returns the record numbers in key order with equal keys
 * kept in the order they were added.
 */
#include "engine/IndexKeys.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "base/ByteOrder.h"

namespace kelo {
namespace {

// Types whose comparison (Collation::CompareValues) is the order of one 64-bit number.
bool IsNumericKey(const KeyField& key) {
    // A negative field is the record identifier, which is always numeric.
    if (key.field < 0) return true;
    switch (key.type) {
        case ftSmallint:
        case ftWord:
        case ftInteger:
        case ftTime:
        case ftLargeint:
        case ftBoolean:
        case ftFloat:
        case ftCurrency:
        case ftDate:
            return true;
        default:
            return false;
    }
}

// A double as a number in the same order: -0 equals 0, NaN after every number and equal to NaN.
std::int64_t OrderedDouble(double value) {
    // Every NaN is mapped to one quiet-NaN bit pattern so all NaNs compare equal; with the sign
    // clear and the exponent all ones it exceeds the pattern of infinity.
    if (std::isnan(value)) return std::bit_cast<std::int64_t>(std::numeric_limits<double>::quiet_NaN());
    // -0.0 == 0 holds, so -0 is replaced by +0 and both give the same number.
    const auto bits = std::bit_cast<std::int64_t>(value == 0 ? 0.0 : value);
    // Non-negative doubles already ascend as signed integers; negative ones ascend as their
    // magnitude grows, so flipping every bit but the sign reverses them: -2.0 lands below -1.0,
    // and every negative stays below zero.
    return bits >= 0 ? bits : bits ^ std::numeric_limits<std::int64_t>::max();
}

}  // namespace

IndexKeys::IndexKeys(std::span<const KeyField> keys, const RecordGeometry& geometry, const Collation& collation)
    : keys_(keys), geometry_(geometry), collation_(collation) {
    // The numeric form is used only when the index has exactly one key.
    numeric_ = keys.size() == 1 && IsNumericKey(keys[0]);
    if (numeric_) return;
    // Key values are packed side by side in key order, e.g. sizes 4 and 20 give offsets 0 and 4,
    // recordSize 24, recNullOffset 28, one flag byte and a row of 29 bytes.
    std::int32_t offset = 0;
    for (std::size_t j = 0; j < keys.size(); ++j) {
        KeyField row_key = keys[j];
        if (row_key.field >= 0) {
            // Within the row the field number is the key's position, which is also the bit used in
            // the row's null flags.
            row_key.field = static_cast<std::int32_t>(j);
            row_key.offset = offset;
            offset += row_key.size;
        }
        // An identifier key (field < 0) is kept as is; its value lives in the row's identifier,
        // not among the values.
        row_keys_.push_back(row_key);
    }
    row_geometry_.recordSize = offset;
    row_geometry_.recNullOffset = offset + 4;
    // One null-flag bit per key, rounded up: 3 keys need 1 byte, 9 keys need 2.
    row_geometry_.fieldFlagsSize = static_cast<std::int32_t>((keys.size() + 7) / 8);
    row_size_ = static_cast<std::size_t>(row_geometry_.recNullOffset + row_geometry_.fieldFlagsSize);
}

void IndexKeys::Reserve(std::size_t count) {
    records_.reserve(count);
    if (numeric_)
        numbers_.reserve(count);
    else
        rows_.reserve(count * row_size_);
}

std::int64_t IndexKeys::Number(const std::byte* slot) const {
    const KeyField& key = keys_[0];
    if (key.field < 0) return GetRecordId(slot, geometry_);  // ascending whatever the direction
    const std::byte* value = slot + key.offset;
    std::int64_t number = 0;
    switch (key.type) {
        case ftSmallint: number = LoadLE<std::int16_t>(value); break;
        case ftWord: number = LoadLE<std::uint16_t>(value); break;
        case ftInteger:
        case ftTime: number = LoadLE<std::int32_t>(value); break;
        case ftLargeint: number = LoadLE<std::int64_t>(value); break;
        case ftBoolean: number = value[0] != std::byte{0}; break;
        case ftDate: number = std::max(LoadLE<std::int32_t>(value), 1); break;
        default: number = OrderedDouble(LoadDoubleLE(value)); break;  // ftFloat, ftCurrency
    }
    // Bitwise not reverses signed order without overflow (~0 is -1, ~min is max), so a descending
    // key still sorts ascending by number.
    return key.descending ? ~number : number;
}

void IndexKeys::Add(std::int32_t record, const std::byte* slot) {
    // seq is the record's index in records_, which both forms store alongside the key.
    const auto seq = static_cast<std::int32_t>(records_.size());
    records_.push_back(record);
    if (numeric_) {
        if (keys_[0].field >= 0 && IsFieldNull(slot, geometry_, keys_[0].field))
            nulls_.push_back(seq);
        else
            numbers_.emplace_back(Number(slot), seq);
        return;
    }
    const std::size_t at = rows_.size();
    // resize zero-fills the new row, so its null flags start clear and only the null keys set
    // theirs.
    rows_.resize(at + row_size_);
    std::byte* row = rows_.data() + at;
    for (std::size_t j = 0; j < keys_.size(); ++j) {
        const KeyField& key = keys_[j];
        if (key.field < 0) continue;
        // The raw bytes are copied even for a null field; the flag set below is what marks it
        // null.
        std::memcpy(row + row_keys_[j].offset, slot + key.offset, static_cast<std::size_t>(key.size));
        if (IsFieldNull(slot, geometry_, key.field)) SetFieldNull(row, row_geometry_, row_keys_[j].field, true);
    }
    // The identifier is always copied, so an identifier key among several compares from the row.
    SetRecordId(row, row_geometry_, GetRecordId(slot, geometry_));
}

std::vector<std::int32_t> IndexKeys::Sorted() {
    std::vector<std::int32_t> out;
    out.reserve(records_.size());
    if (numeric_) {
        // (number, order added) pairs are distinct: sorting them is a stable sort by number.
        std::sort(numbers_.begin(), numbers_.end());
        const auto put_nulls = [&] {
            for (const std::int32_t seq : nulls_) out.push_back(records_[static_cast<std::size_t>(seq)]);
        };
        // Nulls come before every value, and after them when the field is descending.
        if (!keys_[0].descending) put_nulls();
        for (const auto& [number, seq] : numbers_) out.push_back(records_[static_cast<std::size_t>(seq)]);
        if (keys_[0].descending) put_nulls();
        return out;
    }
    // Positions into records_ are sorted instead of the rows themselves; stable_sort keeps equal
    // rows in the order they were added.
    std::vector<std::int32_t> order(records_.size());
    std::iota(order.begin(), order.end(), 0);
    const auto row = [&](std::int32_t seq) { return rows_.data() + static_cast<std::size_t>(seq) * row_size_; };
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return collation_.CompareKeys(row_keys_, row_geometry_, row(a), row(b)) < 0;
    });
    for (const std::int32_t seq : order) out.push_back(records_[static_cast<std::size_t>(seq)]);
    return out;
}

}  // namespace kelo
