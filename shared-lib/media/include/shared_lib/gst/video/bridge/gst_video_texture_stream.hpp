#pragma once

// A rendered texture as a live GStreamer stream: "video_texture_stream::<key>"
// is appsrc ! queue ! quillmoorintersink (producer-name = the track key's text), on the
// shared clock. Whenever the application source wants data, the texture's
// current content is read back into a BGRA system-memory buffer stamped with
// the pipeline's running time (clock time − base time) and pushed: at the
// stream's rate, or, for a texture whose source tells of each new frame, as
// that frame arrives. The read
// waits for the fence of the renderer's last submitted write to the texture
// (gpu::Queue::submit places it), so the renderer must submit its draws.
//
// A fed stream (`create_fed`) reads nothing itself: its owner hands it each
// frame's bytes with the time the frame was drawn (`push_frame`), so every
// drawn frame is carried at its own time, however bunched the frames come.
//
// Threads: built, updated and dropped on the media stream manager's loop; the
// need-data callback runs on the application source's streaming thread and
// reads the texture through the stream's own GL context. A fed stream's
// frames and sizes may come from any one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/pipeline_ext.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/utils/entity_map/entity_map.hpp"

namespace shared_lib::gst::video::bridge {

inline constexpr std::string_view kTextureStreamLogTarget = "shared_lib::gst::video::bridge::gst_video_texture_stream";

// How long a stream whose texture tells of its frames waits for one
// before it reads the unchanged texture again: three of its frames.
inline constexpr std::chrono::nanoseconds kUnchangedReadLimit = std::chrono::milliseconds(100);

class GstVideoTextureStream final : public pipeline::GstPipelineExt {
public:
    // Builds the pipeline (NULL until `activate`) for `texture`, whose share
    // group `device` belongs to, and installs the need-data callback. With
    // `frames` (the texture's demand, which its source tells of each new
    // frame) the texture is read as each frame comes, and again when none
    // came for `unchanged_limit`; without, at the stream's rate.
    static AppResult<std::unique_ptr<GstVideoTextureStream>> create(
        media_stream::MediaTrackKey key, gpu::Texture texture, const gpu::Device& device,
        const std::shared_ptr<TextureDemand>& frames = nullptr,
        std::chrono::nanoseconds unchanged_limit = kUnchangedReadLimit);
    // The same pipeline for frames handed over by `push_frame` at
    // `width` × `height`: no texture is read and no callback installed.
    static AppResult<std::unique_ptr<GstVideoTextureStream>> create_fed(media_stream::MediaTrackKey key,
                                                                        std::uint32_t width, std::uint32_t height);
    ~GstVideoTextureStream() override;

    // A fed stream's frames are `width` × `height` from now on (new caps).
    void set_frame_size(std::uint32_t width, std::uint32_t height);
    // One BGRA frame (rows top first) of a fed stream, drawn at `drawn_at`.
    // Stamped with its draw time in the pipeline's running time, and at
    // least a frame after the one before, so that frames that come in a
    // bunch keep a frame's time each (up to a few frames ahead of their draw
    // times: frames drawn faster than the frame rate for longer are
    // dropped). Dropped (false) too while the pipeline does not play, for a
    // frame drawn before the stream started, and when its size is not the
    // stream's current size: a frame drawn before a resize must not reach
    // consumers under the new caps, nor turn the stream back to the old ones.
    bool push_frame(std::span<const std::byte> bgra, std::uint32_t width, std::uint32_t height,
                    std::chrono::steady_clock::time_point drawn_at);

    // Installs a new need-data callback over the current texture, replacing
    // the previous one (GStreamer releases it and what it holds).
    AppResult<void> set_callbacks();
    // Points the stream at a new texture (new caps), told of its frames by
    // `frames` as `create` has it, and, when it differs, a new key (new
    // producer name).
    AppResult<void> update_resources(gpu::Texture texture, const gpu::Device& device, media_stream::MediaTrackKey key,
                                     const std::shared_ptr<TextureDemand>& frames = nullptr);

    const std::shared_ptr<pipeline::GstreamerPipeline>& pipeline() const override { return pipeline_; }
    std::string_view name() const override { return key_text_; }
    // The stream carries video only, in the texture's own format.
    pipeline::SharedAudioSettings audio_settings() const override { return nullptr; }
    boost::asio::awaitable<AppResult<void>> update_settings() override { co_return AppResult<void>{}; }
    const media_stream::MediaTrackKey& key() const { return key_; }
    GstElement* app_src() const { return app_src_.get(); }
    GstElement* inter_sink() const { return inter_sink_.get(); }

    struct ReadBack;
    struct FrameSignal;

private:
    // Reads on the frames `frames` tells of from now on (none: on the
    // stream's schedule); the next `set_callbacks` takes it up.
    void follow_frames(const std::shared_ptr<TextureDemand>& frames);
    GstVideoTextureStream() = default;
    // Reads `texture` from now on: new caps and a new callback.
    AppResult<void> follow_texture(gpu::Texture texture, const gpu::Device& device);
    media_stream::MediaTrackKey key_;
    std::string key_text_;
    GstRef<GstElement> app_src_;
    std::shared_ptr<pipeline::GstreamerPipeline> pipeline_;
    GstRef<GstElement> inter_sink_;
    gpu::Texture texture_;
    std::shared_ptr<ReadBack> read_back_;
    std::shared_ptr<FrameSignal> frame_signal_;
    std::chrono::nanoseconds unchanged_limit_ = kUnchangedReadLimit;

    // What a fed stream stamps and sizes its frames by.
    struct Fed;
    std::unique_ptr<Fed> fed_;
};

}  // namespace shared_lib::gst::video::bridge

namespace shared_lib::gst::video::traits {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::video::traits";

// The recorder's input bins: a tee that branches towards each output.
class RecorderBinExt {
public:
    virtual ~RecorderBinExt() = default;
    virtual GstElement* tee() const = 0;
    virtual const shared_lib::utils::entity_map::EntityMap<GstRef<GstPad>>& pads() const = 0;

    // A new "src_%u" pad of the tee, kept in the pad map under `identifier`.
    boost::asio::awaitable<AppResult<GstRef<GstPad>>> request_source_pad(std::string identifier) const;
};

}  // namespace shared_lib::gst::video::traits
