/*
 * Counts down to the next reattachment of a subscriber and then hands out the id of the peer
 * connection to attach again. Time enters only through countdown(), which the owner has to call
 * with the elapsed milliseconds. A remaining time of zero means that nothing is scheduled, and a
 * mutex guards the shared state.
 */
#include "shared_lib/webrtc/subscriber/reattachment_counter.hpp"

#include <algorithm>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/webrtc/reattachment.hpp"

namespace shared_lib::webrtc::subscriber::reattachment_counter {

SubscriberReattachmentCounter::SubscriberReattachmentCounter() : shared_(std::make_shared<Shared>()) {}

void SubscriberReattachmentCounter::schedule_reattachment(std::string peer_connection_id) {
    std::lock_guard lock(shared_->mutex);
    auto& inner = shared_->inner;
    // The id is replaced even while a countdown runs, so the attempt names the latest peer
    // connection although its time is not restarted.
    inner.peer_connection_id = std::move(peer_connection_id);
    if (inner.remaining_ms != 0) return;
    const auto delay = reattachment::delay_ms(inner.count);
    inner.remaining_ms = static_cast<std::int32_t>(delay);
    // Expiry leaves the count alone; only reset() clears it, so attempts in a row ask for the
    // delay of a growing count.
    ++inner.count;
    logging::warn(kLogTarget, "Reattachment scheduled. Delay set to {}ms, counter: {}", delay, inner.count);
}

void SubscriberReattachmentCounter::reset() {
    std::lock_guard lock(shared_->mutex);
    shared_->inner.count = 0;
    shared_->inner.remaining_ms = 0;
}

std::optional<std::string> SubscriberReattachmentCounter::countdown(std::uint32_t elapsed_ms) {
    std::lock_guard lock(shared_->mutex);
    auto& inner = shared_->inner;
    if (inner.remaining_ms <= 0) return std::nullopt;
    // Clamped and widened to avoid overflow: 1000 ms left and 4000000000 ms elapsed give 1000 -
    // 2147483647, which is negative and counts as expired.
    const auto elapsed = static_cast<std::int64_t>(std::min<std::uint32_t>(elapsed_ms, INT32_MAX));
    const auto left = static_cast<std::int64_t>(inner.remaining_ms) - elapsed;
    if (left > 0) {
        inner.remaining_ms = static_cast<std::int32_t>(left);
        return std::nullopt;
    }
    logging::warn(kLogTarget, "Reattachment timeout reached");
    inner.remaining_ms = 0;
    if (!inner.peer_connection_id) {
        logging::warn(kLogTarget, "Peer connection ID is not set.");
        return std::nullopt;
    }
    return inner.peer_connection_id;
}

InnerCounter SubscriberReattachmentCounter::snapshot() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->inner;
}

}  // namespace shared_lib::webrtc::subscriber::reattachment_counter
