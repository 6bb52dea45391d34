#pragma once

// The media stream emitter: the one object through which media events travel.
// Inside the program, `InternalMediaStreamEvent`s go over a broadcast of 1024
// events (a receiver that falls further behind loses the oldest and is told
// how many). Towards the web interface, named JSON events (`AppEvent`) go to
// the application's event bus (`AppEventBus`, given by the application
// shell; the media library never talks to the webview itself) on the
// sender's own thread: nothing queues them in between, so none is lost to a
// reader that falls behind, and a refusal reaches the sender. What the bus
// took is also put on a broadcast that observers may watch. Neither the bus
// nor a broadcast ever makes a sender wait: a slow or absent broadcast
// receiver loses events, never blocks a tick loop or a streaming thread.
//
// Threads: every operation may be called from any thread (tick loops,
// GStreamer streaming threads, runtime workers).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "shared_lib/async/broadcast.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/demuxer/file_demuxer.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/media_stream/events/app_events.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/studio/graph/iter.hpp"

namespace shared_lib::media_stream::events {

inline constexpr std::string_view kInternalEventsLogTarget = "shared_lib::media_stream::events::internal_events";
inline constexpr std::string_view kFileUpdateLogTarget =
    "shared_lib::media_stream::events::internal_events::file_update";
inline constexpr std::size_t kInternalEventCapacity = 1024;
inline constexpr std::size_t kAppEventCapacity = 1024;

struct VideoTextureUpdatedEvent {
    gst::video::bridge::VideoTextureKey key;
};

struct CreateTextureStream {
    MediaTrackKey key;
    std::string stream_id;
    bool need_publishing = false;
    gpu::Texture texture;
    gpu::Device device;
    gpu::Queue queue;
    std::uint64_t cvpixelbuffer_ptr = 0;  // no pixel buffer stands behind a texture here
    // Told of each new frame in the texture (null: the texture's source
    // tells nobody, and the stream reads it at its own rate).
    std::shared_ptr<gst::video::bridge::TextureDemand> frames;
};

struct UpdateTextureStream {
    MediaTrackKey key;
    gpu::Texture texture;
    gpu::Device device;
    std::uint64_t cvpixelbuffer_ptr = 0;
};

struct RemoveTextureStream {
    MediaTrackKey key;
};

using FileDemuxerState = gst::demuxer::FileStreamState;
using InternalFileUpdateEvent = gst::demuxer::FileUpdateEvent;

struct SceneChangedEvent {
    std::vector<studio::graph::SourceNode> deactivated;
    std::vector<studio::graph::SourceNode> activated;
};

struct NodeActivationEvent {
    studio::node::Node node;
    studio::source::Source source;
};

// An owned copy of a GLib error.
struct GlibError {
    std::string domain;
    int code = 0;
    std::string message;
};

struct PipelineErrorEvent {
    std::set<std::string> source_ids;
    gst::pipeline::WeakGstreamerPipeline pipeline;
    GlibError error;

    // `PipelineErrorEvent { source_ids: {"a", "b"}, pipeline: "p", error: "m" }`
    std::string text() const;
};

struct PipelineWarningEvent {
    std::set<std::string> source_ids;
    gst::pipeline::WeakGstreamerPipeline pipeline;
    GlibError warning;

    std::string text() const;
};

using InternalMediaStreamEvent = std::variant<VideoTextureUpdatedEvent, CreateTextureStream, UpdateTextureStream,
                                              RemoveTextureStream, InternalFileUpdateEvent, SceneChangedEvent,
                                              NodeActivationEvent, PipelineErrorEvent, PipelineWarningEvent>;

// "FileUpdated(..)", "RemoveTextureStream(..)", ...: the event's kind and key.
std::string debug_text(const InternalMediaStreamEvent& event);

// The next queued event without waiting, or none. A receiver that fell
// behind logs how many events it lost (under `log_target`) and goes on with
// the oldest one kept, so one slow tick never stalls its consumer.
std::optional<InternalMediaStreamEvent> try_next_event(async::BroadcastReceiver<InternalMediaStreamEvent>& receiver,
                                                       std::string_view log_target);

// One event for the web interface: its name and its JSON payload.
struct AppEvent {
    std::string name;
    std::string payload;
    bool operator==(const AppEvent&) const = default;
};

// The application's event bus: delivers one named JSON event to every page
// of the web interface and to the program's own listeners of that name.
// Called from any thread (tick loops, streaming threads); must not block.
class AppEventBus {
public:
    virtual ~AppEventBus() = default;
    virtual AppResult<void> emit(std::string_view name, std::string_view payload) = 0;
};

class MediaStreamEmitter final : public gst::pipeline::monitor::PipelineEventHandler,
                                 public gst::demuxer::FileUpdateSink,
                                 public gst::video::bridge::TextureEventEmitter {
public:
    // Without a bus the events reach only the broadcast's observers.
    explicit MediaStreamEmitter(std::shared_ptr<AppEventBus> bus = nullptr);

    // Broadcast to every receiver subscribed now; with none the event is
    // logged and lost.
    void internal_send(InternalMediaStreamEvent event) const;
    // Receives what is sent from now on.
    async::BroadcastReceiver<InternalMediaStreamEvent> internal_subscribe() const;
    // Every internal event sent from now on (each one `wanted` accepts, when
    // given) also wakes `wakeup`: the loop whose objects receive them sleeps
    // until it has work. Each call adds one more wakeup, kept until it goes.
    void wake_on_internal(std::shared_ptr<application_loop::app_timer::Wakeup> wakeup,
                          std::function<bool(const InternalMediaStreamEvent&)> wanted = {}) const;

    // Writes the event and emits it under "internal-media-stream-events"; a
    // refusal is logged.
    void app_send(const AppMediaStreamEvent& event) const;
    // Emits a named JSON payload to the web interface: the bus's refusal, if
    // it refuses. No listener is not a failure.
    AppResult<void> emit(std::string name, std::string payload) const;
    // Every event the bus took, from now on.
    async::BroadcastReceiver<AppEvent> app_subscribe() const;

    // Bus messages of a monitored pipeline: errors and warnings become log
    // lines and internal events, pipeline state changes debug lines, level
    // readings one "audio_level::<id>" event and one "audioLevel" media event
    // per source, every reading as it comes (the level element's interval
    // sets how often).
    void handle_pipeline_event(const gst::pipeline::WeakGstreamerPipeline& pipeline,
                               const std::set<std::string>& source_ids, GstMessage* message) override;

    // The file demuxer's reports become `FileUpdated` events.
    void file_updated(gst::demuxer::FileUpdateEvent event) override;
    // A texture source's resize becomes the "sourceResized" media event.
    void send_source_resized(const SourceTextureUpdate& update) override;

    // One "file-source-position-update::<id>" event per source of the update.
    void emit_positions(const FileSourcePlaybackUpdateEvent& update) const;

private:
    std::shared_ptr<AppEventBus> bus_;
    async::BroadcastSender<InternalMediaStreamEvent> internal_;
    mutable std::mutex wakeup_mutex_;
    struct InternalWaker {
        std::weak_ptr<application_loop::app_timer::Wakeup> wakeup;
        std::function<bool(const InternalMediaStreamEvent&)> wanted;
    };
    mutable std::vector<InternalWaker> internal_wakers_;
    async::BroadcastSender<AppEvent> app_;
};

}  // namespace shared_lib::media_stream::events
