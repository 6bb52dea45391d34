#pragma once

// A map that keeps its entries in order of use and drops the least recently
// used one when a new entry would exceed its capacity.
//
// Threads: used by one thread at a time; it takes no lock.

#include <cassert>
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace text_renderer {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
    LruMap(LruMap&&) noexcept = default;
    LruMap& operator=(LruMap&&) noexcept = default;

    // The entry of `key`, moved to the front; null when absent.
    Value* get(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        entries_.splice(entries_.begin(), entries_, it->second);
        return &it->second->second;
    }
    // The entry of `key` without changing the order of use.
    const Value* peek(const Key& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    bool contains(const Key& key) const { return index_.contains(key); }
    // Moves the entry of `key`, if any, to the least recently used end: the
    // next entry beyond the capacity drops it first.
    void demote(const Key& key) {
        if (auto it = index_.find(key); it != index_.end()) entries_.splice(entries_.end(), entries_, it->second);
    }
    // The key of the least recently used entry; null when empty.
    const Key* least_recent() const { return entries_.empty() ? nullptr : &entries_.back().first; }

    // Stores `value` under `key` at the front, replacing an entry of the same
    // key; drops the least recently used entry beyond the capacity. The
    // returned reference stays valid until that entry is dropped.
    Value& put(Key key, Value value) {
        if (auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            entries_.splice(entries_.begin(), entries_, it->second);
            return it->second->second;
        }
        entries_.emplace_front(std::move(key), std::move(value));
        index_.emplace(entries_.front().first, entries_.begin());
        if (entries_.size() > capacity_) {
            index_.erase(entries_.back().first);
            entries_.pop_back();
        }
        return entries_.front().second;
    }

    // Every entry, most recently used first, without changing the order.
    template <typename F>
    void for_each(F&& visit) {
        for (auto& [key, value] : entries_) visit(key, value);
    }

    std::size_t size() const { return entries_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    using Entries = std::list<std::pair<Key, Value>>;
    std::size_t capacity_;
    Entries entries_;
    std::unordered_map<Key, typename Entries::iterator, Hash> index_;
};

}  // namespace text_renderer
