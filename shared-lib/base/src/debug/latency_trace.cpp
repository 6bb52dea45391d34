/*
 * Keeps the latest stage timings in a fixed-size ring and writes them out as one JSON object per
 * line. The ring exists only when the environment variable names a file; without it marking does
 * nothing and dumping returns false. It is created once, during static initialisation, and filled
 * under a mutex by mark. The file is written on each dump and again when the ring is destroyed at
 * normal program exit.
 */
#include "shared_lib/debug/latency_trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace shared_lib::debug::latency_trace {

namespace {

struct Record {
    Stage stage;
    std::array<char, 128> track;
    std::uint64_t frame;
    std::uint64_t at;
};

class Trace {
public:
    explicit Trace(std::string path) : path_(std::move(path)) { records_.reserve(kCapacity); }
    ~Trace() { (void)write(); }

    void add(Stage stage, std::string_view track, std::uint64_t frame, std::uint64_t at) {
        Record record{stage, {}, frame, at};
        // Longer names are cut to 127 characters, leaving room for the terminator that text looks
        // for.
        const auto length = std::min(track.size(), record.track.size() - 1);
        track.copy(record.track.data(), length);
        record.track[length] = '\0';
        std::lock_guard lock(mutex_);
        if (records_.size() < kCapacity) {
            records_.push_back(record);
        } else {
            records_[next_] = record;
        }
        // While the ring fills, next_ follows its size. It wraps to 0 when the ring is full, which
        // is then the oldest record and the first to be replaced.
        next_ = (next_ + 1) % kCapacity;
    }

    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string out;
        // Oldest first: once full, the oldest is the one written over next.
        const std::size_t start = records_.size() < kCapacity ? 0 : next_;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            const auto& r = records_[(start + i) % records_.size()];
            // Track names are key texts of our own, with no character JSON
            // would have to escape but the quote and the backslash.
            std::string track;
            for (const char* c = r.track.data(); *c != '\0'; ++c) {
                if (*c == '"' || *c == '\\') track.push_back('\\');
                track.push_back(*c);
            }
            out += fmt::format("{{\"stage\":\"{}\",\"track\":\"{}\",\"frame\":{},\"at\":{}}}\n", stage_name(r.stage),
                               track, r.frame, r.at);
        }
        return out;
    }

    bool write() const {
        // text takes and releases the lock before the file is opened, so slow disk writes do not
        // hold up add.
        const std::string body = text();
        std::FILE* file = std::fopen(path_.c_str(), "w");
        if (file == nullptr) return false;
        const bool written = std::fwrite(body.data(), 1, body.size(), file) == body.size();
        // fclose comes first so that the file is closed even after a short write. Its own failure
        // counts too, as buffered data may only reach the disk here.
        return std::fclose(file) == 0 && written;
    }

private:
    std::string path_;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    std::size_t next_ = 0;
};

std::atomic<bool> on{false};

Trace* trace() {
    // Set up once, even when several threads call together. An unset or empty variable leaves it
    // null for the rest of the run.
    static std::unique_ptr<Trace> kept = [] {
        const char* path = std::getenv(kEnvironmentVariable);
        if (path == nullptr || *path == '\0') return std::unique_ptr<Trace>();
        on.store(true, std::memory_order_relaxed);
        return std::make_unique<Trace>(path);
    }();
    return kept.get();
}

// Reads the variable once, before any stage asks.
const bool kStarted = trace() != nullptr;

}  // namespace

std::string_view stage_name(Stage stage) {
    switch (stage) {
        case Stage::Queued: return "queued";
        case Stage::Uploaded: return "uploaded";
        case Stage::Rendered: return "rendered";
        case Stage::Drawn: return "drawn";
        case Stage::Presented: return "presented";
        case Stage::Shown: return "shown";
        case Stage::ReadBack: return "read_back";
        case Stage::Encoded: return "encoded";
        case Stage::Sent: return "sent";
        case Stage::Transmitted: return "transmitted";
        case Stage::Received: return "received";
        case Stage::Decoded: return "decoded";
    }
    return "unknown";
}

// Relaxed order is enough because the flag guards no other data; mark reaches the ring through
// trace instead.
bool enabled() { return on.load(std::memory_order_relaxed); }

std::uint64_t now_ns() {
    // This clock has no calendar meaning, so only differences between readings are useful. 2 s and
    // 5 ns become 2000000005.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

void mark(Stage stage, std::string_view track, std::uint64_t frame, std::uint64_t at) {
    if (auto* t = trace()) t->add(stage, track, frame, at);
}

bool dump() {
    auto* t = trace();
    return t != nullptr && t->write();
}

std::string records_text() {
    auto* t = trace();
    return t != nullptr ? t->text() : std::string();
}

}  // namespace shared_lib::debug::latency_trace
