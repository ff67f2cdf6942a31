/*
 * Implements a block-list sequence of distinct record numbers. blocks_ holds entries by stable
 * block id, and order_ lists those ids in position order. fenwick_ sums block sizes so that a
 * position maps to a block in logarithmic steps, and owner_ maps each record number back to its
 * block id. Inserts and erases edit one block and update the tree in place; a block past kBlockMax
 * is split, and a thinned block is merged or freed, after which Reindex rebuilds order_of_, the
 * tree and last_keys_. With keys attached, keys_ mirrors blocks_ entry for entry, and reads cache
 * their block in hint_, which every change of block sizes or order resets.
 */
#include "engine/PositionArray.h"

#include <algorithm>
#include <string>

#include "base/Exception.h"

namespace kelo {

void PositionArray::Clear() {
    blocks_.clear();
    free_blocks_.clear();
    order_.clear();
    order_of_.clear();
    fenwick_.clear();
    owner_.clear();
    keyed_ = false;
    keys_.clear();
    last_keys_.clear();
    // Dropping the hint matters because At trusts hint_.order whenever it is below order_.size().
    hint_ = {};
    size_ = 0;
}

void PositionArray::Assign(std::span<const std::int32_t> entries) {
    const auto top = std::max_element(entries.begin(), entries.end());
    // limit is one past the largest entry, so {4, 0, 2} gives 5; an empty span or one whose
    // largest entry is negative gives 0, and then any entry fails the range check.
    Assign(entries, top == entries.end() || *top < 0 ? 0 : static_cast<std::size_t>(*top) + 1);
}

void PositionArray::Assign(std::span<const std::int32_t> entries, std::size_t limit) {
    Clear();
    // refuse empties the array again before throwing, so the partly built blocks are never visible
    // to the caller.
    const auto refuse = [&](std::int32_t record) {
        Clear();
        throw Exception("PositionArray.Assign - record number " + std::to_string(record) + " is outside 0.." +
                        std::to_string(limit) + " or held twice");
    };
    // owner_ is sized to limit up front; a record seen a second time finds its slot already set
    // and is refused.
    owner_.assign(limit, kNoBlock);
    // Bulk load cuts entries into blocks of kBlockFill (384), e.g. 1000 entries give 384, 384 and
    // 232, leaving room for inserts before kBlockMax.
    for (std::size_t start = 0; start < entries.size(); start += kBlockFill) {
        const std::size_t end = std::min(entries.size(), start + kBlockFill);
        const std::uint32_t id = NewBlock();
        blocks_[id].assign(entries.begin() + static_cast<std::ptrdiff_t>(start),
                           entries.begin() + static_cast<std::ptrdiff_t>(end));
        order_.push_back(id);
        for (const std::int32_t record : blocks_[id]) {
            if (record < 0 || static_cast<std::size_t>(record) >= limit) refuse(record);
            std::uint32_t& owner = owner_[static_cast<std::size_t>(record)];
            if (owner != kNoBlock) refuse(record);
            owner = id;
        }
    }
    size_ = entries.size();
    // order_of_ and the Fenwick tree are left untouched in the loop; Reindex builds them from
    // order_ in one pass.
    Reindex();
}

std::vector<std::int32_t> PositionArray::ToVector() const {
    std::vector<std::int32_t> out;
    out.reserve(size_);
    for (const std::uint32_t id : order_) out.insert(out.end(), blocks_[id].begin(), blocks_[id].end());
    return out;
}

bool PositionArray::AttachKeys(std::span<const std::uint32_t> key_of_record) {
    bool ascending = true;
    // previous starts at 0, so the first key may be any value; each later key must be at least the
    // one before it in position order.
    std::uint32_t previous = 0;
    for (const std::uint32_t id : order_) {
        std::vector<std::uint32_t>& keys = keys_[id];
        keys.clear();
        for (const std::int32_t record : blocks_[id]) {
            const auto r = static_cast<std::size_t>(record);
            // A record number past the end of key_of_record has no key, which refuses the whole
            // attachment like a descending key.
            if (r >= key_of_record.size() || key_of_record[r] < previous) {
                ascending = false;
                break;
            }
            previous = key_of_record[r];
            keys.push_back(previous);
        }
        if (!ascending) break;
    }
    keyed_ = ascending;
    // On refusal every key vector is emptied, and Reindex then sizes last_keys_ to zero to match
    // keyed_.
    if (!keyed_)
        for (std::vector<std::uint32_t>& keys : keys_) keys = {};
    Reindex();
    return keyed_;
}

std::size_t PositionArray::KeyBound(std::uint32_t key, bool upper) const {
    if (!keyed_) throw Exception("PositionArray.KeyBound - the array holds no keys");
    // The first block whose last key reaches key holds the answer; every earlier key is smaller.
    const auto block = upper ? std::upper_bound(last_keys_.begin(), last_keys_.end(), key)
                             : std::lower_bound(last_keys_.begin(), last_keys_.end(), key);
    // Every block's last key is below key (at or below for upper), so every entry is too. Example
    // last_keys_ {10, 20, 30}: key 20 picks block 1 for the lower bound and block 2 for the upper;
    // key 31 gives Size().
    if (block == last_keys_.end()) return size_;
    const auto order = static_cast<std::size_t>(block - last_keys_.begin());
    const std::vector<std::uint32_t>& keys = keys_[order_[order]];
    const auto at = upper ? std::upper_bound(keys.begin(), keys.end(), key) : std::lower_bound(keys.begin(), keys.end(), key);
    // Remembering the found block lets an At at the returned position skip Locate.
    hint_ = {order, CountBefore(order)};
    return hint_.first + static_cast<std::size_t>(at - keys.begin());
}

std::int32_t PositionArray::At(std::size_t k) const {
    // The hint is used only when k falls inside the remembered block; otherwise Locate runs and
    // the hint moves to its block.
    if (hint_.order < order_.size() && k >= hint_.first) {
        const std::vector<std::int32_t>& block = blocks_[order_[hint_.order]];
        if (k - hint_.first < block.size()) return block[k - hint_.first];
    }
    const Located at = Locate(k);
    // k - at.offset is the position of that block's first entry, the value the hint's first field
    // holds.
    hint_ = {at.order, k - at.offset};
    return blocks_[order_[at.order]][at.offset];
}

bool PositionArray::Contains(std::int32_t record) const {
    return record >= 0 && static_cast<std::size_t>(record) < owner_.size() &&
           owner_[static_cast<std::size_t>(record)] != kNoBlock;
}

std::int64_t PositionArray::PositionOf(std::int32_t record) const {
    if (!Contains(record)) return -1;
    const std::uint32_t id = owner_[static_cast<std::size_t>(record)];
    const std::vector<std::int32_t>& block = blocks_[id];
    // owner_ names only the block, so the offset inside it is found by a scan bounded by the block
    // size.
    const auto offset = std::find(block.begin(), block.end(), record) - block.begin();
    return static_cast<std::int64_t>(CountBefore(order_of_[id])) + offset;
}

void PositionArray::Insert(std::size_t k, std::int32_t record, std::uint32_t key) {
    // Checking Contains keeps each record number in at most one entry, which owner_ and PositionOf
    // depend on.
    if (k > size_ || record < 0 || Contains(record))
        throw Exception("PositionArray.Insert - cannot insert record " + std::to_string(record) + " at " +
                        std::to_string(k) + " of " + std::to_string(size_));
    InsertEntry(k, {record, key});
}

void PositionArray::InsertEntry(std::size_t k, Entry entry) {
    // The insert shifts positions inside the block it touches and may split blocks, so a
    // remembered block start would be stale.
    hint_ = {};
    // Entries added at the end fill a new last block once the last one is as full as a bulk load
    // leaves blocks, so that a run of appends never splits blocks.
    if (order_.empty() || (k == size_ && blocks_[order_.back()].size() >= kBlockFill)) AppendBlock();
    // Position size_ appends to the last block; any other position goes before the entry now there.
    const Located at = k == size_ ? Located{order_.size() - 1, blocks_[order_.back()].size()} : Locate(k);
    const std::uint32_t id = order_[at.order];
    const auto offset = static_cast<std::ptrdiff_t>(at.offset);
    blocks_[id].insert(blocks_[id].begin() + offset, entry.record);
    if (keyed_) keys_[id].insert(keys_[id].begin() + offset, entry.key);
    SetOwner(entry.record, id);
    ++size_;
    AddToCount(at.order, 1);
    // A block reaching 513 entries is split into 256 and 257, and SplitBlock's Reindex refreshes
    // all last keys; otherwise only this block's last key may have changed.
    if (blocks_[id].size() > kBlockMax)
        SplitBlock(at.order);
    else
        NoteLastKey(at.order);
}

std::int32_t PositionArray::Erase(std::size_t k) {
    if (k >= size_)
        throw Exception("PositionArray.Erase - position " + std::to_string(k) + " of " + std::to_string(size_));
    return EraseEntry(k).record;
}

PositionArray::Entry PositionArray::EraseEntry(std::size_t k) {
    hint_ = {};
    const Located at = Locate(k);
    const std::uint32_t id = order_[at.order];
    std::vector<std::int32_t>& block = blocks_[id];
    const auto offset = static_cast<std::ptrdiff_t>(at.offset);
    // The key is read before the erase; without keys it is reported as 0.
    Entry entry{block[at.offset], keyed_ ? keys_[id][at.offset] : 0};
    block.erase(block.begin() + offset);
    if (keyed_) keys_[id].erase(keys_[id].begin() + offset);
    owner_[static_cast<std::size_t>(entry.record)] = kNoBlock;
    --size_;
    AddToCount(at.order, -1);
    // Keep blocks from thinning out, so that the block count stays near size / block size.
    if (block.empty()) {
        RemoveBlock(at.order);
    } else if (block.size() < kBlockMax / 4 && at.order + 1 < order_.size() &&
               block.size() + blocks_[order_[at.order + 1]].size() <= kBlockFill) {
        // A block below kBlockMax / 4 (128) joins its next neighbour, or else its previous one,
        // only when the pair fits in kBlockFill (384).
        MergeWithNext(at.order);
    } else if (block.size() < kBlockMax / 4 && at.order > 0 &&
               block.size() + blocks_[order_[at.order - 1]].size() <= kBlockFill) {
        MergeWithNext(at.order - 1);
    } else {
        NoteLastKey(at.order);
    }
    return entry;
}

void PositionArray::MoveTo(std::size_t from, std::size_t to) {
    if (from >= size_ || to >= size_)
        throw Exception("PositionArray.MoveTo - positions " + std::to_string(from) + ", " + std::to_string(to) +
                        " of " + std::to_string(size_));
    // After the erase Size() is one smaller, so to is still a valid insert position; moving 2 to 5
    // in 8 entries shifts those at 3..5 down by one.
    if (from != to) InsertEntry(to, EraseEntry(from));
}

void PositionArray::Set(std::size_t k, std::int32_t record) {
    if (k >= size_ || record < 0 || Contains(record))
        throw Exception("PositionArray.Set - cannot set record " + std::to_string(record) + " at " +
                        std::to_string(k) + " of " + std::to_string(size_));
    const Located at = Locate(k);
    const std::uint32_t id = order_[at.order];
    std::int32_t& entry = blocks_[id][at.offset];
    // Block sizes do not change here, so the Fenwick tree and hint_ stay valid; only owner_
    // changes for both records.
    owner_[static_cast<std::size_t>(entry)] = kNoBlock;
    entry = record;
    SetOwner(record, id);
}

PositionArray::Located PositionArray::Locate(std::size_t k) const {
    if (k >= size_)
        throw Exception("PositionArray.At - position " + std::to_string(k) + " of " + std::to_string(size_));
    // Descend the Fenwick tree to the last block index whose preceding count is <= k.
    std::size_t index = 0;
    // Example with block sizes {3, 5, 2} and k = 4: nodes 1..3 hold 3, 8, 2 and step starts at 2;
    // node 2 (8) exceeds 4, node 1 (3) does not, giving index 1 and remaining 1.
    std::size_t remaining = k;
    std::size_t step = 1;
    while (step * 2 <= order_.size()) step *= 2;
    for (; step > 0; step /= 2) {
        if (index + step <= order_.size() && fenwick_[index + step] <= remaining) {
            index += step;
            remaining -= fenwick_[index];
        }
    }
    // index counts whole blocks skipped, which is the zero-based index in order_ of the block
    // holding k.
    return {index, remaining};
}

void PositionArray::NoteLastKey(std::size_t order) {
    const std::vector<std::uint32_t>& keys = keys_[order_[order]];
    if (keyed_ && !keys.empty()) last_keys_[order] = keys.back();
}

std::size_t PositionArray::CountBefore(std::size_t order) const {
    std::size_t sum = 0;
    // Each step strips the lowest set bit of i, summing the entries of all blocks before index
    // order; CountBefore(0) is 0.
    for (std::size_t i = order; i > 0; i -= LowBit(i)) sum += fenwick_[i];
    return sum;
}

void PositionArray::AddToCount(std::size_t order, int delta) {
    // A delta of -1 cast to size_t subtracts one from each covering node through unsigned
    // wraparound.
    for (std::size_t i = order + 1; i <= order_.size(); i += LowBit(i)) fenwick_[i] += static_cast<std::size_t>(delta);
}

void PositionArray::SetOwner(std::int32_t record, std::uint32_t block) {
    const auto r = static_cast<std::size_t>(record);
    // Growth is at least half the current size, e.g. 100 slots and record 120 give 150, so rising
    // record numbers do not resize on each insert.
    if (r >= owner_.size()) owner_.resize(std::max(r + 1, owner_.size() + owner_.size() / 2), kNoBlock);
    owner_[r] = block;
}

std::uint32_t PositionArray::NewBlock() {
    // Freed ids are reused first, so blocks_ and keys_ grow only when every existing id is in use.
    if (!free_blocks_.empty()) {
        const std::uint32_t id = free_blocks_.back();
        free_blocks_.pop_back();
        return id;
    }
    blocks_.emplace_back();
    keys_.emplace_back();
    return static_cast<std::uint32_t>(blocks_.size() - 1);
}

// A new empty block after the last; its Fenwick node sums the blocks it covers.
void PositionArray::AppendBlock() {
    const std::uint32_t id = NewBlock();
    order_.push_back(id);
    order_of_.resize(blocks_.size());
    order_of_[id] = order_.size() - 1;
    const std::size_t node = order_.size();
    if (fenwick_.empty()) fenwick_.push_back(0);
    // Node n covers blocks n - LowBit(n) + 1 through n; node 6 gets CountBefore(5) -
    // CountBefore(4), the fifth block's size, plus the new block's zero.
    fenwick_.push_back(CountBefore(node - 1) - CountBefore(node - LowBit(node)));
    if (keyed_) last_keys_.push_back(0);  // set by the entry that goes into it
}

void PositionArray::SplitBlock(std::size_t order) {
    const std::uint32_t id = NewBlock();
    std::vector<std::int32_t>& full = blocks_[order_[order]];
    // The first size / 2 entries stay and the rest move, so 513 entries become 256 and 257.
    const auto half = full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2);
    blocks_[id].assign(half, full.end());
    full.erase(half, full.end());
    if (keyed_) {
        std::vector<std::uint32_t>& full_keys = keys_[order_[order]];
        const auto key_half = full_keys.begin() + static_cast<std::ptrdiff_t>(full_keys.size() / 2);
        keys_[id].assign(key_half, full_keys.end());
        full_keys.erase(key_half, full_keys.end());
    }
    // Moved records must name the new id, since PositionOf reads the block from owner_.
    for (const std::int32_t record : blocks_[id]) owner_[static_cast<std::size_t>(record)] = id;
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(order) + 1, id);
    // Inserting into order_ shifts every later index, so the tree and order_of_ are rebuilt rather
    // than patched.
    Reindex();
}

void PositionArray::RemoveBlock(std::size_t order) {
    const std::uint32_t id = order_[order];
    // Assigning empty vectors releases the storage while the id waits in free_blocks_.
    blocks_[id] = {};
    keys_[id] = {};
    free_blocks_.push_back(id);
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(order));
    Reindex();
}

void PositionArray::MergeWithNext(std::size_t order) {
    const std::uint32_t id = order_[order];
    std::vector<std::int32_t>& next = blocks_[order_[order + 1]];
    // Owners switch to the surviving block before the append; the emptied next block is then freed
    // by RemoveBlock, which reindexes.
    for (const std::int32_t record : next) owner_[static_cast<std::size_t>(record)] = id;
    blocks_[id].insert(blocks_[id].end(), next.begin(), next.end());
    next.clear();
    if (keyed_) {
        std::vector<std::uint32_t>& next_keys = keys_[order_[order + 1]];
        keys_[id].insert(keys_[id].end(), next_keys.begin(), next_keys.end());
        next_keys.clear();
    }
    RemoveBlock(order + 1);
}

// Recomputes each block's index in order_, the Fenwick tree and the last keys, in time linear in
// the block count.
void PositionArray::Reindex() {
    hint_ = {};
    order_of_.resize(blocks_.size());
    fenwick_.assign(order_.size() + 1, 0);
    // last_keys_ is sized before NoteLastKey writes into it, and stays empty without keys.
    last_keys_.assign(keyed_ ? order_.size() : 0, 0);
    for (std::size_t i = 0; i < last_keys_.size(); ++i) NoteLastKey(i);
    for (std::size_t i = 0; i < order_.size(); ++i) {
        order_of_[order_[i]] = i;
        fenwick_[i + 1] += blocks_[order_[i]].size();
        // Each node passes its finished sum to its parent, building the tree in one pass: sizes
        // {3, 5, 2} give nodes 3, 8, 2.
        const std::size_t parent = i + 1 + LowBit(i + 1);
        if (parent <= order_.size()) fenwick_[parent] += fenwick_[i + 1];
    }
}

}  // namespace kelo
