#pragma once

// The logging facade: one logger per target, the target being the module path
// of the code that writes (`shared_lib::application_loop`, ...). Records go to
// standard output and, once `init` has named a folder, to rotating files of at
// most 40,000 bytes. The level filter comes from QUILLMOOR_LOG when it is set
// (`debug,shared_lib::gpu=error`: a default level, then target=level
// directives; the longest matching target prefix wins).
//
// Records carry text from peers, controllers and pages. On standard output
// and in the files each record is one line: control characters (line breaks
// among them) are written as escapes, so no text can forge a record, and a
// record is cut at `kMaxRecordBytes` with a note of how much was cut, so no
// single record can push the earlier ones out of the files.

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace shared_lib::logging {

using Level = spdlog::level::level_enum;

inline constexpr std::string_view kFilterEnv = "QUILLMOOR_LOG";
// Debug for the program, error for the GPU layer, info for text layout (its
// records are under "glyphon_lite"), warn for the HTTP and TLS layers
// underneath our own clients.
inline constexpr std::string_view kDefaultFilter =
    "debug,shared_lib::gpu=error,glyphon_lite=info,curl=warn,openssl=warn,beast=warn";
inline constexpr std::size_t kMaxLogFileBytes = 40000;
// A tenth of a file: one record leaves room for the nine before it.
inline constexpr std::size_t kMaxRecordBytes = 4000;

struct LogConfig {
    // Rotating files, when set; the folder and its files are this user's
    // alone (0700, 0600), and no child process inherits an open file.
    std::optional<std::filesystem::path> folder;
    std::string file_name = "quillmoor.log";
    // Full files kept beside the current one ("quillmoor.1.log" the newest);
    // 0 keeps the current file alone.
    std::size_t rotated_files = 3;
    bool to_stdout = true;
};

// Sets up the sinks as `config` says (a later call replaces what an earlier
// one set up) and the filter (from the environment, or the default).
void init(const LogConfig& config);

// Replaces the level filter for every logger, present and future.
void set_filter(std::string_view filter);

// The level a target is filtered at under the current filter.
Level level_for(std::string_view target);

// The logger of one target; made on first use, then shared.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

inline bool enabled(std::string_view target, Level level) { return logger(target)->should_log(level); }

template <typename... Args>
void log(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
    auto l = logger(target);
    if (l->should_log(level)) l->log(level, "{}", fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(target, Level::err, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(target, Level::warn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(target, Level::info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(target, Level::debug, f, std::forward<Args>(args)...);
}

// One captured record.
struct Record {
    std::string target;
    Level level;
    std::string message;
};

// Collects every record written while it lives (tests assert on exact log
// lines with it). Records are captured whatever the stdout filter says,
// as long as the target's level lets them through.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // Records of one target (and, when given, one level).
    std::vector<Record> records(std::string_view target, std::optional<Level> level = std::nullopt) const;
    // How many records' message equals `message` exactly.
    std::size_t count(std::string_view message) const;
    bool contains(std::string_view message_part) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace shared_lib::logging
