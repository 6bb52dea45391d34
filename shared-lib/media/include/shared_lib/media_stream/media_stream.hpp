#pragma once

// One built media stream and its tracks. The media stream manager builds and
// owns every MediaStream, keyed by its MediaStreamKey; a track pairs its key
// and settings with what carries its media between pipelines.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/gst/audio/dsp.hpp"
#include "shared_lib/gst/audio/loopback.hpp"
#include "shared_lib/gst/audio/traits.hpp"
#include "shared_lib/gst/demuxer/traits.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/media_stream_model/audio/settings.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"

namespace shared_lib::media_stream {

struct AudioTrack {
    MediaTrackKey key;
    audio::AudioSettings settings;
    std::unique_ptr<gst::audio::AudioBridgeExt> bridge;
    // Capture devices only: the echo-cancelling, noise-suppressing stage.
    std::optional<gst::audio::DspController> dsp_controller;
    // Screen shares only: the recording of the machine's sound that feeds
    // the bridge. Last, so that it stops before the bridge goes.
    std::shared_ptr<gst::audio::loopback::AudioProcessManager> process_capture;

    AudioTrack clone() const;
    debug::DebugForm debug_form() const;
};

struct VideoTrack {
    MediaTrackKey key;
    video::VideoSettings settings;
    std::unique_ptr<gst::video::bridge::VideoTextureSource> texture_source;

    VideoTrack clone() const;
    // Key and settings; the texture source is left out.
    debug::DebugForm debug_form() const;
};

// What an off-screen page is opened with.
struct BrowserSettings {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Frames per second the source wants.
    std::uint32_t framerate = 0;
    // Whether the page's sound is captured.
    bool enable_audio = false;

    bool operator==(const BrowserSettings&) const = default;
    // `BrowserSettings { url: "https://host/path", width: .., height: ..,
    // framerate: .., enable_audio: .. }`. The address is shown without its
    // query, fragment and user information: tokens travel there.
    debug::DebugForm debug_form() const;
};

// The controller of a browser-page stream (web-page sources): one open page.
// Dropping it closes the page. Called on the media stream manager's loop.
class BrowserControllerExt {
public:
    virtual ~BrowserControllerExt() = default;
    virtual BrowserSettings settings() const = 0;
    // A new url is loaded into the page; a new size relaunches it.
    virtual AppResult<void> update_settings(BrowserSettings settings) = 0;
    // Hands the script to the page's main frame without waiting for it to
    // run; an error only when the page cannot take it at all.
    virtual AppResult<void> execute_javascript(std::string_view script) = 0;
    virtual debug::DebugForm debug_form() const = 0;
};

struct MediaStream {
    MediaStreamKey key;
    MediaStreamSourceType source_type = MediaStreamSourceType::Devices;
    std::optional<AudioTrack> audio_track;
    std::optional<VideoTrack> video_track;
    // File streams: play, pause, seek and looping.
    std::shared_ptr<gst::demuxer::PlaybackControlsExt> playback_controller;
    std::shared_ptr<BrowserControllerExt> browser_controller;

    MediaStream() = default;
    MediaStream(MediaStream&&) noexcept = default;
    MediaStream& operator=(MediaStream&&) noexcept = default;
    // Lets go of the tracks first, then the controllers, so that consumers
    // of a controller's media stop before the controller does.
    ~MediaStream();

    debug::DebugForm debug_form() const;
};

}  // namespace shared_lib::media_stream
