#pragma once

// Work that may block in the kernel for as long as it likes (an `open()` of
// a FIFO with no writer, a file on a network mount that stopped answering),
// run on a thread of its own so that only that thread waits, and awaited
// with a deadline.
//
// Thread contract: awaited from a coroutine on any executor; the work runs
// on a new detached thread, one per call, so that no call ever waits behind
// another's. Past the deadline the awaiting side answers `Timeout` and the
// thread is left to finish alone: the value it then answers is destroyed on
// that thread. The work must therefore own (or share) everything it touches.

#include <chrono>
#include <expected>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/async/oneshot.hpp"

namespace shared_lib::async {

template <typename Work>
boost::asio::awaitable<std::expected<std::invoke_result_t<Work&>, RecvError>> on_own_thread(
    Work work, std::chrono::steady_clock::time_point deadline) {
    using T = std::invoke_result_t<Work&>;
    auto [sender, receiver] = oneshot_channel<T>();
    std::thread([work = std::move(work), sender = std::move(sender)]() mutable {
        std::move(sender).send(work());
    }).detach();
    co_return co_await receiver.receive_until(deadline);
}

}  // namespace shared_lib::async
