/*
 * Lets GStreamer's GL elements use the GL context of an existing gpu::Device, so textures made on
 * either side can be used on the other. create attaches the device to the calling thread, wraps
 * its EGL display and context in GStreamer objects and fills in the GL details. provide_to hands
 * both wrappers to an element, which should happen before the element leaves the NULL state, since
 * GL elements look for their display and context on the way up.
 */
#include "shared_lib/gst/gl/shared_gl_context.hpp"

#include <gst/gl/egl/gstgldisplay_egl.h>
#include <gst/gl/gl.h>

#include <string>

#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::gl {

namespace {

AppError sharing_error(std::string_view why) {
    return errors::application::create_graphics_error(
        ErrorCode::Error, fmt::format("Cannot share the GPU device's GL context with GStreamer: {}", why));
}

}  // namespace

// The attach must come before the wrapping is activated further down, because GStreamer reads the
// GL version and extensions through whatever context is current on this thread.
AppResult<SharedGlContext> SharedGlContext::create(const gpu::Device& device) {
    if (!device) return std::unexpected(sharing_error("no device"));
    if (auto attached = device.attach(); !attached) return std::unexpected(attached.error());
    auto handles = device.native_handles();
    auto* egl_display = gst_gl_display_egl_new_with_egl_display(handles.egl_display);
    if (egl_display == nullptr) return std::unexpected(sharing_error("GStreamer refused the EGL display"));
    auto display = GstRef<GstGLDisplay>::adopt(GST_GL_DISPLAY(egl_display));
    auto* wrapped = gst_gl_context_new_wrapped(display.get(), reinterpret_cast<guintptr>(handles.egl_context),
                                               GST_GL_PLATFORM_EGL, GST_GL_API_OPENGL3);
    if (wrapped == nullptr) return std::unexpected(sharing_error("GStreamer refused to wrap the EGL context"));
    auto context = GstRef<GstGLContext>::adopt(wrapped);
    // Activating a wrapped context only tells GStreamer that it is current on
    // this thread (it is: attach made it so); no EGL call is made.
    GError* error = nullptr;
    bool filled = gst_gl_context_activate(wrapped, TRUE) && gst_gl_context_fill_info(wrapped, &error);
    // Undone on the failure path too, so GStreamer never goes on believing that the wrapper is
    // current on this thread.
    gst_gl_context_activate(wrapped, FALSE);
    if (!filled) {
        // A failed activation skips fill_info and leaves error null, hence the fallback text.
        std::string why = error != nullptr ? error->message : "the context could not be activated";
        g_clear_error(&error);
        return std::unexpected(sharing_error(why));
    }
    logging::debug(kLogTarget, "GL context of GPU device \"{}\" shared with GStreamer", device.label());
    return SharedGlContext(std::move(display), std::move(context));
}

void SharedGlContext::provide_to(GstElement* element) const {
    GstContext* display_context = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
    gst_context_set_gl_display(display_context, display_.get());
    gst_element_set_context(element, display_context);
    // gst_element_set_context takes its own reference, so the local one is dropped here.
    gst_context_unref(display_context);

    GstContext* app_context = gst_context_new("gst.gl.app_context", TRUE);
    gst_structure_set(gst_context_writable_structure(app_context), "context", GST_TYPE_GL_CONTEXT, context_.get(),
                      nullptr);
    gst_element_set_context(element, app_context);
    gst_context_unref(app_context);
}

}  // namespace shared_lib::gst::gl
