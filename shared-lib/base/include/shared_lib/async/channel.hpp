#pragma once

// An unbounded multi-producer, single-consumer channel. Senders are copyable
// and may send from any thread without waiting; the one receiver awaits in a
// coroutine on any executor or drains without waiting. The channel closes when
// every sender is gone or the receiver closes it; values already queued can
// still be drained after the senders are gone.

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/async/wait_queue.hpp"

namespace shared_lib::async {

namespace detail {
template <typename T>
struct ChannelState {
    WaitQueue queue;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_open = true;
};
}  // namespace detail

template <typename T>
class UnboundedSender {
public:
    explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->queue.mutex());
            ++state_->senders;
        }
    }
    UnboundedSender(UnboundedSender&&) noexcept = default;
    UnboundedSender& operator=(UnboundedSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~UnboundedSender() { release(); }

    // Queues the value and wakes the receiver. False (value dropped) when the
    // receiver is gone or has closed the channel.
    bool send(T value) const {
        if (!state_) return false;
        std::unique_lock lock(state_->queue.mutex());
        if (!state_->receiver_open) return false;
        state_->items.push_back(std::move(value));
        state_->queue.wake(lock);
        return true;
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->queue.mutex());
        return !state_->receiver_open;
    }

private:
    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->queue.mutex());
        if (--state_->senders == 0) state_->queue.wake(lock);
        lock.unlock();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class UnboundedReceiver {
public:
    explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
    UnboundedReceiver& operator=(UnboundedReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~UnboundedReceiver() {
        if (!state_) return;
        close();
        std::lock_guard lock(state_->queue.mutex());
        state_->items.clear();
    }

    // The next value in sending order; nullopt once the channel is closed and
    // drained.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        std::optional<T> out;
        co_await state->queue.wait([&] {
            if (!state->items.empty()) {
                out.emplace(std::move(state->items.front()));
                state->items.pop_front();
                return true;
            }
            return state->senders == 0 || !state->receiver_open;
        });
        co_return out;
    }

    // Completes once a value is queued or the channel is closed; takes
    // nothing, so abandoning the wait (an asio cancellation) loses nothing.
    // The wait holds the channel, not the receiver: it may outlive it.
    boost::asio::awaitable<void> ready() const { return wait_ready(state_); }

    // The next value without waiting: `Empty` when none is queued yet,
    // `Closed` when none is queued and none can come any more.
    std::expected<T, RecvError> try_receive() {
        std::lock_guard lock(state_->queue.mutex());
        if (!state_->items.empty()) {
            std::expected<T, RecvError> out(std::move(state_->items.front()));
            state_->items.pop_front();
            return out;
        }
        if (state_->senders == 0 || !state_->receiver_open) return std::unexpected(RecvError::Closed);
        return std::unexpected(RecvError::Empty);
    }

    // Refuses further sends; what is queued can still be drained.
    void close() {
        std::unique_lock lock(state_->queue.mutex());
        state_->receiver_open = false;
        state_->queue.wake(lock);
    }

private:
    static boost::asio::awaitable<void> wait_ready(std::shared_ptr<detail::ChannelState<T>> state) {
        co_await state->queue.wait(
            [&] { return !state->items.empty() || state->senders == 0 || !state->receiver_open; });
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace shared_lib::async
