#pragma once

// The page side of the graphics engine's events for a test that reports the
// canvases as the web interface would, and the engine's options for a
// headless surface whose presented frames the test reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "graphics_engine/graphics_engine/options.hpp"
#include "shared_lib/gpu/device.hpp"

namespace app_test {

// The page side of the engine's events: tests send "graphics-input" as the page would.
class PageEvents final : public graphics_engine::EventBus {
public:
    shared_lib::AppResult<void> emit(std::string_view, std::string_view) override { return {}; }
    ListenerId listen(std::string event, std::string label, Handler handler) override {
        std::lock_guard lock(mutex_);
        listeners_.push_back({++next_, std::move(event), std::move(label), std::move(handler)});
        return next_;
    }
    void unlisten(ListenerId id) override {
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [&](const auto& l) { return l.id == id; });
    }
    int send(std::string_view event, std::string_view label, std::string_view payload) {
        std::vector<Handler> handlers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& l : listeners_) {
                if (l.event == event && l.label == label) handlers.push_back(l.handler);
            }
        }
        for (const auto& h : handlers) h(payload);
        return static_cast<int>(handlers.size());
    }

private:
    struct Listener {
        ListenerId id;
        std::string event;
        std::string label;
        Handler handler;
    };
    std::mutex mutex_;
    std::vector<Listener> listeners_;
    ListenerId next_ = 0;
};

// A frame presented on the surface: bgra8unorm rows from the top.
struct PresentedFrame {
    std::uint32_t width = 0, height = 0;
    std::vector<std::byte> bgra;
    std::array<int, 4> at(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (std::size_t{y} * width + x) * 4;
        return {std::to_integer<int>(bgra[i]), std::to_integer<int>(bgra[i + 1]), std::to_integer<int>(bgra[i + 2]),
                std::to_integer<int>(bgra[i + 3])};
    }
};

// The engine on a headless surface of `width` x `height` (also the size of
// its output), listening to `events` for the canvases and handing every
// presented frame to `sink`.
inline shared_lib::AppResult<graphics_engine::GraphicsEngineOptions> headless_options(
    app::GraphicsSetup::StudioView studio, std::shared_ptr<PageEvents> events, graphics_engine::FrameSink sink,
    std::uint32_t width, std::uint32_t height) {
    auto instance = shared_lib::gpu::Instance::create();
    if (!instance) return std::unexpected(instance.error());
    auto surface = instance->create_headless_surface();
    return graphics_engine::GraphicsEngineOptions{.instance = std::move(*instance),
                                                  .surface = std::move(surface),
                                                  .studio = std::move(studio),
                                                  .events = std::move(events),
                                                  .frame_sink = std::move(sink),
                                                  .surface_width = width,
                                                  .surface_height = height,
                                                  .output_width = width,
                                                  .output_height = height};
}

// What the page sends on "graphics-input" once the main canvas covers the
// whole `width` x `height` window.
inline std::string main_canvas_over(std::uint32_t width, std::uint32_t height) {
    return fmt::format(R"({{"type":"elementResized","key":{{"canvasId":"main-canvas"}},"coords":{{"viewport":)"
                       R"({{"width":{0},"height":{1}}},"canvasBox":{{"x":0,"y":0,"width":{0},"height":{1},)"
                       R"("top":0,"right":{0},"bottom":{1},"left":0}}}}}})",
                       width, height);
}

}  // namespace app_test
