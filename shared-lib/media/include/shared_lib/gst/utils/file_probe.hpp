#pragma once

// A long-lived synchronous prober (one discoverer with a 2 s limit per file),
// shared by its holders: a file stream keeps its probe as long as it plays;
// the recorder probes its finished files with one. A failed probe leaves it
// usable for the next file. One probe at a time per `FileProbe`.

#include <chrono>
#include <memory>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/utils/media_probe.hpp"

typedef struct _GstDiscoverer GstDiscoverer;

namespace shared_lib::gst::utils::file_probe {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::utils::file_probe";
// The discoverer's limit for one attempt at one file.
inline constexpr std::chrono::nanoseconds kProbeLimit = std::chrono::seconds(2);
// How many times a file is tried when the discoverer runs out of time. The
// limit is wall-clock time: on a starved machine a readable file can miss
// it, so a timeout says nothing about the file until it repeats.
inline constexpr int kProbeAttempts = 3;

class FileProbe {
public:
    // GStreamer must have been started. `limit` is each attempt's limit
    // (stretched in a sanitizer build).
    static AppResult<std::shared_ptr<FileProbe>> create(std::chrono::nanoseconds limit = kProbeLimit);
    ~FileProbe();
    FileProbe(const FileProbe&) = delete;
    FileProbe& operator=(const FileProbe&) = delete;

    // Blocks the calling thread until the discoverer is done with the file;
    // a timeout is tried again, up to `kProbeAttempts` attempts in all.
    AppResult<MediaProbeData> probe(std::string_view uri) const;

private:
    explicit FileProbe(GstDiscoverer* discoverer) : discoverer_(discoverer) {}
    AppResult<MediaProbeData> probe_once(const std::string& uri, bool& timed_out) const;
    GstDiscoverer* discoverer_;
};

}  // namespace shared_lib::gst::utils::file_probe
