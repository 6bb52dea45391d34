/*
 * Runs a multiplayer service and an SFU on one shared transport, with a background thread that
 * admits SFU connections one at a time. The key requirement is set on the transport before that
 * thread starts.
 */
#include "local_service/relay/relay.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "local_service/loopback/ws_stand_in.hpp"
#include "local_service/multiplayer/stand_in.hpp"
#include "local_service/sfu/stand_in.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace local_service::relay {

using namespace std::chrono_literals;

struct Relay::State {
    explicit State(std::optional<std::filesystem::path> studio_file)
        : multiplayer(shared_lib::studio::state::StudioState::with_default_scene(), std::move(studio_file)) {}
    multiplayer::MultiplayerStandIn multiplayer;
    // Declared after `multiplayer`, whose transport it borrows: members are built in this order
    // and destroyed in reverse.
    sfu::SfuStandIn sfu{&multiplayer.transport()};
    std::atomic<bool> stop = false;
    std::thread sfu_connections;
};

Relay::Relay(std::string key, std::optional<std::filesystem::path> studio_file)
    : state_(std::make_unique<State>(std::move(studio_file))) {
    state_->multiplayer.transport().require_header(kKeyHeader, std::move(key));
    // An SFU connection carries a token of the multiplayer token endpoint:
    // the participant is the one the token was issued to.
    state_->sfu_connections = std::thread([s = state_.get()] {
        // The 100 ms limit lets the loop look at `stop` again even when nobody connects.
        while (!s->stop)
            s->sfu.accept_next([s](std::string_view target) { return s->multiplayer.client_of(target); }, 100ms);
    });
}

Relay::~Relay() {
    // Must precede the join, which would otherwise never return; the thread holds a raw pointer
    // into `state_`, so it has to end before that is freed.
    state_->stop = true;
    state_->sfu_connections.join();
}

shared_lib::ws::config::ServiceAddress Relay::service() const { return state_->multiplayer.service(); }

void Relay::refuse_ice(bool refuse) { state_->sfu.refuse_ice(refuse); }

std::size_t Relay::forwarded_tracks() const { return state_->sfu.forwarded_tracks(); }

}  // namespace local_service::relay
