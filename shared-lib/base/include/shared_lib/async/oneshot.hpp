#pragma once

// A one-shot channel: one value from a sender on any thread to a receiver in
// a coroutine on any executor. Both ends are move-only; `send` consumes the
// sender, so at most one value ever crosses.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "shared_lib/async/wait_queue.hpp"

namespace shared_lib::async {

enum class RecvError {
    Empty,    // nothing there yet (only from the `try_` forms)
    Closed,   // the other side went away (for a one-shot: without sending)
    Timeout,  // the deadline came first
};

namespace detail {
template <typename T>
struct OneShotState {
    WaitQueue queue;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // Hands the value to the receiver and wakes it. When the receiver is gone
    // the value is dropped and false comes back.
    bool send(T value) && {
        auto state = std::move(state_);
        if (!state) return false;
        std::unique_lock lock(state->queue.mutex());
        state->sender_alive = false;
        if (!state->receiver_alive) return false;
        state->value.emplace(std::move(value));
        state->queue.wake(lock);
        return true;
    }

    // True when the receiver has been dropped.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->queue.mutex());
        return !state_->receiver_alive;
    }

private:
    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->queue.mutex());
        state_->sender_alive = false;
        state_->queue.wake(lock);
        lock.unlock();
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { close(); }

    // The value, or `Closed` when the sender went without sending (or the
    // value was already taken).
    boost::asio::awaitable<std::expected<T, RecvError>> receive() {
        auto state = state_;
        if (!state) co_return std::unexpected(RecvError::Closed);
        co_await state->queue.wait([&] { return ready(*state); });
        co_return take(*state);
    }

    // As `receive`, or `Timeout` once `deadline` (steady clock) has passed.
    boost::asio::awaitable<std::expected<T, RecvError>> receive_until(std::chrono::steady_clock::time_point deadline) {
        auto state = state_;
        if (!state) co_return std::unexpected(RecvError::Closed);
        bool came = co_await state->queue.wait_until([&] { return ready(*state); }, deadline);
        if (!came) co_return std::unexpected(RecvError::Timeout);
        co_return take(*state);
    }

    // Without waiting: the value if it has come, else `Empty` or `Closed`.
    std::expected<T, RecvError> try_receive() {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::lock_guard lock(state_->queue.mutex());
        if (!ready(*state_)) return std::unexpected(RecvError::Empty);
        return take_locked(*state_);
    }

private:
    static bool ready(const detail::OneShotState<T>& s) { return s.value.has_value() || !s.sender_alive; }
    static std::expected<T, RecvError> take_locked(detail::OneShotState<T>& s) {
        if (!s.value) return std::unexpected(RecvError::Closed);
        std::expected<T, RecvError> out(std::move(*s.value));
        s.value.reset();
        return out;
    }
    static std::expected<T, RecvError> take(detail::OneShotState<T>& s) {
        std::lock_guard lock(s.queue.mutex());
        return take_locked(s);
    }
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->queue.mutex());
            state_->receiver_alive = false;
            state_->value.reset();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot_channel() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace shared_lib::async
