#pragma once

// The multiplayer and SFU sockets of the local service, and their token
// endpoint, on one TLS port of 127.0.0.1: the multiplayer stand-in keeps the
// one shared studio (a new studio: one "Dynamic Scene"), the SFU stand-in
// forwards the participants' tracks. It sits behind the local service's
// front (which checks the user's session): every request must carry the
// relay key the front was given, so no other local program reaches it.
//
// Thread contract: the stand-ins run on threads of their own, and so does the
// loop that hands each SFU connection to its participant; every method may be
// called from any thread.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shared_lib/ws/config.hpp"

namespace local_service::relay {

// The header that carries the relay key.
inline constexpr const char* kKeyHeader = "X-Quillmoor-Relay-Key";

class Relay {
public:
    // With `studio_file`, the studio is kept there and taken up again by the
    // next relay started with the same file.
    explicit Relay(std::string key, std::optional<std::filesystem::path> studio_file = std::nullopt);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // 127.0.0.1, the port, and the file of the certificate to trust.
    shared_lib::ws::config::ServiceAddress service() const;
    // While on, no participant's media link gets through to the SFU (see
    // `SfuStandIn::refuse_ice`); off, the links held back connect.
    void refuse_ice(bool refuse);
    // How many tracks the SFU forwards now.
    std::size_t forwarded_tracks() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace local_service::relay
