/*
 * Carries the client from its first token request to its end as a loop over a variant of states.
 * `step` does the current state's work and returns a successor, or nothing to go on in the same
 * state; `run` alone replaces the state. The connect address passes from the token step into
 * `ConnectingState`, on to `ConnectedState` and back on a reconnect, so a new token is fetched
 * only when an attempt asks for one.
 */
#pragma once

// The client's state machine: GetToken → Connecting ⇄ Connected → Closed.
// Each step of `run` is one token request, one connection attempt or one
// event of an open connection.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/ws/state/connected.hpp"
#include "shared_lib/ws/state/connecting.hpp"
#include "shared_lib/ws/state/context.hpp"
#include "shared_lib/ws/state/get_token.hpp"

namespace shared_lib::ws::state {

struct GetTokenState {};
struct ConnectingState {
    std::string url;  // the complete connect address, token included
};
struct ClosedState {};

template <typename In, typename Out>
using State = std::variant<GetTokenState, ConnectingState, ConnectedState<In, Out>, ClosedState>;

template <typename In, typename Out>
class StateMachine {
public:
    explicit StateMachine(std::unique_ptr<Context<In, Out>> context) : context_(std::move(context)) {}

    // Runs the states to `Closed`, then reports `Disconnected` and releases
    // the context (handler, queue end, unacknowledged messages).
    static boost::asio::awaitable<void> run(std::unique_ptr<StateMachine> machine) {
        while (!std::holds_alternative<ClosedState>(machine->state_)) {
            auto next = co_await machine->step();
            // Replaced only once `step` has finished, because `step` holds references into the
            // current state. Leaving `ConnectedState` destroys its connection.
            if (next) machine->state_ = std::move(*next);
        }
        // The handler can still be told here, as the context lives until the machine goes with
        // this coroutine.
        machine->context_->update_status(types::WebSocketStatus::Disconnected);
    }

private:
    using S = State<In, Out>;

    boost::asio::awaitable<std::optional<S>> step() {
        Context<In, Out>& ctx = *context_;
        if (std::holds_alternative<GetTokenState>(state_)) {
            auto step = co_await get_token::token_step(ctx);
            if (step.cancelled) co_return S(ClosedState{});
            if (!step.response) co_return std::nullopt;
            co_await ctx.handler->on_client_id(std::move(step.response->client_id));
            co_return S(ConnectingState{get_token::connect_address(ctx, step.response->token)});
        }
        if (auto* connecting = std::get_if<ConnectingState>(&state_)) {
            auto attempt = co_await connecting::attempt_connect(ctx, connecting->url);
            using Outcome = connecting::Attempt::Outcome;
            switch (attempt.outcome) {
                case Outcome::Retry: co_return std::nullopt;
                case Outcome::NewToken: co_return S(GetTokenState{});
                case Outcome::Closed: co_return S(ClosedState{});
                case Outcome::Connected: break;
            }
            // Awaited before the connected state is made, so what the handler queues for `first`
            // is there when `next` drains it, and a slow handler uses up none of the heartbeat
            // timeout.
            co_await ctx.handler->on_connect();
            ctx.on_heartbeat();
            co_return S(std::in_place_type<ConnectedState<In, Out>>, std::move(attempt.connection), connecting->url,
                        ctx);
        }
        auto& connected = std::get<ConnectedState<In, Out>>(state_);
        switch (co_await connected.next(ctx)) {
            case connected::Next::Stay: co_return std::nullopt;
            case connected::Next::Reconnect: co_return S(ConnectingState{connected.url()});
            case connected::Next::Close: co_return S(ClosedState{});
        }
        co_return std::nullopt;
    }

    // Declared before `state_` and so destroyed after it: an open connection's watch refers to the
    // context's outbound queue.
    std::unique_ptr<Context<In, Out>> context_;
    S state_{GetTokenState{}};
};

}  // namespace shared_lib::ws::state
