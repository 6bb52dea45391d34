#pragma once

// The commands that the rest of the program sends to the media stream
// manager's loop, and the senders that carry them. Every sender holds the
// sending end of one unbounded channel (a send never waits); a command that
// expects an answer carries a fresh reply slot, which the loop answers
// exactly once. A closed channel (its consumer gone) is a logged generic
// error, "Failed to send <what> command message".
//
// Threads: senders are shared and used from any thread; replies are awaited
// on the caller's executor.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared_lib/application_loop/app_timer/app_timer.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/media_types/media_device.hpp"
#include "shared_lib/media_types/serializable_media_device.hpp"
#include "shared_lib/studio/node/node.hpp"
#include "shared_lib/studio/source/source.hpp"
#include "shared_lib/studio/state/client.hpp"
#include "shared_lib/studio/state/lower_third_props.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"

namespace shared_lib::media_stream::events {

using utils::sync::NotifyReceiver;
using utils::sync::NotifySender;

inline constexpr std::string_view kMediaStateEventsLogTarget = "shared_lib::media_stream::events::media_state_events";
inline constexpr std::string_view kDeviceManagerEventsLogTarget =
    "shared_lib::media_stream::events::device_manager_events";
inline constexpr std::string_view kEphemeralStreamEventsLogTarget =
    "shared_lib::media_stream::events::ephemeral_stream_events";
inline constexpr std::string_view kWebrtcEventsLogTarget = "shared_lib::media_stream::events::webrtc_events";

using SharedSources = std::shared_ptr<const std::vector<studio::source::Source>>;
using SharedNodes = std::shared_ptr<const std::vector<studio::node::Node>>;

// ---- commands to the loop state ----

struct SyncResources {
    SharedSources sources;
    SharedNodes nodes;
    SharedSources removed_sources;
    studio::state::LowerThirdProps lower_thirds;
    NotifySender<void> reply;
};
struct SyncLowerThirdResources {
    studio::state::LowerThirdProps lower_thirds;
    NotifySender<void> reply;
};
// The wanted playback state is the source's own.
struct SetFilePlaybackState {
    studio::source::FileSource file_source;
    NotifySender<void> reply;
};
struct SetFilePosition {
    studio::source::FileSource file_source;
    std::uint64_t position_ms = 0;
    NotifySender<void> reply;
};
// The wanted looping flag is the source's own.
struct SetFileLooping {
    studio::source::FileSource file_source;
    NotifySender<void> reply;
};
// The wanted size is the source's video width and height.
struct SetBrowserSize {
    studio::source::BrowserSource browser_source;
    NotifySender<void> reply;
};
struct SetBrowserUrl {
    studio::source::BrowserSource browser_source;
    std::string url;
    NotifySender<void> reply;
};
struct GetAudioTrackKey {
    studio::source::Source source;
    NotifySender<std::optional<MediaTrackKey>> reply;
};
struct AudioSourceReply {
    MediaTrackKey key;
    std::shared_ptr<gst::bridge_channel::GstBridgeChannel> channel;
};
struct RequestAudioSource {
    studio::source::Source source;
    std::optional<std::string> channel_name;
    gst::bridge_channel::ChannelTiming timing = gst::bridge_channel::ChannelTiming::Paced;
    NotifySender<AudioSourceReply> reply;
};
struct VideoTextureReply {
    MediaTrackKey key;
    gpu::Texture texture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The track's frames in memory, when its texture source keeps them.
    std::shared_ptr<const gst::video::bridge::CpuFrameTap> frames;
    // Whether the renderer shows the texture (null: the source does not ask).
    std::shared_ptr<gst::video::bridge::TextureDemand> demand;
};
struct RequestVideoTexture {
    studio::source::Source source;
    gst::video::bridge::VideoTextureKey key;
    gpu::Device device;
    gpu::Queue queue;
    NotifySender<VideoTextureReply> reply;
};

using MediaStreamCommandMessages =
    std::variant<SyncResources, SyncLowerThirdResources, SetFilePlaybackState, SetFilePosition, SetFileLooping,
                 SetBrowserSize, SetBrowserUrl, GetAudioTrackKey, RequestAudioSource, RequestVideoTexture>;

// ---- queries to the device monitor ----

struct GetDefaultDevice {
    media_types::DeviceClass device_class = media_types::DeviceClass::Unknown;
    NotifySender<std::optional<media_types::MediaDevice>> reply;
};
struct GetDevice {
    std::string name;
    // None: a device of that name of any class.
    std::optional<media_types::DeviceClass> device_class;
    NotifySender<media_types::MediaDevice> reply;
};
struct ListDevices {
    std::optional<bool> in_use;
    std::optional<media_types::DeviceClass> device_class;
    NotifySender<std::vector<media_types::SerializableMediaDevice>> reply;
};

using DeviceManagerCommandMessage = std::variant<GetDefaultDevice, GetDevice, ListDevices>;

// ---- commands to the outgoing texture streams ----

struct ActivateStream {
    MediaTrackKey key;
    NotifySender<void> reply;
};
struct DeactivateStream {
    MediaTrackKey key;
    NotifySender<void> reply;
};

// The manager state's lossless twin of the `RemoveTextureStream` broadcast:
// a receiver that lagged behind the broadcast still lets the stream go.
struct ReleaseTextureStream {
    MediaTrackKey key;
};

using EphemeralStreamCommandMessages = std::variant<ActivateStream, DeactivateStream, ReleaseTextureStream>;

// ---- commands to the WebRTC manager ----

struct PublisherVideoResources {
    gst::pipeline::WeakGstreamerPipeline pipeline;
    std::string channel;
};
struct PublisherResources {
    std::optional<PublisherVideoResources> video;
    std::shared_ptr<gst::bridge_channel::GstBridgeChannel> audio;
    MediaTrackKey key;
    std::string stream_id;
};

struct WebRtcStart {
    std::string studio_id;
    std::function<AppResult<std::string>()> auth;
    NotifySender<void> reply;
};
struct WebRtcStop {
    NotifySender<void> reply;
};
struct SyncClients {
    std::shared_ptr<const std::vector<studio::state::Client>> clients;
    std::shared_ptr<const std::set<std::string>> source_ids;
};
struct PublishResources {
    PublisherResources resources;
};
struct RemoveStream {
    std::string stream_id;
};

using WebRTCCommandMessage = std::variant<WebRtcStart, WebRtcStop, SyncClients, PublishResources, RemoveStream>;

// ---- senders ----

// How long a requester waits for the loop's answer: a build (probe, pre-roll,
// activation) takes seconds, never this long (longer in a sanitizer build).
inline constexpr std::chrono::seconds kReplyTimeout = utils::stretched(std::chrono::seconds{30});

template <typename Message>
class CommandSender {
public:
    // `what`: "MediaStream", "Device Manager", "Ephemeral Stream", "WebRTC".
    // `wakeup`: the consumer's loop, which sleeps until it is sent work.
    CommandSender(async::UnboundedSender<Message> sender, std::string_view log_target, std::string_view what,
                  std::shared_ptr<application_loop::app_timer::Wakeup> wakeup = nullptr)
        : sender_(std::move(sender)), log_target_(log_target), what_(what), wakeup_(std::move(wakeup)) {}

    // Pushes without waiting; false (logged) when the consumer is gone.
    bool simple_send(Message message) const {
        if (sender_.send(std::move(message))) {
            if (wakeup_) wakeup_->wake();
            return true;
        }
        logging::error(log_target_, "Failed to send {} command message: SendError {{ .. }}", what_);
        return false;
    }

    // Builds the message around a fresh reply slot, sends it and awaits the
    // answer.
    template <typename T, typename Make>
    boost::asio::awaitable<AppResult<T>> request(Make make) const {
        auto [reply, receiver] = utils::sync::notify_channel<T>();
        if (!simple_send(make(std::move(reply)))) {
            co_return std::unexpected(errors::application::create_generic_error(
                ErrorCode::Error, "Failed to send " + std::string(what_) + " command message"));
        }
        co_return co_await receiver.receive_within(kReplyTimeout);
    }

private:
    async::UnboundedSender<Message> sender_;
    std::string_view log_target_;
    std::string_view what_;
    std::shared_ptr<application_loop::app_timer::Wakeup> wakeup_;
};

using MediaStreamCommandSender = CommandSender<MediaStreamCommandMessages>;
using DeviceManagerCommandSender = CommandSender<DeviceManagerCommandMessage>;
using EphemeralStreamCommandSender = CommandSender<EphemeralStreamCommandMessages>;
using WebRTCCommandSender = CommandSender<WebRTCCommandMessage>;

}  // namespace shared_lib::media_stream::events
