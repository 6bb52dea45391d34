#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "http/scripted_server.hpp"
#include "shared_lib/ws/connection.hpp"
#include "support/block_on.hpp"
#include "ws/stand_in.hpp"

namespace {

using namespace shared_lib::ws;
using namespace std::chrono_literals;
using shared_lib::ws::testing::StandIn;
using shared_lib::ws::testing::UpgradeReply;

// An unexpected success is recorded as a test failure and an empty `ConnectFailure` is returned,
// since reading the error of a successful result would not be valid.
ConnectFailure connect_failure(std::string url, ConnectOptions options = {}) {
    auto result = test_support::block_on(Connection::connect(std::move(url), options, {}));
    EXPECT_FALSE(result);
    return result ? ConnectFailure{} : result.error();
}

TEST(WsConnection, RefusesAddressesItCannotUseWithoutShowingThem) {
    struct Case {
        std::string url;
        std::string display;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:1/ws?token=secret", "URL scheme not supported"},
        {"https://127.0.0.1/ws?token=secret", "URL scheme not supported"},
        {"127.0.0.1/ws?token=secret", "invalid address: no scheme"},
        {"wss:///ws?token=secret", "invalid address: empty host"},
        {"wss://127.0.0.1:99999/ws?token=secret", "invalid address: invalid port number"},
        {"wss://127.0.0.1:0/ws?token=secret", "invalid address: invalid port number"},
        {"wss://user:pw@127.0.0.1/ws?token=secret", "invalid address: user information"},
        {"wss://[::1/ws?token=secret", "invalid address: invalid IPv6 address"},
    };
    for (const auto& c : cases) {
        auto failure = connect_failure(c.url);
        // The whole text is compared, so a message that repeated the token or the user information
        // from the address would fail.
        EXPECT_EQ(failure.display, c.display) << c.url;
        EXPECT_FALSE(failure.status);
        EXPECT_FALSE(failure.cancelled);
    }
}

TEST(WsConnection, UntrustedCertificateOrClosedPortFails) {
    StandIn service;
    auto address = service.service();
    // Without the test's CA file the stand-in's certificate is not trusted.
    auto untrusted = connect_failure(address.wss_url("/ws/x/s?token=secret"));
    EXPECT_NE(untrusted.display.find("certificate verify failed"), std::string::npos) << untrusted.display;
    // The attempt ends in the TLS handshake, before any upgrade request, so the path and its token
    // never reach the service.
    EXPECT_TRUE(service.upgrades().empty());

    auto refused = connect_failure("wss://127.0.0.1:" + std::to_string(shared_lib::http::testing::closed_port()) +
                                   "/ws?token=secret");
    EXPECT_EQ(refused.display, "Connection refused");

    // The connection goes within the context it was made on.
    auto trusted = [&]() -> boost::asio::awaitable<bool> {
        ConnectOptions options{address.ca_file, 5000ms};
        auto connection = co_await Connection::connect(address.wss_url("/ws/x/s?token=t"), options, {});
        co_return connection.has_value();
    };
    EXPECT_TRUE(test_support::block_on(trusted()));
}

// A listener that never accepts: the kernel completes a TCP connect into its
// backlog, and a TLS handshake then waits for an answer that never comes.
TEST(WsConnection, DeadlineCutsTheLookupShortLikeAStalledHandshake) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    // With nothing waiting, accept then reports an error at once instead of blocking, which is how
    // the counting below finds its end.
    listener.non_blocking(true);
    const std::string port = std::to_string(listener.local_endpoint().port());
    // Counting also empties the backlog: each accepted socket is closed at the end of its round,
    // so a later count includes only connections made since.
    auto pending_connections = [&] {
        int count = 0;
        for (;;) {
            asio::ip::tcp::socket socket(io);
            boost::system::error_code ec;
            listener.accept(socket, ec);
            if (ec) return count;
            ++count;
        }
    };

    // The deadline has passed by the time the name is looked up.
    auto lookup = connect_failure("wss://localhost:" + port + "/ws", ConnectOptions{std::nullopt, 0ms});
    EXPECT_EQ(pending_connections(), 0) << "a TCP connect began after the deadline";

    // Here 200 ms is enough for the TCP connect, which the count of 1 confirms, and the deadline
    // then falls within the handshake. Both attempts must report the same text.
    auto handshake = connect_failure("wss://127.0.0.1:" + port + "/ws", ConnectOptions{std::nullopt, 200ms});
    EXPECT_EQ(pending_connections(), 1);
    EXPECT_FALSE(handshake.display.empty());
    EXPECT_EQ(lookup.display, handshake.display);
    // Running out of time is kept apart from being cancelled by the caller.
    EXPECT_FALSE(lookup.cancelled);
}

TEST(WsConnection, CancelledConnectEndsAtOnce) {
    StandIn service;
    service.set_upgrade_script([](const std::string&, std::size_t) { return UpgradeReply{UpgradeReply::Kind::Hang}; });
    shared_lib::async::CancellationToken cancel;
    // The token is cancelled before the connect starts. With a deadline of 60 seconds and a
    // service scripted to hang, the expected `cancelled` flag has to come from the token and not
    // from a timeout.
    cancel.cancel();
    ConnectOptions options{service.service().ca_file, 60000ms};
    auto result = test_support::block_on(Connection::connect(service.service().wss_url("/ws/x/s"), options, cancel));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().cancelled);
}

}  // namespace
