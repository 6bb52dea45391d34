#pragma once

// An async read-write lock around a value, usable from coroutines on any
// executor: waiting never blocks a thread, and waiters are served in arrival
// order (a reader that comes while a writer waits queues behind it). The lock
// must outlive its guards.

#include <optional>
#include <utility>

#include "shared_lib/async/lock_guards.hpp"

namespace shared_lib::async {

// Read access only: a holder of the lock can be handed it as an `RLock` and
// then cannot write through it. Offered to callers as `utils::sync::RLock`.
template <typename T>
class RLock {
public:
    virtual ~RLock() = default;
    // Waits while a writer holds or waits for the lock.
    virtual boost::asio::awaitable<ReadGuard<T>> read() = 0;
};

template <typename T>
class RwLock final : public RLock<T> {
public:
    template <typename... Args>
    explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    boost::asio::awaitable<ReadGuard<T>> read() override {
        if (!core_.try_lock_shared()) co_await core_.lock_shared();
        co_return ReadGuard<T>(core_, value_);
    }
    boost::asio::awaitable<WriteGuard<T>> write() {
        if (!core_.try_lock()) co_await core_.lock();
        co_return WriteGuard<T>(core_, value_);
    }
    // Nothing when the write access could not be had by `deadline`.
    boost::asio::awaitable<std::optional<WriteGuard<T>>> write_until(std::chrono::steady_clock::time_point deadline) {
        if (!core_.try_lock()) {
            bool locked = co_await core_.lock_until(deadline);
            if (!locked) co_return std::nullopt;
        }
        co_return WriteGuard<T>(core_, value_);
    }
    // Without waiting; nothing when the access cannot be had at once (or a
    // waiter is ahead).
    std::optional<ReadGuard<T>> try_read() {
        if (!core_.try_lock_shared()) return std::nullopt;
        return ReadGuard<T>(core_, value_);
    }
    std::optional<WriteGuard<T>> try_write() {
        if (!core_.try_lock()) return std::nullopt;
        return WriteGuard<T>(core_, value_);
    }

private:
    detail::RwLockCore core_;
    T value_;
};

// An async mutex around a value: exclusive access, waiters in arrival order.
template <typename T>
class Mutex {
public:
    template <typename... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    boost::asio::awaitable<WriteGuard<T>> lock() {
        if (!core_.try_lock()) co_await core_.lock();
        co_return WriteGuard<T>(core_, value_);
    }
    std::optional<WriteGuard<T>> try_lock() {
        if (!core_.try_lock()) return std::nullopt;
        return WriteGuard<T>(core_, value_);
    }

private:
    detail::RwLockCore core_;
    T value_;
};

}  // namespace shared_lib::async
