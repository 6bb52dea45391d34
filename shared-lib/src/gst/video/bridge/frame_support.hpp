#pragma once

// What the GL texture sources share: the GL half of their pipelines, the
// frame pull with its checks, the settings update from a streaming thread and
// the making of a texture in the source's own context.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gpu/resources.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"

namespace shared_lib::gst::video::bridge::detail {

// The widest texture the sources ask for (the GPU layer's default limit).
inline constexpr std::uint32_t kMaxTextureDimension = 8192;

struct CapsDeleter {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using OwnedCaps = std::unique_ptr<GstCaps, CapsDeleter>;

enum class Scaling {
    Scale,  // videoscale before the upload: frames of the caps' exact size
    Rate,   // videorate after the conversion: frames at most at the caps' rate
};

// queue ! [videoscale ! capsfilter(size)] ! glupload ! glcolorconvert ! [videorate] ! capsfilter ! appsink
// With scaling the size lives in the system-memory filter after the scaler
// alone; the GL filter and the sink take the caps without it.
struct GlChain {
    std::vector<GstRef<GstElement>> elements;  // in link order, the sink last
    GstRef<GstElement> size_filter;            // with scaling only
    GstRef<GstElement> caps_filter;
    GstRef<GstElement> app_sink;
};

// "video/x-raw" with the width and height of GL caps.
GstCaps* size_caps(GstCaps* gl_caps);

AppResult<GlChain> make_gl_chain(GstCaps* caps, Scaling scaling, bool add_borders = true);
// Adds the source and the chain to the pipeline and links them in order.
AppResult<void> add_and_link(const pipeline::GstreamerPipeline& pipeline, GstElement* source, const GlChain& chain);

// One pulled frame in GL memory.
struct GlFrame {
    GstSample* sample = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    GstBuffer* buffer() const { return gst_sample_get_buffer(sample); }
    GlFrame(GstSample* s, std::uint32_t w, std::uint32_t h) : sample(s), width(w), height(h) {}
    GlFrame(GlFrame&& other) noexcept : sample(std::exchange(other.sample, nullptr)), width(other.width), height(other.height) {}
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

}  // namespace shared_lib::gst::video::bridge::detail
