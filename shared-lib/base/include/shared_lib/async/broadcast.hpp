#pragma once

// A broadcast channel: every value sent reaches every receiver subscribed at
// the time. The channel keeps the last `capacity` values; a receiver that
// falls further behind loses the oldest ones and is told how many it missed
// (`Lagged`), then goes on with the oldest value still kept. Senders never
// wait. Values are copied to each receiver, so T must be copyable.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <utility>

#include "shared_lib/async/wait_queue.hpp"

namespace shared_lib::async {

struct BroadcastRecvError {
    enum class Kind {
        Empty,   // nothing new yet (only from `try_receive`)
        Closed,  // every sender is gone and everything was received
        Lagged,  // `missed` values were overwritten before this receiver got them
    };
    Kind kind;
    std::uint64_t missed = 0;

    bool operator==(const BroadcastRecvError&) const = default;
};

namespace detail {
template <typename T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    WaitQueue queue{WaitQueue::Order::All};
    std::size_t capacity;
    std::deque<T> kept;
    std::uint64_t first_kept = 0;  // sequence number of kept.front()
    std::size_t senders = 1;
    std::size_t receivers = 0;

    std::uint64_t next_sequence() const { return first_kept + kept.size(); }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // A new receiver of the same channel that sees values sent from now on.
    BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

    // The next value, or `Lagged` (then the next call goes on with the oldest
    // kept value), or `Closed`.
    boost::asio::awaitable<std::expected<T, BroadcastRecvError>> receive() {
        auto state = state_;
        std::expected<T, BroadcastRecvError> out = std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Empty});
        co_await state->queue.wait([&] {
            out = take_locked();
            return out || out.error().kind != BroadcastRecvError::Kind::Empty;
        });
        co_return out;
    }

    std::expected<T, BroadcastRecvError> try_receive() {
        std::lock_guard lock(state_->queue.mutex());
        return take_locked();
    }

private:
    template <typename U>
    friend class BroadcastSender;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->queue.mutex());
        ++state_->receivers;
        next_ = state_->next_sequence();
    }

    std::expected<T, BroadcastRecvError> take_locked() {
        auto& s = *state_;
        if (next_ < s.first_kept) {
            std::uint64_t missed = s.first_kept - next_;
            next_ = s.first_kept;
            return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
        }
        if (next_ < s.next_sequence()) return s.kept[static_cast<std::size_t>(next_++ - s.first_kept)];
        if (s.senders == 0) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
        return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Empty});
    }

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->queue.mutex());
        --state_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
public:
    // A channel that keeps the last `capacity` values (at least one).
    explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->queue.mutex());
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (!state_) return;
        std::unique_lock lock(state_->queue.mutex());
        if (--state_->senders == 0) state_->queue.wake(lock);
    }

    // Sends to every current receiver; returns how many there are (with none,
    // the value is dropped).
    std::size_t send(T value) const {
        std::unique_lock lock(state_->queue.mutex());
        if (state_->receivers == 0) return 0;
        state_->kept.push_back(std::move(value));
        if (state_->kept.size() > state_->capacity) {
            state_->kept.pop_front();
            ++state_->first_kept;
        }
        state_->queue.wake(lock);
        return state_->receivers;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->queue.mutex());
        return state_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace shared_lib::async
