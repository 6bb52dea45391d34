/*
 * State changes of an asynchronous reader-writer lock: waiting, trying and releasing all work on
 * the same reader count and writer flag under the queue's mutex, and a release wakes the queue
 * before letting go of it.
 */
#include "shared_lib/async/lock_guards.hpp"

namespace shared_lib::async::detail {

boost::asio::awaitable<void> RwLockCore::lock_shared() {
    // The attempt tests and takes the lock in one step, so nobody can grab it between the wake and
    // the coroutine's resumption.
    co_await queue_.wait([this] {
        if (!can_share()) return false;
        ++readers_;
        return true;
    });
}

boost::asio::awaitable<void> RwLockCore::lock() {
    co_await queue_.wait([this] {
        if (!can_own()) return false;
        writer_ = true;
        return true;
    });
}

boost::asio::awaitable<bool> RwLockCore::lock_until(std::chrono::steady_clock::time_point deadline) {
    co_return co_await queue_.wait_until(
        [this] {
            if (!can_own()) return false;
            writer_ = true;
            return true;
        },
        deadline);
}

bool RwLockCore::try_lock_shared() {
    std::unique_lock lock(queue_.mutex());
    // A try never overtakes those already queued, even when the lock itself could be taken.
    if (queue_.has_waiters(lock) || !can_share()) return false;
    ++readers_;
    return true;
}

bool RwLockCore::try_lock() {
    std::unique_lock lock(queue_.mutex());
    if (queue_.has_waiters(lock) || !can_own()) return false;
    writer_ = true;
    return true;
}

void RwLockCore::unlock_shared() {
    std::unique_lock lock(queue_.mutex());
    --readers_;
    queue_.wake(lock);
}

void RwLockCore::downgrade() {
    std::unique_lock lock(queue_.mutex());
    // Both changes happen under one hold of the mutex, so no writer gets in between.
    writer_ = false;
    ++readers_;
    queue_.wake(lock);
}

void RwLockCore::unlock() {
    std::unique_lock lock(queue_.mutex());
    writer_ = false;
    queue_.wake(lock);
}

}  // namespace shared_lib::async::detail
