/*
 * Carries video frames between GStreamer's GL memory, the GPU layer's textures and system memory.
 * An EglContext holds a device that shares objects with the one it was made from;
 * create_shared_gl_context wraps its native context and creates a separate GStreamer context that
 * shares with it. answer_gl_context_queries offers both to pipeline elements, so the texture names
 * in their frames are also valid in the EglContext. copy_from_gl_memory and read_texture_into do
 * their GL work inside with_current, which lets one thread at a time use the context.
 */
#include "shared_lib/gst/video/gl_interop.hpp"

// epoxy first: it keeps the system GL headers that GStreamer's GL headers
// would bring in from redefining its entry points.
#ifndef EGL_NO_X11
#define EGL_NO_X11
#endif
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <gst/gl/egl/gstgldisplay_egl.h>
#include <gst/gl/gl.h>
#include <gst/gl/gstglfuncs.h>

#include <fmt/format.h>

#include <algorithm>

#include "gpu/objects.hpp"
#include "gst/object_name.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::video::gl_interop {

using errors::ErrorCause;
using errors::application::create_graphics_error;

namespace {

AppError graphics_error(std::string_view message, ErrorCode code = ErrorCode::Error) {
    return create_graphics_error(code, message);
}

// For error messages only; the final return covers values outside the enum.
std::string_view target_name(GstGLTextureTarget target) {
    switch (target) {
        case GST_GL_TEXTURE_TARGET_NONE: return "None";
        case GST_GL_TEXTURE_TARGET_2D: return "2D";
        case GST_GL_TEXTURE_TARGET_RECTANGLE: return "Rectangle";
        case GST_GL_TEXTURE_TARGET_EXTERNAL_OES: return "ExternalOes";
    }
    return "Unknown";
}

// Holds its own references, so both contexts live as long as the probe that uses them.
struct QueryAnswer {
    GstRef<GstGLContext> local;
    GstRef<GstGLContext> app;
};

// Answers an element's search for a GL display or context on the spot. Queries of other types, and
// context queries that the GStreamer helper does not recognise, pass on along the pipeline
// unchanged.
GstPadProbeReturn answer_context_query(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_CONTEXT) return GST_PAD_PROBE_OK;
    auto* answer = static_cast<QueryAnswer*>(data);
    GstElement* parent = gst_pad_get_parent_element(pad);
    if (parent == nullptr) return GST_PAD_PROBE_OK;
    GstGLDisplay* display = gst_gl_context_get_display(answer->local.get());
    gboolean handled = gst_gl_handle_context_query(parent, query, display, answer->local.get(), answer->app.get());
    // The getters for the display and the parent element each returned a new reference.
    gst_object_unref(display);
    gst_object_unref(parent);
    // HANDLED stops the query here and reports it to the asker as answered.
    return handled ? GST_PAD_PROBE_HANDLED : GST_PAD_PROBE_OK;
}

// Runs in GStreamer's GL thread: everything GStreamer issued for the frame
// (upload, conversion) has completed once this returns.
void finish_producer_work(GstGLContext* context, gpointer) { context->gl_vtable->Finish(); }

// Keeps a GL memory mapped for reading for the lifetime of the object. With GST_MAP_GL the mapped
// data is not pixels but a pointer to the texture name. It is not copyable, since a copy would
// unmap the memory twice.
class MappedGlMemory {
public:
    explicit MappedGlMemory(GstMemory* memory) : memory_(memory) {
        mapped_ = gst_memory_map(memory_, &info_, static_cast<GstMapFlags>(GST_MAP_READ | GST_MAP_GL));
    }
    ~MappedGlMemory() {
        if (mapped_) gst_memory_unmap(memory_, &info_);
    }
    MappedGlMemory(const MappedGlMemory&) = delete;
    MappedGlMemory& operator=(const MappedGlMemory&) = delete;
    // The texture name (0 when the memory could not be mapped).
    GLuint texture() const { return mapped_ ? *reinterpret_cast<const guint*>(info_.data) : 0; }

private:
    GstMemory* memory_;
    GstMapInfo info_{};
    bool mapped_ = false;
};

}  // namespace

// ---- EglContext ----

AppResult<EglContext> EglContext::create(const gpu::Device& share_with, const std::string& label) {
    auto device = share_with.create_shared_device(label);
    if (!device) return std::unexpected(device.error());
    // Copies of an EglContext share this state, so they also share its mutex and its device.
    auto shared = std::make_shared<Shared>();
    shared->device = std::move(*device);
    return EglContext(std::move(shared));
}

// The lock spans attach, work and detach, because an EGL context can be current on only one thread
// at a time. The detach also follows work that returned an error, which leaves the context free
// for the next thread. If both fail, the caller gets the error of the work.
AppResult<void> EglContext::with_current(const std::function<AppResult<void>(const gpu::Device&)>& work) const {
    std::lock_guard lock(shared_->mutex);
    if (auto attached = shared_->device.attach(); !attached) return attached;
    auto result = work(shared_->device);
    auto detached = shared_->device.detach();
    if (!result) return result;
    return detached;
}

gpu::NativeHandles EglContext::native_handles() const { return shared_->device.native_handles(); }

bool EglContext::shares_with(const gpu::Device& device) const {
    // An empty device shares with nothing; otherwise both devices must belong to the same group
    // object.
    return device && device.state()->core->group == shared_->device.state()->core->group;
}

debug::DebugForm EglContext::debug_form() const {
    auto form = debug::DebugForm::record("EglContext");
    form.field("ptr", debug::DebugForm::atom(fmt::format("{}", native_handles().egl_context)))
        .field("gl", debug::DebugForm::atom("Native_GL_Context"));
    return form;
}

debug::DebugForm SharedGLContext::debug_form() const {
    auto form = debug::DebugForm::record("SharedGLContext");
    form.field("egl_context", egl_context.debug_form())
        .field("gst_gl_context", debug::DebugForm::atom(fmt::format(
                                     "GLContext {{ inner: {} }}", debug::quote(object_name(gst_gl_context.get())))));
    return form;
}

// ---- GStreamer's context ----

AppResult<SharedGLContext> create_shared_gl_context(EglContext egl_context) {
    auto handles = egl_context.native_handles();
    auto display = GstRef<GstGLDisplay>::adopt(
        GST_GL_DISPLAY(gst_gl_display_egl_new_with_egl_display(handles.egl_display)));
    if (!display) return std::unexpected(graphics_error("Couldn't wrap GL context"));
    // The wrapper only refers to the native context and does not own it.
    auto wrapped = GstRef<GstGLContext>::adopt(gst_gl_context_new_wrapped(
        display.get(), reinterpret_cast<guintptr>(handles.egl_context), GST_GL_PLATFORM_EGL, GST_GL_API_OPENGL3));
    if (!wrapped) return std::unexpected(graphics_error("Couldn't wrap GL context"));
    // GStreamer gets a context of its own to run in its own GL thread, so it never needs the
    // EglContext to be current there. Passing the wrapper as the other context is what puts the
    // two in one share group.
    auto context = GstRef<GstGLContext>::adopt(gst_gl_context_new(display.get()));
    GError* error = nullptr;
    // When no context could be made, create is not called and error stays null, hence the fallback
    // text below.
    if (!context || !gst_gl_context_create(context.get(), wrapped.get(), &error)) {
        std::string cause = error != nullptr ? error->message : "no context";
        g_clear_error(&error);
        return std::unexpected(create_graphics_error(
            ErrorCode::Error, "Couldn't share wrapped GL context with new Gst GL context: " + cause));
    }
    // The EglContext travels with the wrapper, which keeps the native context alive for as long as
    // GStreamer may refer to it.
    return SharedGLContext{std::move(egl_context), std::move(context), std::move(wrapped)};
}

// The probe sees queries travelling downstream through the named pad. It has to be in place before
// elements start looking for a GL context, or they may settle on one whose textures cannot be
// shared.
AppResult<void> answer_gl_context_queries(GstElement* element, const char* pad_name, const SharedGLContext& context) {
    GstPad* pad = gst_element_get_static_pad(element, pad_name);
    if (pad == nullptr) {
        return std::unexpected(create_graphics_error(
            ErrorCode::NotFound, fmt::format("Element {} has no pad \"{}\"", object_name(element), pad_name)));
    }
    // Owned by the probe; the callback given below deletes it when the probe is removed.
    auto* answer = new QueryAnswer{context.gst_gl_context, context.wrapped_context};
    gulong id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answer_context_query, answer,
                                  [](gpointer data) { delete static_cast<QueryAnswer*>(data); });
    gst_object_unref(pad);
    if (id == 0) return std::unexpected(graphics_error("Failed to add the GL context probe"));
    return {};
}

// ---- Frame copy ----

AppResult<void> copy_from_gl_memory(const EglContext& context, GstBuffer* buffer,
                                    std::span<const gpu::Texture> destinations) {
    // Only the first memory of the buffer is looked at.
    GstMemory* memory = gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
    if (memory == nullptr || !gst_is_gl_memory(memory)) {
        return std::unexpected(graphics_error("Failed to get GL memory from buffer"));
    }
    auto* gl_memory = reinterpret_cast<GstGLMemory*>(memory);
    auto target = gst_gl_memory_get_texture_target(gl_memory);
    // External textures are turned away because neither the texel copy nor the blit below can use
    // them as a source.
    if (target != GST_GL_TEXTURE_TARGET_2D && target != GST_GL_TEXTURE_TARGET_RECTANGLE) {
        return std::unexpected(graphics_error(fmt::format("Unsupported texture target: {}", target_name(target))));
    }
    const auto width = gst_gl_memory_get_texture_width(gl_memory);
    const auto height = gst_gl_memory_get_texture_height(gl_memory);

    // Mapping for GL uploads a frame that arrived in system memory.
    MappedGlMemory mapped(memory);
    if (mapped.texture() == 0) return std::unexpected(graphics_error("GL memory without a texture"));
    // The call returns only after the function has run in the GL thread. Without it, the copy in
    // the other context could read a texture that is still being written.
    gst_gl_context_thread_add(reinterpret_cast<GstGLBaseMemory*>(memory)->context, finish_producer_work, nullptr);

    return context.with_current([&](const gpu::Device&) -> AppResult<void> {
        // Each call clears one recorded error. Errors left by earlier work would otherwise look
        // like a failed copy.
        while (glGetError() != GL_NO_ERROR) {
        }
        // A texel copy where the formats allow it (both RGBA8, the usual
        // case): cheaper than a blit, which many drivers run as a draw.
        const GLenum source_target = target == GST_GL_TEXTURE_TARGET_2D ? GL_TEXTURE_2D : GL_TEXTURE_RECTANGLE;
        // Zero means not created yet; they are made only when a texel copy fails.
        GLuint framebuffers[2] = {0, 0};
        for (const auto& destination : destinations) {
            // Crops to the smaller size, because a region reaching past either texture is a GL
            // error. A 1920x1080 frame and a 1280x720 destination give a copy of 1280x720 texels
            // from the origin, without scaling.
            const auto copy_width = std::min<GLsizei>(width, static_cast<GLsizei>(destination.width()));
            const auto copy_height = std::min<GLsizei>(height, static_cast<GLsizei>(destination.height()));
            glCopyImageSubData(mapped.texture(), source_target, 0, 0, 0, 0, destination.native_name(), GL_TEXTURE_2D,
                               0, 0, 0, 0, copy_width, copy_height, 1);
            if (glGetError() == GL_NO_ERROR) continue;
            if (framebuffers[0] == 0) {
                glCreateFramebuffers(2, framebuffers);
                // The source is attached once and serves the blits to any later destinations; only
                // the destination attachment changes.
                glNamedFramebufferTexture(framebuffers[0], GL_COLOR_ATTACHMENT0, mapped.texture(), 0);
            }
            glNamedFramebufferTexture(framebuffers[1], GL_COLOR_ATTACHMENT0, destination.native_name(), 0);
            // Equal source and destination rectangles mean no scaling, and what falls outside a
            // smaller destination is clipped.
            glBlitNamedFramebuffer(framebuffers[0], framebuffers[1], 0, 0, width, height, 0, 0, width, height,
                                   GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
        const GLenum blit_error = glGetError();
        // After the blits, so that waiting on it means the textures are complete.
        GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        if (framebuffers[0] != 0) glDeleteFramebuffers(2, framebuffers);
        if (fence == nullptr) return std::unexpected(graphics_error("Failed to place a fence after the texture copy"));
        // Waits at most one second (the timeout is in nanoseconds). The flush bit makes sure the
        // fence reaches the GPU; an unflushed fence might never signal.
        const GLenum waited = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
        glDeleteSync(fence);
        // Checked only now, so that the framebuffers and the fence are released on the error path
        // as well.
        if (blit_error != GL_NO_ERROR) {
            return std::unexpected(graphics_error(fmt::format("Failed to copy gl texture (GL error 0x{:x})", blit_error)));
        }
        if (waited == GL_TIMEOUT_EXPIRED || waited == GL_WAIT_FAILED) {
            return std::unexpected(
                graphics_error("Timeout or wait failed while copying gl texture", ErrorCode::Timeout));
        }
        return {};
    });
}

AppResult<void> read_texture_into(const EglContext& context, const gpu::Texture& texture, GstBuffer* buffer) {
    // Four bytes per texel: 1920x1080 needs 8,294,400 bytes. The product is formed in size_t so
    // that it does not overflow 32 bits.
    const std::size_t size = static_cast<std::size_t>(texture.width()) * texture.height() * 4;
    if (!texture || texture.format() != gpu::TextureFormat::Bgra8Unorm || gst_buffer_get_size(buffer) < size) {
        return std::unexpected(graphics_error("Cannot read the texture into this buffer"));
    }
    GstMapInfo info{};
    if (!gst_buffer_map(buffer, &info, GST_MAP_WRITE)) return std::unexpected(graphics_error("Failed to map buffer"));
    auto read = context.with_current([&](const gpu::Device&) -> AppResult<void> {
        while (glGetError() != GL_NO_ERROR) {
        }
        // Rows of four-byte texels always meet GL's default pack alignment of 4, so they land
        // without padding. GL_BGRA gives the byte order B, G, R, A in memory.
        glGetTextureImage(texture.native_name(), 0, GL_BGRA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(size), info.data);
        if (auto error = glGetError(); error != GL_NO_ERROR) {
            return std::unexpected(graphics_error(fmt::format("Failed to read the texture back (GL error 0x{:x})", error)));
        }
        return {};
    });
    // Reached whether or not the read worked, so the buffer does not stay mapped after an error.
    gst_buffer_unmap(buffer, &info);
    return read;
}

}  // namespace shared_lib::gst::video::gl_interop
