#pragma once

// The guards of the async read-write lock and mutex, and the lock core that
// they release. A guard is move-only and releases its access when it goes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <utility>

#include "shared_lib/async/wait_queue.hpp"

namespace shared_lib::async::detail {

// Readers share, a writer excludes everyone. Waiters are served in arrival
// order: a reader that comes while a writer waits queues behind that writer.
class RwLockCore {
public:
    boost::asio::awaitable<void> lock_shared();
    boost::asio::awaitable<void> lock();
    // As `lock`, giving up at `deadline`: false when it was not had by then.
    boost::asio::awaitable<bool> lock_until(std::chrono::steady_clock::time_point deadline);
    bool try_lock_shared();
    bool try_lock();
    void unlock_shared();
    void unlock();
    // The writer becomes one reader, without a moment in which anyone else
    // could take the lock; readers waiting at the head of the queue join it.
    void downgrade();

private:
    bool can_share() const { return !writer_; }
    bool can_own() const { return !writer_ && readers_ == 0; }

    WaitQueue queue_;
    std::size_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace shared_lib::async::detail

namespace shared_lib::async {

template <typename T>
class ReadGuard {
public:
    ReadGuard(detail::RwLockCore& core, const T& value) : core_(&core), value_(&value) {}
    ReadGuard(ReadGuard&& other) noexcept : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::exchange(other.core_, nullptr);
            value_ = other.value_;
        }
        return *this;
    }
    ~ReadGuard() { release(); }

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

    // Gives the access back before the guard goes.
    void release() {
        if (core_) std::exchange(core_, nullptr)->unlock_shared();
    }

private:
    detail::RwLockCore* core_;
    const T* value_;
};

// Exclusive access (the write guard of the read-write lock, and the mutex's
// guard).
template <typename T>
class WriteGuard {
public:
    WriteGuard(detail::RwLockCore& core, T& value) : core_(&core), value_(&value) {}
    WriteGuard(WriteGuard&& other) noexcept : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::exchange(other.core_, nullptr);
            value_ = other.value_;
        }
        return *this;
    }
    ~WriteGuard() { release(); }

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    void release() {
        if (core_) std::exchange(core_, nullptr)->unlock();
    }

    // For the write guard of a read-write lock: keeps a shared hold on the
    // value and lets other readers in, while writers still wait.
    ReadGuard<T> downgrade() && {
        auto* core = std::exchange(core_, nullptr);
        core->downgrade();
        return ReadGuard<T>(*core, *value_);
    }

private:
    detail::RwLockCore* core_;
    T* value_;
};

}  // namespace shared_lib::async
