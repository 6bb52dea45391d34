#pragma once

// What the GL texture sources share: the GL half of their pipelines, the
// frame pull with its checks, the settings update from a streaming thread,
// the making of a texture in the source's own context, the double buffer a
// frame is copied through and the log of failing copies.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gpu/resources.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"

namespace shared_lib::gst::video::bridge::detail {

// The widest texture the sources ask for (the GPU layer's baseline limit).
inline constexpr std::uint32_t kMaxTextureDimension = 8192;

struct CapsDeleter {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using OwnedCaps = std::unique_ptr<GstCaps, CapsDeleter>;

enum class Scaling {
    Scale,  // videoscale before the upload: frames of the caps' exact size
    Rate,   // videorate before the upload: frames at most at the caps' rate
};

// Graph-driven sources scale to the graph's size; the others keep the
// media's size and are held to the configured rate.
Scaling scaling_for(TextureSourceBehaviour behaviour);

// Where frames become the RGBA the texture takes.
enum class Conversion {
    Cpu,  // videoconvert before the upload, which then moves RGBA (or RGBx) as it is
    Gpu,  // glcolorconvert after the upload
};

// Cpu for a software rasterizer (llvmpipe, softpipe, SwiftShader, Mesa's
// "Software Rasterizer"), whose colour-conversion shaders cost several times
// what videoconvert does; Gpu for any other GL renderer name.
Conversion conversion_for(std::string_view gl_renderer);

// queue ! [videorate drop-only=true] ! [videoscale ! capsfilter(size)]
//   ! [videoconvert ! capsfilter(RGBA, or RGBx for padded formats)] ! glupload ! glcolorconvert
//   ! capsfilter ! appsink
// videorate only drops: duplicating a frame would copy it into the texture
// again for nothing, and a rate element that outputs buffers it re-stamped
// (writable copies) makes glupload allocate new GL memory for every frame.
// With scaling the size lives in the system-memory filter after the scaler
// alone; the GL filter and the sink take the caps without it. glcolorconvert
// passes RGBA through untouched, so the CPU conversion leaves it idle except
// for padded formats, where it makes alpha opaque.
struct GlChain {
    std::vector<GstRef<GstElement>> elements;  // in link order, the sink last
    GstRef<GstElement> size_filter;            // with scaling only
    GstRef<GstElement> caps_filter;
    GstRef<GstElement> app_sink;
};

// "video/x-raw" with the width and height of GL caps.
GstCaps* size_caps(GstCaps* gl_caps);

AppResult<GlChain> make_gl_chain(GstCaps* caps, Scaling scaling, Conversion conversion, bool add_borders = true);
// Whether the element, or an element inside it, is a live source.
bool is_live_source(GstElement* element);
// Adds the source and the chain to the pipeline and links them in order. A
// live source's chain keeps only its newest frame and never waits for the
// clock.
AppResult<void> add_and_link(const pipeline::GstreamerPipeline& pipeline, GstElement* source, const GlChain& chain);

// One pulled frame in GL memory.
struct GlFrame {
    GstSample* sample = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    GstBuffer* buffer() const { return gst_sample_get_buffer(sample); }
    GlFrame(GstSample* s, std::uint32_t w, std::uint32_t h) : sample(s), width(w), height(h) {}
    GlFrame(GlFrame&& other) noexcept
        : sample(std::exchange(other.sample, nullptr)), width(other.width), height(other.height) {}
    GlFrame(const GlFrame&) = delete;
    ~GlFrame() {
        if (sample != nullptr) gst_sample_unref(sample);
    }
};

// Pulls the sample; logs ("Failed to get sample from app sink", "Failed to get
// buffer") or posts "Failed to get GL memory from buffer" on the bus and gives
// nothing when the frame cannot be copied.
std::optional<GlFrame> pull_gl_frame(GstAppSink* sink, std::string_view log_target);

// Runs `change` under the settings' write lock, taken at once when free and
// otherwise through the runtime (the calling streaming thread waits). False
// when the lock could not be had (runtime gone or stuck).
bool write_settings(const async::RuntimeHandle& runtime, const SharedVideoSettings& settings,
                    const std::function<void(VideoSettings&)>& change);

// A sampled texture of the given size made in the source's context. A size
// of zero is an error.
AppResult<gpu::Texture> make_video_texture(const gl_interop::EglContext& context, const std::string& name,
                                           std::uint32_t width, std::uint32_t height);

// Previews (every canvas but the programme) are shown in small elements of
// the interface, a few hundred pixels wide: their textures take each frame
// scaled down to fit within this box, its aspect kept, instead of a copy at
// the frame's own size (a 1080p frame is nine times the pixels).
inline constexpr std::uint32_t kPreviewTextureWidth = 640;
inline constexpr std::uint32_t kPreviewTextureHeight = 360;

// The size of the texture that holds frames of `width` × `height` for `key`:
// the frames' own on the programme, at most the preview box elsewhere (never
// enlarged, never below 1 × 1).
std::pair<std::uint32_t, std::uint32_t> texture_size_for(const VideoTextureKey& key, std::uint32_t width,
                                                         std::uint32_t height);

// The texture handed out (`front`, which readers sample) and a spare of the
// same shape. A frame is copied into the spare with no lock held, and only
// the swap of the two storages happens under the lock that readers take, so
// a reader never waits for a GPU copy and never samples a half-copied frame.
struct DoubleBuffer {
    gpu::Texture front;
    gpu::Texture spare;
    bool operator==(const DoubleBuffer&) const = default;
};

AppResult<DoubleBuffer> make_double_buffer(const gl_interop::EglContext& context, const std::string& name,
                                           std::uint32_t width, std::uint32_t height);

// Copies the frame into every spare of `buffers` (call without the readers'
// lock; the streaming thread alone touches spares).
AppResult<void> copy_into_spares(const gl_interop::EglContext& context, GstBuffer* frame,
                                 std::span<const DoubleBuffer> buffers);

// Under the readers' lock, after a successful copy: swaps the storages of
// every live buffer that is still one of `copied` (a buffer replaced while
// the copy ran keeps its own content). The first refusal of the GPU layer is
// the result; the other pairs are swapped all the same.
AppResult<void> swap_in(std::span<const DoubleBuffer> live, std::span<const DoubleBuffer> copied);

// Logs a repeating operation's failures once per change of state: the first
// failure after a success (or at the start) as an error "<failure>: <reason>",
// the first success after failures as an info line "<recovery>". One caller
// thread at a time (a streaming thread).
class FailureLog {
public:
    FailureLog(std::string_view log_target, std::string failure, std::string recovery)
        : log_target_(log_target), failure_(std::move(failure)), recovery_(std::move(recovery)) {}
    void note(const AppResult<void>& result);

private:
    std::string_view log_target_;
    std::string failure_;
    std::string recovery_;
    bool failing_ = false;
};

}  // namespace shared_lib::gst::video::bridge::detail
