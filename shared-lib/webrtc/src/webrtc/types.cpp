/*
 * Turns ICE server records into TURN addresses that carry their credentials inside them, and
 * supplies a debug view of the WebRTC state and a wall clock in milliseconds. An address passes
 * through three steps: its prefix gains the slashes of a full URL, parse splits and checks it, and
 * turn_server_urls joins the pieces again with percent-encoded credentials before the host.
 * Addresses that fail the checks are left out without an error. The functions keep no state
 * between calls.
 */
#include "shared_lib/webrtc/types.hpp"

#include <chrono>
#include <optional>

namespace shared_lib::webrtc::types {

using debug::DebugForm;

// Takes no lock, so the caller has to hold the mutex when the state is shared. The form leaves out
// ice_servers_known.
DebugForm WebRTCState::debug_form() const {
    auto servers = DebugForm::list();
    for (const auto& server : ice_servers) servers.item(server.debug_form());
    auto table = DebugForm::map();
    for (const auto& [id, track] : tracks) table.entry(DebugForm::str(id), track.debug_form());
    auto form = DebugForm::record("WebRTCState");
    form.field("ice_servers", std::move(servers))
        .field("tracks", std::move(table))
        .field("local_client_id", DebugForm::str(local_client_id));
    return form;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes are read as unsigned, because a negative char would index kHex out of bounds.
    // Multi-byte characters are escaped byte by byte: "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct TurnAddress {
    std::string scheme;     // "turn" or "turns"
    std::string host_port;  // "host", "host:3478", "[::1]:3478"
    std::string rest;       // path, query and fragment as given
};

// "scheme://[userinfo@]host[:port][rest]"; the user information given in
// the address itself is dropped: the server's fields replace it.
std::optional<TurnAddress> parse(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    TurnAddress out;
    out.scheme = std::string(url.substr(0, sep));
    for (char c : out.scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return std::nullopt;
    auto after = url.substr(sep + 3);
    const auto end = after.find_first_of("/?#");
    auto authority = after.substr(0, end);
    out.rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
    // The last '@' divides, so "a@b@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled first, because the first ':' of "[::1]:3478" lies inside the address.
    // Here host becomes "[::1]" and port "3478".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        auto tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') return std::nullopt;
            port = tail.substr(1);
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
        if (c == ' ' || c == '%' || c == '\\' || c == '<' || c == '>' || c == '"' ||
            static_cast<unsigned char>(c) < 0x20)
            return std::nullopt;
    // At most five digits keep the sum at or below 99999, so it cannot overflow before the range
    // check.
    if (port.size() > 5) return std::nullopt;
    std::uint32_t port_value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port_value > 65535) return std::nullopt;
    out.host_port = std::string(authority);
    // A colon with no port after it is dropped: "host:" becomes "host".
    if (!port.empty() || authority.ends_with(':'))
        out.host_port = std::string(host) + (port.empty() ? "" : ":" + std::string(port));
    return out;
}

}  // namespace

std::vector<std::string> turn_server_urls(const IceServer& server) {
    std::vector<std::string> out;
    for (const auto& url : server.urls) {
        // The prefix also matches "stuns", so neither kind reaches the result.
        if (url.starts_with("stun")) continue;
        const std::string rewritten =
            url.starts_with("turns:") ? replace_all(url, "turns:", "turns://") : replace_all(url, "turn:", "turn://");
        auto address = parse(rewritten);
        if (!address) continue;
        std::string text = address->scheme + "://";
        if (server.username || server.credential) {
            if (server.username) text += percent_encode(*server.username);
            if (server.credential) text += ":" + percent_encode(*server.credential);
            text += "@";
        }
        text += address->host_port + address->rest;
        out.push_back(std::move(text));
    }
    return out;
}

std::uint64_t system_wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace shared_lib::webrtc::types
