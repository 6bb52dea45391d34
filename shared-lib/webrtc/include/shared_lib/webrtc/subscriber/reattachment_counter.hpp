#pragma once

// When a lost subscriber asks the SFU to reattach it: one countdown at a
// time, with delays growing 2.5 s, 5 s, 10 s, 20 s, then 40 s until a
// Connected state resets the count.
//
// Thread contract: as the publisher's counter, on the manager's loop.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shared_lib::webrtc::subscriber::reattachment_counter {

inline constexpr std::string_view kLogTarget = "shared_lib::webrtc::subscriber::reattachment_counter";

struct InnerCounter {
    std::optional<std::string> peer_connection_id;
    std::uint32_t count = 0;
    std::int32_t remaining_ms = 0;  // 0: nothing scheduled
};

class SubscriberReattachmentCounter {
public:
    SubscriberReattachmentCounter();

    // Always keeps the id; starts a countdown only when none runs.
    void schedule_reattachment(std::string peer_connection_id);
    void reset();
    // The tick's step: the peer connection id to send "reattach" for, once
    // its countdown has run out.
    std::optional<std::string> countdown(std::uint32_t elapsed_ms);

    InnerCounter snapshot() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        InnerCounter inner;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace shared_lib::webrtc::subscriber::reattachment_counter
