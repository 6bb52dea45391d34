/*
 * Serves a page's file commands: listing, reading, writing, creating and deleting, with paths held
 * to granted scopes. A call is first claimed by its command name, then run as a blocking job on
 * the workers, where its arguments are read, its path is resolved and checked, and only then is
 * the disk touched. Jobs share one state object and keep it alive themselves; its mutex guards the
 * table of open line readers. Reading by line takes an opening call that hands out an id, then
 * repeated calls with that id until the end marker comes back.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "plugin_support.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

constexpr std::string_view kFsName = "fs";
// Line readers a page may hold open at once.
constexpr std::size_t kMaxReaders = 64;

using shared_lib::json::field;
using shared_lib::json::RecordSpec;

// An absent flag counts as false, and an absent base_dir leaves the path to stand by itself.
struct FsPathOptions {
    std::optional<std::int64_t> base_dir;
    std::optional<bool> recursive;
    std::optional<bool> append;
};
// The tag argument only selects the overload. The table is a function-local static, built once on
// first use, so the returned reference stays valid.
const RecordSpec<FsPathOptions>& json_record(std::type_identity<FsPathOptions>) {
    static const RecordSpec<FsPathOptions> spec{
        "FsOptions",
        {field<&FsPathOptions::base_dir>("baseDir"), field<&FsPathOptions::recursive>("recursive"),
         field<&FsPathOptions::append>("append")}};
    return spec;
}

struct FsPathArgs {
    std::string path;
    std::optional<FsPathOptions> options;
};
const RecordSpec<FsPathArgs>& json_record(std::type_identity<FsPathArgs>) {
    static const RecordSpec<FsPathArgs> spec{
        "PathArgs", {field<&FsPathArgs::path>("path"), field<&FsPathArgs::options>("options")}};
    return spec;
}

struct FsWriteArgs {
    std::string path;
    // Kept as raw JSON because its shape depends on the command: a string for write_text_file, an
    // array of bytes for write_file. write() tells them apart.
    AnyJson data;
    std::optional<FsPathOptions> options;
};
const RecordSpec<FsWriteArgs>& json_record(std::type_identity<FsWriteArgs>) {
    static const RecordSpec<FsWriteArgs> spec{"WriteArgs",
                                              {field<&FsWriteArgs::path>("path"), field<&FsWriteArgs::data>("data"),
                                               field<&FsWriteArgs::options>("options")}};
    return spec;
}

// Gives a JSON array of numbers, not a string, so bytes that are not valid UTF-8 survive: "Hi"
// becomes [72,105], and a char of -1 becomes 255.
nlohmann::json bytes_value(std::string_view bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); }

class FsPlugin final : public Plugin {
public:
    explicit FsPlugin(FsOptions options)
        : state_(std::make_shared<State>(std::move(options.scope), std::move(options.remove_scope),
                                         std::move(options.remove_check), std::move(options.dirs))),
          workers_(workers_or_own(std::move(options.workers))) {}

    std::string_view name() const override { return kFsName; }

    bool handle(PluginCall call, Responder& responder) override {
        static constexpr std::string_view kCommands[] = {"exists",
                                                         "mkdir",
                                                         "read_dir",
                                                         "read_file",
                                                         "read_text_file",
                                                         "read_text_file_lines",
                                                         "read_text_file_lines_next",
                                                         "remove",
                                                         "write_file",
                                                         "write_text_file"};
        // An unknown command is turned down while the responder is still the caller's; past this
        // point it is moved into the job.
        if (std::ranges::find(kCommands, call.command) == std::end(kCommands)) return false;
        // The job holds its own reference to the state and owns the call, so it depends on neither
        // the plugin nor the caller's stack still being there.
        run_blocking(workers_, std::move(responder),
                     [state = state_, call = std::move(call)] { return state->run(call); });
        return true;
    }

private:
    // Jobs can run side by side on the workers. The scopes, the check and the folders are not
    // changed after construction; readers and next_rid are, and need the mutex.
    struct State {
        std::shared_ptr<PathScope> scope;
        std::shared_ptr<PathScope> remove_scope;
        RemoveCheck remove_check;
        // Must stay declared after the scopes: members are initialised in this order, and the
        // constructor still copies its folders argument for the default scopes before moving it in
        // here.
        AppDirs dirs;
        std::mutex mutex;
        std::map<std::uint32_t, std::unique_ptr<std::ifstream>> readers;
        std::uint32_t next_rid = 1;

        // Without a scope nothing is let through.
        State(std::shared_ptr<PathScope> s, std::shared_ptr<PathScope> r, RemoveCheck check, AppDirs d)
            : scope(s ? std::move(s) : std::make_shared<PathScope>(acl::ScopeLists{}, d)),
              remove_scope(r ? std::move(r) : std::make_shared<PathScope>(acl::ScopeLists{}, d)),
              remove_check(std::move(check)),
              dirs(std::move(d)) {}

        // The page's path, joined to its base folder, held to `within`.
        std::expected<std::filesystem::path, std::string> resolve(const std::string& path,
                                                                  const std::optional<FsPathOptions>& options,
                                                                  const PathScope& within) const {
            // Without a base folder the path goes to the scope check just as the page gave it.
            if (!options || !options->base_dir) return within.check(path);
            const auto base = dirs.base_directory(*options->base_dir);
            if (!base) return failure(fmt::format("unknown base directory {}", *options->base_dir));
            // Joining an absolute path would throw the base away: "/base" / "/etc" is "/etc". So
            // it is refused before the join.
            if (path.starts_with('/'))
                return failure(fmt::format("path must be relative to its base directory: {}", path));
            // The scope sees the joined path, so "/base" with "a.txt" is checked as "/base/a.txt".
            // An empty path means the base folder itself; joining it would add a trailing slash.
            return within.check((path.empty() ? *base : *base / path).string());
        }

        // Runs on a worker. Line reading by id and the two writes have argument shapes of their
        // own and return early; the remaining commands share FsPathArgs and one resolve step.
        Reply run(const PluginCall& call) {
            const auto& c = call.command;
            if (c == "read_text_file_lines_next") {
                auto args = read_args<RidArgs>(kFsName, call);
                if (!args) return std::unexpected(args.error());
                return next_line(args->rid);
            }
            if (c == "write_file" || c == "write_text_file") {
                auto args = read_args<FsWriteArgs>(kFsName, call);
                if (!args) return std::unexpected(args.error());
                auto path = resolve(args->path, args->options, *scope);
                if (!path) return std::unexpected(path.error());
                return write(*path, args->data.value, c == "write_text_file",
                             args->options && args->options->append.value_or(false));
            }
            auto args = read_args<FsPathArgs>(kFsName, call);
            if (!args) return std::unexpected(args.error());
            // Deleting reaches only where removing was granted itself.
            auto path = resolve(args->path, args->options, c == "remove" ? *remove_scope : *scope);
            if (!path) return std::unexpected(path.error());
            const bool recursive = args->options && args->options->recursive.value_or(false);
            std::error_code ec;
            // The error code is not looked at: a lookup that fails still answers with a plain true
            // or false, not with an error.
            if (c == "exists") return std::filesystem::exists(*path, ec);
            if (c == "mkdir") {
                if (recursive) {
                    std::filesystem::create_directories(*path, ec);
                } else {
                    // Needs the parent to exist, while the recursive form makes the missing
                    // parents too. A directory that is already there is no error in either case.
                    std::filesystem::create_directory(*path, ec);
                }
                if (ec) return failure(io_error("create directory", *path, ec.value()));
                return nullptr;
            }
            if (c == "remove") {
                // An optional second gate after the scope: it sees the resolved path and can still
                // refuse the deletion with its own message.
                if (remove_check) {
                    if (auto allowed = remove_check(*path); !allowed) return failure(allowed.error());
                }
                // The two forms differ on a missing path. remove_all counts zero deletions and
                // succeeds; remove returns false with no error set, which is turned into "no such
                // file" below. The plain form also fails on a directory that is not empty.
                if (recursive) {
                    std::filesystem::remove_all(*path, ec);
                } else if (!std::filesystem::remove(*path, ec) && !ec) {
                    ec = std::make_error_code(std::errc::no_such_file_or_directory);
                }
                if (ec) return failure(io_error("remove", *path, ec.value()));
                return nullptr;
            }
            if (c == "read_dir") return read_dir(*path);
            if (c == "read_text_file_lines") return open_lines(*path);
            // What is left is read_file and read_text_file. Both answer with raw bytes, so
            // decoding text is up to the page.
            auto bytes = read_whole_file(*path);
            if (!bytes) return std::unexpected(bytes.error());
            return bytes_value(*bytes);
        }

        static Reply read_dir(const std::filesystem::path& path) {
            std::error_code ec;
            auto entries = nlohmann::json::array();
            // If the directory cannot be opened, the iterator starts at its end, the loop is
            // skipped and ec is reported below. The entries "." and ".." are not listed.
            for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
                std::error_code ignored;
                // The first two tests follow links and the last does not, so a link to a folder
                // has both isDirectory and isSymlink true, and a dangling link has isSymlink
                // alone. One entry that cannot be inspected does not spoil the listing.
                entries.push_back({{"name", entry.path().filename().string()},
                                   {"isDirectory", entry.is_directory(ignored)},
                                   {"isFile", entry.is_regular_file(ignored)},
                                   {"isSymlink", entry.is_symlink(ignored)}});
            }
            if (ec) return failure(io_error("read directory", path, ec.value()));
            return entries;
        }

        // The final component is never followed: a link there, dangling or
        // not, could lead out of the scope.
        static Reply write(const std::filesystem::path& path, const nlohmann::json& data, bool text, bool append) {
            // The data is checked and gathered in full before the file is opened, because opening
            // may truncate it: a bad argument must leave the old content as it was.
            std::string bytes;
            if (text) {
                if (!data.is_string())
                    return failure("invalid args `data` for command `plugin:fs|write_text_file`: expected a string");
                bytes = data.get<std::string>();
            } else {
                if (!data.is_array())
                    return failure(
                        "invalid args `data` for command `plugin:fs|write_file`: expected an array of bytes");
                for (const auto& b : data) {
                    // Accepts whole numbers from 0 to 255. Values such as -1, 256 or 1.5 reject
                    // the whole write.
                    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                        return failure(
                            "invalid args `data` for command `plugin:fs|write_file`: expected an array of bytes");
                    }
                    bytes.push_back(static_cast<char>(b.get<std::uint8_t>()));
                }
            }
            // O_NOFOLLOW makes the open fail if the last component is a link. The mode 0644
            // applies only to a newly created file and is narrowed by the umask.
            const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
            const int fd = ::open(path.c_str(), flags, 0644);
            if (fd < 0) return failure(io_error("open", path, errno));
            int err = write_all(fd, bytes);
            // close can report a write error that surfaced late, so its result counts, but it does
            // not replace an earlier error from write_all.
            if (::close(fd) != 0 && err == 0) err = errno;
            if (err != 0) return failure(io_error("write", path, err));
            return nullptr;
        }

        Reply open_lines(const std::filesystem::path& path) {
            // Opened before the lock is taken, so a slow open does not hold up other readers. If
            // the table turns out to be full, the stream closes again on return.
            auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
            if (!*in) return failure(io_error("open", path, errno));
            std::lock_guard lock(mutex);
            if (readers.size() >= kMaxReaders) return failure("too many files are being read line by line");
            const auto rid = next_rid++;
            readers.emplace(rid, std::move(in));
            return rid;
        }

        // The line's bytes then 0, or just 1 once the file is done (the
        // reader then goes).
        Reply next_line(std::uint32_t rid) {
            // Held during the read as well: two calls with the same id get successive lines, and
            // neither can erase the stream while the other is using it.
            std::unique_lock lock(mutex);
            const auto found = readers.find(rid);
            if (found == readers.end()) return failure(fmt::format("no line reader with id {}", rid));
            std::string line;
            // A file holding "a\r\nb" is answered as [97,0], [98,0], then [1]; a further call
            // finds no reader and fails. The last element is the marker, so an empty line is [0]
            // and cannot be taken for the end.
            if (!std::getline(*found->second, line)) {
                readers.erase(found);
                return nlohmann::json::array({1});
            }
            // The stream is binary and getline drops only the line feed, so the carriage return of
            // a CRLF ending is removed here.
            if (line.ends_with('\r')) line.pop_back();
            auto bytes = bytes_value(line);
            bytes.push_back(0);
            return bytes;
        }
    };

    std::shared_ptr<State> state_;
    shared_lib::async::RuntimeHandle workers_;
};

}  // namespace

std::shared_ptr<Plugin> fs_plugin(FsOptions options) { return std::make_shared<FsPlugin>(std::move(options)); }

}  // namespace webview::plugins
