#pragma once

// A long-lived synchronous prober (one discoverer with a 2 s limit per file),
// shared by its holders: a file stream keeps its probe as long as it plays;
// the recorder probes its finished files with one. A failed probe leaves it
// usable for the next file. One probe at a time per `FileProbe`.

#include <memory>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/utils/media_probe.hpp"

typedef struct _GstDiscoverer GstDiscoverer;

namespace shared_lib::gst::utils::file_probe {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::utils::file_probe";

class FileProbe {
public:
    // GStreamer must have been started.
    static AppResult<std::shared_ptr<FileProbe>> create();
    ~FileProbe();
    FileProbe(const FileProbe&) = delete;
    FileProbe& operator=(const FileProbe&) = delete;

    // Blocks the calling thread until the discoverer is done with the file.
    AppResult<MediaProbeData> probe(std::string_view uri) const;

private:
    explicit FileProbe(GstDiscoverer* discoverer) : discoverer_(discoverer) {}
    GstDiscoverer* discoverer_;
};

}  // namespace shared_lib::gst::utils::file_probe
