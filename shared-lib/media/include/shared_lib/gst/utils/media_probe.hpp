#pragma once

// What a media file holds, learned with GStreamer's discoverer: the duration
// and the format of every audio and video stream. `FileProbe`
// (file_probe.hpp) probes synchronously with a long-lived discoverer;
// `probe_media_uri` is a one-shot probe with a time limit.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/media_stream_model/audio/settings.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"

typedef struct _GstDiscovererInfo GstDiscovererInfo;

namespace shared_lib::gst::utils {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::utils";

struct MediaProbeData {
    // Keyed by the discoverer's stream id ("" for a stream without one); a
    // later stream with the same id replaces the earlier. No defined order.
    std::unordered_map<std::string, media_stream::audio::AudioSettings> audio_streams;
    std::unordered_map<std::string, media_stream::video::VideoSettings> video_streams;
    std::uint64_t duration = 0;  // whole milliseconds, rounded down; 0 when unknown

    static MediaProbeData from(GstDiscovererInfo* info);
    debug::DebugForm debug_form() const;
};

// The address of a media file: a "file://" URI (Local) or anything else
// (Remote).
class GstFileUri {
public:
    enum class Kind { Local, Remote };

    // Local exactly when the text begins with "file://" (case-sensitive).
    static GstFileUri from(std::string text);
    // A percent-encoded "file://" URI of the path (made absolute against the
    // working directory).
    static AppResult<GstFileUri> new_local(const std::filesystem::path& path);
    // Always refused: "Remote URIs are not supported yet".
    static AppResult<GstFileUri> new_remote(std::string_view text);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // `Local("file:///a.mp4")`
    debug::DebugForm debug_form() const;
    bool operator==(const GstFileUri&) const = default;

private:
    GstFileUri(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// Refuses a local URI whose path is there and is no regular file (a folder,
// a FIFO, a device, a socket): opening one can block for good or read
// without end. Answers at once ("Not a regular file: a FIFO", the path as
// the error's id); a path that is not there passes, for the opener to
// report. Remote URIs pass.
AppResult<void> require_regular_file(const GstFileUri& uri);

// Probes `uri` with a discoverer limited to `timeout_ms` (5000 when absent),
// waiting at most one second more for its answer, the opening of the file
// included. The discoverer runs on a thread of its own (one per probe) with
// a GLib main context of its own: the awaiting coroutine is suspended, never
// blocked, and a file whose opening never returns holds only that thread.
// A path that is no regular file is refused first (`require_regular_file`).
boost::asio::awaitable<AppResult<MediaProbeData>> probe_media_uri(GstFileUri uri,
                                                                  std::optional<std::uint64_t> timeout_ms);

}  // namespace shared_lib::gst::utils
