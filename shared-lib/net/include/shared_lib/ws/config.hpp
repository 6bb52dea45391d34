#pragma once

// Settings of one websocket client and of the service it talks to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/async/sleep.hpp"

namespace shared_lib::ws::config {

inline constexpr std::string_view kLogTarget = "shared_lib::ws::config";

// The service's base address: one setting for the token endpoint and both
// websockets, always over TLS.
struct ServiceAddress {
    std::string host;                   // a name or an IP address ("127.0.0.1", "[::1]")
    std::optional<std::uint16_t> port;  // 443 when absent
    // Extra trust anchors (PEM) beside the system store; tests trust a
    // certificate made at run time through it.
    std::optional<std::filesystem::path> ca_file;

    // "https://" + host[:port] + path
    std::string https_url(std::string_view path) const;
    // "wss://" + host[:port] + path
    std::string wss_url(std::string_view path) const;
};

struct WebSocketConfig {
    std::string name;  // prefix of log lines: "Multiplayer", "SFU"
    std::string url;   // base of the connect address: "wss://" + host + "/ws/…"
    std::uint32_t ping_interval_ms = 10000;
    std::uint32_t heartbeat_timeout_ms = 25000;
    std::uint32_t resend_interval_ms = 10000;
    std::uint32_t backoff_base_ms = 500;
    std::uint32_t backoff_max_ms = 30000;
    // Bound on one connect (TCP, TLS and the websocket handshake): a peer
    // that never answers must not hold the client forever.
    std::uint32_t connect_timeout_ms = 15000;
    // The session token endpoint: "https://" + host + "/api/ws_token".
    std::string token_url;
    std::optional<std::filesystem::path> ca_file;
    // The clock of every backoff wait (reconnects, token retries and the
    // HTTP client's retries); empty: the real one.
    async::Sleep sleep;

    // The settings both clients use, for the websocket at `ws_path`
    // ("/ws/multiplayer", "/ws/sfu") on `service`.
    static WebSocketConfig for_service(std::string name, const ServiceAddress& service, std::string_view ws_path);
};

}  // namespace shared_lib::ws::config
