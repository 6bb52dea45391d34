#pragma once

// A persisted settings model: one versioned JSON record under the key
// "versioned" of its own store, read, repaired and written by
// `InternalModel`, and guarded by `Model`'s mutex. Every user locks the
// model, then calls `get`, or `get` and `set_versioned` of an edited copy,
// and releases the lock before waiting on anything else.
//
// A record type `R` supplies its table (json_record), its model name
// (`R::kModelName`, which names its file and begins its messages) and its
// default (`R::make_default()`).
//
// Thread contract: an `InternalModel` is used by one thread at a time (its
// `Model`'s lock holder); `Model::get_lock` may be called from any thread and
// blocks until the lock is free.

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/store/store.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"

namespace app::store {

inline constexpr std::string_view kRecordKey = "versioned";
inline constexpr std::string_view kLatestVersion = "V1";
inline constexpr std::string_view kUnreadableKey = "unreadable";

namespace detail {
// The stored value as a document the JSON kit reads.
shared_lib::AppResult<shared_lib::json::Document> to_document(const nlohmann::json& value);
// Checks that `root` is an object whose "version" is "V1".
shared_lib::json::ReadStatus read_version(shared_lib::json::Value root);
// `record_text` (a record's JSON object) with "version": "V1" beside its keys.
nlohmann::json wrap_versioned(std::string_view record_text);
void warn_non_fatal(std::string_view name, const shared_lib::json::ReadError& error);
shared_lib::AppError deserialize_error(std::string_view name, const shared_lib::json::ReadError& error);
shared_lib::AppError serialize_error(std::string_view name, const shared_lib::AppError& cause);
shared_lib::AppError lock_error();
void log_replaced(std::string_view name);
}  // namespace detail

template <typename R>
class InternalModel {
public:
    InternalModel(std::shared_ptr<Store> store, bool clear_on_error = true)
        : store_(std::move(store)), clear_on_error_(clear_on_error) {}

    static constexpr std::string_view name() { return R::kModelName; }

    // The record; a record neither reading accepts is replaced by the
    // default, which is stored and returned. The record it replaces is kept
    // under "unreadable" in the same store, and the replacement is logged.
    shared_lib::AppResult<R> get() {
        auto record = deserialize();
        if (record || !clear_on_error_) return record;
        auto unreadable = store_->get_value(kRecordKey);
        store_->clear();
        if (unreadable) {
            store_->set_value(std::string(kUnreadableKey), std::move(*unreadable));
            detail::log_replaced(name());
        }
        return deserialize();
    }

    shared_lib::AppResult<void> set_versioned(const R& record) {
        auto text = shared_lib::json::to_text(record);
        if (!text) return std::unexpected(detail::serialize_error(name(), text.error()));
        store_->set_value(std::string(kRecordKey), detail::wrap_versioned(*text));
        return {};
    }

    shared_lib::AppResult<R> deserialize() {
        auto value = store_->get_value(kRecordKey);
        if (!value) return store_default();
        auto versioned = read(*value, true);
        if (versioned) return std::move(*versioned);
        detail::warn_non_fatal(name(), versioned.error());
        value = store_->get_value(kRecordKey);
        if (!value) return store_default();
        auto bare = read(*value, false);
        if (bare) return std::move(*bare);
        return std::unexpected(detail::deserialize_error(name(), bare.error()));
    }

    Store& store() { return *store_; }

private:
    shared_lib::AppResult<R> store_default() {
        R fresh = R::make_default();
        if (auto stored = set_versioned(fresh); !stored) return std::unexpected(stored.error());
        return fresh;
    }

    static shared_lib::json::ReadResult<R> read(const nlohmann::json& value, bool versioned) {
        auto doc = detail::to_document(value);
        if (!doc) return std::unexpected(shared_lib::json::ReadError{doc.error().message()});
        if (versioned) {
            if (auto ok = detail::read_version(doc->root()); !ok) return std::unexpected(ok.error());
        }
        return shared_lib::json::read<R>(doc->root());
    }

    std::shared_ptr<Store> store_;
    bool clear_on_error_;
};

// An `InternalModel` behind a blocking mutex that is poisoned when a holder
// leaves by an exception.
template <typename R>
class Model {
public:
    explicit Model(InternalModel<R> model) : model_(std::move(model)) {}

    class Guard {
    public:
        Guard(Model& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&&) noexcept = default;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        InternalModel<R>* operator->() { return &owner_->model_; }
        InternalModel<R>& operator*() { return owner_->model_; }

    private:
        Model* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Blocks until the lock is free; "Failed to get store mutex lock" when poisoned.
    shared_lib::AppResult<Guard> get_lock() {
        std::unique_lock lock(mutex_);
        if (poisoned_) {
            lock.unlock();
            return std::unexpected(detail::lock_error());
        }
        return Guard(*this, std::move(lock));
    }

    // Lock, `get`, release: the whole read of a user that changes nothing.
    shared_lib::AppResult<R> read() {
        auto lock = get_lock();
        if (!lock) return std::unexpected(lock.error());
        return (*lock)->get();
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    InternalModel<R> model_;
};

}  // namespace app::store
