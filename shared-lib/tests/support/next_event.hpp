/*
 * Pulls events from a broadcast receiver, from plain blocking test code, until one satisfies a
 * predicate or the time is up. Each round runs a single receive on its own short-lived context.
 */
#pragma once

// Waiting for one event of the media stream manager's app side.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "shared_lib/async/broadcast.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"

namespace test_support {

using shared_lib::media_stream::events::AppEvent;
using namespace std::chrono_literals;
namespace async = shared_lib::async;

// The next event the predicate accepts, awaited for at most `limit`.
inline std::optional<AppEvent> next_event(async::BroadcastReceiver<AppEvent>& rx,
                                          const std::function<bool(const AppEvent&)>& want,
                                          std::chrono::milliseconds limit = 15s) {
    // Fixed once for all rounds, so a stream of unwanted events cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // New for each round, because a context that has run out of work is stopped and would not
        // run again without a restart.
        boost::asio::io_context ctx;
        std::optional<std::expected<AppEvent, async::BroadcastRecvError>> got;
        boost::asio::co_spawn(
            ctx, [&]() -> boost::asio::awaitable<void> { got = co_await rx.receive(); }, boost::asio::detached);
        ctx.run_for(deadline - std::chrono::steady_clock::now());
        // Still empty when `run_for` came to the deadline before the receive finished.
        if (!got) return std::nullopt;
        if (!*got) {
            // Lagging means only that some events were missed, so receiving goes on; any other
            // error ends the wait.
            if ((*got).error().kind == async::BroadcastRecvError::Kind::Lagged) continue;
            return std::nullopt;
        }
        // A rejected event has been taken from the receiver and is dropped, so a later call will
        // not see it.
        if (want(**got)) return **got;
    }
    return std::nullopt;
}

}  // namespace test_support
