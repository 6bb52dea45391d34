/*
 * Keeps JSON objects in files under one folder and serves them to the page by numeric id. A load
 * checks the path, reads the file or takes the defaults, and answers with the id that the key and
 * value commands then pass back. Commands run on worker threads against one shared state, whose
 * mutex admits one at a time. Reads are answered from memory; a change is made in memory and,
 * unless the store was loaded with auto save off, written to disk before the reply goes out.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "plugin_support.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/logging/log.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

constexpr std::string_view kStoreName = "store";
constexpr std::string_view kStoreLogTarget = "webview::plugins::store";

using shared_lib::json::field;
using shared_lib::json::RecordSpec;

struct StoreLoadArgs {
    std::string path;
    std::optional<AnyJson> defaults;
    // Taken as any JSON value; open tells only false apart from the rest.
    std::optional<AnyJson> auto_save;
};
const RecordSpec<StoreLoadArgs>& json_record(std::type_identity<StoreLoadArgs>) {
    static const RecordSpec<StoreLoadArgs> spec{
        "LoadArgs",
        {field<&StoreLoadArgs::path>("path"), field<&StoreLoadArgs::defaults>("defaults"),
         field<&StoreLoadArgs::auto_save>("autoSave")}};
    return spec;
}

struct StorePathArgs {
    std::string path;
};
const RecordSpec<StorePathArgs>& json_record(std::type_identity<StorePathArgs>) {
    static const RecordSpec<StorePathArgs> spec{"PathArgs", {field<&StorePathArgs::path>("path")}};
    return spec;
}

struct StoreKeyArgs {
    std::uint32_t rid = 0;
    // Optional because commands such as keys or length need none; run refuses its absence for
    // those that do.
    std::optional<std::string> key;
    // Discarded while absent: null is a value a store keeps.
    AnyJson value{nlohmann::json(nlohmann::json::value_t::discarded)};
};
const RecordSpec<StoreKeyArgs>& json_record(std::type_identity<StoreKeyArgs>) {
    static const RecordSpec<StoreKeyArgs> spec{"KeyArgs",
                                               {field<&StoreKeyArgs::rid>("rid"), field<&StoreKeyArgs::key>("key"),
                                                field<&StoreKeyArgs::value>("value", shared_lib::json::defaulted)}};
    return spec;
}

// The store file's object; a file that is not one is reported, never
// replaced.
std::expected<nlohmann::json, std::string> read_store(const std::filesystem::path& file) {
    const auto text = read_whole_file(file);
    if (!text) return std::unexpected(text.error());
    auto doc = shared_lib::json::Document::parse(*text);
    if (!doc) return failure(fmt::format("store {} is corrupt: {}", file.string(), doc.error().text()));
    // The commands look entries up by key, and nlohmann throws when an array or a number is
    // indexed that way, so a root such as [] or 3 is refused here.
    if (!doc->root().is_object()) return failure(fmt::format("store {} is corrupt: not a JSON object", file.string()));
    return shared_lib::json::to_generic(doc->root());
}

// Written whole to a new file beside the old one, flushed, then renamed over
// it: a crash leaves the old store or the new one, never half of either.
std::expected<void, std::string> write_store(const std::filesystem::path& file, const nlohmann::json& data) {
    std::error_code ec;
    // A store path may name subfolders: for a/b.json the folder a is made on the first write. A
    // folder that exists already is no error.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return failure(io_error("create", file.parent_path(), ec.value()));
    // With the replace handler, invalid UTF-8 in a string becomes the replacement character; the
    // default handler would throw.
    const std::string text = data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // mkostemp writes the chosen name over the X's, so temp names the real file from then on.
    std::string temp = file.string() + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failure(io_error("create", temp, errno));
    // err keeps the first failure. If the write fails, fsync and rename are skipped, but the
    // descriptor is still closed and the temporary file removed.
    int err = write_all(fd, text);
    // The flush has to come before the rename, or the store's name could point at data that had
    // not reached the disk.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return failure(io_error("write", file, err));
    }
    return {};
}

struct Store {
    std::filesystem::path file;
    // An empty object unless the load gave defaults, so reset then does the same as clear.
    nlohmann::json defaults = nlohmann::json::object();
    nlohmann::json data = nlohmann::json::object();
    bool auto_save = true;
};

class StorePlugin final : public Plugin {
public:
    explicit StorePlugin(StoreOptions options)
        : state_(std::make_shared<State>(std::move(options.folder))),
          workers_(workers_or_own(std::move(options.workers))) {}

    std::string_view name() const override { return kStoreName; }

    // A command outside the list returns false with the responder untouched. The others are
    // answered later from a worker thread.
    bool handle(PluginCall call, Responder& responder) override {
        static constexpr std::string_view kCommands[] = {"load",    "get_store", "set",    "get",  "has",
                                                         "delete",  "clear",     "reset",  "keys", "values",
                                                         "entries", "length",    "reload", "save"};
        if (std::ranges::find(kCommands, call.command) == std::end(kCommands)) return false;
        run_blocking(workers_, std::move(responder),
                     [state = state_, call = std::move(call)] { return state->run(call); });
        return true;
    }

private:
    // Held by shared_ptr and captured by each queued command, so a command still running keeps it
    // alive after the plugin is gone.
    struct State {
        std::filesystem::path folder;
        std::mutex mutex;
        std::map<std::uint32_t, Store> stores;
        std::uint32_t next_rid = 1;

        explicit State(std::filesystem::path f) : folder(std::move(f)) {}

        // The store's file: a relative path that stays inside the folder.
        std::expected<std::filesystem::path, std::string> file_of(const std::string& path) const {
            const std::filesystem::path relative(path);
            // a/b.json passes; an empty path, /x, ../x and a/./b are refused. A NUL is refused
            // because the system calls would end the path there.
            if (path.empty() || relative.is_absolute() || path.find('\0') != std::string::npos ||
                std::ranges::any_of(relative, [](const auto& part) { return part == ".." || part == "."; })) {
                return failure(
                    fmt::format("invalid store path `{}`: expected a relative path inside the store folder", path));
            }
            // A link inside the folder does not lead a store out of it.
            std::error_code ec;
            // weakly_canonical resolves links in the part of the path that exists and accepts a
            // missing rest, so a store not yet written can be checked too.
            const auto base = std::filesystem::weakly_canonical(folder, ec);
            const auto file = std::filesystem::weakly_canonical(folder / relative, ec);
            // Compared part by part, not as text: with the base /d/stores, a file resolving to
            // /d/stores2/x stops the match at the second name and is refused, though its text
            // begins the same.
            const auto [end, rest] = std::ranges::mismatch(base, file);
            if (ec || end != base.end())
                return failure(fmt::format("invalid store path `{}`: it leads out of the store folder", path));
            return folder / relative;
        }

        // Reads the map without locking; run already holds the mutex, which is not recursive.
        std::optional<std::uint32_t> find(const std::filesystem::path& file) const {
            for (const auto& [rid, store] : stores) {
                if (store.file == file) return rid;
            }
            return std::nullopt;
        }

        Reply run(const PluginCall& call) {
            const auto& c = call.command;
            // Held for the whole command, disk work included. Two loads of one file therefore
            // cannot both miss in find and open it twice.
            std::lock_guard lock(mutex);
            if (c == "load" || c == "get_store") {
                auto args = read_args<StorePathArgs>(kStoreName, call);
                if (!args) return std::unexpected(args.error());
                auto file = file_of(args->path);
                if (!file) return std::unexpected(file.error());
                // A file already open keeps its id, data and options: loading a.json twice gives
                // the same number, and the second call's defaults and autoSave are not looked at.
                if (const auto rid = find(*file)) return *rid;
                if (c == "get_store") return nullptr;
                auto load = read_args<StoreLoadArgs>(kStoreName, call);
                if (!load) return std::unexpected(load.error());
                return open(*file, *load);
            }
            auto args = read_args<StoreKeyArgs>(kStoreName, call);
            if (!args) return std::unexpected(args.error());
            // No command removes an entry, so an id stays good for as long as the state lives.
            const auto found = stores.find(args->rid);
            if (found == stores.end()) return failure(fmt::format("no store with id {}", args->rid));
            Store& store = found->second;
            const bool needs_key = c == "set" || c == "get" || c == "has" || c == "delete";
            if (needs_key && !args->key) {
                return failure(fmt::format("invalid args for command `plugin:store|{}`: missing field `key`", c));
            }
            // Only an absent value is still discarded; an explicit null gets past this and is
            // stored.
            if (c == "set" && args->value.value.is_discarded()) {
                return failure("invalid args for command `plugin:store|set`: missing field `value`");
            }
            if (c == "get") {
                const auto value = store.data.find(*args->key);
                // The second element says whether the key exists, which tells a missing key,
                // [null, false], from a stored null, [null, true].
                if (value == store.data.end()) return nlohmann::json::array({nullptr, false});
                return nlohmann::json::array({*value, true});
            }
            if (c == "has") return store.data.contains(*args->key);
            if (c == "keys" || c == "values" || c == "entries") {
                auto out = nlohmann::json::array();
                for (const auto& [key, value] : store.data.items()) {
                    if (c == "keys") out.push_back(key);
                    if (c == "values") out.push_back(value);
                    // Each entry becomes a pair: {"a": 1} gives [["a", 1]].
                    if (c == "entries") out.push_back({key, value});
                }
                return out;
            }
            if (c == "length") return store.data.size();
            if (c == "save") return saved(store, nullptr);
            if (c == "reload") {
                // The memory copy is replaced only after a good read; a missing or corrupt file
                // leaves it as it was. On success, unsaved changes are dropped.
                auto data = read_store(store.file);
                if (!data) return std::unexpected(data.error());
                store.data = std::move(*data);
                return nullptr;
            }
            // The commands left from here on change the data, and all of them end at the auto save
            // below.
            Reply reply = nullptr;
            if (c == "set") {
                store.data[*args->key] = std::move(args->value.value);
            } else if (c == "delete") {
                // erase returns the number of entries removed, 0 or 1, so the reply is whether the
                // key was there.
                reply = store.data.erase(*args->key) > 0;
            } else if (c == "clear") {
                store.data = nlohmann::json::object();
            } else {
                // Reached by reset as the last command left. A name added to kCommands without a
                // branch of its own would land here too and replace the data.
                store.data = store.defaults;
            }
            // With auto save on, a failed write answers with its error in place of the reply.
            return store.auto_save ? saved(store, std::move(*reply)) : reply;
        }

        static Reply saved(const Store& store, nlohmann::json reply) {
            if (auto written = write_store(store.file, store.data); !written) {
                shared_lib::logging::error(kStoreLogTarget, "{}", written.error());
                return std::unexpected(written.error());
            }
            return reply;
        }

        // The store joins the map only at the end, so bad defaults or an unreadable file leave no
        // entry behind and use up no id.
        Reply open(const std::filesystem::path& file, const StoreLoadArgs& args) {
            Store store{.file = file};
            if (args.defaults) {
                if (!args.defaults->value.is_object()) {
                    return failure("invalid args `defaults` for command `plugin:store|load`: expected an object");
                }
                store.defaults = args.defaults->value;
            }
            // Only a JSON false turns auto save off; a number such as 100 leaves it on.
            if (args.auto_save) store.auto_save = args.auto_save->value != false;
            std::error_code ec;
            if (std::filesystem::exists(file, ec)) {
                auto data = read_store(file);
                if (!data) return std::unexpected(data.error());
                store.data = std::move(*data);
            } else {
                // Defaults serve only a store without a file and are not merged into an existing
                // one. Nothing is written yet: the file appears with the first save.
                store.data = store.defaults;
            }
            const auto rid = next_rid++;
            stores.emplace(rid, std::move(store));
            return rid;
        }
    };

    std::shared_ptr<State> state_;
    shared_lib::async::RuntimeHandle workers_;
};

}  // namespace

std::shared_ptr<Plugin> store_plugin(StoreOptions options) { return std::make_shared<StorePlugin>(std::move(options)); }

}  // namespace webview::plugins
