/*
 * Builds the webrtcbin element and pipeline behind a peer connection and forwards the element's
 * signals as events. init_peer calls init_pipeline, which creates the pipeline, configures
 * webrtcbin with STUN, host addresses and TURN servers, and only then adds it to the pipeline.
 * Failing to create or add an element ends setup with an error, while a refused address or TURN
 * server is only logged. connect_common_listeners is a separate step that neither init function
 * performs, and signals emitted before it runs are not replayed.
 */
#include "shared_lib/webrtc/traits.hpp"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/webrtc/peer_connection/peer_connection.hpp"

namespace shared_lib::webrtc::traits {

namespace pipe = gst::pipeline;

namespace {

// The STUN server's address: its host on the standard port, or the host as
// given when it names a port itself ("host:port", "[v6 address]:port").
std::string stun_url(const std::string& host) {
    const auto colon = host.rfind(':');
    // The size check matters because all_of is true for an empty range, so "host:" would otherwise
    // count as having a port. The final test accepts a lone colon or one right after "]", so the
    // last group of a bare v6 address is not read as a port.
    const bool port_given = colon != std::string::npos && colon + 1 < host.size() &&
                            std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; }) &&
                            (host.find(':') == colon || (host.front() == '[' && colon > 0 && host[colon - 1] == ']'));
    return "stun://" + host + (port_given ? "" : ":3478");
}

// The interface names the ICE agent leaves out when it lists addresses
// itself (containers' and virtual machines' bridges).
bool ignored_interface(std::string_view name) {
    for (std::string_view prefix : {"docker", "veth", "virbr", "vnet"})
        if (name.starts_with(prefix)) return true;
    return false;
}

}  // namespace

// Lists the v4 and v6 addresses of interfaces that are up, without duplicates and with loopback
// ones last. The result is empty if the system call fails.
std::vector<std::string> host_candidate_addresses() {
    std::vector<std::string> found;
    std::vector<std::string> loopback;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return found;
    for (const ifaddrs* at = all; at; at = at->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read.
        if (!at->ifa_addr || !(at->ifa_flags & IFF_UP)) continue;
        if (at->ifa_name && ignored_interface(at->ifa_name)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = at->ifa_addr->sa_family;
        if (family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
            if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        } else if (family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
            // A link-local address needs a scope id to be usable, and the text from inet_ntop
            // carries none.
            if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
            if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) continue;
        } else {
            continue;
        }
        auto& list = (at->ifa_flags & IFF_LOOPBACK) ? loopback : found;
        if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
    }
    // The entries in both lists are string copies, so they outlive this release.
    freeifaddrs(all);
    found.insert(found.end(), loopback.begin(), loopback.end());
    return found;
}

// Offers each host address to the element's ICE agent and returns those it accepted.
std::vector<std::string> gather_on_host_addresses(GstElement* webrtcbin) {
    std::vector<std::string> taken;
    GObject* ice = nullptr;
    // g_object_get hands over a new reference, which the unref at the end balances.
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (!ice) return taken;
    for (const auto& address : host_candidate_addresses()) {
        // Starts as FALSE so that an emission that writes no result counts as a refusal.
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
        if (added)
            taken.push_back(address);
        else
            logging::warn(kLogTarget, "The ICE agent refused the host address {}", address);
    }
    g_object_unref(ice);
    return taken;
}

AppResult<PipelineParts> init_pipeline(const std::string& name, std::uint32_t latency_ms,
                                       const types::WebRTCState& state, const std::optional<std::string>& stun_host) {
    auto pipeline =
        pipe::GstreamerPipeline::create({.name = name, .use_shared_clock = true, .disable_start_time = true});
    if (!pipeline) return std::unexpected(pipeline.error());
    gst::ElementSpec spec("webrtcbin");
    spec.property_from_str("bundle-policy", "max-bundle").property("latency", latency_ms);
    if (stun_host) spec.property("stun-server", stun_url(*stun_host));
    auto webrtcbin = gst::gst_element(std::move(spec));
    if (!webrtcbin) return std::unexpected(webrtcbin.error());
    gather_on_host_addresses(webrtcbin->get());
    auto add = peer_connection::turn_adder(webrtcbin->get());
    for (const auto& server : state.ice_servers)
        for (const auto& address : types::turn_server_urls(server))
            if (!add(address))
                logging::warn(kLogTarget, "Failed to add TURN server for {}: {}", name, server.debug_form().compact());
    if (auto added = (*pipeline)->add_element(webrtcbin->get()); !added) return std::unexpected(added.error());
    return PipelineParts{std::move(*pipeline), std::move(*webrtcbin), state.ice_servers, state.ice_servers_known};
}

AppResult<PeerParts> init_peer(const std::string& name, std::uint32_t latency_ms, const types::SharedState& state,
                               std::string peer_connection_id, socket::SfuConnection connection,
                               const std::optional<std::string>& stun_host, types::WallClock clock) {
    AppResult<PipelineParts> parts = [&] {
        // The shared lock covers the whole pipeline build, since init_pipeline reads the ICE
        // servers from the state. Other readers may proceed, but writers wait until the lambda
        // returns.
        std::shared_lock lock(state->mutex);
        return init_pipeline(name, latency_ms, state->state, stun_host);
    }();
    if (!parts) return std::unexpected(parts.error());
    // The peer must be built before the return statement, which moves from parts.
    auto peer = std::make_unique<peer_connection::PeerConnection>(name, std::move(peer_connection_id),
                                                                  std::move(connection), parts->ice_servers,
                                                                  std::move(clock), parts->ice_servers_known);
    return PeerParts{std::move(*parts), std::move(peer)};
}

namespace {

// Per-connection data for a signal handler, allocated on the heap and owned by the connection's
// closure.
struct Listener {
    std::string peer_name;
    events::WeakWebRTCMessageHandle events;
};

void on_ice_candidate(GstElement* element, guint m_line_index, gchar* candidate, gpointer data) {
    auto* listener = static_cast<Listener*>(data);
    if (!GST_IS_ELEMENT(element)) {
        listener->events.send(events::Error{events::IceCandidateError{}});
        return;
    }
    // A null candidate is still sent, as an empty optional; otherwise the text is copied, because
    // the signal's argument is not ours to keep.
    listener->events.send(
        events::IceCandidate{candidate ? std::optional<std::string>(candidate) : std::nullopt, m_line_index});
}

void on_connection_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
    auto* listener = static_cast<Listener*>(data);
    gint value = 0;
    // A notify signal carries no value, so the property is read here. It may already be newer than
    // the change that raised the signal.
    g_object_get(webrtcbin, "connection-state", &value, nullptr);
    const auto state = messages::peer_connection_state_from(value);
    logging::info(kLogTarget, "{} WebRTC connection state changed: {}", listener->peer_name,
                  messages::debug_name(state));
    listener->events.send(events::ConnectionStateChanged{state});
}

// GLib calls this when the closure is released, after a disconnect or when the element is
// destroyed.
void free_listener(gpointer data, GClosure*) { delete static_cast<Listener*>(data); }

}  // namespace

void connect_common_listeners(GstElement* webrtcbin, std::string peer_name, events::WeakWebRTCMessageHandle events) {
    // Each connection gets its own Listener, because each closure deletes the one it holds;
    // sharing one would free it twice. This call copies the name and handle, leaving them intact
    // for the second call to move. G_CALLBACK drops type checking, so the handlers' signatures
    // must match their signals.
    g_signal_connect_data(webrtcbin, "on-ice-candidate", G_CALLBACK(on_ice_candidate), new Listener{peer_name, events},
                          free_listener, GConnectFlags(0));
    g_signal_connect_data(webrtcbin, "notify::connection-state", G_CALLBACK(on_connection_state),
                          new Listener{std::move(peer_name), std::move(events)}, free_listener, GConnectFlags(0));
}

}  // namespace shared_lib::webrtc::traits
