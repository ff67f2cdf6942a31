// One index's order: a permutation of physical record numbers, entry k being the k-th record in key
// order. Held as a list of small blocks with per-block counts (a Fenwick tree over them) and a
// reverse map from record number to block, so that insert, erase, move, "entry at position k" and
// "position of entry" cost O(log n + block size) instead of shifting one flat array.
// An array may also hold a 32-bit key beside each entry (the record identifiers of the sequence
// index), kept in step by every change, so that a search by key reads no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelo {

// Reads remember the block they found (consecutive reads and a read after a search are then
// O(1)), so even const use needs the owner's lock.
class PositionArray {
public:
    PositionArray() = default;

    // Replaces the contents with the entries in order (sequential; the bulk path of build and load),
    // without keys. Every entry must be a distinct record number below limit; otherwise it raises
    // and the array is left empty.
    void Assign(std::span<const std::int32_t> entries, std::size_t limit);
    // The same for entries whose limit is not known beforehand: any distinct non-negative numbers.
    void Assign(std::span<const std::int32_t> entries);
    // The entries in order, for saving or sorting.
    std::vector<std::int32_t> ToVector() const;
    // Calls visit with consecutive runs of entries (std::span<const std::int32_t>), in order.
    template <typename Visit>
    void VisitInOrder(Visit&& visit) const {
        for (const std::uint32_t id : order_) visit(std::span<const std::int32_t>(blocks_[id]));
    }
    void Clear();

    // Gives every entry the key key_of_record[its record number]. Refused (false, no keys held)
    // unless the keys ascend (equal neighbours allowed) in position order.
    bool AttachKeys(std::span<const std::uint32_t> key_of_record);
    bool HasKeys() const { return keyed_; }
    // The first position whose key is at least key (upper: greater than key); Size() when none.
    // Only while HasKeys().
    std::size_t KeyBound(std::uint32_t key, bool upper) const;

    std::size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }

    // Entry at position k (k < Size()).
    std::int32_t At(std::size_t k) const;
    // The entry at the last position (not Empty()).
    std::int32_t Back() const { return blocks_[order_.back()].back(); }
    // Position of the entry holding record number record, or -1 when no entry holds it.
    std::int64_t PositionOf(std::int32_t record) const;
    bool Contains(std::int32_t record) const;

    // Inserts record (not yet held) so that it ends at position k (k <= Size()); key is its key
    // when the array holds keys (the caller keeps them ascending), else unused.
    void Insert(std::size_t k, std::int32_t record, std::uint32_t key = 0);
    // Removes the entry at position k and returns its record number.
    std::int32_t Erase(std::size_t k);
    // Takes the entry at position from out and puts it back so that it ends at position to
    // (both < Size()); the entries between shift by one.
    void MoveTo(std::size_t from, std::size_t to);
    // Makes the entry at position k hold record (not yet held) instead of its current record; the
    // key stays.
    void Set(std::size_t k, std::int32_t record);

private:
    static constexpr std::size_t kBlockMax = 512;
    static constexpr std::size_t kBlockFill = kBlockMax * 3 / 4;  // bulk-loaded blocks leave room to grow
    static constexpr std::uint32_t kNoBlock = UINT32_MAX;

    struct Located {
        std::size_t order;   // index into order_
        std::size_t offset;  // offset inside that block
    };

    struct Entry {
        std::int32_t record;
        std::uint32_t key;
    };

    Located Locate(std::size_t k) const;
    Entry EraseEntry(std::size_t k);
    void InsertEntry(std::size_t k, Entry entry);
    // The last key of block order_[order], for the search across blocks.
    void NoteLastKey(std::size_t order);
    std::size_t CountBefore(std::size_t order) const;
    void AddToCount(std::size_t order, int delta);  // block order_[order] grew or shrank by delta
    static std::size_t LowBit(std::size_t i) { return i & (~i + 1); }
    void SetOwner(std::int32_t record, std::uint32_t block);
    std::uint32_t NewBlock();
    void AppendBlock();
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
    bool keyed_ = false;
    std::vector<std::vector<std::uint32_t>> keys_;   // by block id, beside blocks_, while keyed_
    std::vector<std::uint32_t> last_keys_;           // by index in order_: the block's last key, while keyed_
    // The block a read found last: its index in order_ and the position of its first entry.
    struct Hint {
        std::size_t order = SIZE_MAX;
        std::size_t first = 0;
    };
    mutable Hint hint_;
    std::size_t size_ = 0;
};

}  // namespace kelo
