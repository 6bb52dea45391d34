#pragma once

// When a lost publisher is rebuilt: a reattachment is scheduled once (later
// schedules wait for it), checked every 500 ms and due once its delay has
// passed while the SFU socket is connected and alive.
//
// Thread contract: shared by the manager's stages on its loop; each
// operation takes the counter's lock for its own reads and writes only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace shared_lib::webrtc::publisher::reattachment_counter {

inline constexpr std::string_view kLogTarget = "shared_lib::webrtc::publisher::reattachment_counter";
inline constexpr std::uint32_t kCheckIntervalMs = 500;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What the due check needs of the SFU socket.
struct SocketView {
    bool present = false;          // the socket has a live client
    bool connected = false;        // its status is Connected
    bool heartbeat_alive = false;  // it heard from the SFU within its time-out
};

struct InnerCounter {
    std::chrono::steady_clock::time_point scheduled_at;
    std::uint32_t count = 0;
    std::uint32_t delay_ms = 0;
    std::uint32_t check_countdown_ms = kCheckIntervalMs;
    bool scheduled = false;
};

class PublisherReattachmentCounter {
public:
    explicit PublisherReattachmentCounter(MonotonicClock clock = std::chrono::steady_clock::now);

    void schedule_reattachment();
    bool is_scheduled() const;
    void reset();
    // The tick's step: true when the publisher is to be rebuilt now (the
    // counter is then reset).
    bool update_reattachment(std::uint32_t elapsed_ms, const SocketView& socket);

    InnerCounter snapshot() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        InnerCounter inner;
    };
    std::shared_ptr<Shared> shared_;
    MonotonicClock clock_;
};

}  // namespace shared_lib::webrtc::publisher::reattachment_counter
