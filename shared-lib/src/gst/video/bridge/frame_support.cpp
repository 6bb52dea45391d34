/*
 * Builds the GL part of a video pipeline and supports the path of a frame out of it. make_gl_chain
 * creates the elements, add_and_link puts them behind a source, and pull_gl_frame takes finished
 * frames from the appsink at the end. write_settings lets a streaming thread change the shared
 * settings, and make_video_texture makes a texture to receive frames.
 */
#include "gst/video/bridge/frame_support.hpp"

#include <gst/gl/gl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>

#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::video::bridge::detail {

using errors::application::create_graphics_error;

// The specs are turned into elements in link order. Scaling::Rate, for example, gives queue,
// glupload, glcolorconvert, videorate, capsfilter, appsink. An element that cannot be made ends
// the function, and the references already held in chain are released with it.
AppResult<GlChain> make_gl_chain(GstCaps* caps, Scaling scaling, bool add_borders) {
    GlChain chain;
    std::vector<ElementSpec> specs;
    specs.emplace_back("queue");
    if (scaling == Scaling::Scale) specs.push_back(std::move(ElementSpec("videoscale").property("add-borders", add_borders)));
    specs.emplace_back("glupload");
    specs.emplace_back("glcolorconvert");
    if (scaling == Scaling::Rate) specs.emplace_back("videorate");
    for (auto& spec : specs) {
        auto element = gst_element(std::move(spec));
        if (!element) return std::unexpected(element.error());
        chain.elements.push_back(std::move(*element));
    }
    GValue caps_value = G_VALUE_INIT;
    g_value_init(&caps_value, GST_TYPE_CAPS);
    // The value holds its own reference to the caps, so the caller keeps the one it passed in.
    gst_value_set_caps(&caps_value, caps);
    OwnedValue filter_caps(std::move(caps_value));
    auto filter = gst_element(ElementSpec("capsfilter").property("caps", filter_caps));
    if (!filter) return std::unexpected(filter.error());
    // With a queue of one buffer, an unread frame holds back the streaming thread instead of
    // letting frames pile up.
    auto sink = gst_element(ElementSpec("appsink")
                                .property("enable-last-sample", true)
                                .property("max-buffers", std::uint32_t{1})
                                .property("caps", filter_caps));
    if (!sink) return std::unexpected(sink.error());
    // The named handles are copied before the moves below; after those, filter and sink are empty.
    chain.caps_filter = *filter;
    chain.app_sink = *sink;
    chain.elements.push_back(std::move(*filter));
    chain.elements.push_back(std::move(*sink));
    return chain;
}

// Adding comes before linking because GStreamer refuses to link elements that do not share a
// parent bin. The vector only borrows the pointers; the chain and the caller keep their
// references.
AppResult<void> add_and_link(const pipeline::GstreamerPipeline& pipeline, GstElement* source, const GlChain& chain) {
    std::vector<GstElement*> all{source};
    for (const auto& e : chain.elements) all.push_back(e.get());
    if (auto added = pipeline.add_elements(all); !added) return added;
    return link_elements(all);
}

std::optional<GlFrame> pull_gl_frame(GstAppSink* sink, std::string_view log_target) {
    // Blocks until a sample arrives and gives null once the sink is at end of stream or stopped.
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) {
        logging::error(log_target, "Failed to get sample from app sink");
        return std::nullopt;
    }
    // The frame owns the sample from here on, so each early return below releases it. The size
    // stays 0x0 until the memory is known to be GL memory.
    GlFrame frame(sample, 0, 0);
    GstBuffer* buffer = frame.buffer();
    if (buffer == nullptr) {
        logging::error(log_target, "Failed to get buffer");
        return std::nullopt;
    }
    GstMemory* memory = gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
    if (memory == nullptr || !gst_is_gl_memory(memory)) {
        GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED,
                                            "Failed to get GL memory from buffer");
        // The message copies the error, so it is still ours to free, while the bus takes the
        // message itself.
        gst_element_post_message(GST_ELEMENT(sink), gst_message_new_error(GST_OBJECT(sink), error, nullptr));
        g_error_free(error);
        return std::nullopt;
    }
    auto* gl_memory = reinterpret_cast<GstGLMemory*>(memory);
    // The size comes from the texture itself and not from the negotiated caps.
    frame.width = static_cast<std::uint32_t>(gst_gl_memory_get_texture_width(gl_memory));
    frame.height = static_cast<std::uint32_t>(gst_gl_memory_get_texture_height(gl_memory));
    return frame;
}

// The fast path runs change on the calling thread. Otherwise a coroutine waits for the lock on the
// runtime and runs change there, while the caller blocks for up to five seconds.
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
    // Shared ownership, because the coroutine may still be waiting for the lock after this
    // function has returned.
    auto handoff = std::make_shared<Handoff>();
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine frame. Captures would dangle, since the lambda object dies when this function
    // returns.
    auto task = [](SharedVideoSettings s, std::shared_ptr<Handoff> h,
                   const std::function<void(VideoSettings&)>* f) -> boost::asio::awaitable<void> {
        auto guard = co_await s->write();
        // Held while change runs, so the caller cannot give up and leave its frame in the middle
        // of the call.
        std::lock_guard lock(h->mutex);
        if (!h->abandoned) (*f)(*guard);
    };
    auto done = boost::asio::co_spawn(runtime->executor(), task(settings, handoff, &change), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    // If change is running at the timeout, this waits for it to end; if it has not started, the
    // flag set next keeps it from running.
    std::lock_guard lock(handoff->mutex);
    handoff->abandoned = true;
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

AppResult<gpu::Texture> make_video_texture(const gl_interop::EglContext& context, const std::string& name,
                                           std::uint32_t width, std::uint32_t height) {
    // Both sides must lie in 1 to 8192: 8192x8192 passes, 8193x1 and 0x720 are refused before any
    // GL work.
    if (width == 0 || height == 0 || width > kMaxTextureDimension || height > kMaxTextureDimension) {
        return std::unexpected(create_graphics_error(
            ErrorCode::Error, fmt::format("Cannot create a video texture of {}x{} for {}", width, height, name)));
    }
    gpu::Texture texture;
    // with_current passes on only success or an error, so the texture leaves the lambda through
    // the captured variable.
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

}  // namespace shared_lib::gst::video::bridge::detail
