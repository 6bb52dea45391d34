#pragma once

// The reply slot of a request to an engine: the requester keeps the
// `NotifyReceiver` and awaits it; the engine's loop answers through the
// `NotifySender` with a value or an `AppError`. Both ends are move-only; the
// sender may answer from any thread, the receiver awaits on any executor.

#include <chrono>
#include <utility>

#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::utils::sync {

// The generic error "Failed to receive notification, channel closed" (code
// `Error`), logged once as it is built.
AppError notification_channel_closed();
// The generic error "Timed out waiting for notification" (code `Timeout`).
AppError notification_timed_out();

template <typename T>
class NotifySender {
public:
    explicit NotifySender(async::OneShotSender<AppResult<T>> inner) : inner_(std::move(inner)) {}

    // Hands the result over; when the receiver is gone it is dropped without
    // a word.
    void send(AppResult<T> result) && { (void)std::move(inner_).send(std::move(result)); }

private:
    async::OneShotSender<AppResult<T>> inner_;
};

template <typename T>
class NotifyReceiver {
public:
    explicit NotifyReceiver(async::OneShotReceiver<AppResult<T>> inner) : inner_(std::move(inner)) {}

    // The result that was sent, unchanged; the channel-closed error when the
    // sender went without answering. Awaited once.
    boost::asio::awaitable<AppResult<T>> receive() {
        auto got = co_await inner_.receive();
        if (!got) co_return std::unexpected(notification_channel_closed());
        co_return std::move(*got);
    }

    // As `receive`, or a logged Timeout error "Timed out waiting for
    // notification" when no answer came within `limit`.
    boost::asio::awaitable<AppResult<T>> receive_within(std::chrono::steady_clock::duration limit) {
        auto got = co_await inner_.receive_until(std::chrono::steady_clock::now() + limit);
        if (!got) {
            if (got.error() == async::RecvError::Timeout) co_return std::unexpected(notification_timed_out());
            co_return std::unexpected(notification_channel_closed());
        }
        co_return std::move(*got);
    }

private:
    async::OneShotReceiver<AppResult<T>> inner_;
};

template <typename T>
std::pair<NotifySender<T>, NotifyReceiver<T>> notify_channel() {
    auto [tx, rx] = async::oneshot_channel<AppResult<T>>();
    return {NotifySender<T>(std::move(tx)), NotifyReceiver<T>(std::move(rx))};
}

}  // namespace shared_lib::utils::sync
