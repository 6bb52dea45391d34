#pragma once

// How the engines reach one another's media through the application: the
// graphics engine's video textures and the audio engine's source channels
// come from the media stream manager, and the graphics engine's output
// texture becomes the recorder's programme feed.
//
// Threads: the lookup and the provider are called on the engines' loops and
// only put requests on the manager's channels; the programme stream is fed
// announcements and frames on the graphics engine's thread and switched on
// and off from command tasks, under its own mutex.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio_engine/audio_source_provider.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "graphics_engine/passes/output_buffer.hpp"
#include "shared_lib/gst/pipeline/pipeline_ext.hpp"

namespace shared_lib::gst::video::bridge {
class GstVideoTextureStream;
}
namespace shared_lib::media_stream::manager {
class MediaStreamManager;
}

namespace app::engines {

inline constexpr std::string_view kLogTarget = "Quillmoor::app::engines";
// How long a synchronisation waits for the graphics engine's answer.
inline constexpr std::chrono::seconds kEngineReplyLimit{5};

using shared_lib::media_stream::manager::MediaStreamManager;

using StudioSnapshot = std::shared_ptr<const shared_lib::studio::state::StudioState>;

// Brings the graphics engine's canvas to `shown` (every source and node of
// it) and takes the sources and nodes of `released` (when given) off it;
// the engine's answer, within `kEngineReplyLimit`.
boost::asio::awaitable<shared_lib::AppResult<void>> sync_graphics(const graphics_engine::GraphicsEngine& engine,
                                                                  StudioSnapshot shown, StudioSnapshot released);

// The graphics engine's textures of a source: each one the manager's track
// of that source renders into.
graphics_engine::graphics_engine_state::MediaLookup media_lookup(std::shared_ptr<const MediaStreamManager> manager);

// The audio engine's channels of the sources' audio tracks; published
// tracks go to the manager's WebRTC side.
class ManagerAudioSources final : public audio_engine::AudioSourceProvider {
public:
    explicit ManagerAudioSources(std::shared_ptr<const MediaStreamManager> manager) : manager_(std::move(manager)) {}

    boost::asio::awaitable<shared_lib::AppResult<std::optional<audio_engine::MediaTrackKey>>> get_audio_track_key(
        const audio_engine::Source& source) override;
    boost::asio::awaitable<shared_lib::AppResult<audio_engine::AudioSourceChannel>> request_audio_source(
        const audio_engine::Source& source, audio_engine::ChannelTiming timing) override;
    void add_publisher_track(audio_engine::MediaTrackKey key, std::string stream_id,
                             std::shared_ptr<audio_engine::GstBridgeChannel> audio) override;

private:
    std::shared_ptr<const MediaStreamManager> manager_;
};

// The graphics engine's output as a live stream under the recorder's video
// key: every frame the engine draws into its output texture, handed over
// from its read-back ring with the time it was drawn. Idle until
// `activate`; a new output texture (a new output size) keeps the stream and
// gives it the new size.
class ProgrammeStream final : public shared_lib::gst::pipeline::GstPipelineExt {
public:
    ProgrammeStream();
    ~ProgrammeStream() override;

    // The graphics engine's announcer: the first texture builds the stream,
    // later ones give it their size, and a frame of another size is dropped
    // from then on. A failure is logged and kept for the next `activate`.
    void announce(const graphics_engine::passes::output_buffer::OutputAnnouncement& announcement);
    // Whether the stream takes frames now (it plays).
    bool wants_frames() const;
    // One drawn frame; false when it was dropped (not playing, or not of
    // the size last announced).
    bool take(const graphics_engine::passes::output_buffer::OutputFrame& frame);

    // Null until the first texture is announced.
    const std::shared_ptr<shared_lib::gst::pipeline::GstreamerPipeline>& pipeline() const override;
    std::string_view name() const override;
    shared_lib::gst::pipeline::SharedAudioSettings audio_settings() const override { return nullptr; }
    boost::asio::awaitable<shared_lib::AppResult<void>> update_settings() override {
        co_return shared_lib::AppResult<void>{};
    }
    bool is_active() const override;
    // "The programme picture is not available: …" before the graphics
    // engine has announced a texture, or when the stream could not be made.
    boost::asio::awaitable<shared_lib::AppResult<void>> activate() override;
    boost::asio::awaitable<shared_lib::AppResult<void>> deactivate() override;

private:
    shared_lib::AppResult<void> set_state(shared_lib::gst::pipeline::PipelineState wanted);

    mutable std::mutex mutex_;
    std::unique_ptr<shared_lib::gst::video::bridge::GstVideoTextureStream> stream_;
    std::shared_ptr<shared_lib::gst::pipeline::GstreamerPipeline> pipeline_;
    std::optional<shared_lib::AppError> failure_;
    std::string name_;
};

}  // namespace app::engines
