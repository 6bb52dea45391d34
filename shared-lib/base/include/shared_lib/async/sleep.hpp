#pragma once

// A wait of a given length, as a value: code that paces itself (retry and
// reconnect backoff) waits through a `Sleep` it was handed, the real clock
// when it was handed none, so that a test can hand in a clock of its own and
// check the schedule of waits without waiting.
//
// Thread contract: awaited from a coroutine; completes on that coroutine's
// executor. Cancelling the awaiting coroutine (an asio cancellation signal,
// e.g. the losing side of `||`) ends the wait with asio's
// `operation_aborted`.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace shared_lib::async {

using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// The real clock: a steady timer on the awaiting coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// `sleep` when one was handed in, else the real clock.
boost::asio::awaitable<void> sleep_with(const Sleep& sleep, std::chrono::milliseconds duration);

}  // namespace shared_lib::async
