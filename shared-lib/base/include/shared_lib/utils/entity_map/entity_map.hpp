#pragma once

// A shared map from text keys to values behind an async mutex; copies of the
// handle share the map. Usable from coroutines on any executor.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared_lib/async/rw_lock.hpp"

namespace shared_lib::utils::entity_map {

template <typename T>
class EntityMap {
public:
    using Map = std::unordered_map<std::string, T>;

    EntityMap() : map_(std::make_shared<async::Mutex<Map>>()) {}

    // A value already under the key is replaced and released.
    boost::asio::awaitable<void> insert(std::string_view key, T value) const {
        auto map = map_;
        auto guard = co_await map->lock();
        (*guard)[std::string(key)] = std::move(value);
    }

    // Exclusive access to the map until the guard goes.
    boost::asio::awaitable<async::WriteGuard<Map>> lock() const { return map_->lock(); }

private:
    std::shared_ptr<async::Mutex<Map>> map_;
};

}  // namespace shared_lib::utils::entity_map
