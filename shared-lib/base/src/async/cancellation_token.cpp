/*
 * A one-way flag with a queue of coroutines waiting for it; nothing here resets the flag once it
 * is set.
 */
#include "shared_lib/async/cancellation_token.hpp"

#include <atomic>

#include "shared_lib/async/wait_queue.hpp"

namespace shared_lib::async {

struct CancellationToken::State {
    detail::WaitQueue queue{detail::WaitQueue::Order::All};
    std::atomic<bool> cancelled = false;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::unique_lock lock(state_->queue.mutex());
    // Set under the queue's mutex, so a waiter cannot test the flag, miss this wake and then park.
    state_->cancelled = true;
    state_->queue.wake(lock);
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    // Keeps the queue alive for the whole wait, even when the token goes first.
    auto state = state_;
    co_await state->queue.wait([&] { return state->cancelled.load(); });
}

}  // namespace shared_lib::async
