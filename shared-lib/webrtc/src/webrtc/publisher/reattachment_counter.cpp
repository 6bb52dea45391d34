/*
 * Spaces out attempts to reattach a publisher. schedule_reattachment() notes a delay and a start
 * time, and update_reattachment() has to be called regularly with the elapsed time: it returns
 * true once the delay is over and the socket is healthy. The state sits in one shared block behind
 * a mutex, which each method after construction locks for itself.
 */
#include "shared_lib/webrtc/publisher/reattachment_counter.hpp"

#include "shared_lib/logging/log.hpp"
#include "shared_lib/webrtc/reattachment.hpp"

namespace shared_lib::webrtc::publisher::reattachment_counter {

PublisherReattachmentCounter::PublisherReattachmentCounter(MonotonicClock clock)
    : shared_(std::make_shared<Shared>()), clock_(std::move(clock)) {
    shared_->inner.scheduled_at = clock_();
}

void PublisherReattachmentCounter::schedule_reattachment() {
    std::lock_guard lock(shared_->mutex);
    auto& inner = shared_->inner;
    // While an attempt is pending, further requests change neither its delay nor its start time,
    // so repeated failures cannot push it further away.
    if (inner.scheduled) return;
    inner.delay_ms = reattachment::delay_ms(inner.count);
    ++inner.count;
    inner.scheduled_at = clock_();
    inner.scheduled = true;
    logging::warn(kLogTarget, "Reattachment scheduled. Delay set to {}ms, counter: {}", inner.delay_ms, inner.count);
}

bool PublisherReattachmentCounter::is_scheduled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->inner.scheduled;
}

void PublisherReattachmentCounter::reset() {
    std::lock_guard lock(shared_->mutex);
    auto& inner = shared_->inner;
    inner.count = 0;
    inner.delay_ms = 0;
    inner.scheduled = false;
    inner.check_countdown_ms = kCheckIntervalMs;
}

bool PublisherReattachmentCounter::update_reattachment(std::uint32_t elapsed_ms, const SocketView& socket) {
    {
        std::lock_guard lock(shared_->mutex);
        auto& inner = shared_->inner;
        if (!inner.scheduled) return false;
        inner.check_countdown_ms = elapsed_ms >= inner.check_countdown_ms ? 0 : inner.check_countdown_ms - elapsed_ms;
        // The countdown keeps its value here: if it has already reached zero, the first update
        // that does see a socket goes straight on to the checks below.
        if (!socket.present) {
            logging::warn(kLogTarget, "Socket is not available for reattachment.");
            return false;
        }
        if (inner.check_countdown_ms != 0) return false;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - inner.scheduled_at).count();
        // The comparison is strict: with a delay of 1000 ms, a wait of exactly 1000 ms is not yet
        // due.
        const bool due =
            waited > static_cast<std::int64_t>(inner.delay_ms) && socket.connected && socket.heartbeat_alive;
        if (!due) {
            inner.check_countdown_ms = kCheckIntervalMs;
            return false;
        }
    }
    // reset() locks the same mutex, so the block above must have released it first.
    reset();
    return true;
}

InnerCounter PublisherReattachmentCounter::snapshot() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->inner;
}

}  // namespace shared_lib::webrtc::publisher::reattachment_counter
