#pragma once

// The state of the "media-stream-manager" loop: every media stream the
// studio's sources use, the pipelines whose buses are watched, and the
// command channel through which the rest of the program changes them. Once
// per tick, before the loop's objects run, `process_messages` carries out
// every queued command in the order sent and answers each exactly once.
//
// Threads: owned by the loop behind its async read-write lock; every member
// runs with exclusive access to the state, on the loop's runtime.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/async/channel.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/audio/dsp.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/media_stream/builder/builder.hpp"
#include "shared_lib/media_stream/events/commands.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/manager/devices/device_list.hpp"
#include "shared_lib/media_stream/manager/state/stream_map.hpp"

namespace shared_lib::media_stream::manager::state {

inline constexpr std::string_view kLogTarget = "shared_lib::media_stream::manager::state";

struct StateConfig {
    std::string local_client_id;
    std::shared_ptr<events::MediaStreamEmitter> emitter;
    std::shared_ptr<events::WebRTCCommandSender> webrtc_sender;
    std::shared_ptr<events::EphemeralStreamCommandSender> ephemeral_sender;
    std::shared_ptr<builder::BrowserPageHost> pages;
    gpu::Device share_device;
    std::string x11_display;
    std::shared_ptr<devices::DeviceList> devices;
};

class MediaStreamManagerState {
public:
    MediaStreamManagerState(StateConfig config, async::UnboundedReceiver<events::MediaStreamCommandMessages> commands,
                            std::unique_ptr<gst::audio::AudioDspProvider> dsp_provider);
    MediaStreamManagerState(MediaStreamManagerState&&) noexcept = default;
    MediaStreamManagerState& operator=(MediaStreamManagerState&&) noexcept = default;
    ~MediaStreamManagerState();

    // Drains the command channel, one command at a time, in sending order.
    boost::asio::awaitable<void> process_messages();
    // The loop has ended: closes the command channel (queued commands are
    // answered by their dropped reply slots) and stops every stream, the
    // pipeline monitors and the audio DSP pipeline. Nothing else may be
    // called afterwards.
    void stop();

    // Brings the streams of media sources up to date with their settings
    // and builds what is missing. A failing source does not stop the
    // others; the first error is returned once all were handled.
    boost::asio::awaitable<AppResult<void>> upsert_source_resources(const std::vector<studio::source::Source>& sources,
                                                                    const std::vector<studio::node::Node>& nodes);
    // Drops the sources' holds; streams nobody holds any more stop.
    void remove_source_resources(const std::vector<studio::source::Source>& sources);

    // Applies the audio (video) settings to the track that carries them and
    // records the hold; true when the track is missing and must be built.
    AppResult<bool> update_audio_resources(const studio::source::Source& source);
    boost::asio::awaitable<AppResult<bool>> update_video_resources(const studio::source::Source& source);
    // Whether the source's camera, held by this source alone, must reopen at
    // another frame size that it offers.
    bool camera_size_changed(const studio::source::Source& source, const studio::source::VideoSourceData& wanted,
                             const VideoTrack& track) const;
    // Registers a newly built stream with the source as its first holder.
    // A refused stream leaves no monitor entry or track entry behind.
    AppResult<void> upsert_media_stream_source(MediaStream stream, const studio::source::Source& source);

    boost::asio::awaitable<AppResult<void>> sync_lower_third_resources(const studio::state::LowerThirdProps& props);
    boost::asio::awaitable<AppResult<void>> upsert_browser_resources(const studio::source::BrowserSource& source,
                                                                     std::optional<std::string> script);

    // Devices used by local tracks first, then the monitor's list; a device
    // error NotFound "Device not found" otherwise.
    AppResult<media_types::MediaDevice> get_device_by_name(const std::string& name,
                                                           media_types::DeviceClass device_class) const;
    // Emits "device_manager_event".
    AppResult<void> emit_device_event(const events::DeviceManagerEvent& event) const;

    void set_runtime_handle(async::RuntimeHandle runtime) { runtime_handle_ = std::move(runtime); }

    stream_map::MediaStreamMap stream_map;
    gst::pipeline::monitor::PipelineMonitorMap pipeline_monitors;
    // The loop's wakeup, woken by every message of a monitored bus (none: the
    // buses are drained at the loop's ticks only).
    std::shared_ptr<application_loop::app_timer::Wakeup> wakeup;
    std::shared_ptr<events::MediaStreamEmitter> emitter;
    // The WebRTC manager's commands while no WebRTC manager has taken them:
    // drained and dropped every tick so that they cannot pile up.
    std::optional<async::UnboundedReceiver<events::WebRTCCommandMessage>> webrtc_commands;

    const std::shared_ptr<devices::DeviceList>& devices() const { return config_.devices; }
    // Until `stop`.
    const gst::audio::AudioDspProvider& dsp_provider() const { return *dsp_provider_; }
    const std::string& local_client_id() const { return config_.local_client_id; }

private:
    boost::asio::awaitable<void> handle(events::MediaStreamCommandMessages message);
    boost::asio::awaitable<AppResult<void>> sync_resources(events::SyncResources& message);
    AppResult<void> file_command(const studio::source::FileSource& file,
                                 const events::MediaStreamCommandMessages& message);
    AppResult<void> browser_command(const studio::source::BrowserSource& page, std::optional<std::string> url);
    std::optional<MediaTrackKey> audio_track_key(const studio::source::Source& source) const;
    AppResult<events::AudioSourceReply> request_audio_source(const studio::source::Source& source,
                                                             std::optional<std::string> channel_name,
                                                             gst::bridge_channel::ChannelTiming timing);
    boost::asio::awaitable<AppResult<events::VideoTextureReply>> request_video_texture(
        events::RequestVideoTexture& request);

    boost::asio::awaitable<AppResult<void>> upsert_devices_resources(const studio::source::Source& source);
    boost::asio::awaitable<AppResult<void>> upsert_file_resources(const studio::source::Source& source,
                                                                  const std::vector<studio::node::Node>& nodes);
    boost::asio::awaitable<AppResult<void>> upsert_screen_resources(const studio::source::Source& source);
    boost::asio::awaitable<AppResult<void>> rebuild_screen_capture(const studio::source::Source& source,
                                                                   bool audio_missing, bool video_missing);
    boost::asio::awaitable<AppResult<void>> build_and_register(builder::MediaStreamBuilder request);
    builder::MediaStreamBuilder builder_for(const studio::source::Source& source);
    builder::BuildContext& build_context();

    StateConfig config_;
    std::optional<async::RuntimeHandle> runtime_handle_;
    async::UnboundedReceiver<events::MediaStreamCommandMessages> commands_;
    std::unique_ptr<gst::audio::AudioDspProvider> dsp_provider_;
    std::unique_ptr<builder::BuildContext> build_context_;
};

// The lower-thirds properties as the page reads them: compact JSON, every
// object's keys in ascending order.
AppResult<std::string> lower_third_json(const studio::state::LowerThirdProps& props);
// The script that hands them to the page (`__QUILLMOOR_INITIAL_STATE__` and
// the "__QUILLMOOR_STATE__" event).
std::string lower_third_script(std::string_view props_json);

}  // namespace shared_lib::media_stream::manager::state
