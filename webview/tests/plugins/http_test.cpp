/*
 * Drives the http plugin against a loopback server, so that what a page is told can be compared
 * with what really travelled. A request takes up to three commands in order: `fetch` checks and
 * registers it and answers an id, `fetch_send` performs it and answers status, headers and an id
 * for the body, and `fetch_read_body` takes that body. The fixture's `reply` gives fixed answers
 * by path, while the server's record of requests shows what arrived or, in the refusal tests, that
 * nothing did.
 */
#include <gtest/gtest.h>

#include "http/scripted_server.hpp"
#include "plugins/plugin_harness.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {
namespace {

using nlohmann::json;
using shared_lib::http::testing::RecordedRequest;
using shared_lib::http::testing::ScriptedReply;
using shared_lib::http::testing::ScriptedServer;
using testing::bytes;
using testing::call;

// A loopback server whose paths answer as their names say, and a plugin
// whose scope holds that server's address only.
class HttpPlugin : public ::testing::Test {
protected:
    HttpPlugin()
        : server_([this](const RecordedRequest& request, std::size_t) { return reply(request); }),
          plugin_(http_plugin({.scope = UrlScope({.allow = {{{"url", "http://127.0.0.1:*"}}}}),
                               .workers = shared_lib::async::Runtime::create(2)})) {}

    ScriptedReply reply(const RecordedRequest& request) {
        // The echo puts method and body into one string: a POST of "hello" comes back as "POST
        // hello", and a GET without a body as "GET " with the space kept.
        if (request.target == "/echo") {
            return {.status = 201,
                    .body = request.method + " " + request.body,
                    .content_type = "text/plain",
                    .headers = {{"X-Seen", request.header("X-Token").empty() ? "" : request.header("X-Token")[0]}}};
        }
        if (request.target == "/hop") return {.status = 302, .body = "", .headers = {{"Location", "/echo"}}};
        if (request.target == "/see-other") return {.status = 303, .body = "", .headers = {{"Location", "/echo"}}};
        // Points back at this very server under its other host name, so following it would work on
        // the network and only the scope can stop it.
        if (request.target == "/away") {
            return {.status = 307,
                    .body = "",
                    .headers = {{"Location", "http://localhost:" + std::to_string(server_.port()) + "/echo"}}};
        }
        return {.status = 404, .body = "missing", .content_type = "text/plain"};
    }

    // fetch, then fetch_send; the reply of fetch_send.
    testing::Answer fetch(const json& config) {
        // A refusal by `fetch` is returned as it is, so callers see its error and `fetch_send` is
        // not tried without an id.
        const auto rid = call(*plugin_, "fetch", {{"clientConfig", config}});
        if (!rid.ok) return rid;
        return call(*plugin_, "fetch_send", {{"rid", rid.value}});
    }

    // Declared before the plugin, so it is destroyed after it.
    ScriptedServer server_;
    std::shared_ptr<Plugin> plugin_;
};

TEST_F(HttpPlugin, SendsTheRequestAndHandsOverStatusHeadersAndBody) {
    const auto sent =
        fetch({{"method", "POST"},
               {"url", server_.url("/echo")},
               {"headers", json::array({json::array({"X-Token", "abc"}), json::array({"Content-Type", "text/plain"})})},
               {"data", bytes("hello")}});
    ASSERT_TRUE(sent.ok) << sent.error();
    EXPECT_EQ(sent.value["status"], 201);
    EXPECT_EQ(sent.value["statusText"], "Created");
    EXPECT_EQ(sent.value["url"], server_.url("/echo"));
    // Headers are answered as [name, value] pairs. The count must be exactly one, so a header
    // handed over twice fails too.
    EXPECT_TRUE(std::ranges::count(sent.value["headers"], json::array({"X-Seen", "abc"})) == 1)
        << sent.value["headers"];
    EXPECT_EQ(call(*plugin_, "fetch_read_body", {{"rid", sent.value["rid"]}}).value, bytes("POST hello"));
    // A body is handed over once.
    EXPECT_FALSE(call(*plugin_, "fetch_read_body", {{"rid", sent.value["rid"]}}).ok);

    // An HTTP error status is still an answer with a body, not a rejected command. This request
    // also leaves out the method.
    const auto missing = fetch({{"url", server_.url("/nothing")}});
    EXPECT_EQ(missing.value["status"], 404);
    EXPECT_EQ(call(*plugin_, "fetch_read_body", {{"rid", missing.value["rid"]}}).value, bytes("missing"));
}

TEST_F(HttpPlugin, EveryMethodReachesTheServerAsSent) {
    // "put" is in lower case on purpose: the server must see PUT.
    for (const std::string method : {"put", "PATCH", "DELETE", "OPTIONS", "HEAD"}) {
        const auto sent = fetch({{"method", method}, {"url", server_.url("/echo")}, {"data", bytes("b")}});
        ASSERT_TRUE(sent.ok) << method << ": " << sent.error();
        // `fetch` waits for the answer, so the newest record is the request of this round.
        const auto request = server_.requests().back();
        std::string upper = method;
        // The parameter is unsigned char because toupper is undefined for negative values other
        // than EOF.
        std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
        EXPECT_EQ(request.method, upper);
        // HEAD carries no body either way.
        const auto body = call(*plugin_, "fetch_read_body", {{"rid", sent.value["rid"]}}).value;
        EXPECT_EQ(body, upper == "HEAD" ? json::array() : bytes(upper + " b")) << method;
    }
}

TEST_F(HttpPlugin, FollowsRedirectsWithinTheScopeOnly) {
    const auto hopped = fetch({{"method", "GET"}, {"url", server_.url("/hop")}});
    ASSERT_TRUE(hopped.ok) << hopped.error();
    // The address answered is the one reached last, not the one asked for.
    EXPECT_EQ(hopped.value["url"], server_.url("/echo"));
    EXPECT_EQ(call(*plugin_, "fetch_read_body", {{"rid", hopped.value["rid"]}}).value, bytes("GET "));

    // A 303 turns the POST into a GET and drops its body, so the echo is "GET " and the "x" is
    // gone.
    const auto other = fetch({{"method", "POST"}, {"url", server_.url("/see-other")}, {"data", bytes("x")}});
    EXPECT_EQ(call(*plugin_, "fetch_read_body", {{"rid", other.value["rid"]}}).value, bytes("GET "));

    // The hop to another host would reach this same server, were it followed.
    const auto echoes = [&] {
        return std::ranges::count_if(server_.requests(), [](const RecordedRequest& r) { return r.target == "/echo"; });
    };
    // Both hops above ended at /echo, so the check compares with this count instead of zero.
    const auto echoed = echoes();
    const auto away = fetch({{"url", server_.url("/away")}});
    EXPECT_FALSE(away.ok);
    // The first address was within the scope, so this error shows that the target of a redirect is
    // checked as well.
    EXPECT_NE(away.error().find("url not allowed on the configured scope: http://localhost:"), std::string::npos)
        << away.error();
    EXPECT_EQ(echoes(), echoed);
    // With no redirections allowed the 302 itself becomes the answer, rather than an error.
    const auto unfollowed = fetch({{"url", server_.url("/hop")}, {"maxRedirections", 0}});
    EXPECT_EQ(unfollowed.value["status"], 302);
}

TEST_F(HttpPlugin, RefusesAddressesAndArgumentsItCannotSend) {
    const auto port = std::to_string(server_.port());
    // Each case is refused by `fetch` itself, before there is an id to send. They cover host,
    // scheme, method, a header without a value, a byte above 255 and a missing address.
    const struct {
        json config;
        std::string error;
    } cases[] = {
        {{{"url", "http://localhost:" + port + "/echo"}}, "url not allowed on the configured scope"},
        {{{"url", "ftp://127.0.0.1:" + port + "/"}}, "only http and https addresses"},
        {{{"url", "file:///etc/passwd"}}, "only http and https addresses"},
        {{{"url", server_.url("/echo")}, {"method", "TRACE"}}, "unsupported method `TRACE`"},
        {{{"url", server_.url("/echo")}, {"headers", {{"only-a-name"}}}}, "expected [name, value] pairs"},
        {{{"url", server_.url("/echo")}, {"data", {1, 300}}}, "invalid args for command `plugin:http|fetch`"},
        {{{"method", "GET"}}, "missing field `url`"},
    };
    // Taken before the first case and compared at the end, so one request slipping through from
    // any case below fails the test.
    const auto before = server_.requests().size();
    for (const auto& c : cases) {
        const auto answer = call(*plugin_, "fetch", {{"clientConfig", c.config}});
        EXPECT_FALSE(answer.ok) << c.config.dump();
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    EXPECT_NE(call(*plugin_, "fetch_send", {{"rid", 12345}}).error().find("no request with id 12345"),
              std::string::npos);
    // A cancelled request is never sent.
    const auto rid = call(*plugin_, "fetch", {{"clientConfig", {{"url", server_.url("/echo")}}}}).value;
    EXPECT_TRUE(call(*plugin_, "fetch_cancel", {{"rid", rid}}).ok);
    EXPECT_FALSE(call(*plugin_, "fetch_send", {{"rid", rid}}).ok);
    EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
}  // namespace webview::plugins
