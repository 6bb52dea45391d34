#pragma once

// The "MediaStreamPipelineMonitor" object of the media stream manager's
// loop. Each post-tick drains the bus of every pipeline the state watches
// (errors, warnings, state changes and audio levels become media events),
// then the internal events that concern file playback: a file's new position
// or state reaches the web interface once for all the sources of that file
// stream, and scene changes and node activations tell a file's playback
// controller which nodes show it. When ticking ends every watch is dropped.
//
// Threads: runs on the manager's loop; the state is taken for reading per
// file update and for writing per node change, never across events.

#include <memory>
#include <string>

#include "shared_lib/application_loop/app_loop_v2/app_loop_v2.hpp"
#include "shared_lib/async/broadcast.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/manager/state/state.hpp"

namespace shared_lib::media_stream::manager::pipeline_monitor {

inline constexpr std::string_view kLogTarget = "shared_lib::media_stream::manager::pipeline_monitor";
inline constexpr std::string_view kPipelineMonitorId = "MediaStreamPipelineMonitor";

using State = state::MediaStreamManagerState;
using SharedState = application_loop::app_loop_v2::SharedData<State>;

class MediaStreamPipelineMonitor final : public application_loop::app_loop_v2::TickableObjectV2<State> {
public:
    MediaStreamPipelineMonitor(std::shared_ptr<events::MediaStreamEmitter> emitter,
                               async::BroadcastReceiver<events::InternalMediaStreamEvent> events)
        : emitter_(std::move(emitter)), events_(std::move(events)) {}

    Result post_tick(application_loop::app_loop_v2::Duration, SharedState state) override;
    Result on_tick_end(SharedState state) override;
    Result on_unregister(SharedState state) override;
    std::string id() const override { return std::string(kPipelineMonitorId); }
    // Its buses and events wake the loop.
    std::optional<application_loop::app_loop_v2::Duration> next_tick_within() const override { return std::nullopt; }

    boost::asio::awaitable<AppResult<void>> handle_media_stream_events(SharedState state);

private:
    std::shared_ptr<events::MediaStreamEmitter> emitter_;
    async::BroadcastReceiver<events::InternalMediaStreamEvent> events_;
};

}  // namespace shared_lib::media_stream::manager::pipeline_monitor
