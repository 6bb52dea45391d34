#pragma once

// An event bus of the test's own: it records what the engine emits and lets
// the test send page events as a window would.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "graphics_engine/events.hpp"

namespace engine_test {

class RecordingEvents final : public graphics_engine::EventBus {
public:
    shared_lib::AppResult<void> emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        emitted_.push_back(std::string(event) + " " + std::string(payload));
        return {};
    }
    ListenerId listen(std::string event, std::string label, Handler handler) override {
        std::lock_guard lock(mutex_);
        listeners_.emplace(++next_, Listener{std::move(event), std::move(label), std::move(handler)});
        return next_;
    }
    void unlisten(ListenerId id) override {
        std::lock_guard lock(mutex_);
        listeners_.erase(id);
    }

    // As the page of window `label` would; returns how many listeners heard it.
    int send(std::string_view event, std::string_view label, std::string_view payload) {
        std::vector<Handler> matching;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, l] : listeners_)
                if (l.event == event && l.label == label) matching.push_back(l.handler);
        }
        for (const auto& h : matching) h(payload);
        return static_cast<int>(matching.size());
    }
    std::vector<std::string> emitted() const {
        std::lock_guard lock(mutex_);
        return emitted_;
    }

private:
    struct Listener {
        std::string event;
        std::string label;
        Handler handler;
    };
    mutable std::mutex mutex_;
    std::map<ListenerId, Listener> listeners_;
    std::vector<std::string> emitted_;
    ListenerId next_ = 0;
};

}  // namespace engine_test
