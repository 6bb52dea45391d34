#pragma once

// What plugins derive once from the scope lists of the access tables (path
// patterns, address globs) and keep for later calls: one store for the
// plugin-wide scopes and one per command-scope number of the tables.
//
// Thread contract: a store may be read and filled from any thread; a value
// is made once per key and type, under the store's lock.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "webview/acl/access_tables.hpp"

namespace webview::acl {

class ScopeStore {
public:
    ScopeStore() : data_(std::make_unique<Data>()) {}

    // The value of type T under `key`, made by `make()` the first time.
    template <typename T, typename Make>
    std::shared_ptr<const T> get_or_make(std::string_view key, Make&& make) {
        std::lock_guard lock(data_->mutex);
        auto& slot = data_->values[{std::string(key), std::type_index(typeid(T))}];
        if (!slot.has_value()) slot = std::shared_ptr<const T>(std::make_shared<T>(std::forward<Make>(make)()));
        return std::any_cast<std::shared_ptr<const T>>(slot);
    }

    std::size_t size() const {
        std::lock_guard lock(data_->mutex);
        return data_->values.size();
    }

private:
    struct Data {
        mutable std::mutex mutex;
        std::map<std::pair<std::string, std::type_index>, std::any> values;
    };
    std::unique_ptr<Data> data_;
};

struct ScopeState {
    ScopeStore global;
    // One entry per key of `AccessTables::command_scopes`.
    std::map<std::uint64_t, ScopeStore> commands;
};

// Empty stores for the plugin-wide scopes and every command scope of `tables`.
inline ScopeState make_scope_state(const AccessTables& tables) {
    ScopeState state;
    for (const auto& [number, lists] : tables.command_scopes) state.commands.emplace(number, ScopeStore{});
    return state;
}

}  // namespace webview::acl
