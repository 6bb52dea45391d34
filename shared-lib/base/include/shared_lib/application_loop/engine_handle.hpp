#pragma once

// The handle through which an engine's facade sends it requests: a request
// puts one message with its reply slot on the engine's unbounded channel and
// hands the slot's receiving half back at once; the engine's loop answers it
// from its message hook. A caller may drop the receiver; the request is still
// carried out. On a closed channel the message is dropped and the answer is
// the engine's own "channel closed" error, built (and so logged) only then.
//
// Threads: requests from any thread, never waiting.

#include <memory>
#include <utility>

#include "shared_lib/application_loop/app_timer/app_timer.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"

namespace shared_lib::application_loop {

template <typename Message>
class EngineHandle {
public:
    using ClosedError = AppError (*)();

    // With a `wakeup`, every request starts the loop's next iteration at once
    // instead of waiting out the period.
    EngineHandle(async::UnboundedSender<Message> sender, ClosedError closed_error,
                 std::shared_ptr<app_timer::Wakeup> wakeup = nullptr)
        : sender_(std::move(sender)), closed_error_(closed_error), wakeup_(std::move(wakeup)) {}

    // Queues the message and hands back `receiver`; a closed channel answers
    // through a fresh receiver.
    template <typename T>
    utils::sync::NotifyReceiver<T> send(Message message, utils::sync::NotifyReceiver<T> receiver) const {
        if (sender_.send(std::move(message))) {
            if (wakeup_) wakeup_->wake();
            return receiver;
        }
        auto [tx, rx] = utils::sync::notify_channel<T>();
        std::move(tx).send(std::unexpected(closed_error_()));
        return std::move(rx);
    }

    // `make` builds the message around a fresh reply slot.
    template <typename T, typename Make>
    utils::sync::NotifyReceiver<T> request(Make&& make) const {
        auto [reply, receiver] = utils::sync::notify_channel<T>();
        return send<T>(Message(std::forward<Make>(make)(std::move(reply))), std::move(receiver));
    }

private:
    async::UnboundedSender<Message> sender_;
    ClosedError closed_error_;
    std::shared_ptr<app_timer::Wakeup> wakeup_;
};

}  // namespace shared_lib::application_loop
