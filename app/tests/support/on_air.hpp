#pragma once

// The page side of the graphics engine's events for a test that reports the
// canvases as the web interface would.

#include <mutex>
#include <string>
#include <vector>

#include "graphics_engine/graphics_engine.hpp"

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

}  // namespace app_test
