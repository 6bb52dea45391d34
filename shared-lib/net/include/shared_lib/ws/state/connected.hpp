/*
 * Handles the events of one open websocket connection for the state machine, which calls `next`
 * again and again and acts on the result. The deadlines and `greeted_` belong to this connection,
 * while the queues, the unacknowledged messages and the received ids live in the context and carry
 * over to the next one. A message enters `unacked` before it is written and leaves it when an
 * acknowledgement with its id arrives; until then the resend timer has it written again.
 */
#pragma once

// The open connection: one event at a time out of six sources (cancellation,
// the outbound queue, the stream, the heartbeat deadline, the ping and the
// resend timers), chosen from a random start so that none starves the others.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/ws/connection.hpp"
#include "shared_lib/ws/state/context.hpp"
#include "shared_lib/ws/types.hpp"

namespace shared_lib::ws::state::connected {

inline constexpr std::string_view kLogTarget = "shared_lib::ws::state::connected";

// What an event leaves the client with.
enum class Next { Stay, Reconnect, Close };

// The "kind" tag tells the two shapes apart: an acknowledgement of id "a1" becomes an object with
// kind "ack" and id "a1", a message one with kind "msg", its id and its body.
template <typename Out>
AppResult<std::string> encode(const types::Outgoing<Out>& envelope) {
    return json::to_text(envelope);
}

// The "kind" member picks the alternative: "msg" gives a `Message<In>`, "ack" an `IncomingAck`. A
// failure comes back in the result, so `receive` can log it and keep the connection.
template <typename In>
json::ReadResult<types::Incoming<In>> decode(std::string_view text) {
    return json::from_text<types::Incoming<In>>(text);
}

}  // namespace shared_lib::ws::state::connected

namespace shared_lib::ws::state {

// Made anew for each connection and moved into the state machine's variant; the `Connection` sits
// behind a pointer, so its address holds across such moves.
template <typename In, typename Out>
class ConnectedState {
public:
    using Clock = std::chrono::steady_clock;
    using Next = connected::Next;

    // Made the moment the connection opened. Messages still unacknowledged
    // from an earlier connection are due for writing at once.
    ConnectedState(std::unique_ptr<Connection> stream, std::string url, const Context<In, Out>& ctx)
        : stream_(std::move(stream)), url_(std::move(url)) {
        // Both deadlines count from one monotonic instant: with a ping interval of 10000 and a
        // heartbeat timeout of 30000 they fall 10 s and 30 s from now.
        auto now = Clock::now();
        ping_due_ = now + ms(ctx.config.ping_interval_ms);
        heartbeat_due_ = now + ms(ctx.config.heartbeat_timeout_ms);
        if (!ctx.unacked.empty()) resend_due_ = now;
    }

    const std::string& url() const { return url_; }

    // Checks the sources without waiting, returns after the first one that was ready, and sleeps
    // only when a whole round found none.
    boost::asio::awaitable<Next> next(Context<In, Out>& ctx) {
        if (!greeted_) {
            // What must lead on a new connection goes out before the client
            // says it is connected and before anything queued meanwhile.
            greeted_ = true;
            // A failed write leaves the rest of `first` queued for the next connection, whose new
            // state greets again; the message that failed is already in `unacked`.
            if (auto next = co_await send_first(ctx); next != Next::Stay) co_return next;
        }
        ctx.update_status(types::WebSocketStatus::Connected);
        constexpr std::size_t kSources = 6;
        for (;;) {
            auto now = Clock::now();
            // Rotates the order of the checks: a start of 4 gives 4, 5, 0, 1, 2, 3.
            std::size_t start = ctx.rng.next_u32() % kSources;
            for (std::size_t k = 0; k < kSources; ++k) {
                switch ((start + k) % kSources) {
                    case 0:
                        if (ctx.cancel.is_cancelled()) co_return co_await close();
                        break;
                    case 1: {
                        auto message = ctx.outbound.try_receive();
                        if (message) co_return co_await send(ctx, std::move(*message));
                        // An empty queue is an error too, but not `Closed`, and falls through to
                        // the next source.
                        if (message.error() == async::RecvError::Closed) {
                            // A dropped handle has cancelled too: close as for cancellation.
                            if (ctx.cancel.is_cancelled()) co_return co_await close();
                            logging::error(connected::kLogTarget,
                                           "Outbound message channel closed before cancellation");
                            co_return Next::Close;
                        }
                        break;
                    }
                    case 2:
                        if (stream_->has_inbound()) {
                            InboundItem item = stream_->take_inbound();
                            co_return co_await receive(ctx, std::move(item));
                        }
                        break;
                    case 3:
                        if (now >= heartbeat_due_) {
                            logging::error(connected::kLogTarget, "Heartbeat timeout");
                            co_return Next::Reconnect;
                        }
                        break;
                    case 4:
                        if (now >= ping_due_) {
                            // Counted from now, not from the old deadline, so a late ping is
                            // followed by a full interval and missed ones are not made up.
                            ping_due_ = now + ms(ctx.config.ping_interval_ms);
                            co_return co_await ping();
                        }
                        break;
                    case 5:
                        if (resend_due_ && now >= *resend_due_) {
                            resend_due_ = now + ms(ctx.config.resend_interval_ms);
                            co_return co_await send_unacked(ctx);
                        }
                        break;
                }
            }
            // Nothing ready: sleep until a source can be.
            stream_->watch(0, [cancel = ctx.cancel] { return cancel.cancelled(); });
            stream_->watch(1, [&outbound = ctx.outbound] { return outbound.ready(); });
            // With the heartbeat due in 30 s, the ping in 10 s and a resend in 4 s, the sleep
            // lasts 4 s at most. After an early return the loop checks again with a fresh `now`.
            auto deadline = std::min(heartbeat_due_, ping_due_);
            if (resend_due_) deadline = std::min(deadline, *resend_due_);
            co_await stream_->wait(deadline);
        }
    }

private:
    static std::chrono::milliseconds ms(std::uint32_t value) { return std::chrono::milliseconds(value); }

    // Gives `Close` even when the frame could not be written: after a cancellation nothing is left
    // to reconnect for.
    boost::asio::awaitable<Next> close() {
        if (auto failed = co_await stream_->close_normal())
            logging::error(connected::kLogTarget, "Failed to send close frame: {}", *failed);
        co_return Next::Close;
    }

    // Drains `first` until it is empty. A message that cannot be serialized yields `Stay`, so
    // those behind it still go out.
    boost::asio::awaitable<Next> send_first(Context<In, Out>& ctx) {
        for (auto message = ctx.first.try_receive(); message; message = ctx.first.try_receive())
            if (auto next = co_await send(ctx, std::move(*message)); next != Next::Stay) co_return next;
        co_return Next::Stay;
    }

    boost::asio::awaitable<Next> send(Context<In, Out>& ctx, types::Message<Out> message) {
        // Kept before the write, so that a message lost with the connection is written again on
        // the next one.
        ctx.unacked.push_back(message.clone());
        // A running timer is left alone, or a steady flow of new messages would keep putting off
        // the old ones. With an interval of 5000, messages sent at 0 s and 3 s are both resent at
        // 5 s if still unacknowledged.
        if (!resend_due_) resend_due_ = Clock::now() + ms(ctx.config.resend_interval_ms);
        // Named, not a temporary inside the co_await: g++ 12 mishandles those.
        types::Outgoing<Out> envelope(std::move(message));
        co_return co_await serialize_out(std::move(envelope));
    }

    // An encoding failure keeps the connection, since a new one would not change the outcome; a
    // write failure asks for a new one.
    boost::asio::awaitable<Next> serialize_out(types::Outgoing<Out> envelope) {
        auto text = connected::encode<Out>(envelope);
        if (!text) {
            logging::error(connected::kLogTarget, "Failed to serialize message: {}", text.error().display());
            co_return Next::Stay;
        }
        if (auto failed = co_await stream_->write_text(std::move(*text))) {
            logging::error(connected::kLogTarget, "Failed to send message: {}", *failed);
            co_return Next::Reconnect;
        }
        co_return Next::Stay;
    }

    boost::asio::awaitable<Next> receive(Context<In, Out>& ctx, InboundItem item) {
        // Any item counts as a sign of life, even one dropped below: taken at 12 s with a timeout
        // of 30000, it moves the deadline to 42 s.
        heartbeat_due_ = Clock::now() + ms(ctx.config.heartbeat_timeout_ms);
        ctx.on_heartbeat();
        using Kind = InboundItem::Kind;
        switch (item.kind) {
            case Kind::End: logging::error(connected::kLogTarget, "WebSocket stream closed"); co_return Next::Reconnect;
            case Kind::Error:
                logging::error(connected::kLogTarget, "WebSocket stream error: {}", item.data);
                co_return Next::Reconnect;
            case Kind::Close:
                logging::debug(connected::kLogTarget, "Received close frame: {}", item.debug());
                co_return Next::Reconnect;
            case Kind::Binary:
            case Kind::Ping:
            case Kind::Pong:
                logging::error(connected::kLogTarget, "Unexpected kind of message: {}", item.debug());
                co_return Next::Stay;
            case Kind::Text: break;
        }
        // Matched before decoding, since the bare words "ping" and "pong" are not valid JSON. They
        // are text frames, apart from the protocol-level kinds above.
        if (item.data == "ping") {
            std::string pong = "pong";
            if (auto failed = co_await stream_->write_text(std::move(pong))) {
                logging::error(connected::kLogTarget, "Failed to send pong: {}", *failed);
                co_return Next::Reconnect;
            }
            co_return Next::Stay;
        }
        if (item.data == "pong") co_return Next::Stay;

        auto envelope = connected::decode<In>(item.data);
        if (!envelope) {
            logging::error(connected::kLogTarget, "Failed to deserialize message: {}", envelope.error().text());
            co_return Next::Stay;
        }
        if (auto* ack = std::get_if<types::IncomingAck>(&*envelope)) {
            // An acknowledgement with `success` false removes the message too, so it is not
            // resent. An unknown id removes nothing but still reaches the handler. This must come
            // before `ack->id` is moved away.
            std::erase_if(ctx.unacked, [&](const types::Message<Out>& m) { return m.id == ack->id; });
            if (ctx.unacked.empty()) resend_due_.reset();
            co_await ctx.handler->on_ack(std::move(ack->id), ack->success);
            co_return Next::Stay;
        }
        auto& message = std::get<types::Message<In>>(*envelope);
        std::string id = message.id;
        // The id is remembered before the handler runs, and the acknowledgement goes out after it
        // has finished. A repeat skips the handler but is acknowledged again.
        if (!ctx.received_ids.seen_before(id)) co_await ctx.handler->on_message(std::move(message));
        types::Outgoing<Out> ack(types::OutgoingAck{std::move(id)});
        co_return co_await serialize_out(std::move(ack));
    }

    boost::asio::awaitable<Next> ping() {
        std::string text = "ping";
        if (auto failed = co_await stream_->write_text(std::move(text))) {
            logging::error(connected::kLogTarget, "Failed to send ping: {}", *failed);
            co_return Next::Reconnect;
        }
        co_return Next::Stay;
    }

    // Encodes the whole list afresh, oldest first, for a single write call. Nothing leaves
    // `unacked` here, and a message that fails to encode does not hold back the others.
    boost::asio::awaitable<Next> send_unacked(Context<In, Out>& ctx) {
        logging::debug(connected::kLogTarget, "Sending {} unacked message(s)", ctx.unacked.size());
        std::vector<std::string> texts;
        texts.reserve(ctx.unacked.size());
        for (const auto& message : ctx.unacked) {
            auto text = connected::encode<Out>(types::Outgoing<Out>(message.clone()));
            if (!text) {
                logging::error(connected::kLogTarget, "Failed to serialize message: {}", text.error().display());
                continue;
            }
            texts.push_back(std::move(*text));
        }
        if (auto failed = co_await stream_->write_texts(std::move(texts))) {
            logging::error(connected::kLogTarget, "Failed to send: {}", *failed);
            co_return Next::Reconnect;
        }
        co_return Next::Stay;
    }

    std::unique_ptr<Connection> stream_;
    std::string url_;
    // Not moved by inbound traffic, unlike `heartbeat_due_`.
    Clock::time_point ping_due_;
    Clock::time_point heartbeat_due_;
    std::optional<Clock::time_point> resend_due_;  // absent while nothing waits for an ack
    bool greeted_ = false;                         // `first` written on this connection
};

}  // namespace shared_lib::ws::state
