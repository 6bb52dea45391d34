#pragma once

// The channel of sync requests from the multiplayer handler to the studio
// listeners. It holds at most one request: while one is pending, further
// requests coalesce into it, so any number of changes between two syncs cost
// one sync.
//
// Thread contract: the sender may be used from any thread and never waits;
// the receiver belongs to the one task that consumes requests.

#include <atomic>
#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/async/channel.hpp"

namespace app::multiplayer {

struct SyncRequest {};

enum class TrySync { Queued, Pending, Closed };

class SyncSender {
public:
    // Closed when the receiver is gone; Pending when a request already waits.
    TrySync try_send() const {
        if (pending_->exchange(true)) return tx_.is_closed() ? TrySync::Closed : TrySync::Pending;
        if (!tx_.send(SyncRequest{})) return TrySync::Closed;
        return TrySync::Queued;
    }

private:
    friend std::pair<SyncSender, class SyncReceiver> sync_channel();
    SyncSender(shared_lib::async::UnboundedSender<SyncRequest> tx, std::shared_ptr<std::atomic<bool>> pending)
        : tx_(std::move(tx)), pending_(std::move(pending)) {}
    shared_lib::async::UnboundedSender<SyncRequest> tx_;
    std::shared_ptr<std::atomic<bool>> pending_;
};

class SyncReceiver {
public:
    // The pending request without waiting; `Empty`, or `Closed` once every
    // sender is gone and nothing is pending. Taking a request makes room for
    // the next one.
    std::expected<SyncRequest, shared_lib::async::RecvError> try_receive() {
        auto got = rx_.try_receive();
        if (got) pending_->store(false);
        return got;
    }
    // Completes once a request is pending or the channel has closed.
    boost::asio::awaitable<void> ready() const { return rx_.ready(); }

private:
    friend std::pair<SyncSender, SyncReceiver> sync_channel();
    SyncReceiver(shared_lib::async::UnboundedReceiver<SyncRequest> rx, std::shared_ptr<std::atomic<bool>> pending)
        : rx_(std::move(rx)), pending_(std::move(pending)) {}
    shared_lib::async::UnboundedReceiver<SyncRequest> rx_;
    std::shared_ptr<std::atomic<bool>> pending_;
};

inline std::pair<SyncSender, SyncReceiver> sync_channel() {
    auto [tx, rx] = shared_lib::async::unbounded_channel<SyncRequest>();
    auto pending = std::make_shared<std::atomic<bool>>(false);
    return {SyncSender(std::move(tx), pending), SyncReceiver(std::move(rx), pending)};
}

}  // namespace app::multiplayer
