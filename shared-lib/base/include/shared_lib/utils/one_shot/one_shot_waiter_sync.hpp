#pragma once

// A one-shot signal that a plain (non-async) callback fires and a coroutine
// awaits for at most one second. Copies share both ends: move one copy into
// the callback (which may run on any thread, e.g. a GStreamer streaming
// thread) and wait on another. Good for one signal and one wait.
//
// The copies other than the waiting one are the possible senders: when all of
// them are gone before a value was sent, the wait ends at once with a
// `Disconnected` error instead of running into its time limit.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::utils::one_shot {

inline constexpr std::string_view kLogTarget = "shared_lib::utils::one_shot";

namespace detail {
void log_send_failed();
AppError receiver_taken_error();
AppError timeout_error();
AppError sender_dropped_error();
}  // namespace detail

template <typename T>
class OneShotWaiterSync {
public:
    OneShotWaiterSync() {
        auto [tx, rx] = async::oneshot_channel<T>();
        sender_ = std::make_shared<SenderSlot>();
        sender_->sender.emplace(std::move(tx));
        receiver_ = std::make_shared<async::Mutex<std::optional<async::OneShotReceiver<T>>>>(std::move(rx));
    }
    OneShotWaiterSync(const OneShotWaiterSync& other) : sender_(other.sender_), receiver_(other.receiver_) {
        std::lock_guard lock(sender_->mutex);
        ++sender_->copies;
        sender_->was_shared = true;
    }
    OneShotWaiterSync(OneShotWaiterSync&&) noexcept = default;
    OneShotWaiterSync& operator=(const OneShotWaiterSync&) = delete;
    OneShotWaiterSync& operator=(OneShotWaiterSync&&) = delete;
    ~OneShotWaiterSync() {
        if (!sender_) return;
        std::lock_guard lock(sender_->mutex);
        --sender_->copies;
        sender_->drop_sender_if_orphaned();
    }

    // Fires the signal. Later sends are ignored; when the waiting side is gone
    // the error record "Failed to send value on oneshot channel" is written.
    void send(T value) const {
        std::lock_guard lock(sender_->mutex);
        if (!sender_->sender) return;
        auto sender = std::move(*sender_->sender);
        sender_->sender.reset();
        if (!std::move(sender).send(std::move(value))) detail::log_send_failed();
    }

    // The value; or "Timeout waiting for oneshot channel" (`Timeout`) after
    // the time limit; or `Disconnected` when every possible sender is gone;
    // or "Failed to get receiver from oneshot channel" on a second wait.
    boost::asio::awaitable<AppResult<T>> wait() const {
        auto receiver_slot = receiver_;
        auto sender_slot = sender_;
        auto guard = co_await receiver_slot->lock();
        if (!*guard) co_return std::unexpected(detail::receiver_taken_error());
        auto receiver = std::move(**guard);
        guard->reset();
        {
            std::lock_guard lock(sender_slot->mutex);
            sender_slot->waiting = true;
            sender_slot->drop_sender_if_orphaned();
        }
        auto got = co_await receiver.receive_until(std::chrono::steady_clock::now() + timeout_);
        {
            std::lock_guard lock(sender_slot->mutex);
            sender_slot->waiting = false;
        }
        if (got) co_return std::move(*got);
        if (got.error() == async::RecvError::Closed) co_return std::unexpected(detail::sender_dropped_error());
        co_return std::unexpected(detail::timeout_error());
    }

    std::chrono::nanoseconds timeout() const { return timeout_; }

private:
    struct SenderSlot {
        std::mutex mutex;
        std::optional<async::OneShotSender<T>> sender;
        std::size_t copies = 1;
        bool was_shared = false;
        bool waiting = false;

        // With `mutex` held: the waiting copy is the only one left of copies
        // that were shared out, so nobody can send any more.
        void drop_sender_if_orphaned() {
            if (waiting && copies == 1 && was_shared) sender.reset();
        }
    };

    std::shared_ptr<SenderSlot> sender_;
    std::shared_ptr<async::Mutex<std::optional<async::OneShotReceiver<T>>>> receiver_;
    std::chrono::nanoseconds timeout_ = std::chrono::seconds(1);
};

}  // namespace shared_lib::utils::one_shot
