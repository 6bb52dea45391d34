#pragma once

// The string-keyed hash map the studio graph keeps its nodes and sources in.
// It counts every non-const access (lookups included), so that a cache built
// from the map can tell that the map may have changed since. An edit made
// through an iterator, pointer or reference from a non-const access counts as
// part of that access: it must be finished before the cache is next read.
//
// Thread contract: as the map it wraps; const access never writes.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace shared_lib::studio::graph {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename T>
class EditCountedMap {
public:
    using Map = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using value_type = typename Map::value_type;
    using size_type = typename Map::size_type;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;
    using node_type = typename Map::node_type;

    EditCountedMap() = default;
    EditCountedMap(const EditCountedMap& other) : map_(other.map_) {}
    EditCountedMap(EditCountedMap&& other) noexcept : map_(std::move(other.map_)) { ++other.edits_; }
    EditCountedMap& operator=(const EditCountedMap& other) {
        map_ = other.map_;
        ++edits_;
        return *this;
    }
    EditCountedMap& operator=(EditCountedMap&& other) noexcept {
        map_ = std::move(other.map_);
        ++edits_;
        ++other.edits_;
        return *this;
    }

    // How many non-const accesses the map has had.
    std::uint64_t edits() const { return edits_; }

    // ---- reading ----------------------------------------------------------------
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    const_iterator cbegin() const { return map_.cbegin(); }
    const_iterator cend() const { return map_.cend(); }
    const_iterator find(std::string_view key) const { return map_.find(key); }
    bool contains(std::string_view key) const { return map_.contains(key); }
    size_type count(std::string_view key) const { return map_.count(key); }
    const T& at(std::string_view key) const { return checked(map_.find(key))->second; }
    size_type size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    bool operator==(const EditCountedMap& other) const { return map_ == other.map_; }

    // ---- access that may edit -------------------------------------------------------
    iterator begin() { return touch().begin(); }
    iterator end() { return touch().end(); }
    iterator find(std::string_view key) { return touch().find(key); }
    T& at(std::string_view key) { return checked(touch().find(key))->second; }
    T& operator[](const std::string& key) { return touch()[key]; }
    T& operator[](std::string&& key) { return touch()[std::move(key)]; }
    template <typename K, typename M>
    std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
        return touch().insert_or_assign(std::string(std::forward<K>(key)), std::forward<M>(value));
    }
    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        return touch().emplace(std::forward<Args>(args)...);
    }
    template <typename K, typename... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
        return touch().try_emplace(std::string(std::forward<K>(key)), std::forward<Args>(args)...);
    }
    std::pair<iterator, bool> insert(value_type value) { return touch().insert(std::move(value)); }
    void insert(node_type&& entry) { touch().insert(std::move(entry)); }
    size_type erase(std::string_view key) {
        auto it = touch().find(key);
        if (it == map_.end()) return 0;
        map_.erase(it);
        return 1;
    }
    iterator erase(const_iterator it) { return touch().erase(it); }
    iterator erase(iterator it) { return touch().erase(it); }
    node_type extract(std::string_view key) {
        auto it = touch().find(key);
        if (it == map_.end()) return {};
        return map_.extract(it);
    }
    void clear() { touch().clear(); }
    void reserve(size_type n) { touch().reserve(n); }

private:
    Map& touch() {
        ++edits_;
        return map_;
    }
    template <typename It>
    It checked(It it) const {
        if (it == map_.end()) throw std::out_of_range("EditCountedMap::at");
        return it;
    }

    Map map_;
    std::uint64_t edits_ = 0;
};

}  // namespace shared_lib::studio::graph
