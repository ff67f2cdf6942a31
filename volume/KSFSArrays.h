// Growable containers of the volume layer: TIntegerArray (32-bit integers, page lists) and
// TSortedPtrArray (owned values kept sorted by an integer key: page-map caches, handle tables).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"

namespace kelo {

class TIntegerArray {
public:
    std::int32_t ItemCount() const { return static_cast<std::int32_t>(items_.size()); }
    std::int32_t operator[](std::int32_t i) const { return items_[static_cast<std::size_t>(i)]; }
    std::int32_t& operator[](std::int32_t i) { return items_[static_cast<std::size_t>(i)]; }
    void Append(std::int32_t value) { items_.push_back(value); }
    void Append(const TIntegerArray& other) { items_.insert(items_.end(), other.items_.begin(), other.items_.end()); }
    void Insert(std::int32_t index, std::int32_t value) { items_.insert(items_.begin() + index, value); }
    void Delete(std::int32_t index) { items_.erase(items_.begin() + index); }
    // Removes count items starting at index.
    void Delete(std::int32_t index, std::int32_t count) {
        items_.erase(items_.begin() + index, items_.begin() + index + count);
    }
    // Copies count items from index into dest (replacing its content).
    void CopyTo(TIntegerArray& dest, std::int32_t index, std::int32_t count) const {
        dest.items_.assign(items_.begin() + index, items_.begin() + index + count);
    }
    // Moves the whole content into dest, leaving this array empty.
    void MoveTo(TIntegerArray& dest) {
        dest.items_ = std::move(items_);
        items_.clear();
    }
    void SetSize(std::int32_t count) { items_.resize(static_cast<std::size_t>(count)); }
    void Clear() { items_.clear(); }
    void Sort(bool ascending = true) {
        if (ascending)
            std::sort(items_.begin(), items_.end());
        else
            std::sort(items_.begin(), items_.end(), std::greater<>());
    }
    std::int32_t Last() const { return items_.back(); }
    const std::vector<std::int32_t>& Items() const { return items_; }
    std::vector<std::int32_t>& Items() { return items_; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<std::int32_t> items_;
};

template <class T>
class TSortedPtrArray {
public:
    std::int32_t ItemCount() const { return static_cast<std::int32_t>(items_.size()); }
    // The value stored under key, or nullptr.
    T* Find(std::int32_t key) const {
        auto it = LowerBound(key);
        return (it != items_.end() && it->first == key) ? it->second.get() : nullptr;
    }
    // Inserts or replaces the value under key; returns it.
    T* Insert(std::int32_t key, std::unique_ptr<T> value) {
        auto it = LowerBound(key);
        if (it != items_.end() && it->first == key) {
            it->second = std::move(value);
            return it->second.get();
        }
        return items_.insert(it, {key, std::move(value)})->second.get();
    }
    void Delete(std::int32_t key) {
        if (items_.empty()) throw Exception("TSortedPtrArray.Delete - no elements in array!");
        auto it = LowerBound(key);
        if (it == items_.end() || it->first != key)
            throw Exception("TSortedPtrArray.Delete - element not found, key = " + std::to_string(key) +
                            ", itemCount = " + std::to_string(items_.size()));
        items_.erase(it);
    }
    void Clear() { items_.clear(); }
    // Keys 0, 1, 2 ... from a counter that never repeats while the array lives.
    std::int32_t GetNextKeyValue() { return ++uniqueKeyValue; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    using Item = std::pair<std::int32_t, std::unique_ptr<T>>;
    auto LowerBound(std::int32_t key) const {
        return std::lower_bound(items_.begin(), items_.end(), key,
                                [](const Item& item, std::int32_t k) { return item.first < k; });
    }
    auto LowerBound(std::int32_t key) {
        return std::lower_bound(items_.begin(), items_.end(), key,
                                [](const Item& item, std::int32_t k) { return item.first < k; });
    }
    std::vector<Item> items_;
    std::int32_t uniqueKeyValue = -1;
};

}  // namespace kelo
