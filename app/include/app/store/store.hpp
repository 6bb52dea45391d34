#pragma once

// Key-value stores that hold the program's persisted settings models: one
// JSON value per key. A file store keeps one JSON file in the data directory
// and is shared by every model opened on that file within the process; a
// protected store keeps its map in the Secret Service (or, where none
// answers, in a file only the user may read); a memory store lasts as long as
// its owner.
//
// Thread contract: every operation may be called from any thread; each one
// sees and leaves a whole map. Changes to file and protected stores are
// written 100 ms after the last change by one background saver thread, and
// once more by `flush_all_stores` at exit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared_lib/errors/app_error.hpp"

namespace app::store {

inline constexpr std::string_view kLogTarget = "Quillmoor::store";
inline constexpr std::chrono::milliseconds kSaveDelay{100};

class Store {
public:
    virtual ~Store() = default;
    // A copy of the value under `key`, if any.
    virtual std::optional<nlohmann::json> get_value(std::string_view key) const = 0;
    virtual void set_value(std::string key, nlohmann::json value) = 0;
    virtual void clear() = 0;
};

class MemoryStore final : public Store {
public:
    std::optional<nlohmann::json> get_value(std::string_view key) const override;
    void set_value(std::string key, nlohmann::json value) override;
    void clear() override;

private:
    nlohmann::json::object_t values_;
};

// The data directory the stores' files live in, or why it cannot be known.
using DataDir = shared_lib::AppResult<std::filesystem::path>;

// The file store of `file_name` in `data_dir`: the one already open in this
// process for that path, or one loaded from the file. A missing file, or one
// that holds no JSON object, opens empty; unreadable content is first moved
// aside to "<file>.unreadable" so that nothing of it is lost.
shared_lib::AppResult<std::shared_ptr<Store>> open_file_store(const std::filesystem::path& data_dir,
                                                              std::string_view file_name);

// Never fails: the file store, or (logged) a new empty memory store.
std::shared_ptr<Store> get_store(std::string_view file_name, const DataDir& data_dir);

// Path scope patterns of the files that can hold a model's secrets (the
// user-only files, their set-aside copies, an earlier version's session
// file): no page reaches them through a plugin.
inline constexpr std::string_view kSecretFilePatterns[] = {"$APPDATA/*.protected.json*", "$APPDATA/session.json*"};

enum class SecretBackend {
    // The Secret Service when one answers on the session bus, else the file.
    Automatic,
    // "<name>.protected.json" in the data directory, mode 0600.
    UserOnlyFile,
};

// The protected store of model `name`. When the item does not exist yet and
// "<name>.json" lies in the data directory, its content moves into the item;
// the file is deleted only once the item has been saved.
shared_lib::AppResult<std::shared_ptr<Store>> open_protected_store(std::string_view name, const DataDir& data_dir,
                                                                   SecretBackend backend = SecretBackend::Automatic);

// Never fails: the protected store, or (logged) a new empty memory store.
std::shared_ptr<Store> get_protected_store(std::string_view name, const DataDir& data_dir,
                                           SecretBackend backend = SecretBackend::Automatic);

// Replaces `path` with `text` through a temporary file beside it, made with
// `mode`, so a crash mid-write leaves the old content (folders are created).
shared_lib::AppResult<void> replace_file(const std::filesystem::path& path, const std::string& text, mode_t mode);

// Writes every store with unsaved changes now (at exit). Failures are logged
// as "failed to save store <path> with error <text>".
void flush_all_stores();

// Forgets the open stores of this process (tests that reopen from disk).
void forget_open_stores();

}  // namespace app::store
