#pragma once

// A view of native frames under a window's page: the window's webview is
// stacked over it with a transparent background, so the frames show where
// the page draws nothing and the page's own pixels cover them. Frames are
// bgra8 rows from the top (premultiplied alpha), stretched over the view.
//
// The view repaints only the part of the window a frame changed, and
// nothing for a frame that changed no pixel.
//
// Threads: `present` from any one thread at a time (the latest frame wins;
// the view repaints on the main thread); the resize handler runs on the main
// thread.
// Once the window is gone, presents are dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace webview {

class RenderView {
public:
    // The view's size in device pixels, each time it changes.
    using ResizeHandler = std::function<void(std::uint32_t width, std::uint32_t height)>;

    void present(std::uint32_t width, std::uint32_t height, std::vector<std::byte> bgra);
    void on_resize(ResizeHandler handler);
    std::uint64_t painted_frames() const;

    struct State;
    explicit RenderView(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

}  // namespace webview
