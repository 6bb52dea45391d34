/*
 * Checks two duties of an AppHandle: passing emitted events to its sink and to matching listeners,
 * and working out the service address from its options. The tests build handles directly from
 * AppOptions and need no runtime.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"

namespace app {
namespace {

TEST(AppHandleEvents, WhatTheProgramEmitsReachesItsOwnListenersOfThatEventUntilTheyLeave) {
    // Declared before the handle because the sink holds a reference to it and must not outlive it.
    std::vector<std::string> windows;
    AppHandle app(AppOptions{.event_sink = [&](std::string_view event, std::string_view payload) {
        windows.push_back(std::string(event) + " " + std::string(payload));
    }});
    std::vector<std::string> heard;
    const auto id = app.listen("studio_event", [&](std::string_view payload) { heard.emplace_back(payload); });
    app.listen("other", [&](std::string_view) { heard.emplace_back("wrong event"); });
    ASSERT_TRUE(app.emit("studio_event", R"({"a":1})"));
    app.unlisten(id);
    // With no listener left, emit still succeeds and the sink still gets the event, hence two
    // entries in windows but one in heard.
    ASSERT_TRUE(app.emit("studio_event", R"({"a":2})"));
    EXPECT_EQ(heard, (std::vector<std::string>{R"({"a":1})"}));
    EXPECT_EQ(windows, (std::vector<std::string>{R"(studio_event {"a":1})", R"(studio_event {"a":2})"}));
}

// The program's sockets go where its REST calls go, and trust what they trust.
TEST(AppHandleService, TheServiceUrlGivesTheSocketsTheirAddressAndTheTrustedAnchors) {
    struct Case {
        std::string url;
        std::optional<std::string> host;  // absent: refused
        std::optional<std::uint16_t> port;
    };
    // A URL without a port leaves the port absent instead of filling in a default, and IPv6 hosts
    // keep their brackets. Refused are user info, port 0, a port above 65535 and an unclosed
    // bracket.
    const std::vector<Case> cases = {
        {"http://localhost:3040", "localhost", 3040},
        {"https://service.example/", "service.example", std::nullopt},
        {"http://127.0.0.1:3040/api?x=1", "127.0.0.1", 3040},
        {"http://[::1]:3040", "[::1]", 3040},
        {"http://user@host:3040", std::nullopt, std::nullopt},
        {"http://host:0", std::nullopt, std::nullopt},
        {"http://host:65536", std::nullopt, std::nullopt},
        {"http://[::1:3040", std::nullopt, std::nullopt},
    };
    const std::filesystem::path ca = "/run/service/ca.pem";
    for (const auto& c : cases) {
        AppHandle app(AppOptions{.network = {.ca_file = ca}, .service_url = c.url});
        const auto service = app.service();
        ASSERT_EQ(service.has_value(), c.host.has_value()) << c.url;
        // Refused URLs have no address to inspect, and dereferencing the empty result would be
        // undefined.
        if (!service) continue;
        EXPECT_EQ(service->host, *c.host) << c.url;
        EXPECT_EQ(service->port, c.port) << c.url;
        EXPECT_EQ(service->ca_file, ca) << c.url;
    }
    // An address given whole is taken as it stands.
    const shared_lib::ws::config::ServiceAddress given{"127.0.0.1", 4000, std::nullopt};
    AppHandle app(AppOptions{.network = {.ca_file = ca}, .service = given});
    // The network's ca_file is set here too, yet it isn't merged into an explicit address.
    EXPECT_EQ(app.service()->ca_file, std::nullopt);
    EXPECT_EQ(app.service()->port, 4000);
}

}  // namespace
}  // namespace app
