/*
 * Connects the media stream manager and the programme picture with the graphics and audio engines.
 * Texture and audio requests from the engines are forwarded to the manager, and studio snapshots
 * are turned into a sync message whose answer is awaited. In the other direction, ProgrammeStream
 * feeds the graphics engine's output into a GStreamer pipeline: announce creates the stream, take
 * pushes frames into it and set_state starts or stops it. These three share the stream, the
 * pipeline and the last failure, and so run under one mutex.
 */
#include "app/engines/media_bridges.hpp"

#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"

namespace app::engines {

namespace bridge = shared_lib::gst::video::bridge;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_generic_error;
using shared_lib::gst::pipeline::PipelineState;

namespace {

// One source's track as the graphics engine sees it: the texture requests
// go to the manager's loop, which owns the track. Starting, stopping and
// re-configuring the track stay with the manager, so those are refused here.
class ManagerTexture final : public bridge::VideoTextureSource {
public:
    ManagerTexture(std::shared_ptr<const MediaStreamManager> manager, shared_lib::studio::source::Source source)
        : manager_(std::move(manager)), source_(std::move(source)) {}

    boost::asio::awaitable<AppResult<bridge::VideoTexture>> create_video_texture(
        bridge::VideoTextureKey key, shared_lib::gpu::Device device, shared_lib::gpu::Queue queue) override {
        // The request consumes its source, so it gets a copy; source_ is still needed for later
        // requests, clones and error reports.
        auto source = source_;
        auto reply = co_await manager_->request_video_texture(std::move(key), std::move(source), std::move(device),
                                                              std::move(queue));
        if (!reply) co_return std::unexpected(reply.error());
        co_return bridge::VideoTexture{
            std::move(reply->texture), reply->width, reply->height, std::move(reply->key), std::move(reply->frames),
            std::move(reply->demand)};
    }
    // The engine asks only for textures; whether the track runs is the
    // manager's to tell, and a lookup is made only for a source it tracks.
    bool is_active() const override { return true; }
    boost::asio::awaitable<AppResult<void>> activate() override { co_return refused("activated"); }
    boost::asio::awaitable<AppResult<void>> deactivate() override { co_return refused("deactivated"); }
    // Returns a null pointer, not a pointer to an empty shared_ptr, so a caller has to test the
    // result before dereferencing it.
    const std::shared_ptr<shared_lib::gst::pipeline::GstreamerPipeline>* pipeline() const override { return nullptr; }
    // The clone shares the manager and copies the source, so its requests go to the same manager
    // for the same source.
    std::unique_ptr<bridge::VideoTextureSource> dyn_clone() const override {
        return std::make_unique<ManagerTexture>(manager_, source_);
    }
    bridge::SharedVideoSettings settings() const override { return nullptr; }
    boost::asio::awaitable<AppResult<void>> set_video_settings(bridge::VideoSettings) override {
        co_return refused("re-configured");
    }
    shared_lib::debug::DebugForm debug_form() const override {
        auto form = shared_lib::debug::DebugForm::record("ManagerTexture");
        form.field("source_id", shared_lib::debug::DebugForm::atom(shared_lib::debug::quote(source_.id())));
        return form;
    }

private:
    // The word passed in completes the sentence: "activated" gives "The media stream manager's
    // track cannot be activated here". The source id goes along, so the error tells which source
    // was meant.
    AppResult<void> refused(std::string_view what) const {
        return std::unexpected(create_generic_error(
            ErrorCode::Unsupported, fmt::format("The media stream manager's track cannot be {} here", what),
            source_.id()));
    }

    // Shared, so the manager lives at least as long as any texture source made from it.
    std::shared_ptr<const MediaStreamManager> manager_;
    shared_lib::studio::source::Source source_;
};

}  // namespace

namespace {

// Both lists are allocated from the start, so a sync message carries an empty list and never a
// null pointer.
struct GraphLists {
    std::shared_ptr<std::vector<shared_lib::studio::source::Source>> sources =
        std::make_shared<std::vector<shared_lib::studio::source::Source>>();
    std::shared_ptr<std::vector<shared_lib::studio::node::Node>> nodes =
        std::make_shared<std::vector<shared_lib::studio::node::Node>>();
};

GraphLists lists_of(const StudioSnapshot& studio) {
    GraphLists lists;
    // A null snapshot is valid input and gives two empty lists, so a caller with nothing to show
    // or nothing to release can pass one.
    if (!studio) return lists;
    studio->graph.for_each_source([&](const auto& source) { lists.sources->push_back(source); });
    studio->graph.for_each_node_entry([&](const std::string&, const auto& node) { lists.nodes->push_back(node); });
    return lists;
}

}  // namespace

// Reports everything in the shown snapshot as changed and everything in the released one as
// removed, without comparing the two. The snapshots are taken by value and live in the coroutine;
// the engine is a reference and has to outlive the call.
boost::asio::awaitable<AppResult<void>> sync_graphics(const graphics_engine::GraphicsEngine& engine,
                                                      StudioSnapshot shown, StudioSnapshot released) {
    namespace messages = graphics_engine::messages;
    auto changed = lists_of(shown);
    auto removed = lists_of(released);
    auto [reply, receiver] = shared_lib::utils::sync::notify_channel<void>();
    messages::SyncResources message{
        .reply = std::move(reply),
        .changed_sources = std::move(changed.sources),
        .changed_nodes = std::move(changed.nodes),
        .changed_clients = std::make_shared<std::vector<shared_lib::studio::state::Client>>(),
        .removed_sources = std::move(removed.sources),
        .removed_nodes = std::move(removed.nodes)};
    auto answer = engine.send<void>(graphics_engine::GraphicsMessage(std::move(message)), std::move(receiver));
    // The wait is bounded by kEngineReplyLimit, so an engine that does not answer cannot hold the
    // caller forever.
    co_return co_await answer.receive_within(kEngineReplyLimit);
}

// The returned function holds its own share of the manager and makes a new ManagerTexture on each
// call. It does not ask the manager about the source; that happens when a texture is requested.
graphics_engine::graphics_engine_state::MediaLookup media_lookup(std::shared_ptr<const MediaStreamManager> manager) {
    return [manager = std::move(manager)](const shared_lib::studio::source::Source& source) {
        return std::make_shared<ManagerTexture>(manager, source);
    };
}

boost::asio::awaitable<AppResult<std::optional<audio_engine::MediaTrackKey>>> ManagerAudioSources::get_audio_track_key(
    const audio_engine::Source& source) {
    // The caller's source is const, so a copy is made that can be moved into the manager's
    // request.
    auto copy = source;
    co_return co_await manager_->get_audio_track_key(std::move(copy));
}

boost::asio::awaitable<AppResult<audio_engine::AudioSourceChannel>> ManagerAudioSources::request_audio_source(
    const audio_engine::Source& source, audio_engine::ChannelTiming timing) {
    auto copy = source;
    std::optional<std::string> fresh_channel;
    auto reply = co_await manager_->request_audio_source(std::move(fresh_channel), std::move(copy), timing);
    if (!reply) co_return std::unexpected(reply.error());
    co_return audio_engine::AudioSourceChannel{std::move(reply->key), std::move(reply->channel)};
}

// Publishes the audio side alone; the video member is explicitly left without a value.
void ManagerAudioSources::add_publisher_track(audio_engine::MediaTrackKey key, std::string stream_id,
                                              std::shared_ptr<audio_engine::GstBridgeChannel> audio) {
    manager_->publish_resources(
        {.video = std::nullopt, .audio = std::move(audio), .key = std::move(key), .stream_id = std::move(stream_id)});
}

// ---- the programme stream ----

ProgrammeStream::ProgrammeStream() : name_(shared_lib::media_stream::MediaTrackKey::for_recorder_video().to_string()) {}

ProgrammeStream::~ProgrammeStream() {
    // Waits for a frame being pushed on another thread before the stream is let go.
    std::lock_guard lock(mutex_);
    stream_.reset();
}

// The first announcement creates the stream, and later ones just change its frame size, so the
// pipeline stays the same object. After a failed creation stream_ is still empty, so the next
// announcement tries again, and a success clears the recorded failure.
void ProgrammeStream::announce(const graphics_engine::passes::output_buffer::OutputAnnouncement& announcement) {
    std::lock_guard lock(mutex_);
    const auto width = announcement.texture.width();
    const auto height = announcement.texture.height();
    if (stream_) {
        // Frames of the old size still on their way from the engine are
        // dropped from here on.
        stream_->set_frame_size(width, height);
        return;
    }
    auto made = bridge::GstVideoTextureStream::create_fed(announcement.key, width, height);
    if (!made) {
        shared_lib::logging::error(kLogTarget, "Failed to stream the programme texture: {}", made.error().message());
        failure_ = made.error();
        return;
    }
    stream_ = std::move(*made);
    // Kept as a member because pipeline() returns a reference to it, which is a null pointer until
    // a stream has been created.
    pipeline_ = stream_->pipeline();
    failure_.reset();
}

// GST_STATE reads the element's current state without waiting, so this stays false while the app
// source is still on its way to playing.
bool ProgrammeStream::wants_frames() const {
    std::lock_guard lock(mutex_);
    return stream_ && GST_STATE(stream_->app_src()) == GST_STATE_PLAYING;
}

// Returns false both when no stream exists yet and when the stream does not take the frame.
bool ProgrammeStream::take(const graphics_engine::passes::output_buffer::OutputFrame& frame) {
    std::lock_guard lock(mutex_);
    return stream_ && stream_->push_frame(frame.bgra, frame.width, frame.height, frame.drawn_at);
}

const std::shared_ptr<shared_lib::gst::pipeline::GstreamerPipeline>& ProgrammeStream::pipeline() const {
    std::lock_guard lock(mutex_);
    return pipeline_;
}

std::string_view ProgrammeStream::name() const { return name_; }

bool ProgrammeStream::is_active() const {
    std::lock_guard lock(mutex_);
    return pipeline_ && pipeline_->current_state() == PipelineState::Playing;
}

// Stopping succeeds even when no pipeline exists, so it can be called before the first
// announcement. Every other state needs a pipeline and no recorded failure; otherwise the error
// quotes that failure, or says that no output has been announced.
AppResult<void> ProgrammeStream::set_state(PipelineState wanted) {
    std::lock_guard lock(mutex_);
    if (wanted == PipelineState::Null) return pipeline_ ? pipeline_->set_state(wanted) : AppResult<void>{};
    if (failure_ || !pipeline_) {
        const std::string why = failure_ ? failure_->message() : "the graphics engine has announced no output yet";
        return std::unexpected(
            create_generic_error(ErrorCode::Error, fmt::format("The programme picture is not available: {}", why)));
    }
    return pipeline_->set_state(wanted);
}

boost::asio::awaitable<AppResult<void>> ProgrammeStream::activate() { co_return set_state(PipelineState::Playing); }

// Goes to Null rather than Paused, the GStreamer state in which elements give up their resources.
boost::asio::awaitable<AppResult<void>> ProgrammeStream::deactivate() { co_return set_state(PipelineState::Null); }

}  // namespace app::engines
