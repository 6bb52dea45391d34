#include "gst/video/bridge/frame_support.hpp"

#include <gst/base/gstbasesrc.h>
#include <gst/gl/gl.h>
#include <gst/video/video.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>

#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::video::bridge::detail {

using errors::application::create_graphics_error;

GstCaps* size_caps(GstCaps* gl_caps) {
    const GstStructure* gl = gst_caps_get_structure(gl_caps, 0);
    GstStructure* sized = gst_structure_new_empty("video/x-raw");
    for (const char* field : {"width", "height"}) {
        if (const GValue* value = gst_structure_get_value(gl, field)) gst_structure_set_value(sized, field, value);
    }
    return gst_caps_new_full(sized, nullptr);
}

namespace {

// The GL caps as the end of the chain holds them.
// With scaling: without the size, which the size filter alone holds, so that
// a new size flows down as new caps from the scaler instead of a
// renegotiation started behind the GL elements (which can fail mid-stream);
// and without the rate: the graph samples the texture at its own pace, and
// any rate the source has is fine (a fixed rate here would force it on the
// source, and a non-live source at 0/1 ends after one frame).
// With the rate element: a fixed rate becomes a ceiling, as videorate only
// drops; a slower source keeps its own rate and the texture holds each frame
// until the next one. The floor is the slowest rate there is, not 0/1:
// videorate in drop-only mode aborts on frames without a duration.
// A fixed size is the size asked for first, then any other: a camera opens at
// the size chosen for it, and one that changes its size by itself later (a
// driver or a virtual camera can) goes on at its new size instead of stopping
// with a refused negotiation; the frames then say the new size.
GstCaps* chain_caps(GstCaps* caps, Scaling scaling) {
    GstCaps* copy = gst_caps_copy(caps);
    GstStructure* structure = gst_caps_get_structure(copy, 0);
    if (scaling == Scaling::Scale) {
        gst_structure_remove_fields(structure, "width", "height", "framerate", nullptr);
        return copy;
    }
    const GValue* rate = gst_structure_get_value(structure, "framerate");
    if (rate != nullptr && GST_VALUE_HOLDS_FRACTION(rate) && gst_value_get_fraction_numerator(rate) > 0) {
        gst_structure_set(structure, "framerate", GST_TYPE_FRACTION_RANGE, 1, G_MAXINT,
                          gst_value_get_fraction_numerator(rate), gst_value_get_fraction_denominator(rate), nullptr);
    }
    const GValue* width = gst_structure_get_value(structure, "width");
    const GValue* height = gst_structure_get_value(structure, "height");
    if (width != nullptr && height != nullptr && G_VALUE_HOLDS_INT(width) && G_VALUE_HOLDS_INT(height)) {
        GstCaps* any_size = gst_caps_new_full(gst_structure_copy(structure), nullptr);
        gst_caps_set_features(any_size, 0, gst_caps_features_copy(gst_caps_get_features(copy, 0)));
        gst_structure_remove_fields(gst_caps_get_structure(any_size, 0), "width", "height", nullptr);
        gst_caps_append(copy, any_size);
    }
    return copy;
}

GstCaps* raw_caps(const char* format) {
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, nullptr);
}

// Drops the renegotiation request that setting a caps filter's caps sends
// upstream, when the thread in `data` sends it.
GstPadProbeReturn drop_own_reconfigure(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const bool own = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_RECONFIGURE && g_thread_self() == data;
    return own ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// videoconvert's swizzle from a padded format (RGBx, BGRx, xRGB, xBGR) to
// RGBA copies the padding byte, often 0, into alpha. Such frames go up as
// RGBx, which glcolorconvert makes opaque; every other format becomes RGBA
// on the CPU. Runs on the caps event before videoconvert sees it, so its
// negotiation already meets the filter's new caps.
// The filter's request to renegotiate upstream is dropped: what comes in
// stays as it is, and videoconvert negotiates its output anew on this very
// event. Let through, it made the source query caps across the queue while
// this thread went on into glupload with the same caps event, and glupload
// reads its upload method without a lock in a caps query while its caps
// event resets it (a crash in gst_gl_upload_transform_caps now and then).
GstPadProbeReturn choose_upload_format(GstPad*, GstPadProbeInfo* info, gpointer filter) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo video;
    if (!gst_video_info_from_caps(&video, caps)) return GST_PAD_PROBE_OK;
    const bool padded = GST_VIDEO_INFO_IS_RGB(&video) && !GST_VIDEO_INFO_HAS_ALPHA(&video) &&
                        GST_VIDEO_FORMAT_INFO_PSTRIDE(video.finfo, 0) == 4;
    auto wanted = OwnedCaps(raw_caps(padded ? "RGBx" : "RGBA"));
    GstCaps* current = nullptr;
    g_object_get(filter, "caps", &current, nullptr);
    if (current == nullptr || !gst_caps_is_equal(current, wanted.get())) {
        GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(filter), "sink");
        const gulong quiet =
            gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, drop_own_reconfigure, g_thread_self(), nullptr);
        g_object_set(filter, "caps", wanted.get(), nullptr);
        gst_pad_remove_probe(sink, quiet);
        gst_object_unref(sink);
    }
    if (current != nullptr) gst_caps_unref(current);
    return GST_PAD_PROBE_OK;
}

}  // namespace

Scaling scaling_for(TextureSourceBehaviour behaviour) {
    return behaviour == TextureSourceBehaviour::GraphDriven ? Scaling::Scale : Scaling::Rate;
}

Conversion conversion_for(std::string_view gl_renderer) {
    auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::string name(gl_renderer.size(), '\0');
    std::transform(gl_renderer.begin(), gl_renderer.end(), name.begin(), lower);
    for (std::string_view software : {"llvmpipe", "softpipe", "swiftshader", "software rasterizer"}) {
        if (name.find(software) != std::string::npos) return Conversion::Cpu;
    }
    return Conversion::Gpu;
}

AppResult<GlChain> make_gl_chain(GstCaps* caps, Scaling scaling, Conversion conversion, bool add_borders) {
    GlChain chain;
    auto add = [&chain](ElementSpec spec) -> AppResult<GstRef<GstElement>> {
        auto element = gst_element(std::move(spec));
        if (!element) return std::unexpected(element.error());
        chain.elements.push_back(*element);
        return element;
    };
    const bool scale = scaling == Scaling::Scale;
    if (auto e = add(ElementSpec("queue")); !e) return std::unexpected(e.error());
    if (!scale) {
        if (auto e = add(std::move(ElementSpec("videorate").property("drop-only", true))); !e) {
            return std::unexpected(e.error());
        }
    } else {
        if (auto e = add(std::move(ElementSpec("videoscale").property("add-borders", add_borders))); !e) {
            return std::unexpected(e.error());
        }
        auto filter = add(ElementSpec("capsfilter").property("caps", caps_value(size_caps(caps))));
        if (!filter) return std::unexpected(filter.error());
        chain.size_filter = *filter;
    }
    if (conversion == Conversion::Cpu) {
        auto convert = add(ElementSpec("videoconvert"));
        if (!convert) return std::unexpected(convert.error());
        auto format = add(ElementSpec("capsfilter").property("caps", caps_value(raw_caps("RGBA"))));
        if (!format) return std::unexpected(format.error());
        GstPad* pad = gst_element_get_static_pad(convert->get(), "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, choose_upload_format, gst_object_ref(format->get()),
                          gst_object_unref);
        gst_object_unref(pad);
    }
    for (const char* factory : {"glupload", "glcolorconvert"}) {
        if (auto e = add(ElementSpec(factory)); !e) return std::unexpected(e.error());
    }
    auto end_caps = [&] { return chain_caps(caps, scaling); };
    auto filter = add(ElementSpec("capsfilter").property("caps", caps_value(end_caps())));
    if (!filter) return std::unexpected(filter.error());
    chain.caps_filter = *filter;
    auto sink = add(ElementSpec("appsink")
                        .property("enable-last-sample", true)
                        .property("max-buffers", std::uint32_t{1})
                        .property("caps", caps_value(end_caps())));
    if (!sink) return std::unexpected(sink.error());
    chain.app_sink = *sink;
    return chain;
}

bool is_live_source(GstElement* element) {
    if (GST_IS_BASE_SRC(element)) return gst_base_src_is_live(GST_BASE_SRC(element));
    if (!GST_IS_BIN(element)) return false;
    bool live = false;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (!live && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* child = GST_ELEMENT(g_value_get_object(&item));
        live = GST_IS_BASE_SRC(child) && gst_base_src_is_live(GST_BASE_SRC(child));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return live;
}

void hold_newest_only(GstElement* source, const GlChain& chain) {
    if (!is_live_source(source) || chain.elements.empty()) return;
    // A live picture is drawn from the newest frame: while the upload is
    // busy, the frame waiting at the head of the chain gives way to the next
    // (a queue of default size held up to a second of old frames there), and
    // the sink hands each frame on as it comes instead of holding it for its
    // time on the clock (the pipeline's latency, 150 ms and more for a
    // picture from another participant). A source that is not live keeps
    // its pace from the sink's clock and loses no frame.
    g_object_set(chain.elements.front().get(), "leaky", 2 /* downstream */, "max-size-buffers", 1U, "max-size-bytes",
                 0U, "max-size-time", guint64{0}, nullptr);
    g_object_set(chain.app_sink.get(), "sync", FALSE, nullptr);
}

AppResult<void> add_and_link(const pipeline::GstreamerPipeline& pipeline, GstElement* source, const GlChain& chain) {
    hold_newest_only(source, chain);
    std::vector<GstElement*> all{source};
    for (const auto& e : chain.elements) all.push_back(e.get());
    if (auto added = pipeline.add_elements(all); !added) return added;
    return link_elements(all);
}

std::optional<GlFrame> pull_gl_frame(GstAppSink* sink, std::string_view log_target) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) {
        logging::error(log_target, "Failed to get sample from app sink");
        return std::nullopt;
    }
    GlFrame frame(sample, 0, 0);
    GstBuffer* buffer = frame.buffer();
    if (buffer == nullptr) {
        logging::error(log_target, "Failed to get buffer");
        return std::nullopt;
    }
    GstMemory* memory = gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
    if (memory == nullptr || !gst_is_gl_memory(memory)) {
        GError* error =
            g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "Failed to get GL memory from buffer");
        gst_element_post_message(GST_ELEMENT(sink), gst_message_new_error(GST_OBJECT(sink), error, nullptr));
        g_error_free(error);
        return std::nullopt;
    }
    auto* gl_memory = reinterpret_cast<GstGLMemory*>(memory);
    frame.width = static_cast<std::uint32_t>(gst_gl_memory_get_texture_width(gl_memory));
    frame.height = static_cast<std::uint32_t>(gst_gl_memory_get_texture_height(gl_memory));
    return frame;
}

bool write_settings(const async::RuntimeHandle& runtime, const SharedVideoSettings& settings,
                    const std::function<void(VideoSettings&)>& change) {
    if (auto guard = settings->try_write()) {
        change(**guard);
        return true;
    }
    if (!runtime || runtime->is_shut_down()) return false;
    // `change` refers to the caller's frame: once the caller has given up,
    // a late grant must not run it.
    struct Handoff {
        std::mutex mutex;
        bool abandoned = false;
    };
    auto handoff = std::make_shared<Handoff>();
    auto task = [](SharedVideoSettings s, std::shared_ptr<Handoff> h,
                   const std::function<void(VideoSettings&)>* f) -> boost::asio::awaitable<void> {
        auto guard = co_await s->write();
        std::lock_guard lock(h->mutex);
        if (!h->abandoned) (*f)(*guard);
    };
    auto done = boost::asio::co_spawn(runtime->executor(), task(settings, handoff, &change), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    std::lock_guard lock(handoff->mutex);
    handoff->abandoned = true;
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

AppResult<gpu::Texture> make_video_texture(const gl_interop::EglContext& context, const std::string& name,
                                           std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > kMaxTextureDimension || height > kMaxTextureDimension) {
        return std::unexpected(create_graphics_error(
            ErrorCode::Error, fmt::format("Cannot create a video texture of {}x{} for {}", width, height, name)));
    }
    gpu::Texture texture;
    auto made = context.with_current([&](const gpu::Device& device) -> AppResult<void> {
        auto created = device.create_texture({.label = name,
                                              .size = {width, height, 1},
                                              .format = gpu::TextureFormat::Bgra8Unorm,
                                              .usage = gpu::TextureUsage::TextureBinding});
        if (!created) return std::unexpected(created.error());
        texture = std::move(*created);
        return {};
    });
    if (!made) return std::unexpected(made.error());
    return texture;
}

std::pair<std::uint32_t, std::uint32_t> texture_size_for(const VideoTextureKey& key, std::uint32_t width,
                                                         std::uint32_t height) {
    if (key.canvas_key.canvas_id == shared_lib::utils::math::kMainCanvasId || width == 0 || height == 0)
        return {width, height};
    const double scale = std::min(
        {1.0, static_cast<double>(kPreviewTextureWidth) / width, static_cast<double>(kPreviewTextureHeight) / height});
    const auto side = [scale](std::uint32_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * scale)));
    };
    return {side(width), side(height)};
}

AppResult<DoubleBuffer> make_double_buffer(const gl_interop::EglContext& context, const std::string& name,
                                           std::uint32_t width, std::uint32_t height) {
    auto front = make_video_texture(context, name, width, height);
    if (!front) return std::unexpected(front.error());
    auto spare = make_video_texture(context, name + " (spare)", width, height);
    if (!spare) return std::unexpected(spare.error());
    return DoubleBuffer{std::move(*front), std::move(*spare)};
}

AppResult<void> copy_into_spares(const gl_interop::EglContext& context, GstBuffer* frame,
                                 std::span<const DoubleBuffer> buffers) {
    std::vector<gpu::Texture> spares;
    spares.reserve(buffers.size());
    for (const auto& buffer : buffers) spares.push_back(buffer.spare);
    return gl_interop::copy_from_gl_memory(context, frame, spares);
}

AppResult<void> swap_in(std::span<const DoubleBuffer> live, std::span<const DoubleBuffer> copied) {
    AppResult<void> result;
    for (const auto& buffer : live) {
        if (std::find(copied.begin(), copied.end(), buffer) == copied.end()) continue;
        if (auto swapped = gpu::swap_storage(buffer.front, buffer.spare); !swapped && result) result = swapped;
    }
    return result;
}

void FailureLog::note(const AppResult<void>& result) {
    if (!result && !failing_) {
        logging::error(log_target_, "{}: {}", failure_, result.error().debug_form().compact());
    } else if (result && failing_) {
        logging::info(log_target_, "{}", recovery_);
    }
    failing_ = !result;
}

}  // namespace shared_lib::gst::video::bridge::detail
