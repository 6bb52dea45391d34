#pragma once

// Camera and screen capture as the media stream manager uses them: an object
// that is started on a target, hands every frame (BGRA) to a callback, can be
// retargeted or resized while running, and says when its stream stopped on
// its own. Callbacks run on GStreamer's streaming threads, one frame at a
// time; they must not call back into the capturer.
//
// Linux: cameras are V4L2 devices (their unique id is the device path),
// screens and windows are read from the X display with ximagesrc.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared_lib/errors/app_error.hpp"

typedef struct _GstSample GstSample;

namespace shared_lib::gst::capture {

using FrameCallback = std::function<void(GstSample* frame)>;  // borrowed for the call

class CameraCapturer {
public:
    virtual ~CameraCapturer() = default;
    virtual void set_on_sample(FrameCallback callback) = 0;
    virtual AppResult<void> start_with_device(std::string unique_id, std::uint32_t width, std::uint32_t height) = 0;
    virtual AppResult<void> set_resolution(std::uint32_t width, std::uint32_t height) = 0;
    // Again on the last device and size.
    virtual AppResult<void> start() = 0;
    virtual void stop() = 0;
    virtual bool is_running() const = 0;
};

class ScreenCaptureManager {
public:
    virtual ~ScreenCaptureManager() = default;
    virtual void set_on_frame(FrameCallback callback) = 0;
    // The stream ended by itself (the window went away, the display was lost).
    virtual void set_on_stream_stopped(std::function<void()> callback) = 0;
    // `capture_type` "display" (the identifier is not read: the whole X
    // screen) or "window" (the identifier is the X window id). Audio of a
    // screen is not captured on Linux: `enable_audio` and `hide_current_app`
    // change nothing.
    virtual AppResult<void> start_capture(const std::string& capture_id, const std::string& capture_type,
                                          bool show_cursor, bool enable_audio, bool hide_current_app) = 0;
    // Retargets the running capture; the callbacks stay.
    virtual AppResult<void> update_capture(const std::string& capture_id, const std::string& capture_type,
                                           bool show_cursor, bool enable_audio, bool hide_current_app) = 0;
    virtual void stop_sharing() = 0;
};

std::unique_ptr<CameraCapturer> v4l2_camera_capturer();
std::unique_ptr<ScreenCaptureManager> x11_screen_capture_manager();

}  // namespace shared_lib::gst::capture
