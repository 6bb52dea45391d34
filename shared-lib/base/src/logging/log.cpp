/*
 * Gives each target a named spdlog logger whose level comes from a filter text, and sends all
 * records through one shared tree of sinks. At its top, `sinks` feeds the test captures directly
 * and `written`, which makes each record a single line before stdout and the log files get it.
 * Loggers hold only the top sink, so init() can swap the outputs below it while loggers are in
 * use. One registry behind a mutex keeps this state, and whichever public function runs first sets
 * up the defaults.
 */
#include "shared_lib/logging/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "shared_lib/private_folder/private_folder.hpp"
#include "shared_lib/utf8/utf8.hpp"

namespace shared_lib::logging {

namespace {

namespace fs = std::filesystem;

// Characters that would break a record's line or change how a reader sees
// it: C0 and C1 controls, DEL, line and paragraph separators, and the
// direction overrides and isolates that reorder what a terminal shows.
bool needs_escape(long cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string escaped(long cp) {
    switch (cp) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return fmt::format("\\u{{{:x}}}", cp);
    }
}

// Lets the common record, short printable ASCII, through without a copy. Other text goes to
// one_line(), even if that leaves it as it is.
bool plain(std::string_view text) {
    if (text.size() > kMaxRecordBytes) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte >= 0x7F;
    });
}

// `text` as one line of at most `kMaxRecordBytes` bytes (the note of a cut
// aside); bytes that are no UTF-8 are written as \xNN.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxRecordBytes) + 32);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        // Decoding moves i past the character, or by one byte if it is malformed, so start to i is
        // the source of this piece.
        const long cp = utf8::decode_utf8(text, i);
        std::string piece;
        if (cp < 0)
            piece = fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
        else if (needs_escape(cp))
            piece = escaped(cp);
        // The limit is tested before appending, so neither a character nor an escape is cut in
        // half. Setting i back makes the note count this piece too: with one byte of room left, a
        // two-byte character is left out and counted as 2 bytes cut.
        if (out.size() + (piece.empty() ? i - start : piece.size()) > kMaxRecordBytes) {
            i = start;
            break;
        }
        if (piece.empty())
            out.append(text.substr(start, i - start));
        else
            out += piece;
    }
    if (i < text.size()) out += fmt::format(" [... {} more bytes cut]", text.size() - i);
    return out;
}

// Hands each record on as one line (see the header); the sinks that write
// for people sit behind it, the captures of tests beside it.
class OneLineSinks final : public spdlog::sinks::dist_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        if (plain(payload)) return dist_sink::sink_it_(msg);
        const std::string line = one_line(payload);
        // The copied message only refers to `line`, which has to live until the sinks behind have
        // returned.
        spdlog::details::log_msg copy(msg);
        copy.payload = spdlog::string_view_t(line.data(), line.size());
        dist_sink::sink_it_(copy);
    }
};

// Rotating files ("name.log", then "name.1.log" ... the oldest), written
// with one write per record. Opened close-on-exec, so that no child process
// keeps a log file open, and created readable by this user alone. A file
// that is not to rotate (the run's first records) is written afresh and
// closed for good once full.
class RotatingFile final : public spdlog::sinks::base_sink<std::mutex> {
public:
    enum class WhenFull { Rotate, Close };

    RotatingFile(fs::path file, std::size_t max_bytes, std::size_t kept, WhenFull when_full = WhenFull::Rotate)
        : file_(std::move(file)), max_bytes_(max_bytes), kept_(kept), when_full_(when_full) {
        // A rotating file is continued where an earlier run left it; one that closes when full
        // starts empty.
        open(when_full_ == WhenFull::Close);
    }
    ~RotatingFile() override {
        if (fd_ >= 0) ::close(fd_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // The check comes before the write, so a record is not split over two files: with a limit
        // of 100 and 90 bytes written, a record of 20 goes to the next file. The test for size_ >
        // 0 lets a record longer than the limit into an empty file, where rotating would gain
        // nothing.
        if (size_ > 0 && size_ + formatted.size() > max_bytes_) {
            if (when_full_ == WhenFull::Rotate) {
                rotate();
            } else if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        // Without an open file the record is dropped. For a start file that has been closed, this
        // holds for every later record.
        if (fd_ < 0) return;
        const char* data = formatted.data();
        std::size_t left = formatted.size();
        while (left > 0) {
            // write() may take only part of the data, so the loop goes on with the rest and size_
            // counts what really went out. An interrupted call is repeated; another error gives up
            // the rest of the record.
            const auto written = ::write(fd_, data, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            data += written;
            left -= static_cast<std::size_t>(written);
            size_ += static_cast<std::size_t>(written);
        }
    }
    // Nothing is buffered here: each record has gone to write() by the time sink_it_ returns.
    void flush_() override {}

private:
    // Index 0 is the live file; for "app.log", index 2 is "app.2.log".
    fs::path numbered(std::size_t index) const {
        if (index == 0) return file_;
        return file_.parent_path() / fmt::format("{}.{}{}", file_.stem().string(), index, file_.extension().string());
    }

    // O_NOFOLLOW makes the open fail if the file itself is a symbolic link. A failure goes to
    // stderr, as the log cannot report on itself, and leaves fd_ negative.
    void open(bool truncate) {
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_APPEND);
        fd_ = ::open(file_.c_str(), flags, 0600);
        if (fd_ < 0) {
            std::fprintf(stderr, "Cannot open the log file %s: %s\n", file_.c_str(), std::strerror(errno));
            return;
        }
        // A file of an older start may have been made for everyone to read.
        ::fchmod(fd_, 0600);
        struct stat st {};
        // Bytes from an earlier run count towards the limit.
        size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }

    void rotate() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        // Goes from the oldest to the newest, so that each rename finds its new name already
        // vacated. With kept_ = 2, ".1" replaces ".2", then the live file becomes ".1", and
        // open(true) starts a new one. With kept_ = 0 the live file is simply emptied.
        for (std::size_t index = kept_; index > 0; --index) {
            std::error_code ec;
            if (fs::exists(numbered(index - 1), ec)) fs::rename(numbered(index - 1), numbered(index), ec);
        }
        open(true);
    }

    fs::path file_;
    std::size_t max_bytes_;
    std::size_t kept_;
    WhenFull when_full_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

// Ignores case. An unknown word gives nullopt, by which parse_filter() tells a bare target from a
// bare level.
std::optional<Level> parse_level(std::string_view text) {
    std::string t(text);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "trace") return Level::trace;
    if (t == "debug") return Level::debug;
    if (t == "info") return Level::info;
    if (t == "warn" || t == "warning") return Level::warn;
    if (t == "error") return Level::err;
    if (t == "off") return Level::off;
    return std::nullopt;
}

// "warn, net=debug, disk" gives warn as the default, debug for "net" and trace for "disk". A part
// whose level is unknown, such as "net=loud", is skipped without a message.
std::vector<Directive> parse_filter(std::string_view filter) {
    std::vector<Directive> out;
    size_t pos = 0;
    // pos may equal the size after a trailing comma; substr() then gives an empty part, which is
    // skipped.
    while (pos <= filter.size()) {
        size_t comma = filter.find(',', pos);
        std::string_view part =
            filter.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = parse_level(part))
                    out.push_back({"", *l});
                else
                    out.push_back({std::string(part), Level::trace});  // a bare target enables it fully
            } else if (auto l = parse_level(part.substr(eq + 1))) {
                out.push_back({std::string(part.substr(0, eq)), *l});
            }
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

// A prefix matches whole path segments only: "shared_lib" covers "shared_lib::json" but not
// "shared_library".
bool target_matches(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The mutex guards all fields. Methods ending in _locked expect the caller to hold it already;
// taking it again inside them would deadlock.
struct Registry {
    std::mutex mutex;
    // The written sinks (behind `written`) and the tests' captures.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<OneLineSinks> written = std::make_shared<OneLineSinks>();
    std::shared_ptr<spdlog::sinks::sink> stdout_sink;
    std::shared_ptr<spdlog::sinks::sink> file_sink;
    std::shared_ptr<spdlog::sinks::sink> start_sink;
    std::vector<Directive> directives;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    bool initialised = false;

    // The longest matching target wins, and among equally long ones the last in the filter. With
    // "warn,a=info,a::b=debug", a::b gets debug, a::c info and everything else warn. If nothing
    // matches, the level is err.
    Level level_locked(std::string_view target) const {
        Level level = Level::err;
        size_t best = 0;
        bool have = false;
        for (const auto& d : directives) {
            if (!target_matches(target, d.target)) continue;
            if (!have || d.target.size() >= best) {
                level = d.level;
                best = d.target.size();
                have = true;
            }
        }
        return level;
    }

    // Runs once, on first use. The environment is read only here, and an empty variable counts as
    // unset.
    void ensure_default_locked() {
        if (initialised) return;
        initialised = true;
        const char* env = std::getenv(std::string(kFilterEnv).c_str());
        directives = parse_filter(env && *env ? std::string_view(env) : kDefaultFilter);
        stdout_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        written->add_sink(stdout_sink);
        sinks->add_sink(written);
    }
};

Registry& registry() {
    static auto* r = new Registry();  // lives until exit; loggers may log from static destructors
    return *r;
}

const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

}  // namespace

// May be called again: the file sinks are replaced each time, while the stdout sink changes only
// if the setting does. Without a folder, logging to files ends.
void init(const LogConfig& config) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ensure_default_locked();
    if (config.to_stdout != static_cast<bool>(r.stdout_sink)) {
        if (r.stdout_sink) r.written->remove_sink(r.stdout_sink);
        r.stdout_sink.reset();
        if (config.to_stdout) {
            r.stdout_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
            r.written->add_sink(r.stdout_sink);
        }
    }
    // The old sinks are let go before new ones open the same files.
    for (auto* sink : {&r.file_sink, &r.start_sink}) {
        if (*sink) r.written->remove_sink(*sink);
        sink->reset();
    }
    // The run's first `kMaxLogFileBytes` (its version, its start) also go to
    // a file of their own ("quillmoor.start.log" beside "quillmoor.log"),
    // written afresh here and never rotated, so that no burst of records
    // takes them.
    if (config.folder) {
        // A folder that cannot be made is only reported; the files are tried all the same and
        // report their own failure.
        if (auto ec = private_folder::make_private_folder(*config.folder)) {
            std::fprintf(stderr, "Cannot make the log folder %s: %s\n", config.folder->c_str(), ec.message().c_str());
        }
        r.file_sink =
            std::make_shared<RotatingFile>(*config.folder / config.file_name, kMaxLogFileBytes, config.rotated_files);
        r.written->add_sink(r.file_sink);
        const fs::path name(config.file_name);
        r.start_sink = std::make_shared<RotatingFile>(
            *config.folder / (name.stem().string() + ".start" + name.extension().string()), kMaxLogFileBytes, 0,
            RotatingFile::WhenFull::Close);
        r.written->add_sink(r.start_sink);
    }
    // The pattern is handed down to the sinks attached at this moment, so this has to follow the
    // add_sink calls.
    r.sinks->set_pattern(kPattern);
}

void set_filter(std::string_view filter) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Needed even though the directives are replaced next: otherwise a later first use would
    // overwrite them with the defaults.
    r.ensure_default_locked();
    r.directives = parse_filter(filter);
    // Loggers keep their own level, so those already handed out have to be updated one by one.
    for (auto& [target, l] : r.loggers) l->set_level(r.level_locked(target));
}

Level level_for(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ensure_default_locked();
    return r.level_locked(target);
}

// Creates a logger on first request and returns the same one for that target afterwards, so
// callers may keep the pointer and still follow set_filter().
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ensure_default_locked();
    auto it = r.loggers.find(std::string(target));
    if (it != r.loggers.end()) return it->second;
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    l->set_level(r.level_locked(target));
    // Reaches the shared sinks as well, which gives stdout the pattern even if init() was never
    // called.
    l->set_pattern(kPattern);
    r.loggers.emplace(std::string(target), l);
    return l;
}

// The base class's mutex covers only the logging side; read_mutex keeps readers apart from a
// record being added.
struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Record> records;
    std::mutex read_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(read_mutex);
        // The message only views its texts, so they are copied to outlast the call.
        records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                           std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ensure_default_locked();
    // Attached beside `written`, so a capture sees payloads before they are escaped or cut. Logger
    // levels still apply: a record below its logger's level does not arrive.
    r.sinks->add_sink(sink_);
}

LogCapture::~LogCapture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks->remove_sink(sink_);
}

// Returns a copy, so callers can go through it while other threads keep logging.
std::vector<Record> LogCapture::records() const {
    std::lock_guard lock(sink_->read_mutex);
    return sink_->records;
}

// The target must match exactly, not as a prefix as in a filter; without a level, all levels
// count.
std::vector<Record> LogCapture::records(std::string_view target, std::optional<Level> level) const {
    std::vector<Record> out;
    for (auto& rec : records())
        if (rec.target == target && (!level || rec.level == *level)) out.push_back(rec);
    return out;
}

// Compares whole messages, whereas contains() looks for a part of one.
std::size_t LogCapture::count(std::string_view message) const {
    std::size_t n = 0;
    for (auto& rec : records())
        if (rec.message == message) ++n;
    return n;
}

bool LogCapture::contains(std::string_view part) const {
    for (auto& rec : records())
        if (rec.message.find(part) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->read_mutex);
    sink_->records.clear();
}

}  // namespace shared_lib::logging
