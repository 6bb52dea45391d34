#pragma once

// The WebRTC manager as an object of the media stream manager's loop:
// pre-tick, tick and post-tick run its stages, registration hands it the
// loop's runtime. The owner registers it with the loop and feeds it the
// command channel the media stream manager keeps for it.

#include <memory>
#include <string>

#include "shared_lib/application_loop/app_loop_v2/app_loop_v2.hpp"
#include "shared_lib/media_stream/manager/state/state.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"

namespace shared_lib::webrtc {

class WebRTCManagerTickable final
    : public application_loop::app_loop_v2::TickableObjectV2<media_stream::manager::state::MediaStreamManagerState> {
public:
    using State = media_stream::manager::state::MediaStreamManagerState;
    using Duration = application_loop::app_loop_v2::Duration;
    using Shared = application_loop::app_loop_v2::SharedData<State>;

    explicit WebRTCManagerTickable(std::unique_ptr<webrtc_manager::WebRTCManager> manager)
        : manager_(std::move(manager)) {}

    Result pre_tick(Duration, Shared) override { return manager_->handle_socket_messages(); }
    Result tick(Duration delta, Shared) override {
        // Whole milliseconds, as the countdowns count.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delta).count();
        return manager_->tick(static_cast<std::uint32_t>(ms < 0 ? 0 : ms));
    }
    Result post_tick(Duration, Shared) override { return manager_->post_tick(); }
    Result on_register(Shared state, application_loop::app_loop_v2::RuntimeHandle runtime) override {
        // (Registered without a loop's state, as some tests do, nothing wakes.)
        if (state) {
            auto held = co_await state->read();
            if (auto wakeup = held->wakeup) manager_->set_wake([wakeup] { wakeup->wake(); });
        }
        manager_->on_register(std::move(runtime));
        co_return AppResult<void>{};
    }
    std::string id() const override { return webrtc_manager::WebRTCManager::id(); }
    std::optional<Duration> next_tick_within() const override {
        if (auto within = manager_->tick_within()) return Duration(*within);
        return std::nullopt;
    }

    webrtc_manager::WebRTCManager& manager() { return *manager_; }

private:
    std::unique_ptr<webrtc_manager::WebRTCManager> manager_;
};

}  // namespace shared_lib::webrtc
