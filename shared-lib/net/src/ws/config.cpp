/*
 * Turns one service address into the settings of a websocket client: a wss URL for the socket and
 * an https URL for the token request, both built on the same host and port.
 */
#include "shared_lib/ws/config.hpp"

#include <fmt/format.h>

namespace shared_lib::ws::config {

namespace {

std::string authority(const ServiceAddress& service) {
    // A missing port leaves the host bare, so the scheme's default applies; host h with port 8443
    // gives h:8443.
    return service.port ? fmt::format("{}:{}", service.host, *service.port) : service.host;
}

}  // namespace

std::string ServiceAddress::https_url(std::string_view path) const {
    return fmt::format("https://{}{}", authority(*this), path);
}

std::string ServiceAddress::wss_url(std::string_view path) const {
    return fmt::format("wss://{}{}", authority(*this), path);
}

WebSocketConfig WebSocketConfig::for_service(std::string name, const ServiceAddress& service,
                                             std::string_view ws_path) {
    WebSocketConfig config;
    config.name = std::move(name);
    config.url = service.wss_url(ws_path);
    config.token_url = service.https_url("/api/ws_token");
    config.ca_file = service.ca_file;
    return config;
}

}  // namespace shared_lib::ws::config
