#pragma once

// The texture source of cameras (v4l2src, aspect-fitted into the configured
// size) and of screen and window captures (ximagesrc) and application
// captures (its windows composed, capture/app_capture.hpp). Unlike the GStreamer
// texture source it keeps one texture, handed to every caller: a camera's at
// the configured size, a capture's at the size of the captured content. When
// a captured frame changes size the source makes a new texture and announces
// it (sourceResized) under every key `create_video_texture` handed the old one
// out under, so that each canvas showing it asks for the new one; until it
// does, its texture keeps its last frame.
//
// Each key's texture comes with its own `TextureDemand`: while no canvas shows
// the source, its captured frames are dropped before their conversion and
// upload; the first frame captured after one shows it again passes.
//
// Threads: as the GStreamer texture source. The frame callback runs on the
// application sink's streaming thread, one frame at a time; resize notices
// are sent from the runtime.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"

namespace shared_lib::gst::video::bridge {

inline constexpr std::string_view kCaptureTextureSourceLogTarget =
    "shared_lib::gst::video::bridge::capture_texture_source";

// What a screen source captures: "display" (the whole X screen), "window"
// (the X window whose id `capture_id` is, decimal or 0x-hexadecimal) or "app"
// (the windows of the process whose id `capture_id` is, in decimal).
struct ScreenCaptureTarget {
    std::string capture_id;
    std::string capture_type;
    bool show_cursor = false;
    // The X display to capture from; empty: $DISPLAY.
    std::string x11_display;
};

class CaptureTextureSource final : public VideoTextureSource, public ScreenCaptureUpdatable {
public:
    // A screen capture whose first texture has the screen source's video
    // size; capture starts with `activate`.
    static AppResult<CaptureTextureSource> from_screen_share(async::RuntimeHandle runtime,
                                                             const media_stream::MediaTrackKey& key,
                                                             ScreenCaptureTarget target, std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::shared_ptr<TextureEventEmitter> emitter,
                                                             const gpu::Device& share_with);
    // A camera (`device_path`, e.g. "/dev/video0") captured at the settings'
    // size from construction on.
    static AppResult<CaptureTextureSource> from_camera(async::RuntimeHandle runtime,
                                                       const media_stream::MediaTrackKey& key,
                                                       const std::string& device_path, VideoSettings settings,
                                                       const gpu::Device& share_with);
    ~CaptureTextureSource() override;
    CaptureTextureSource(CaptureTextureSource&&) noexcept = default;

    boost::asio::awaitable<AppResult<VideoTexture>> create_video_texture(VideoTextureKey key, gpu::Device device,
                                                                         gpu::Queue queue) override;
    // Whether any canvas that asked for the texture shows it.
    bool any_shown() const;
    // The element that captures (ximagesrc, v4l2src or an application's
    // composition), for those who watch its frames.
    GstElement* capturing_element() const;
    // Cameras: whether the capture runs; screens: always.
    bool is_active() const override;
    boost::asio::awaitable<AppResult<void>> activate() override;
    boost::asio::awaitable<AppResult<void>> deactivate() override;
    // None is offered: the capture pipeline is the source's own business.
    const std::shared_ptr<pipeline::GstreamerPipeline>* pipeline() const override { return nullptr; }
    std::unique_ptr<VideoTextureSource> dyn_clone() const override;
    SharedVideoSettings settings() const override;
    // Cameras: a new texture and capture size; screens: stored only.
    boost::asio::awaitable<AppResult<void>> set_video_settings(VideoSettings settings) override;
    ScreenCaptureUpdatable* as_screen_capture_updatable() override;
    boost::asio::awaitable<AppResult<void>> update_screen_capture(std::string capture_id, std::string capture_type,
                                                                  bool show_cursor, bool enable_audio,
                                                                  bool hide_current_app) override;
    debug::DebugForm debug_form() const override;

    struct State;

private:
    CaptureTextureSource(std::string name, std::shared_ptr<State> state)
        : name_(std::move(name)), state_(std::move(state)) {}
    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace shared_lib::gst::video::bridge
