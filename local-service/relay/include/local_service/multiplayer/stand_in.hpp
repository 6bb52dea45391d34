#pragma once

// A loopback stand-in of the multiplayer service, over the websocket
// stand-in (HTTPS token endpoint and WSS on one port of 127.0.0.1). It keeps
// one shared studio and, for every participant:
// - answers the token request with a fresh random token and the client id
//   that the client derives from its private key itself;
// - sends the whole studio when the participant connects with a token it
//   issued, and refuses (401) the upgrade of one whose token it never
//   issued, as a service does with a token that is no longer valid;
// - applies each "appendStateChange" to the shared studio. An accepted change
//   is acknowledged (success true) and then relayed as "stateChanged" to every
//   participant, its sender included: the echo comes after the
//   acknowledgement, so it finds nothing of the sender pending and the sender
//   syncs from a copy that holds its own edit. A change that creates,
//   takes or re-points media (a browser, devices, file or screen source)
//   of another participant than its sender is refused. A refused change is
//   acknowledged with success false and relayed to nobody. A message id seen
//   before from the same participant (a resend) is acknowledged again and
//   not applied twice;
// - relays private chat messages to every participant (with the sender's
//   client id and a creation number) and remote commands to the others.
// - takes a participant whose last connection ended out of the studio's
//   clients (its media stays, as an owner's does) and relays that
//   "removeClient" to the others: the clients are who is in the studio now.
// It takes the connections to "/ws/multiplayer" only: a stand-in of another
// socket of the service may share its transport (and its token endpoint).
// Given a file, it keeps the studio there (written whole after every
// accepted change) and starts from the studio found there, without its
// clients (nobody is connected yet): a service does not lose its studios
// when one of its processes restarts.
// Its own thread does the relaying; every method may be called from the test
// thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/ws/config.hpp"

namespace local_service::loopback {
class StandIn;
}

namespace local_service::multiplayer {

using namespace std::chrono_literals;

class MultiplayerStandIn {
public:
    // `studio` is the one it starts with unless `kept_in` holds a readable one.
    explicit MultiplayerStandIn(shared_lib::studio::state::StudioState studio,
                                std::optional<std::filesystem::path> kept_in = std::nullopt);
    ~MultiplayerStandIn();
    MultiplayerStandIn(const MultiplayerStandIn&) = delete;
    MultiplayerStandIn& operator=(const MultiplayerStandIn&) = delete;

    shared_lib::ws::config::ServiceAddress service() const;
    // The service's port, for a stand-in of another socket to share.
    loopback::StandIn& transport();

    // The shared studio as the service holds it.
    shared_lib::studio::state::StudioState studio() const;
    // The participant whose token an upgrade target ("/ws/…?token=…") carries;
    // absent when this service never issued that token.
    std::optional<std::string> client_of(std::string_view target) const;
    // Participants connected now, by client id.
    std::vector<std::string> connected() const;
    // Waits until `test` holds for what the service saw (checked after every
    // frame it handled); false when `limit` passed first.
    bool wait_until(const std::function<bool()>& test, std::chrono::milliseconds limit = 10s) const;

    // Every body text a participant sent ("msg" envelopes only), in order.
    std::vector<std::string> bodies_from(const std::string& client_id) const;
    // How many changes the service applied, and how many it refused.
    std::size_t accepted() const;
    std::size_t refused() const;
    // Closes every connection of the participant without a closing handshake.
    void drop(const std::string& client_id);
    // Relays `data` (a change's JSON, as it stands) as "stateChanged" to
    // every participant, without applying it to the shared studio.
    void relay_raw_change(const std::string& data);
    // Sends a whole envelope text to every participant.
    void send_raw(const std::string& envelope);
    // Puts `studio` in place of the shared studio, without a word to anyone:
    // what a service that let a peer's change through would hold, and send
    // whole to whoever joins next.
    void replace_studio(shared_lib::studio::state::StudioState studio);

    // An outage: every connection is dropped without a closing handshake,
    // token requests and upgrades are answered 503 until `serve_again`.
    void stop_serving();
    // Back after a restart: the studio is kept, every token issued before is
    // forgotten (refused with 401), new ones are issued.
    void serve_again();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace local_service::multiplayer
