#pragma once

// A loopback SFU for WebRTC tests: the service stand-in's websocket on
// 127.0.0.1 speaking the SFU signalling, and webrtcbin peers of its own. A
// participant's publisher offers to a receiving webrtcbin here; each track
// it receives goes into a tee, and a participant that subscribes gets the
// tee's output through a sending webrtcbin of its own (the SFU offers, the
// participant answers). The SFU's descriptions carry its candidates, so
// nothing but the participants' candidates crosses the socket, and announce
// the ssrc each m-line forwards (an offer waits for a new stream's caps).
// A sending transceiver whose track went takes the next track of its kind,
// mid and all: that track flows at once, before the offer that announces it. A
// participant whose socket ends, or who connects again, leaves first: the
// tracks it published are deleted for the others and its peer connections
// go; a participant that connects again is told its publisher is detached,
// so it publishes afresh.
//
// It takes the connections to "/ws/sfu" only, on a transport of its own or
// on one it shares with a stand-in of the service's other sockets (which
// then answers the token requests).
//
// Runs a thread per connection; every method may be called from the test.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/ws/config.hpp"

namespace local_service::loopback {
class StandIn;
}

namespace local_service::sfu {

class SfuStandIn {
public:
    // `shared`: the transport of another stand-in, which must outlive this one.
    explicit SfuStandIn(loopback::StandIn* shared = nullptr);
    ~SfuStandIn();
    SfuStandIn(const SfuStandIn&) = delete;
    SfuStandIn& operator=(const SfuStandIn&) = delete;

    shared_lib::ws::config::ServiceAddress service() const;
    // The next connection belongs to `client_id`; waits for it to open.
    bool accept(const std::string& client_id, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The next connection, whose participant `client_of` names from its
    // upgrade target; a connection it names nobody for is closed (1008).
    // The participant's client id, or absent when none opened within `limit`
    // or the one that did was closed.
    std::optional<std::string> accept_next(
        const std::function<std::optional<std::string>(std::string_view target)>& client_of,
        std::chrono::milliseconds limit);
    // The bodies a participant sent, as JSON texts, in order.
    std::vector<std::string> received(const std::string& client_id) const;
    // How many tracks the SFU forwards now.
    std::size_t forwarded_tracks() const;
    // The largest latency its receiving side reports for a forwarded track
    // (what it may hold a packet for before passing it on); none while it
    // forwards nothing that answers.
    std::optional<std::chrono::nanoseconds> forwarding_latency() const;
    // Sends a body (an `IncomingSFUMessage` JSON text) to a participant.
    void send(const std::string& client_id, const std::string& body);
    // The offers from now on leave out the ssrcs of m-line `media` (none:
    // they announce every stream), as an SFU that announces a stream only
    // after it flows does.
    void withhold_ssrcs(std::optional<std::size_t> media);
    // While on, no connectivity check reaches the SFU: its descriptions
    // name a port of 127.0.0.1 that nothing answers as its only candidate,
    // and the participants' candidates are held back, so that no peer that
    // negotiates meanwhile connects. Turned off, the descriptions carry the
    // SFU's own candidates again and the held ones are applied.
    void refuse_ice(bool refuse);
    // While on, a participant that joins is not sent its ICE servers, so its
    // publisher takes tracks but may not offer yet; turned off, the
    // participants kept waiting are sent them.
    void hold_ice_servers(bool hold);
    // Closes a participant's TCP connection without a handshake.
    void drop(const std::string& client_id);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace local_service::sfu
