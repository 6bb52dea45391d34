#pragma once

// The texture source of everything that arrives as a GStreamer element
// (capture devices served by GStreamer, remote video, file playback): a small
// pipeline "<name>::gl-pipeline" uploads the frames into GL memory in
// GStreamer's context of our share group, and every frame is copied on the
// GPU into each texture handed out (one per key), through a spare texture
// whose storage is then swapped in, so a texture never shows half a frame.
// A frame goes only into the textures the renderer shows, and while it
// shows none the frames are dropped before their conversion and upload.
//
// Threads: built on the media stream manager's loop; the frame callback runs
// on the application sink's streaming thread; the other operations on runtime
// workers. Lock order: settings, then the texture map. The GL context is never
// taken under the texture map: copies run outside it, and under it the
// callback only swaps copied frames in.

#include <memory>
#include <string>
#include <string_view>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"

namespace shared_lib::gst::video::bridge {

inline constexpr std::string_view kGlTextureSourceLogTarget = "shared_lib::gst::video::bridge::gl_texture_source";

std::string_view debug_name(TextureSourceBehaviour behaviour);

// The caps the chain ends in for a behaviour: `VideoSettings::to_gl_caps`,
// with media-driven widths up to the largest texture the GPU makes (so 4K
// media negotiates). Owned by the caller.
GstCaps* texture_source_caps(const VideoSettings& settings, TextureSourceBehaviour behaviour);

class GlTextureSource final : public VideoTextureSource {
public:
    // Adds `source` (the caller keeps its reference) to a new pipeline:
    //   GraphDriven: source ! queue ! videoscale ! glupload ! glcolorconvert ! capsfilter ! appsink
    //   otherwise:   source ! queue ! glupload ! glcolorconvert ! videorate ! capsfilter ! appsink
    // `share_with` names the share group of the textures (the renderer's
    // device); the source makes its own context in it. The pipeline stays
    // NULL until `activate`.
    static AppResult<GlTextureSource> from_gst_element(std::string name, std::shared_ptr<TextureEventEmitter> emitter,
                                                       GstElement* source, VideoSettings settings,
                                                       async::RuntimeHandle runtime, TextureSourceBehaviour behaviour,
                                                       const gpu::Device& share_with);
    // Media-driven frames from the inter-pipeline video channel `channel`.
    static AppResult<GlTextureSource> from_file_channel(std::string name, std::shared_ptr<TextureEventEmitter> emitter,
                                                        VideoSettings settings, async::RuntimeHandle runtime,
                                                        const std::string& channel, const gpu::Device& share_with);

    boost::asio::awaitable<AppResult<VideoTexture>> create_video_texture(VideoTextureKey key, gpu::Device device,
                                                                         gpu::Queue queue) override;
    bool is_active() const override;
    boost::asio::awaitable<AppResult<void>> activate() override;
    boost::asio::awaitable<AppResult<void>> deactivate() override;
    const std::shared_ptr<pipeline::GstreamerPipeline>* pipeline() const override;
    std::unique_ptr<VideoTextureSource> dyn_clone() const override;
    SharedVideoSettings settings() const override;
    // GraphDriven only: new settings reach the caps filter and the sink.
    boost::asio::awaitable<AppResult<void>> set_video_settings(VideoSettings settings) override;
    debug::DebugForm debug_form() const override;

    const std::string& name() const { return name_; }
    // Whether any texture handed out is shown (see TextureDemand).
    bool any_shown() const;
    // How many textures `create_video_texture` has handed out.
    std::uint64_t textures_handed_out() const;
    TextureSourceBehaviour behaviour() const;
    // The application sink at the end of the chain.
    GstElement* app_sink() const;

    struct State;

private:
    GlTextureSource(std::string name, std::shared_ptr<State> state)
        : name_(std::move(name)), state_(std::move(state)) {}
    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace shared_lib::gst::video::bridge
