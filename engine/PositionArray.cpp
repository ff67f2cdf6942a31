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
    size_ = 0;
}

void PositionArray::Assign(std::span<const std::int32_t> entries) {
    Clear();
    for (std::size_t start = 0; start < entries.size(); start += kBlockFill) {
        const std::size_t end = std::min(entries.size(), start + kBlockFill);
        const std::uint32_t id = NewBlock();
        blocks_[id].assign(entries.begin() + static_cast<std::ptrdiff_t>(start),
                           entries.begin() + static_cast<std::ptrdiff_t>(end));
        order_.push_back(id);
        for (const std::int32_t record : blocks_[id]) {
            if (Contains(record) || record < 0) {
                Clear();
                throw Exception("PositionArray.Assign - record number " + std::to_string(record) +
                                " is negative or held twice");
            }
            SetOwner(record, id);
        }
    }
    size_ = entries.size();
    Reindex();
}

std::vector<std::int32_t> PositionArray::ToVector() const {
    std::vector<std::int32_t> out;
    out.reserve(size_);
    for (const std::uint32_t id : order_) out.insert(out.end(), blocks_[id].begin(), blocks_[id].end());
    return out;
}

std::int32_t PositionArray::At(std::size_t k) const {
    const Located at = Locate(k);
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
    const auto offset = std::find(block.begin(), block.end(), record) - block.begin();
    return static_cast<std::int64_t>(CountBefore(order_of_[id])) + offset;
}

void PositionArray::Insert(std::size_t k, std::int32_t record) {
    if (k > size_ || record < 0 || Contains(record))
        throw Exception("PositionArray.Insert - cannot insert record " + std::to_string(record) + " at " +
                        std::to_string(k) + " of " + std::to_string(size_));
    if (order_.empty()) {
        order_.push_back(NewBlock());
        Reindex();
    }
    // Position size_ appends to the last block; any other position goes before the entry now there.
    const Located at = k == size_ ? Located{order_.size() - 1, blocks_[order_.back()].size()} : Locate(k);
    const std::uint32_t id = order_[at.order];
    blocks_[id].insert(blocks_[id].begin() + static_cast<std::ptrdiff_t>(at.offset), record);
    SetOwner(record, id);
    ++size_;
    AddToCount(at.order, 1);
    if (blocks_[id].size() > kBlockMax) SplitBlock(at.order);
}

std::int32_t PositionArray::Erase(std::size_t k) {
    if (k >= size_)
        throw Exception("PositionArray.Erase - position " + std::to_string(k) + " of " + std::to_string(size_));
    const Located at = Locate(k);
    const std::uint32_t id = order_[at.order];
    std::vector<std::int32_t>& block = blocks_[id];
    const std::int32_t record = block[at.offset];
    block.erase(block.begin() + static_cast<std::ptrdiff_t>(at.offset));
    owner_[static_cast<std::size_t>(record)] = kNoBlock;
    --size_;
    AddToCount(at.order, -1);
    // Keep blocks from thinning out, so that the block count stays near size / block size.
    if (block.empty()) {
        RemoveBlock(at.order);
    } else if (block.size() < kBlockMax / 4) {
        if (at.order + 1 < order_.size() && block.size() + blocks_[order_[at.order + 1]].size() <= kBlockFill)
            MergeWithNext(at.order);
        else if (at.order > 0 && block.size() + blocks_[order_[at.order - 1]].size() <= kBlockFill)
            MergeWithNext(at.order - 1);
    }
    return record;
}

void PositionArray::MoveTo(std::size_t from, std::size_t to) {
    if (from >= size_ || to >= size_)
        throw Exception("PositionArray.MoveTo - positions " + std::to_string(from) + ", " + std::to_string(to) +
                        " of " + std::to_string(size_));
    if (from != to) Insert(to, Erase(from));
}

void PositionArray::Set(std::size_t k, std::int32_t record) {
    if (k >= size_ || record < 0 || Contains(record))
        throw Exception("PositionArray.Set - cannot set record " + std::to_string(record) + " at " +
                        std::to_string(k) + " of " + std::to_string(size_));
    const Located at = Locate(k);
    const std::uint32_t id = order_[at.order];
    std::int32_t& entry = blocks_[id][at.offset];
    owner_[static_cast<std::size_t>(entry)] = kNoBlock;
    entry = record;
    SetOwner(record, id);
}

PositionArray::Located PositionArray::Locate(std::size_t k) const {
    if (k >= size_)
        throw Exception("PositionArray.At - position " + std::to_string(k) + " of " + std::to_string(size_));
    // Descend the Fenwick tree to the last block index whose preceding count is <= k.
    std::size_t index = 0;
    std::size_t remaining = k;
    std::size_t step = 1;
    while (step * 2 <= order_.size()) step *= 2;
    for (; step > 0; step /= 2) {
        if (index + step <= order_.size() && fenwick_[index + step] <= remaining) {
            index += step;
            remaining -= fenwick_[index];
        }
    }
    return {index, remaining};
}

std::size_t PositionArray::CountBefore(std::size_t order) const {
    std::size_t sum = 0;
    for (std::size_t i = order; i > 0; i -= LowBit(i)) sum += fenwick_[i];
    return sum;
}

void PositionArray::AddToCount(std::size_t order, int delta) {
    for (std::size_t i = order + 1; i <= order_.size(); i += LowBit(i)) fenwick_[i] += static_cast<std::size_t>(delta);
}

void PositionArray::SetOwner(std::int32_t record, std::uint32_t block) {
    const auto r = static_cast<std::size_t>(record);
    if (r >= owner_.size()) owner_.resize(std::max(r + 1, owner_.size() + owner_.size() / 2), kNoBlock);
    owner_[r] = block;
}

std::uint32_t PositionArray::NewBlock() {
    if (!free_blocks_.empty()) {
        const std::uint32_t id = free_blocks_.back();
        free_blocks_.pop_back();
        return id;
    }
    blocks_.emplace_back();
    return static_cast<std::uint32_t>(blocks_.size() - 1);
}

void PositionArray::SplitBlock(std::size_t order) {
    const std::uint32_t id = NewBlock();
    std::vector<std::int32_t>& full = blocks_[order_[order]];
    const auto half = full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2);
    blocks_[id].assign(half, full.end());
    full.erase(half, full.end());
    for (const std::int32_t record : blocks_[id]) owner_[static_cast<std::size_t>(record)] = id;
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(order) + 1, id);
    Reindex();
}

void PositionArray::RemoveBlock(std::size_t order) {
    const std::uint32_t id = order_[order];
    blocks_[id] = {};
    free_blocks_.push_back(id);
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(order));
    Reindex();
}

void PositionArray::MergeWithNext(std::size_t order) {
    const std::uint32_t id = order_[order];
    std::vector<std::int32_t>& next = blocks_[order_[order + 1]];
    for (const std::int32_t record : next) owner_[static_cast<std::size_t>(record)] = id;
    blocks_[id].insert(blocks_[id].end(), next.begin(), next.end());
    next.clear();
    RemoveBlock(order + 1);
}

// Recomputes each block's index in order_ and the Fenwick tree, in time linear in the block count.
void PositionArray::Reindex() {
    order_of_.resize(blocks_.size());
    fenwick_.assign(order_.size() + 1, 0);
    for (std::size_t i = 0; i < order_.size(); ++i) {
        order_of_[order_[i]] = i;
        fenwick_[i + 1] += blocks_[order_[i]].size();
        const std::size_t parent = i + 1 + LowBit(i + 1);
        if (parent <= order_.size()) fenwick_[parent] += fenwick_[i + 1];
    }
}

}  // namespace kelo
