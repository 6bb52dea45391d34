#pragma once

// The capture of one application on X11: what its windows show, found by the
// process id they carry (_NET_WM_PID), as one picture of the screen's size.
// Each frame takes the root window's top-level windows in stacking order:
// the application's mapped windows are drawn where they are, and every
// other window above them, or anywhere else, is left black. A window that
// opens, closes, moves or changes size shows in the next frame. The frame
// keeps the screen's size (the place each window has there) so that a
// window moving does not change the picture's size; where another
// program's window covers one of the application's, that part is black,
// never the other program's pixels.
//
// Threads: a frame is taken on the calling thread over a connection of the
// capture's own (xcb, see screen_share.hpp); one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"

typedef struct _GstElement GstElement;

namespace shared_lib::gst::capture {

class AppCapture {
public:
    // `display_name`: the X display (DISPLAY when empty). "Application not
    // found: <pid>" when the display shows no window of the process.
    static AppResult<std::unique_ptr<AppCapture>> open(const std::string& display_name, std::uint32_t pid);
    ~AppCapture();
    AppCapture(const AppCapture&) = delete;
    AppCapture& operator=(const AppCapture&) = delete;

    struct Frame {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::vector<std::uint8_t> bgrx;  // rows of width * 4 bytes, top first
        // The box around the application's windows on the screen; empty
        // (right <= left) when none shows.
        std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    };
    // The next picture, or an error when the display went away.
    AppResult<void> grab(Frame& into);

    struct State;

private:
    explicit AppCapture(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A live source element of frames of the application at 30 frames a second
// (BGRx, the screen's size), for a pipeline in place of ximagesrc.
AppResult<GstRef<GstElement>> app_capture_element(const std::string& display_name, std::uint32_t pid);

// "app" capture ids: the process id in decimal.
AppResult<std::uint32_t> parse_app_id(const std::string& capture_id);

}  // namespace shared_lib::gst::capture
