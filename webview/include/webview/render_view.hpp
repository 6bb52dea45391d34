#pragma once

// A view of native frames under a window's page: the window's webview is
// stacked over it with a transparent background, so the frames show where
// the page draws nothing and the page's own pixels cover them. Frames are
// bgra8 rows from the top (premultiplied alpha), stretched over the view.
//
// A present may hand only the rectangle of the frame that changed since the
// frame before (its pixels alone): the view writes it into the frame it
// holds and repaints that rectangle only (GTK repaints the page over it
// there alone, and the X server copies only it). A whole frame repaints the
// whole view; a rectangle of a frame whose size the view does not hold is
// dropped.
//
// Threads: `present` from any thread (the latest frame wins, the changed
// rectangles of the frames it replaces added to its own; the view repaints
// on the main thread); the resize handler runs on the main thread.
// Once the window is gone, presents are dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace webview {

// A rectangle of a frame, in its pixels.
struct FrameRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class RenderView {
public:
    // The view's size in device pixels, each time it changes.
    using ResizeHandler = std::function<void(std::uint32_t width, std::uint32_t height)>;

    // A frame of width × height: whole, or only its rectangle `changed`
    // (then `bgra` holds that rectangle's rows).
    void present(std::uint32_t width, std::uint32_t height, std::vector<std::byte> bgra,
                 std::optional<FrameRect> changed = std::nullopt);
    void on_resize(ResizeHandler handler);
    std::uint64_t painted_frames() const;

    struct State;
    explicit RenderView(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

}  // namespace webview
