#pragma once

// Frames between GStreamer's GL elements and the GPU layer: one share group
// for our GL context and GStreamer's, the answers that hand it to pipelines,
// and the copy of a GL-memory frame into our textures.
//
// Threads: an `EglContext` is used from runtime workers (texture creation)
// and from GStreamer streaming threads (frame copies). It is current on one
// thread at a time: `with_current` takes its lock, makes it current, runs the
// work and releases it from the thread again before unlocking.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/gst_ref.hpp"

typedef struct _GstGLContext GstGLContext;
typedef struct _GstBuffer GstBuffer;

namespace shared_lib::gst::video::gl_interop {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::video::gl_interop";

// Our own GL context: a device of the renderer's share group that no thread
// owns between uses. Copies share the context.
class EglContext {
public:
    // A new context in `share_with`'s share group; callable from any thread.
    static AppResult<EglContext> create(const gpu::Device& share_with, const std::string& label);

    // Runs `work` with the context current on the calling thread, waiting
    // while another thread uses it; the context is released from the thread
    // afterwards, also when `work` fails. Not re-entrant.
    AppResult<void> with_current(const std::function<AppResult<void>(const gpu::Device&)>& work) const;

    gpu::NativeHandles native_handles() const;
    // Whether `device` shares objects with this context.
    bool shares_with(const gpu::Device& device) const;

    // `EglContext { ptr: 0x…, gl: Native_GL_Context }`
    debug::DebugForm debug_form() const;

private:
    struct Shared {
        gpu::Device device;
        std::mutex mutex;
    };
    explicit EglContext(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// Our context and GStreamer's context that shares objects with it. GStreamer's
// GL elements work in `gst_gl_context`; the texture names they produce are
// valid in `egl_context`.
struct SharedGLContext {
    EglContext egl_context;
    GstRef<GstGLContext> gst_gl_context;
    // Our context as GStreamer sees it; handed out as the application context.
    GstRef<GstGLContext> wrapped_context;

    debug::DebugForm debug_form() const;
};

// Wraps the context (gst_gl_display_egl_new_with_egl_display,
// gst_gl_context_new_wrapped) and starts a GStreamer context that shares
// with it. Failures are graphics errors: "Couldn't wrap GL context",
// "Couldn't share wrapped GL context with new Gst GL context".
AppResult<SharedGLContext> create_shared_gl_context(EglContext egl_context);

// Answers the context queries that reach `element`'s static pad `pad_name`
// from upstream: "gst.gl.GLDisplay" with the display, "gst.gl.local_context"
// with GStreamer's context and "gst.gl.app_context" with ours.
AppResult<void> answer_gl_context_queries(GstElement* element, const char* pad_name, const SharedGLContext& context);

// Copies the frame in the buffer's first memory (GStreamer GL memory) 1:1 into
// every destination, clipped to each destination's size: GStreamer's work on
// the frame is awaited first, then the GPU layer copies it in our context
// (gpu::Device::copy_external_texture, fenced and waited on), so the textures
// are complete before anyone samples them. Errors (graphics kind): a memory
// that is not GL memory, "Unsupported texture target: " and the target's name
// (before any GL work), "Failed to copy gl texture: " and the layer's reason,
// and a fence that does not signal in time (code Timeout, "Timeout or wait
// failed while copying gl texture").
AppResult<void> copy_from_gl_memory(const EglContext& context, GstBuffer* buffer,
                                    std::span<const gpu::Texture> destinations);

// Reads a bgra8unorm texture back into the buffer's memory (B, G, R, A bytes,
// rows top first, tightly packed) through our context, after the texture's
// last submitted write (gpu::Device::read_texture_into waits on its fence).
// The buffer must hold width × height × 4 bytes.
AppResult<void> read_texture_into(const EglContext& context, const gpu::Texture& texture, GstBuffer* buffer);

}  // namespace shared_lib::gst::video::gl_interop
