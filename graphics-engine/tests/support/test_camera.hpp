#pragma once

// A camera stand-in for the render tests: a live GStreamer test source
// (`videotestsrc pattern=…`) feeding our texture source in the device's share
// group, as the media stream manager feeds a real camera.

#include <gst/gst.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"

namespace test_support {

namespace bridge = shared_lib::gst::video::bridge;

// The tests draw at the size they ask for; nobody listens for resizes.
class NoResizeNotices final : public bridge::TextureEventEmitter {
public:
    void send_source_resized(const bridge::SourceTextureUpdate&) override {}
};

// Not yet activated; the caller activates and deactivates it.
inline shared_lib::AppResult<bridge::GlTextureSource> test_camera(const std::string& id, const std::string& pattern,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  shared_lib::async::RuntimeHandle runtime,
                                                                  const shared_lib::gpu::Device& device) {
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(
        fmt::format("videotestsrc is-live=true pattern={}", pattern).c_str(), TRUE, &error);
    if (error) {
        const std::string message = error->message;
        g_error_free(error);
        return std::unexpected(shared_lib::errors::application::create_generic_error(
            shared_lib::ErrorCode::Error, "Failed to make the test camera: " + message));
    }
    gst_object_ref_sink(bin);
    auto video = bridge::GlTextureSource::from_gst_element(
        id, std::make_shared<NoResizeNotices>(), bin, {.width = width, .height = height, .framerate = 30.0},
        std::move(runtime), bridge::TextureSourceBehaviour::Static, device);
    gst_object_unref(bin);
    return video;
}

}  // namespace test_support
