/*
 * Moves video frames between GStreamer and the application's textures, over GL contexts that share
 * their objects. A device sharing with the application's is wrapped first, and work on it runs one
 * caller at a time with its context attached to the calling thread. From its native handles comes
 * a GStreamer context in the same share group, which a pad probe hands to elements that ask for
 * one. Frames then go from GL memory into textures, or from a texture into a buffer's mapped
 * memory.
 */
#include "shared_lib/gst/video/gl_interop.hpp"

#include <gst/gl/egl/gstgldisplay_egl.h>
#include <gst/gl/gl.h>
#include <gst/gl/gstglfuncs.h>

#include <fmt/format.h>

#include "gst/object_name.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::video::gl_interop {

using errors::ErrorCause;
using errors::application::create_graphics_error;

namespace {

AppError graphics_error(std::string_view message, ErrorCode code = ErrorCode::Error) {
    return create_graphics_error(code, message);
}

std::string_view target_name(GstGLTextureTarget target) {
    switch (target) {
        case GST_GL_TEXTURE_TARGET_NONE: return "None";
        case GST_GL_TEXTURE_TARGET_2D: return "2D";
        case GST_GL_TEXTURE_TARGET_RECTANGLE: return "Rectangle";
        case GST_GL_TEXTURE_TARGET_EXTERNAL_OES: return "ExternalOes";
    }
    return "Unknown";
}

// Owned by the probe: its references keep both contexts alive for as long as the probe is
// installed.
struct QueryAnswer {
    GstRef<GstGLContext> local;
    GstRef<GstGLContext> app;
};

// Answers an element's search for a GL context with the shared one. A handled query ends here as a
// success; any other query, or a context type that the GL helper does not know, travels on as if
// there were no probe.
GstPadProbeReturn answer_context_query(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_CONTEXT) return GST_PAD_PROBE_OK;
    auto* answer = static_cast<QueryAnswer*>(data);
    GstElement* parent = gst_pad_get_parent_element(pad);
    if (parent == nullptr) return GST_PAD_PROBE_OK;
    GstGLDisplay* display = gst_gl_context_get_display(answer->local.get());
    gboolean handled = gst_gl_handle_context_query(parent, query, display, answer->local.get(), answer->app.get());
    // Both getters returned a new reference, so each is given back on this path; the early returns
    // above hold none.
    gst_object_unref(display);
    gst_object_unref(parent);
    return handled ? GST_PAD_PROBE_HANDLED : GST_PAD_PROBE_OK;
}

// Runs in GStreamer's GL thread: everything GStreamer issued for the frame
// (upload, conversion) has completed once this returns.
void finish_producer_work(GstGLContext* context, gpointer) { context->gl_vtable->Finish(); }

// Keeps a GL memory mapped for the length of a scope. With the GL flag, the mapped data is not
// pixels but a pointer to the texture's name, which is valid to use only while this object lives.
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
    guint texture() const { return mapped_ ? *reinterpret_cast<const guint*>(info_.data) : 0; }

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
    auto shared = std::make_shared<Shared>();
    shared->device = std::move(*device);
    return EglContext(std::move(shared));
}

// A GL context can be current in only one thread at a time, so the lock covers attach, work and
// detach together. The work gets the attached device and should use that one, not the device the
// context was created from.
AppResult<void> EglContext::with_current(const std::function<AppResult<void>(const gpu::Device&)>& work) const {
    std::lock_guard lock(shared_->mutex);
    if (auto attached = shared_->device.attach(); !attached) return attached;
    auto result = work(shared_->device);
    // Detached even when the work failed, or the context would stay current here and the next
    // thread could not attach it. The work's error is reported before one from detaching.
    auto detached = shared_->device.detach();
    if (!result) return result;
    return detached;
}

gpu::NativeHandles EglContext::native_handles() const { return shared_->device.native_handles(); }

bool EglContext::shares_with(const gpu::Device& device) const { return shared_->device.shares_group_with(device); }

debug::DebugForm EglContext::debug_form() const {
    auto form = debug::DebugForm::record("EglContext");
    form.field("ptr", debug::DebugForm::atom(fmt::format("{}", native_handles().egl_context)))
        .field("gl", debug::DebugForm::atom("Native_GL_Context"));
    return form;
}

debug::DebugForm SharedGLContext::debug_form() const {
    auto form = debug::DebugForm::record("SharedGLContext");
    form.field("egl_context", egl_context.debug_form())
        .field("gst_gl_context", debug::DebugForm::atom(fmt::format("GLContext {{ inner: {} }}",
                                                                    debug::quote(object_name(gst_gl_context.get())))));
    return form;
}

// ---- GStreamer's context ----

AppResult<SharedGLContext> create_shared_gl_context(EglContext egl_context) {
    auto handles = egl_context.native_handles();
    auto display =
        GstRef<GstGLDisplay>::adopt(GST_GL_DISPLAY(gst_gl_display_egl_new_with_egl_display(handles.egl_display)));
    if (!display) return std::unexpected(graphics_error("Couldn't wrap GL context"));
    // Wrapping creates no new GL context: it only lets GStreamer refer to the existing one, as the
    // partner to share with.
    auto wrapped = GstRef<GstGLContext>::adopt(gst_gl_context_new_wrapped(
        display.get(), reinterpret_cast<guintptr>(handles.egl_context), GST_GL_PLATFORM_EGL, GST_GL_API_OPENGL3));
    if (!wrapped) return std::unexpected(graphics_error("Couldn't wrap GL context"));
    // GStreamer gets a context of its own, which it runs in its own thread, so its work does not
    // compete with the device for one current context.
    auto context = GstRef<GstGLContext>::adopt(gst_gl_context_new(display.get()));
    GError* error = nullptr;
    if (!context || !gst_gl_context_create(context.get(), wrapped.get(), &error)) {
        // No error is set when the context object itself could not be made, hence the fallback
        // text.
        std::string cause = error != nullptr ? error->message : "no context";
        g_clear_error(&error);
        return std::unexpected(create_graphics_error(
            ErrorCode::Error, "Couldn't share wrapped GL context with new Gst GL context: " + cause));
    }
    // The three travel together because the wrapped context refers to the native one that the
    // first member keeps.
    return SharedGLContext{std::move(egl_context), std::move(context), std::move(wrapped)};
}

// Only queries passing downstream through the named pad are answered, and only from now on:
// install this before the element looks for its context.
AppResult<void> answer_gl_context_queries(GstElement* element, const char* pad_name, const SharedGLContext& context) {
    GstPad* pad = gst_element_get_static_pad(element, pad_name);
    if (pad == nullptr) {
        return std::unexpected(create_graphics_error(
            ErrorCode::NotFound, fmt::format("Element {} has no pad \"{}\"", object_name(element), pad_name)));
    }
    // From here the probe owns the answer, and its destroy callback deletes it when the probe is
    // removed or the pad goes away.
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
    // Only the first memory is looked at, and it is borrowed, so the buffer must outlive the copy.
    // The count is checked first because an empty buffer has nothing to peek at.
    GstMemory* memory = gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
    if (memory == nullptr || !gst_is_gl_memory(memory)) {
        return std::unexpected(graphics_error("Failed to get GL memory from buffer"));
    }
    auto* gl_memory = reinterpret_cast<GstGLMemory*>(memory);
    auto target = gst_gl_memory_get_texture_target(gl_memory);
    if (target != GST_GL_TEXTURE_TARGET_2D && target != GST_GL_TEXTURE_TARGET_RECTANGLE) {
        return std::unexpected(graphics_error(fmt::format("Unsupported texture target: {}", target_name(target))));
    }
    // Mapping for GL uploads a frame that arrived in system memory.
    MappedGlMemory mapped(memory);
    if (mapped.texture() == 0) return std::unexpected(graphics_error("GL memory without a texture"));
    // Comes after the mapping, which may itself issue an upload. GL does not order commands
    // between contexts, so without this wait the copy could read a half-written texture.
    gst_gl_context_thread_add(reinterpret_cast<GstGLBaseMemory*>(memory)->context, finish_producer_work, nullptr);

    const gpu::ExternalTexture source{
        .gl_name = mapped.texture(),
        .target = target == GST_GL_TEXTURE_TARGET_2D ? gpu::ExternalTextureTarget::Texture2d
                                                     : gpu::ExternalTextureTarget::Rectangle,
        .width = static_cast<std::uint32_t>(gst_gl_memory_get_texture_width(gl_memory)),
        .height = static_cast<std::uint32_t>(gst_gl_memory_get_texture_height(gl_memory)),
    };
    // The mapping above lasts until the function returns, so the texture's name holds for the
    // whole copy.
    auto copied = context.with_current(
        [&](const gpu::Device& device) { return device.copy_external_texture(source, destinations); });
    if (copied) return {};
    // A timeout keeps its own code so that callers can tell it from the other failures, which all
    // become the general error with the cause in the text.
    if (copied.error().code() == ErrorCode::Timeout) {
        return std::unexpected(graphics_error("Timeout or wait failed while copying gl texture", ErrorCode::Timeout));
    }
    return std::unexpected(graphics_error("Failed to copy gl texture: " + copied.error().message()));
}

// Fills the buffer with tightly packed rows of four bytes per pixel. The buffer must be writable
// and may be larger than the frame; the bytes past the frame are not handed to the read.
AppResult<void> read_texture_into(const EglContext& context, const gpu::Texture& texture, GstBuffer* buffer) {
    if (!texture || texture.format() != gpu::TextureFormat::Bgra8Unorm) {
        return std::unexpected(graphics_error("Only a bgra8unorm texture can be read into a buffer"));
    }
    GstMapInfo info{};
    if (!gst_buffer_map(buffer, &info, GST_MAP_WRITE)) return std::unexpected(graphics_error("Failed to map buffer"));
    // Widened before multiplying, so the product is not computed in 32 bits. A 1920x1080 texture
    // needs 1920 * 1080 * 4 = 8294400 bytes; a buffer made for 1280x720 maps 3686400 and is
    // refused below.
    const std::size_t size = static_cast<std::size_t>(texture.width()) * texture.height() * 4;
    // The size error is kept as a result instead of returned at once, so that every outcome passes
    // the unmap below.
    auto read =
        info.size < size
            ? AppResult<void>(std::unexpected(graphics_error(fmt::format(
                  "A buffer of {} bytes cannot hold a {}x{} frame", info.size, texture.width(), texture.height()))))
            : context.with_current([&](const gpu::Device& device) {
                  return device.read_texture_into(texture,
                                                  std::span<std::byte>(reinterpret_cast<std::byte*>(info.data), size));
              });
    gst_buffer_unmap(buffer, &info);
    return read;
}

}  // namespace shared_lib::gst::video::gl_interop
