#pragma once

// The "ephemeral_streams" object of the media stream manager's loop: textures
// the program renders become live GStreamer streams ("video_texture_stream::
// <key>", appsrc ! queue ! quillmoorintersink named by the track key's text) that any
// pipeline can read through a quillmoorintersrc. Streams are announced, updated and
// removed through internal events; they stay in NULL until activated; a
// stream announced for publishing is handed to the WebRTC manager.
//
// Threads: runs on the manager's loop; its maps belong to this object (the
// loop runs it exclusively); the state is taken for writing only while a new
// pipeline is registered with the bus monitor.

#include <memory>
#include <string>
#include <unordered_map>

#include "shared_lib/application_loop/app_loop_v2/app_loop_v2.hpp"
#include "shared_lib/async/broadcast.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"
#include "shared_lib/media_stream/events/commands.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/manager/state/state.hpp"

namespace shared_lib::media_stream::manager::ephemeral_streams {

inline constexpr std::string_view kLogTarget = "shared_lib::media_stream::manager::ephemeral_streams";
inline constexpr std::string_view kEphemeralStreamsId = "ephemeral_streams";

using State = state::MediaStreamManagerState;
using SharedState = application_loop::app_loop_v2::SharedData<State>;

class EphemeralStreams final : public application_loop::app_loop_v2::TickableObjectV2<State> {
public:
    EphemeralStreams(async::BroadcastReceiver<events::InternalMediaStreamEvent> events,
                     async::UnboundedReceiver<events::EphemeralStreamCommandMessages> commands,
                     std::shared_ptr<events::WebRTCCommandSender> webrtc_sender)
        : events_(std::move(events)), commands_(std::move(commands)), webrtc_sender_(std::move(webrtc_sender)) {}

    Result tick(application_loop::app_loop_v2::Duration, SharedState state) override;
    Result post_tick(application_loop::app_loop_v2::Duration, SharedState state) override;
    std::string id() const override { return std::string(kEphemeralStreamsId); }
    // Its events and commands wake the loop.
    std::optional<application_loop::app_loop_v2::Duration> next_tick_within() const override { return std::nullopt; }

    const std::unordered_map<MediaTrackKey, std::unique_ptr<gst::video::bridge::GstVideoTextureStream>>&
    texture_streams() const {
        return texture_streams_;
    }

private:
    boost::asio::awaitable<AppResult<void>> create_stream(const events::CreateTextureStream& event, SharedState state);
    boost::asio::awaitable<AppResult<void>> activate_stream(const MediaTrackKey& key, bool activate);
    void remove_stream(const MediaTrackKey& key);

    async::BroadcastReceiver<events::InternalMediaStreamEvent> events_;
    async::UnboundedReceiver<events::EphemeralStreamCommandMessages> commands_;
    std::shared_ptr<events::WebRTCCommandSender> webrtc_sender_;
    std::unordered_map<MediaTrackKey, std::unique_ptr<gst::video::bridge::GstVideoTextureStream>> texture_streams_;
};

}  // namespace shared_lib::media_stream::manager::ephemeral_streams
