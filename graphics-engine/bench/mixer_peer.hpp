#pragma once

// The render benchmark's peer: GStreamer's own GL compositor doing the same
// composition on the same llvmpipe, `glvideomixer` of the scene's layers
// (each a picture uploaded once and repeated by `imagefreeze`, so that no
// layer is uploaded per frame, as the render core samples textures it holds)
// read back by `gldownload` into a fakesink. Its GL context shares with the
// GPU layer's device, handed to the pipeline as the texture sources hand
// theirs (without it GStreamer looks for a display of its own and finds
// none on a machine without one).
//
// The CPU peer (`cpu`) is GStreamer's `compositor` of the same layers in
// system memory, without their filters, into the same fakesink: what the
// same layout costs without any GL at all.
//
// Each burst builds the pipeline, lets it run to the end of its layers'
// streams and counts the frames that reached the sink; the time is from the
// first frame to the last, so building and prerolling are not counted.

#include <gst/gl/gl.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"

namespace render_bench {

// One layer of the peer: a picture of `width` × `height` made by
// videotestsrc's `pattern` (with its own extra properties), placed at
// (x, y) with size (w, h); `filter` runs on it every frame (e.g. a blur).
struct PeerLayer {
    std::string pattern;
    std::uint32_t width = 0, height = 0;
    int x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    std::string filter;
};

class MixerPeer {
public:
    // Null when GStreamer or the shared context could not be started.
    static std::optional<MixerPeer> create(const shared_lib::gpu::Device& device, std::uint32_t width,
                                           std::uint32_t height, std::vector<PeerLayer> layers, bool cpu = false) {
        namespace interop = shared_lib::gst::video::gl_interop;
        if (!shared_lib::gst::init_gstreamer(std::filesystem::temp_directory_path() / "quillmoor-bench-gst"))
            return std::nullopt;
        auto context = interop::EglContext::create(device, "mixer peer");
        if (!context) return std::nullopt;
        auto shared = interop::create_shared_gl_context(std::move(*context));
        if (!shared) return std::nullopt;
        return MixerPeer(std::move(*shared), width, height, std::move(layers), cpu);
    }

    struct Burst {
        std::uint64_t frames = 0;  // frames that reached the sink
        double seconds = 0;        // from the first frame to the last
    };

    // Runs `frames` frames; the failure's text otherwise (an error on the
    // bus, or no end within the deadline).
    std::expected<Burst, std::string> run(std::uint32_t frames) const {
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(description(frames).c_str(), &error);
        if (!pipeline) {
            std::string why = error ? error->message : "no pipeline";
            if (error) g_error_free(error);
            return std::unexpected(name() + " could not be built: " + why);
        }
        if (error) g_error_free(error);
        gst_object_ref_sink(pipeline);
        hand_context(pipeline);
        Times times;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                auto* t = static_cast<Times*>(data);
                std::lock_guard lock(t->mutex);
                t->seen.push_back(std::chrono::steady_clock::now());
                return GST_PAD_PROBE_OK;
            },
            &times, nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
        std::optional<std::string> failed;
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            failed = name() + " did not start";
        } else {
            GstBus* bus = gst_element_get_bus(pipeline);
            GstMessage* message = gst_bus_timed_pop_filtered(
                bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
            if (message == nullptr) {
                failed = name() + " did not end within 120 s";
            } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* bus_error = nullptr;
                gst_message_parse_error(message, &bus_error, nullptr);
                failed = name() + ": " + (bus_error ? bus_error->message : "error");
                g_clear_error(&bus_error);
            }
            if (message) gst_message_unref(message);
            gst_object_unref(bus);
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        if (failed) return std::unexpected(*failed);
        std::lock_guard lock(times.mutex);
        if (times.seen.size() < 2) return std::unexpected(name() + " delivered fewer than two frames");
        return Burst{times.seen.size() - 1,
                     std::chrono::duration<double>(times.seen.back() - times.seen.front()).count()};
    }

private:
    std::string name() const { return cpu_ ? "the compositor peer" : "the glvideomixer peer"; }

    struct Times {
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> seen;
    };

    MixerPeer(shared_lib::gst::video::gl_interop::SharedGLContext context, std::uint32_t width, std::uint32_t height,
              std::vector<PeerLayer> layers, bool cpu)
        : context_(std::move(context)), width_(width), height_(height), layers_(std::move(layers)), cpu_(cpu) {}

    std::string description(std::uint32_t frames) const {
        std::string text = cpu_ ? "compositor name=mix background=black" : "glvideomixer name=mix background=black";
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            const auto& l = layers_[i];
            text += fmt::format(
                " sink_{0}::xpos={1} sink_{0}::ypos={2} sink_{0}::width={3} sink_{0}::height={4}"
                " sink_{0}::zorder={0}",
                i, l.x, l.y, l.w, l.h);
        }
        if (cpu_) {
            text += fmt::format(" ! video/x-raw,format=RGBA,width={},height={} ! fakesink name=sink sync=false", width_,
                                height_);
            for (std::size_t i = 0; i < layers_.size(); ++i) {
                const auto& l = layers_[i];
                text += fmt::format(
                    " videotestsrc num-buffers=1 {} ! video/x-raw,format=RGBA,width={},height={}"
                    " ! imagefreeze num-buffers={} ! mix.sink_{}",
                    l.pattern, l.width, l.height, frames, i);
            }
            return text;
        }
        text += fmt::format(
            " ! video/x-raw(memory:GLMemory),format=RGBA,width={},height={} ! gldownload ! video/x-raw,format=RGBA"
            " ! fakesink name=sink sync=false",
            width_, height_);
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            const auto& l = layers_[i];
            text += fmt::format(
                " videotestsrc num-buffers=1 {} ! video/x-raw,format=RGBA,width={},height={} ! glupload"
                " ! imagefreeze num-buffers={}{} ! mix.sink_{}",
                l.pattern, l.width, l.height, frames, l.filter.empty() ? "" : " ! " + l.filter, i);
        }
        return text;
    }

    // The display and our context, set on the pipeline before it starts:
    // every GL element below it finds them there.
    void hand_context(GstElement* pipeline) const {
        GstGLDisplay* display = gst_gl_context_get_display(context_.gst_gl_context.get());
        GstContext* display_context = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
        gst_context_set_gl_display(display_context, display);
        gst_element_set_context(pipeline, display_context);
        gst_context_unref(display_context);
        gst_object_unref(display);
        GstContext* app_context = gst_context_new("gst.gl.app_context", TRUE);
        gst_structure_set(gst_context_writable_structure(app_context), "context", GST_TYPE_GL_CONTEXT,
                          context_.wrapped_context.get(), nullptr);
        gst_element_set_context(pipeline, app_context);
        gst_context_unref(app_context);
    }

    shared_lib::gst::video::gl_interop::SharedGLContext context_;
    std::uint32_t width_, height_;
    std::vector<PeerLayer> layers_;
    bool cpu_ = false;
};

}  // namespace render_bench
