// One index's order: a permutation of physical record numbers, entry k being the k-th record in key
// order. Held as a list of small blocks with per-block counts (a Fenwick tree over them) and a
// reverse map from record number to block, so that insert, erase, move, "entry at position k" and
// "position of entry" cost O(log n + block size) instead of shifting one flat array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelo {

class PositionArray {
public:
    PositionArray() = default;

    // Replaces the contents with the entries in order (sequential; the bulk path of build and load).
    // Every entry must be a distinct non-negative record number.
    void Assign(std::span<const std::int32_t> entries);
    // The entries in order, for saving or sorting.
    std::vector<std::int32_t> ToVector() const;
    void Clear();

    std::size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }

    // Entry at position k (k < Size()).
    std::int32_t At(std::size_t k) const;
    // Position of the entry holding record number record, or -1 when no entry holds it.
    std::int64_t PositionOf(std::int32_t record) const;
    bool Contains(std::int32_t record) const;

    // Inserts record (not yet held) so that it ends at position k (k <= Size()).
    void Insert(std::size_t k, std::int32_t record);
    // Removes the entry at position k and returns its record number.
    std::int32_t Erase(std::size_t k);
    // Takes the entry at position from out and puts it back so that it ends at position to
    // (both < Size()); the entries between shift by one.
    void MoveTo(std::size_t from, std::size_t to);
    // Makes the entry at position k hold record (not yet held) instead of its current record.
    void Set(std::size_t k, std::int32_t record);

private:
    static constexpr std::size_t kBlockMax = 512;
    static constexpr std::size_t kBlockFill = kBlockMax * 3 / 4;  // bulk-loaded blocks leave room to grow
    static constexpr std::uint32_t kNoBlock = UINT32_MAX;

    struct Located {
        std::size_t order;   // index into order_
        std::size_t offset;  // offset inside that block
    };

    Located Locate(std::size_t k) const;
    std::size_t CountBefore(std::size_t order) const;
    void AddToCount(std::size_t order, int delta);  // block order_[order] grew or shrank by delta
    static std::size_t LowBit(std::size_t i) { return i & (~i + 1); }
    void SetOwner(std::int32_t record, std::uint32_t block);
    std::uint32_t NewBlock();
    void SplitBlock(std::size_t order);
    void RemoveBlock(std::size_t order);
    void MergeWithNext(std::size_t order);
    void Reindex();

    std::vector<std::vector<std::int32_t>> blocks_;  // by block id; ids are stable while entries move
    std::vector<std::uint32_t> free_blocks_;         // ids of emptied blocks, reused first
    std::vector<std::uint32_t> order_;               // block ids in position order
    std::vector<std::size_t> order_of_;              // by block id: its index in order_
    std::vector<std::size_t> fenwick_;               // block sizes by index in order_, 1-based tree
    std::vector<std::uint32_t> owner_;               // by record number: id of the block holding it
    std::size_t size_ = 0;
};

}  // namespace kelo
