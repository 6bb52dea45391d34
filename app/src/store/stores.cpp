/*
 * Keeps key-value stores in memory as JSON maps and writes each one whole, to a file or a Secret
 * Service item. Stores are opened through a registry that hands out one shared map per path or
 * item name. A change marks its map dirty and gives it a due time; a background thread saves it
 * then, and flush_all_stores writes whatever is still pending. Within a map, save_mutex_ is taken
 * before mutex_. When no persistent store can be opened, get_store and get_protected_store fall
 * back to one that lives in memory only.
 */
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/context/configuration.hpp"
#include "app/store/store.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/private_folder/private_folder.hpp"

namespace app::store {

namespace {

using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_generic_error;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where a persisted map is written: a file, or a Secret Service item.
class Sink {
public:
    virtual ~Sink() = default;
    // Receives the complete text of the map each time, never a part of it, so an implementation
    // replaces what it wrote before.
    virtual AppResult<void> write(const std::string& text) = 0;
    virtual std::string describe() const = 0;
};

class SavedMap;

// One thread writes every persisted map 100 ms after its last change.
class Saver {
public:
    static Saver& instance() {
        static auto* saver = new Saver();  // never destroyed: exit may still schedule
        return *saver;
    }

    // Each call overwrites the map's due time, so a burst of changes ends in one write. With the
    // 100 ms delay, changes at 0 and 60 ms are saved at 160 ms, not at 100.
    void schedule(const std::shared_ptr<SavedMap>& map) {
        {
            std::lock_guard lock(mutex_);
            due_[map.get()] = {map, Clock::now() + kSaveDelay};
            // The thread starts with the first change, under the lock, so that two first callers
            // cannot start two. It blocks on mutex_ in run() until this scope ends.
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        wake_.notify_one();
    }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    // Keyed by address, one entry per map. The weak pointer means a pending save does not keep a
    // map alive; the registry does that.
    std::map<SavedMap*, std::pair<std::weak_ptr<SavedMap>, Clock::time_point>> due_;
    bool started_ = false;
};

// Must be owned by a shared_ptr, since set_value and clear call shared_from_this(), which throws
// otherwise. A new map starts clean: opening a store writes nothing until a value changes.
class SavedMap final : public Store, public std::enable_shared_from_this<SavedMap> {
public:
    SavedMap(std::unique_ptr<Sink> sink, nlohmann::json::object_t values)
        : sink_(std::move(sink)), values_(std::move(values)) {}

    std::optional<nlohmann::json> get_value(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        const auto found = values_.find(std::string(key));
        if (found == values_.end()) return std::nullopt;
        // Returns a copy made under the lock, so the caller's value is unaffected by later changes
        // from other threads.
        return found->second;
    }
    void set_value(std::string key, nlohmann::json value) override {
        {
            std::lock_guard lock(mutex_);
            values_.insert_or_assign(std::move(key), std::move(value));
            dirty_ = true;
        }
        // Called after mutex_ is released, so the saver's lock is never taken inside a map's lock.
        Saver::instance().schedule(shared_from_this());
    }
    void clear() override {
        {
            std::lock_guard lock(mutex_);
            values_.clear();
            dirty_ = true;
        }
        Saver::instance().schedule(shared_from_this());
    }

    // Writes the map when it has unsaved changes. A failed write is logged
    // and leaves the map unsaved, so the save at exit tries again.
    void save() {
        // Held across the whole write, so two saves of one map cannot overlap and an older text
        // cannot land after a newer one. A second caller waits here until the write in progress is
        // done.
        std::lock_guard save_lock(save_mutex_);
        std::string text;
        {
            std::lock_guard lock(mutex_);
            if (!dirty_) return;
            // Cleared together with taking the snapshot and before the write. A change made while
            // the sink is writing sets the flag again and is picked up by the next save; clearing
            // it afterwards would lose that change. The slow write itself runs without mutex_, so
            // readers are not held up.
            dirty_ = false;
            text = nlohmann::json(values_).dump(2);
        }
        if (auto written = sink_->write(text); !written) {
            shared_lib::logging::error(kLogTarget, "failed to save store {} with error {}", sink_->describe(),
                                       written.error().message());
            std::lock_guard lock(mutex_);
            dirty_ = true;
        }
    }

    // Writes even when nothing has changed and returns the outcome, unlike save().
    // open_protected_map needs that answer before it may delete the old file; on failure the map
    // stays dirty for a later save.
    AppResult<void> save_now() {
        std::lock_guard save_lock(save_mutex_);
        std::string text;
        {
            std::lock_guard lock(mutex_);
            text = nlohmann::json(values_).dump(2);
        }
        auto written = sink_->write(text);
        std::lock_guard lock(mutex_);
        dirty_ = !written;
        return written;
    }

private:
    std::unique_ptr<Sink> sink_;
    mutable std::mutex mutex_;
    std::mutex save_mutex_;
    nlohmann::json::object_t values_;
    bool dirty_ = false;
};

void Saver::run() {
    std::unique_lock lock(mutex_);
    // Every wait is followed by a fresh look at due_, so spurious wake-ups do no harm, and an
    // entry added or postponed meanwhile is taken into account.
    while (true) {
        if (due_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // A linear search for the earliest due time, because the map is ordered by address and not
        // by time.
        auto next = due_.begin();
        for (auto it = due_.begin(); it != due_.end(); ++it) {
            if (it->second.second < next->second.second) next = it;
        }
        if (Clock::now() < next->second.second) {
            wake_.wait_until(lock, next->second.second);
            continue;
        }
        // The entry is erased before the lock is dropped, so a change that arrives during the save
        // makes a new entry that survives. Unlocking lets schedule() go on while the sink writes.
        // A map that no longer exists gives a null pointer and is skipped.
        auto map = next->second.first.lock();
        due_.erase(next);
        lock.unlock();
        if (map) map->save();
        lock.lock();
    }
}

// Every persisted map of the process, by path or item name: a second model
// on the same file shares the first one's map.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SavedMap>> open;

    // Left allocated for the life of the process, like the saver, so that it can still be used
    // while other statics are being destroyed at exit.
    static Registry& instance() {
        static auto* registry = new Registry();
        return *registry;
    }
};

shared_lib::AppError store_error(std::string message) { return create_generic_error(ErrorCode::Error, message); }

}  // namespace

AppResult<void> replace_file(const fs::path& path, const std::string& text, mode_t mode) {
    // The helper's result tests true when the replacement failed, so the branch is the error path.
    if (auto failed = shared_lib::private_folder::replace_private_file(path, text, mode))
        return std::unexpected(store_error(fmt::format("cannot replace {}: {}", path.string(), failed.message())));
    return {};
}

namespace {

class FileSink final : public Sink {
public:
    FileSink(fs::path path, mode_t mode) : path_(std::move(path)), mode_(mode) {}
    AppResult<void> write(const std::string& text) override { return replace_file(path_, text, mode_); }
    std::string describe() const override { return path_.string(); }

private:
    fs::path path_;
    mode_t mode_;
};

// Gives nothing only when the file cannot be opened. An empty file gives an empty string, which
// then counts as content that is not a JSON object.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<nlohmann::json::object_t> parse_object(const std::string& text) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    // `[1]` and `null` parse but are refused too, while `{}` gives an empty map.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed.get<nlohmann::json::object_t>();
}

// The map a file holds. Content that is not a JSON object is moved aside
// before the store opens empty, so the next save does not destroy it.
nlohmann::json::object_t load_file(const fs::path& path) {
    const auto text = read_text(path);
    if (!text) return {};
    if (auto values = parse_object(*text)) return std::move(*values);
    // For example, settings.json becomes settings.json.unreadable in the same directory, so the
    // rename stays on one file system. A failed rename is only reported in the warning, and the
    // store still opens empty.
    const fs::path aside = path.string() + ".unreadable";
    std::error_code ec;
    fs::rename(path, aside, ec);
    shared_lib::logging::warn(kLogTarget, "{} holds no JSON object; moved to {} and opened empty", path.string(),
                              ec ? std::string("(could not be moved: ") + ec.message() + ")" : aside.string());
    return {};
}

// make() runs under the registry lock, so two threads opening the same key cannot both load it and
// end up with separate maps. It must not call open_shared itself, as the mutex is not recursive.
std::shared_ptr<SavedMap> open_shared(const std::string& key, const std::function<std::shared_ptr<SavedMap>()>& make) {
    auto& registry = Registry::instance();
    std::lock_guard lock(registry.mutex);
    if (auto found = registry.open.find(key); found != registry.open.end()) return found->second;
    auto map = make();
    registry.open.emplace(key, map);
    return map;
}

// ---- Secret Service ----

const SecretSchema* secret_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.quillmoor.staging.Store";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"store", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The entry with a null name ends the attribute list. Items are told apart by the `store`
        // attribute alone, which lookup and write both set to the store's name.
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// True when a session bus is there to ask (without one, GDBus would try to
// launch a bus of its own).
bool session_bus_present() {
    // An address that is set but empty counts as missing; then a `bus` entry in the runtime
    // directory is enough.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && fs::exists(fs::path(runtime) / "bus");
}

// The item's text, nothing when there is no item, or why the service could not be asked.
std::expected<std::optional<std::string>, std::string> secret_lookup(std::string_view name) {
    if (!session_bus_present()) return std::unexpected("no session bus");
    GError* error = nullptr;
    gchar* text =
        secret_password_lookup_sync(secret_schema(), nullptr, &error, "store", std::string(name).c_str(), nullptr);
    // A null text without an error means that there is no such item, which is a normal answer. The
    // error has to be tested first to keep the two apart, since the caller falls back to a file
    // only on an error.
    if (error) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected(message);
    }
    if (!text) return std::optional<std::string>{};
    // Copied before the library's buffer is released with its own free function.
    std::string value = text;
    secret_password_free(text);
    return std::optional<std::string>(std::move(value));
}

class SecretSink final : public Sink {
public:
    explicit SecretSink(std::string name) : name_(std::move(name)) {}
    AppResult<void> write(const std::string& text) override {
        GError* error = nullptr;
        const auto label = fmt::format("{} {}", context::kProductName, name_);
        const gboolean stored =
            secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                       &error, "store", name_.c_str(), nullptr);
        // The error may be null even when nothing was stored, so the message has a fallback and
        // the free is conditional.
        if (!stored || error) {
            std::string message = error ? error->message : "the Secret Service refused the item";
            if (error) g_error_free(error);
            return std::unexpected(store_error(message));
        }
        return {};
    }
    std::string describe() const override { return "secret service item " + name_; }

private:
    std::string name_;
};

// Logs once per process, with the reason and path of the first protected store that uses a file;
// later ones stay silent.
void warn_user_only_file_once(const std::string& reason, const fs::path& path) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
        shared_lib::logging::warn(kLogTarget,
                                  "No Secret Service answers ({}); protected settings are kept in {}, readable "
                                  "only by this user",
                                  reason, path.string());
    });
}

// The map of a protected item whose text is not a JSON object is lost to
// the program; say so rather than replacing it silently.
nlohmann::json::object_t parse_protected(std::string_view name, const std::string& text) {
    if (auto values = parse_object(text)) return std::move(*values);
    shared_lib::logging::error(kLogTarget, "The protected item {} holds no JSON object and opens empty", name);
    return {};
}

// A protected map: the item's own values when it exists; otherwise the
// content of a session file left by an earlier installation, which is
// deleted only once the item holds it.
std::shared_ptr<SavedMap> open_protected_map(const std::function<std::unique_ptr<Sink>()>& make_sink,
                                             std::optional<nlohmann::json::object_t> existing,
                                             const std::optional<fs::path>& legacy) {
    // Existing values win, even an empty map from an item that could not be parsed, so old file
    // content never overrides the protected item. Without existing values and without an old file,
    // the map simply starts empty.
    if (existing || !legacy || !fs::exists(*legacy)) {
        return std::make_shared<SavedMap>(make_sink(), std::move(existing).value_or(nlohmann::json::object_t{}));
    }
    const auto text = read_text(*legacy);
    auto values = text ? parse_object(*text) : std::nullopt;
    if (!values) {
        shared_lib::logging::error(kLogTarget, "{} holds no JSON object; left in place", legacy->string());
        return std::make_shared<SavedMap>(make_sink(), nlohmann::json::object_t{});
    }
    auto map = std::make_shared<SavedMap>(make_sink(), std::move(*values));
    // Saved at once and not through the saver, because the old file may go only after the values
    // are stored. On failure the file stays, and the map is still returned with the values in use.
    if (auto saved = map->save_now(); !saved) {
        shared_lib::logging::error(kLogTarget, "{} could not be moved into the protected store: {}", legacy->string(),
                                   saved.error().message());
        return map;
    }
    std::error_code ec;
    fs::remove(*legacy, ec);
    return map;
}

}  // namespace

std::optional<nlohmann::json> MemoryStore::get_value(std::string_view key) const {
    const auto found = values_.find(std::string(key));
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void MemoryStore::set_value(std::string key, nlohmann::json value) {
    values_.insert_or_assign(std::move(key), std::move(value));
}

void MemoryStore::clear() { values_.clear(); }

AppResult<std::shared_ptr<Store>> open_file_store(const fs::path& data_dir, std::string_view file_name) {
    // A relative path would depend on the working directory. An empty one is refused as well.
    if (data_dir.empty() || !data_dir.is_absolute()) {
        return std::unexpected(
            store_error(fmt::format("the data directory `{}` is not an absolute path", data_dir.string())));
    }
    const fs::path path = data_dir / file_name;
    // The file is loaded only when this path is not open yet; otherwise the map already in memory
    // is returned and the disk is not read.
    return open_shared(path.string(), [&] {
        return std::make_shared<SavedMap>(std::make_unique<FileSink>(path, 0600), load_file(path));
    });
}

// Does not fail: any error is logged and a memory store returned. That store is not in the
// registry, so each such call gives a separate one, and its values end with it.
std::shared_ptr<Store> get_store(std::string_view file_name, const DataDir& data_dir) {
    auto opened = data_dir ? open_file_store(*data_dir, file_name) : std::unexpected(data_dir.error());
    if (opened) return *opened;
    shared_lib::logging::error(kLogTarget, "Falling back to memory store: {}", opened.error().message());
    return std::make_shared<MemoryStore>();
}

AppResult<std::shared_ptr<Store>> open_protected_store(std::string_view name, const DataDir& data_dir,
                                                       SecretBackend backend) {
    std::optional<std::string> unavailable;
    std::optional<std::string> item;
    if (backend == SecretBackend::Automatic) {
        auto looked_up = secret_lookup(name);
        if (looked_up)
            item = std::move(*looked_up);
        else
            unavailable = looked_up.error();
    } else {
        unavailable = "the user-only file was asked for";
    }
    // The data directory is required only for the file fallback. With a working Secret Service its
    // absence just means that there is no old file to import.
    if (unavailable && !data_dir) return std::unexpected(data_dir.error());
    const std::optional<fs::path> legacy =
        data_dir ? std::optional(*data_dir / fmt::format("{}.json", name)) : std::nullopt;

    if (!unavailable) {
        // The `secret:` prefix keeps item names apart from the absolute paths that serve as keys
        // for file stores.
        return open_shared("secret:" + std::string(name), [&] {
            std::optional<nlohmann::json::object_t> existing;
            if (item) existing = parse_protected(name, *item);
            return open_protected_map([&] { return std::make_unique<SecretSink>(std::string(name)); },
                                      std::move(existing), legacy);
        });
    }

    if (!data_dir->is_absolute()) {
        return std::unexpected(
            store_error(fmt::format("the data directory `{}` is not an absolute path", data_dir->string())));
    }
    // For the name `auth` the protected file is auth.protected.json, while the old file to import
    // is auth.json, so the two never collide.
    const fs::path path = *data_dir / fmt::format("{}.protected.json", name);
    warn_user_only_file_once(*unavailable, path);
    return open_shared(path.string(), [&] {
        std::optional<nlohmann::json::object_t> existing;
        // An existing file is first restricted to its owner, as it may have been created with
        // wider permissions. Only a missing file leaves `existing` unset and so lets the old file
        // be imported.
        if (fs::exists(path)) {
            ::chmod(path.c_str(), 0600);
            existing = load_file(path);
        }
        return open_protected_map([&] { return std::make_unique<FileSink>(path, 0600); }, std::move(existing), legacy);
    });
}

std::shared_ptr<Store> get_protected_store(std::string_view name, const DataDir& data_dir, SecretBackend backend) {
    auto opened = open_protected_store(name, data_dir, backend);
    if (opened) return *opened;
    shared_lib::logging::error(kLogTarget, "Falling back to memory store: {}", opened.error().message());
    return std::make_shared<MemoryStore>();
}

void flush_all_stores() {
    std::vector<std::shared_ptr<SavedMap>> maps;
    {
        auto& registry = Registry::instance();
        std::lock_guard lock(registry.mutex);
        // Copies the pointers so that the registry is not locked during the writes. save() also
        // waits for a write that the saver thread has under way, so that one is finished when this
        // returns.
        for (const auto& [key, map] : registry.open) maps.push_back(map);
    }
    for (const auto& map : maps) map->save();
}

void forget_open_stores() {
    // Flushing comes first, because the registry may hold the last reference to a map with unsaved
    // changes. Stores still held by callers live on, but a later open loads a new map.
    flush_all_stores();
    auto& registry = Registry::instance();
    std::lock_guard lock(registry.mutex);
    registry.open.clear();
}

}  // namespace app::store
