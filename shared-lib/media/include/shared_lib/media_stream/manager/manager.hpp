#pragma once

// The media stream manager: the one object through which the program reaches
// its media. `create` builds the emitter, the pipeline monitor, the outgoing
// texture streams, the device monitor and the loop state with its audio DSP
// pipeline, then the "media-stream-manager" loop (8 ms, its own runtime of
// ten workers) with its objects, and starts it. Every other operation puts a
// command on one of the loop's channels and awaits the loop's answer (bounded
// by `events::kReplyTimeout`).
//
// Events for the web interface leave through the emitter's `AppEventBus`,
// which the application shell gives it (the webview event bus);
// `app_events()` lets observers watch what the bus took. The manager does
// not link the webview layer.
//
// Off-screen pages come from the `BrowserPageHost` given at construction
// (the pages layer's `browser::PageHost` in the program); without one,
// browser sources are refused with "browser pages are not available" and
// every other source works.
//
// Threads: every member may be called from any thread; the facade's awaits
// run on the caller's executor. `shutdown` (or dropping the manager) ends
// its loop; commands sent after it fail as on a closed channel.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared_lib/application_loop/app_loop_v2/app_loop_v2.hpp"
#include "shared_lib/media_stream/builder/builder.hpp"
#include "shared_lib/media_stream/events/commands.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/manager/state/state.hpp"

namespace shared_lib::media_stream::manager {

inline constexpr std::string_view kLogTarget = "shared_lib::media_stream::manager";
inline constexpr std::string_view kLoopName = "media-stream-manager";
inline constexpr std::uint16_t kLoopFps = 120;

struct MediaStreamManagerOptions {
    // This client's identifier: sources of other clients are remote.
    std::string client_id;
    // A device of the renderer's share group.
    gpu::Device share_device;
    std::shared_ptr<builder::BrowserPageHost> pages = std::make_shared<builder::UnavailableBrowserPages>();
    // The X display screens are captured from; empty: $DISPLAY.
    std::string x11_display;
    // An emitter the shell has already subscribed to, so that it also hears
    // the devices announced while the manager starts; a new one when null.
    std::shared_ptr<events::MediaStreamEmitter> emitter;
};

struct AudioRequirement {
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
};
struct VideoRequirement {
    double framerate = 0.0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

class MediaStreamManager {
public:
    using State = state::MediaStreamManagerState;
    using Loop = application_loop::app_loop_v2::ApplicationLoopExtV2<State>;

    static boost::asio::awaitable<AppResult<std::unique_ptr<MediaStreamManager>>> create(
        MediaStreamManagerOptions options);
    ~MediaStreamManager();

    const std::shared_ptr<events::MediaStreamEmitter>& emitter() const { return emitter_; }
    // What the application shell forwards to the webview event bus.
    async::BroadcastReceiver<events::AppEvent> app_events() const { return emitter_->app_subscribe(); }
    // The loop, until `shutdown` (null after).
    std::shared_ptr<const Loop> loop() const;
    // Adds an object to the loop (the WebRTC manager, from a layer above
    // this one); after `shutdown` the object is dropped.
    boost::asio::awaitable<void> register_tickable(std::unique_ptr<Loop::Tickable> object) const;
    // For the WebRTC manager when it joins the loop; until then its commands
    // are drained and dropped by the loop.
    boost::asio::awaitable<std::optional<async::UnboundedReceiver<events::WebRTCCommandMessage>>> take_webrtc_commands()
        const;
    // Arms the WebRTC manager for a studio (its socket opens once the studio
    // has guests) and awaits its answer; `auth` is asked before every token
    // request of the SFU socket.
    boost::asio::awaitable<AppResult<void>> init_webrtc_manager(std::string studio_id,
                                                                std::function<AppResult<std::string>()> auth) const;
    // Closes the SFU socket and resets the WebRTC state; awaits the answer.
    boost::asio::awaitable<AppResult<void>> stop_webrtc_manager() const;
    // Ends the loop (waiting for its thread up to one period plus two
    // seconds) and its runtime (waiting for its workers up to two seconds,
    // then destroying what it still held: the SFU client, whether connecting
    // or waiting to reconnect, goes with it), then drops its objects and
    // stops every stream, pipeline monitor and the audio DSP pipeline. Run it
    // once the engines that read the streams have stopped. Blocks the calling
    // thread; true when the runtime's workers ended (then nothing of the
    // loop runs any more), false when they did not (logged). A second call
    // does nothing: true.
    boost::asio::awaitable<bool> shutdown();
    // Hands a track to the guests' publisher without waiting (the audio
    // engine's sources); false when the WebRTC queue is gone.
    bool publish_resources(events::PublisherResources resources) const;

    boost::asio::awaitable<AppResult<void>> sync_resources(
        events::SharedSources sources, std::shared_ptr<const std::vector<studio::state::Client>> clients,
        events::SharedNodes nodes, std::shared_ptr<const std::set<std::string>> source_ids,
        events::SharedSources removed_sources, studio::state::LowerThirdProps lower_thirds) const;
    boost::asio::awaitable<AppResult<void>> sync_lower_third_resources(
        studio::state::LowerThirdProps lower_thirds) const;
    boost::asio::awaitable<AppResult<void>> set_file_playback_state(studio::source::FileSource file_source) const;
    boost::asio::awaitable<AppResult<void>> set_file_position(studio::source::FileSource file_source,
                                                              std::uint64_t position_ms) const;
    boost::asio::awaitable<AppResult<void>> set_file_looping(studio::source::FileSource file_source) const;
    boost::asio::awaitable<AppResult<void>> set_browser_size(studio::source::BrowserSource browser_source) const;
    boost::asio::awaitable<AppResult<void>> set_browser_url(studio::source::BrowserSource browser_source,
                                                            std::string url) const;
    boost::asio::awaitable<AppResult<std::optional<MediaTrackKey>>> get_audio_track_key(
        studio::source::Source source) const;
    // A new channel of the source's audio; `Stamped` for a consumer that keeps
    // time by the buffers' stamps.
    boost::asio::awaitable<AppResult<events::AudioSourceReply>> request_audio_source(
        std::optional<std::string> channel_name, studio::source::Source source,
        gst::bridge_channel::ChannelTiming timing = gst::bridge_channel::ChannelTiming::Paced) const;
    boost::asio::awaitable<AppResult<events::VideoTextureReply>> request_video_texture(
        gst::video::bridge::VideoTextureKey key, studio::source::Source source, gpu::Device device,
        gpu::Queue queue) const;

    // None as the class: a device of that name of any class.
    boost::asio::awaitable<AppResult<media_types::MediaDevice>> get_device_by_name(
        std::string name, std::optional<media_types::DeviceClass> device_class = std::nullopt) const;
    boost::asio::awaitable<AppResult<std::optional<media_types::MediaDevice>>> get_default_device(
        media_types::DeviceClass device_class) const;
    boost::asio::awaitable<AppResult<std::vector<media_types::SerializableMediaDevice>>> serial_devices(
        std::optional<bool> in_use = std::nullopt,
        std::optional<media_types::DeviceClass> device_class = std::nullopt) const;
    boost::asio::awaitable<AppResult<std::pair<media_types::MediaDevice, audio::AudioSettings>>> get_audio_device(
        std::string name, std::optional<AudioRequirement> requirement) const;
    boost::asio::awaitable<AppResult<std::pair<media_types::MediaDevice, video::VideoSettings>>> get_video_device(
        std::string name, std::optional<VideoRequirement> requirement) const;

    boost::asio::awaitable<AppResult<void>> activate_ephemeral_stream(MediaTrackKey key) const;
    boost::asio::awaitable<AppResult<void>> deactivate_ephemeral_stream(MediaTrackKey key) const;

private:
    // The device of that name and class; a device of another class under the
    // name gives `wrong_class` (InvalidType, the name as identifier).
    boost::asio::awaitable<AppResult<media_types::MediaDevice>> device_of_class(std::string name,
                                                                                media_types::DeviceClass device_class,
                                                                                std::string_view wrong_class) const;
    MediaStreamManager() = default;

    std::string name_{kLoopName};
    std::shared_ptr<events::MediaStreamEmitter> emitter_;
    std::shared_ptr<events::WebRTCCommandSender> webrtc_sender_;
    std::shared_ptr<events::DeviceManagerCommandSender> device_manager_sender_;
    std::shared_ptr<events::EphemeralStreamCommandSender> ephemeral_stream_sender_;
    std::shared_ptr<events::MediaStreamCommandSender> media_stream_sender_;
    mutable std::mutex loop_mutex_;
    std::shared_ptr<Loop> loop_;
};

// The audio format a device capability gives: rate and channels capped at
// 48 kHz stereo; `Unknown` for a format text that is not one of ours.
audio::AudioSettings audio_settings_from_cap(const media_types::AudioDeviceCap& cap);
// The capability a requirement picks (greatest media type among those that
// qualify, the first on a tie), or the first without a requirement.
AppResult<media_types::AudioDeviceCap> pick_audio_cap(const std::vector<media_types::AudioDeviceCap>& caps,
                                                      std::optional<AudioRequirement> requirement,
                                                      const std::string& name);
AppResult<media_types::VideoDeviceCap> pick_video_cap(const std::vector<media_types::VideoDeviceCap>& caps,
                                                      std::optional<VideoRequirement> requirement,
                                                      const std::string& name);

}  // namespace shared_lib::media_stream::manager
