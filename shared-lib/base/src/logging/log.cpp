#include "shared_lib/logging/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace shared_lib::logging {

namespace {

struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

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

std::vector<Directive> parse_filter(std::string_view filter) {
    std::vector<Directive> out;
    size_t pos = 0;
    while (pos <= filter.size()) {
        size_t comma = filter.find(',', pos);
        std::string_view part = filter.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = parse_level(part)) out.push_back({"", *l});
                else out.push_back({std::string(part), Level::trace});  // a bare target enables it fully
            } else if (auto l = parse_level(part.substr(eq + 1))) {
                out.push_back({std::string(part.substr(0, eq)), *l});
            }
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> stdout_sink;
    std::shared_ptr<spdlog::sinks::sink> file_sink;
    std::vector<Directive> directives;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    bool initialised = false;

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

    void ensure_default_locked() {
        if (initialised) return;
        initialised = true;
        const char* env = std::getenv(std::string(kFilterEnv).c_str());
        directives = parse_filter(env && *env ? std::string_view(env) : kDefaultFilter);
        stdout_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        sinks->add_sink(stdout_sink);
    }
};

Registry& registry() {
    static auto* r = new Registry();  // lives until exit; loggers may log from static destructors
    return *r;
}

const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

}  // namespace

void init(const LogConfig& config) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ensure_default_locked();
    if (!config.to_stdout && r.stdout_sink) {
        r.sinks->remove_sink(r.stdout_sink);
        r.stdout_sink.reset();
    }
    if (config.folder) {
        std::error_code ec;
        std::filesystem::create_directories(*config.folder, ec);
        if (r.file_sink) r.sinks->remove_sink(r.file_sink);
        r.file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (*config.folder / config.file_name).string(), kMaxLogFileBytes, config.rotated_files);
        r.sinks->add_sink(r.file_sink);
    }
    r.sinks->set_pattern(kPattern);
}

void set_filter(std::string_view filter) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ensure_default_locked();
    r.directives = parse_filter(filter);
    for (auto& [target, l] : r.loggers) l->set_level(r.level_locked(target));
}

Level level_for(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ensure_default_locked();
    return r.level_locked(target);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ensure_default_locked();
    auto it = r.loggers.find(std::string(target));
    if (it != r.loggers.end()) return it->second;
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    l->set_level(r.level_locked(target));
    l->set_pattern(kPattern);
    r.loggers.emplace(std::string(target), l);
    return l;
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Record> records;
    std::mutex read_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(read_mutex);
        records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                           std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ensure_default_locked();
    r.sinks->add_sink(sink_);
}

LogCapture::~LogCapture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks->remove_sink(sink_);
}

std::vector<Record> LogCapture::records() const {
    std::lock_guard lock(sink_->read_mutex);
    return sink_->records;
}

std::vector<Record> LogCapture::records(std::string_view target, std::optional<Level> level) const {
    std::vector<Record> out;
    for (auto& rec : records())
        if (rec.target == target && (!level || rec.level == *level)) out.push_back(rec);
    return out;
}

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
