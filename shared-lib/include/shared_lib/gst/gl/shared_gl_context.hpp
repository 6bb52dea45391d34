#pragma once

// GStreamer's GL elements working in the share group of one of our GPU
// devices: the device's EGL display as a GstGLDisplay and its context wrapped
// as a GstGLContext (which GStreamer never makes current itself), handed to a
// pipeline as its "gst.gl.GLDisplay" and "gst.gl.app_context" contexts. The
// GL elements of that pipeline then create their own contexts sharing objects
// with ours, so the texture names in their GL memory are valid on the device.
// Free of GStreamer headers.

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"

namespace shared_lib::gpu {
class Device;
}

typedef struct _GstGLDisplay GstGLDisplay;
typedef struct _GstGLContext GstGLContext;

namespace shared_lib::gst::gl {

class SharedGlContext {
public:
    // On the device's owner thread (or for a device owned by none, the thread
    // that is to own it): the wrapped context's GL version is read there with
    // the device's context current.
    static AppResult<SharedGlContext> create(const gpu::Device& device);

    // Gives both GstContexts to `element`; a pipeline or bin passes them on to
    // its children, also to those added later. Any thread.
    void provide_to(GstElement* element) const;

    GstGLDisplay* display() const { return display_.get(); }
    GstGLContext* context() const { return context_.get(); }

private:
    SharedGlContext(GstRef<GstGLDisplay> display, GstRef<GstGLContext> context)
        : display_(std::move(display)), context_(std::move(context)) {}

    GstRef<GstGLDisplay> display_;
    GstRef<GstGLContext> context_;
};

}  // namespace shared_lib::gst::gl
