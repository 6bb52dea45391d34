#pragma once

// The self-reconnecting JSON websocket client of the service. `WebSocket` is
// the owner's handle; the client itself is one task on the given executor
// that fetches a session token, connects with backoff, keeps the connection
// alive, writes every outbound message until the service acknowledges it and
// hands every new inbound message to the owner's `Handler`, once.
//
// Thread contract: the handle may be used from any thread. Sending never
// waits. Dropping the handle (or cancelling `cancel()`) ends the task: a
// token request in flight is abandoned, an open connection is closed with
// code 1000; a backoff wait in progress is finished first. When the
// executor's runtime goes first, the task goes with it wherever it waits (its
// socket closed without a closing handshake, its handler destroyed); the
// handle may outlive it, and what it sends then is logged as lost.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "shared_lib/async/cancellation_token.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"
#include "shared_lib/ws/config.hpp"
#include "shared_lib/ws/state/context.hpp"
#include "shared_lib/ws/state/state.hpp"
#include "shared_lib/ws/types.hpp"

namespace shared_lib::ws {

template <typename In, typename Out>
class WebSocket {
public:
    // Starts the client on `executor` (a strand of it: the task's steps never
    // run in parallel) and returns at once; no network step is waited for.
    static std::unique_ptr<WebSocket> create(config::WebSocketConfig config, std::string client_id_private_key,
                                             std::string resource_id, state::AuthTokenFn get_auth_token,
                                             std::unique_ptr<types::Handler<In>> handler,
                                             boost::asio::any_io_executor executor) {
        auto [sender, receiver] = async::unbounded_channel<types::Message<Out>>();
        auto [first_sender, first_receiver] = async::unbounded_channel<types::Message<Out>>();
        async::CancellationToken cancel;
        auto context = std::make_unique<state::Context<In, Out>>(
            config, std::move(client_id_private_key), std::move(resource_id), std::move(get_auth_token), cancel,
            std::move(handler), std::move(receiver), std::move(first_receiver));
        std::unique_ptr<WebSocket> handle(new WebSocket(std::move(config), cancel, std::move(sender),
                                                        std::move(first_sender), context->status,
                                                        context->last_heartbeat));
        auto machine = std::make_unique<state::StateMachine<In, Out>>(std::move(context));
        boost::asio::co_spawn(boost::asio::make_strand(executor), state::StateMachine<In, Out>::run(std::move(machine)),
                              boost::asio::detached);
        return handle;
    }

    ~WebSocket() { cancel_.cancel(); }
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Queues the body under a fresh 24-character id.
    void send(Out body) const { send_message(types::Message<Out>{utils::rand::random_id(), std::move(body)}); }

    // Queues a message whose id the caller chose. After the task has ended
    // the message is logged as lost and dropped.
    void send_message(types::Message<Out> message) const {
        if (!outbound_.send(std::move(message))) logging::error(kLogTarget, "Channel closed (fatal)");
    }

    // Queues a message that the next connection writes before anything else
    // (before what `send_message` queued meanwhile and what waits for its
    // acknowledgement) and before the client reports `Connected`: the
    // handler's `on_connect` announces the client with it, so that whoever
    // hears that the client is back finds it announced, however much it
    // queued while the link was down. Kept for resending as any message is.
    void send_first(types::Message<Out> message) const {
        if (!first_.send(std::move(message))) logging::error(kLogTarget, "Channel closed (fatal)");
    }

    const config::WebSocketConfig& config() const { return config_; }
    const async::CancellationToken& cancel() const { return cancel_; }
    types::WebSocketStatus status() const { return static_cast<types::WebSocketStatus>(status_->load()); }
    // Wall-clock ms since 1970 of the last connect or inbound frame.
    std::uint64_t last_heartbeat() const { return last_heartbeat_->load(); }

private:
    WebSocket(config::WebSocketConfig config, async::CancellationToken cancel,
              async::UnboundedSender<types::Message<Out>> outbound, async::UnboundedSender<types::Message<Out>> first,
              state::StatusCell status, state::HeartbeatCell last_heartbeat)
        : config_(std::move(config)),
          cancel_(std::move(cancel)),
          outbound_(std::move(outbound)),
          first_(std::move(first)),
          status_(std::move(status)),
          last_heartbeat_(std::move(last_heartbeat)) {}

    config::WebSocketConfig config_;
    async::CancellationToken cancel_;
    async::UnboundedSender<types::Message<Out>> outbound_;
    async::UnboundedSender<types::Message<Out>> first_;
    state::StatusCell status_;
    state::HeartbeatCell last_heartbeat_;
};

}  // namespace shared_lib::ws
