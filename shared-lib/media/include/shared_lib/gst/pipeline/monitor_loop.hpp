#pragma once

// The bus monitor as a tickable object of an engine's tick loop: every bus of
// the state's monitor map is drained once per tick (post_tick) and the map is
// cleared when the loop stops (on_tick_end). The loop state holds the map as
// its member `pipeline_monitors`; the loop's lock guards it: the drain runs
// under the read side, the removal of dead entries and the stop under the
// write side, each taken alone.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared_lib/application_loop/app_loop_v2/app_loop_v2.hpp"
#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::pipeline::monitor {

template <typename S>
concept MonitoredState = requires(S& state) {
    { state.pipeline_monitors } -> std::same_as<PipelineMonitorMap&>;
};

// Drains every live bus into `handler`, then forgets entries whose pipeline
// is gone. Never fails.
template <MonitoredState S>
boost::asio::awaitable<void> handle_messages(std::shared_ptr<async::RwLock<S>> state, PipelineEventHandler& handler) {
    std::vector<std::string> gone;
    {
        auto guard = co_await state->read();
        gone = drain_buses(guard->pipeline_monitors, handler);
    }
    if (gone.empty()) co_return;
    auto guard = co_await state->write();
    remove_entries(guard->pipeline_monitors, gone);
}

template <MonitoredState S>
boost::asio::awaitable<void> stop_monitoring(std::shared_ptr<async::RwLock<S>> state) {
    auto guard = co_await state->write();
    stop(guard->pipeline_monitors);
}

// For `ApplicationLoopExt` loops (the audio engine's and the recorder's).
template <MonitoredState S, typename E = AppError>
class PipelineMonitor final : public application_loop::TickableObject<S, E> {
public:
    using Result = typename application_loop::TickableObject<S, E>::Result;
    using Shared = application_loop::SharedData<S>;

    PipelineMonitor(std::string id, std::shared_ptr<PipelineEventHandler> handler)
        : id_(std::move(id)), handler_(std::move(handler)) {}

    Result pre_tick(application_loop::Duration, Shared) const override { co_return std::expected<void, E>{}; }
    Result tick(application_loop::Duration, Shared) const override { co_return std::expected<void, E>{}; }
    Result post_tick(application_loop::Duration, Shared state) const override {
        co_await handle_messages(std::move(state), *handler_);
        co_return std::expected<void, E>{};
    }
    Result on_tick_start(Shared) const override { co_return std::expected<void, E>{}; }
    Result on_tick_end(Shared state) const override {
        co_await stop_monitoring(std::move(state));
        co_return std::expected<void, E>{};
    }
    Result on_register(Shared, application_loop::RuntimeHandle) const override { co_return std::expected<void, E>{}; }
    Result on_unregister(Shared) const override { co_return std::expected<void, E>{}; }
    std::string id() const override { return id_; }
    // The buses it drains wake a loop that waits for work.
    std::optional<application_loop::Duration> next_tick_within() const override { return std::nullopt; }

private:
    std::string id_;
    std::shared_ptr<PipelineEventHandler> handler_;
};

// For `ApplicationLoopExtV2` loops (the media stream manager's). That loop
// does not run on_tick_end: its owner awaits `on_tick_end` (or
// `stop_monitoring`) itself when it stops.
template <typename S>
requires MonitoredState<S>
class PipelineMonitorV2 final : public application_loop::app_loop_v2::TickableObjectV2<S> {
public:
    using Result = typename application_loop::app_loop_v2::TickableObjectV2<S>::Result;

    PipelineMonitorV2(std::string id, std::shared_ptr<PipelineEventHandler> handler)
        : id_(std::move(id)), handler_(std::move(handler)) {}

    Result post_tick(application_loop::app_loop_v2::Duration,
                     application_loop::app_loop_v2::SharedData<S> state) override {
        co_await handle_messages(std::move(state), *handler_);
        co_return AppResult<void>{};
    }
    Result on_tick_end(application_loop::app_loop_v2::SharedData<S> state) override {
        co_await stop_monitoring(std::move(state));
        co_return AppResult<void>{};
    }
    std::string id() const override { return id_; }

private:
    std::string id_;
    std::shared_ptr<PipelineEventHandler> handler_;
};

}  // namespace shared_lib::gst::pipeline::monitor
