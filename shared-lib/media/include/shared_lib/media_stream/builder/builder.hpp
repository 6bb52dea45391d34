#pragma once

// The stream builder: one studio source in, the media streams that carry its
// audio and video out. A source of another participant goes the inbound
// WebRTC road; a local one goes by its kind: devices (capture devices through
// the DSP stage and the GL texture source), file (playbin3 into inter
// channels), screen (ximagesrc) and browser (an off-screen page from the
// page host). Each road stops at its first error; what it made is dropped
// with it, and so stopped.
//
// Threads: built and awaited on the media stream manager's loop, one build at
// a time, while the loop's state is held exclusively.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/audio/dsp.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/media_stream.hpp"
#include "shared_lib/media_types/media_device.hpp"
#include "shared_lib/studio/node/node.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::media_stream::builder {

inline constexpr std::string_view kLogTarget = "shared_lib::media_stream::builder";

// An open off-screen page with its media.
struct BrowserPage {
    std::shared_ptr<BrowserControllerExt> controller;
    // The page's sound, when it was asked for.
    std::unique_ptr<gst::audio::AudioBridgeExt> audio;
    // The texture source the page is painted into, already playing.
    std::unique_ptr<gst::video::bridge::VideoTextureSource> video;
};

// What a page is opened with besides its settings.
struct PageRequest {
    async::RuntimeHandle runtime;
    // Names the page's texture source and audio bridge.
    std::string page_id;
    BrowserSettings settings;
    // The renderer's device: the page's textures are made in its share group.
    gpu::Device share_with;
    std::shared_ptr<gst::video::bridge::TextureEventEmitter> emitter;
    // How each navigation of the page ended: its address and why it did not
    // load (empty when it did).
    std::function<void(std::string url, std::string error)> on_loaded;
};

// Where browser sources open their pages (the off-screen page helper).
// `create_browser` answers once the page exists; it must not hold up the
// awaiting executor's thread while the page is made.
class BrowserPageHost {
public:
    virtual ~BrowserPageHost() = default;
    virtual boost::asio::awaitable<AppResult<BrowserPage>> create_browser(PageRequest request) = 0;
};

// The host while no page helper is attached: every page is refused with
// "browser pages are not available" (NotImplemented).
class UnavailableBrowserPages final : public BrowserPageHost {
public:
    boost::asio::awaitable<AppResult<BrowserPage>> create_browser(PageRequest request) override;
};

// A page's frame rate from a source's: fractions cut off, negative and NaN
// give 0, values beyond the range of u32 its largest value.
std::uint32_t page_framerate_from(double framerate);

using TrackDevices = std::unordered_map<MediaTrackKey, media_types::MediaDevice>;
using DeviceLookup =
    std::function<AppResult<media_types::MediaDevice>(const std::string& name, media_types::DeviceClass device_class)>;

// What the roads read of the manager's state.
struct BuildContext {
    std::string local_client_id;
    std::shared_ptr<events::MediaStreamEmitter> emitter;
    const gst::audio::AudioDspProvider* dsp_provider = nullptr;
    std::shared_ptr<BrowserPageHost> pages;
    // A device of the renderer's share group: texture sources make their
    // GL contexts in it.
    gpu::Device share_device;
    DeviceLookup find_device;
    // Device tracks are recorded here with the device they were built from.
    TrackDevices* track_devices = nullptr;
    // The X display screens are captured from; empty: $DISPLAY.
    std::string x11_display;
};

struct MediaStreamBuilder {
    BuildContext* context = nullptr;
    std::optional<async::RuntimeHandle> runtime_handle;
    studio::source::Source source;
    std::optional<studio::source::AudioSourceData> audio;
    std::optional<studio::source::VideoSourceData> video;
    // Run in a page once it is open.
    std::optional<std::string> script;
    // The nodes that show a file source.
    std::optional<std::vector<studio::node::Node>> source_nodes;

    // Audio stream first, then video, for capture devices; one stream
    // otherwise.
    boost::asio::awaitable<AppResult<std::vector<MediaStream>>> build();

private:
    boost::asio::awaitable<AppResult<std::vector<MediaStream>>> build_remote_stream();
    boost::asio::awaitable<AppResult<std::vector<MediaStream>>> build_device_stream();
    boost::asio::awaitable<AppResult<std::vector<MediaStream>>> build_file_stream();
    boost::asio::awaitable<AppResult<std::vector<MediaStream>>> build_screenshare_stream();
    boost::asio::awaitable<AppResult<std::vector<MediaStream>>> build_browser_stream();
};

// The event that tells the interface how a page source's navigation ended:
// {"sourceId", "url", "error"}, the error null when the page loaded.
inline constexpr std::string_view kPageLoadEvent = "browser_page_load";
std::string page_load_payload(std::string_view source_id, std::string_view url, std::string_view error);

// A peer's page address may only be http or https; the built-in lower-thirds
// page is the one local file a page may open.
AppResult<void> validate_page_url(std::string_view url);

// What an edit may store as a page's address: any text but a script address
// (`javascript:`, its scheme read as a browser reads it: blanks and controls
// before it skipped, tabs and line breaks inside it dropped, any letter
// case), which would run wherever the address is shown or opened. Refused
// with the same error as `validate_page_url`; what a page may then open is
// still that check's to say.
AppResult<void> validate_stored_page_url(std::string_view url);

// The file a file source names: an absolute path or a "file://" URI of an
// existing regular file; any other scheme, a relative path or a missing file
// is refused before anything opens it.
AppResult<gst::utils::GstFileUri> validate_file_location(std::string_view location);

}  // namespace shared_lib::media_stream::builder
