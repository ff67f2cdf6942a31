// The keys of one index taken out of the records once, for building and merging its order without
// reading a record per comparison: a 64-bit number per record when the key is one field whose
// order a number keeps, otherwise a compact row of the key fields compared like a record slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/Collation.h"
#include "engine/RecordSlots.h"

namespace kelo {

class IndexKeys {
public:
    // keys, geometry and collation must outlive this object.
    IndexKeys(std::span<const KeyField> keys, const RecordGeometry& geometry, const Collation& collation);

    void Reserve(std::size_t count);
    // Takes the key of record from its slot image, after the records added before.
    void Add(std::int32_t record, const std::byte* slot);
    // The records added, in key order; records with equal keys keep the order they were added in.
    std::vector<std::int32_t> Sorted();

private:
    std::int64_t Number(const std::byte* slot) const;

    std::span<const KeyField> keys_;
    const RecordGeometry& geometry_;
    const Collation& collation_;
    std::vector<std::int32_t> records_;  // in the order added
    // One numeric key field: (number, order added) of each record whose key is not null, and the
    // order added of those whose key is null (they all sort alike, before the numbers ascending).
    bool numeric_ = false;
    std::vector<std::pair<std::int64_t, std::int32_t>> numbers_;
    std::vector<std::int32_t> nulls_;
    // Otherwise rows of row_geometry_: the key values side by side, the identifier, null flags.
    std::vector<KeyField> row_keys_;
    RecordGeometry row_geometry_;
    std::size_t row_size_ = 0;
    std::vector<std::byte> rows_;
};

}  // namespace kelo
