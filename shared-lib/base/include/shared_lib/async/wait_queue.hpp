#pragma once

// The one waiting mechanism under every primitive of the async kit: a queue of
// parked coroutines, each with an attempt (run under the queue's mutex) that
// either succeeds, and so ends the wait, or fails and leaves it parked.
//
// Thread contract: everything here may be called from any thread. A parked
// coroutine is resumed through its own executor (never inline in the thread
// that woke it) and keeps that executor's work counted while parked.
//
// Shutdown: a parked wait is registered with the execution context of its
// coroutine's executor, as the context's own timers and sockets are. When
// that context shuts down (its `Runtime` or io_context goes), every
// wait parked on it is taken out of its queue and its handler destroyed, so
// the coroutine's frame unwinds there instead of living on in the queue of a
// primitive that the frame itself keeps alive. A wake that comes after the
// shutdown finds nothing to resume; a wait begun after it never starts.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace shared_lib::async {

namespace detail {

class WaitQueue {
public:
    enum class Order {
        // Waiters are tried in arrival order and the first that cannot go on
        // holds back everyone behind it (locks: no overtaking).
        Fifo,
        // Every waiter is tried at each wake (one waiter per receiver).
        All,
    };

    explicit WaitQueue(Order order = Order::Fifo);
    ~WaitQueue();
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // Guards the queue and the state of the primitive that owns it; attempts
    // run with it held and must not block or call back into the primitive.
    std::mutex& mutex();

    // Runs `attempt` at once when nobody waits ahead (or in `All` order) and
    // after every wake, until it succeeds. A wait whose coroutine is cancelled
    // (its cancellation slot fires) ends with the runtime's operation_aborted
    // exception, as the runtime's own operations do; so does a wait still
    // parked when the queue is destroyed.
    boost::asio::awaitable<void> wait(std::function<bool()> attempt);

    // As `wait`, giving up at `deadline` (steady clock): true when the attempt
    // succeeded, false when the deadline came first. An attempt that succeeded
    // in the same instant as the deadline counts as done, so nothing it took is
    // lost.
    boost::asio::awaitable<bool> wait_until(std::function<bool()> attempt,
                                            std::chrono::steady_clock::time_point deadline);

    // After changing the guarded state (with `mutex()` held through `lock`):
    // retries the parked attempts and resumes those that succeed.
    void wake(std::unique_lock<std::mutex>& lock);

    // With `mutex()` held: whether anyone is parked (a newcomer that may not
    // overtake them must queue).
    bool has_waiters(const std::unique_lock<std::mutex>& lock) const;

    struct Node;
    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace detail
}  // namespace shared_lib::async
