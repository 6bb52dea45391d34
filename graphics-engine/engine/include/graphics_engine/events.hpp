#pragma once

// Where the graphics engine's events go and where the page's come from: the
// webview layer's event bus in the program (window/webview_events.hpp), a
// recorder in tests and headless runs.
//
// Threads: every member may be called from any thread; a handler runs on
// whichever thread the bus delivers on and must not wait for the engine.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"

namespace graphics_engine {

class EventBus {
public:
    using ListenerId = std::uint64_t;
    using Handler = std::function<void(std::string_view payload)>;

    virtual ~EventBus() = default;
    // To the pages; `payload` is JSON text.
    virtual shared_lib::AppResult<void> emit(std::string_view event, std::string_view payload) = 0;
    // The payloads of `event` sent by the page of the window `label`.
    virtual ListenerId listen(std::string event, std::string label, Handler handler) = 0;
    virtual void unlisten(ListenerId id) = 0;
};

}  // namespace graphics_engine
