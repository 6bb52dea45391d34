#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/scripted_server.hpp"
#include "shared_lib/http/client.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/manual_clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace shared_lib::http;
using namespace shared_lib::http::testing;
using shared_lib::AppResult;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;
using std::chrono::milliseconds;
using Json = nlohmann::json;
using test_support::next_wait_in;

constexpr std::string_view kErrorsTarget = "shared_lib::errors::application";

// Runs one coroutine to its end on a fresh io_context of the test thread.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*result);
}

ScriptedReply reply(unsigned status, std::string body = "{}") { return ScriptedReply{status, std::move(body)}; }

struct Token {
    std::string token;
    std::string client_id;
};
void from_json(const Json& j, Token& t) {
    j.at("token").get_to(t.token);
    j.at("clientId").get_to(t.client_id);
}

TEST(HttpClient, ServerErrorEveryTimeRetriesWithBackoffThenFails) {
    ScriptedServer server([](const RecordedRequest&, std::size_t) { return reply(503, "busy"); });
    test_support::ManualClock clock;
    std::vector<std::pair<std::uint32_t, std::string>> retried;
    ClientConfig config{3, 100, 1000, clock.sleep()};
    config.on_retry = [&](std::uint32_t attempt, const std::string& failure) {
        retried.emplace_back(attempt, failure);
    };
    Client client(std::move(config));
    LogCapture capture;

    auto url = server.url("/api/ws_token?token=secret-token");
    auto result = run(client.post<Json>(url, Json{{"a", 1}}));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to send request. Attempts: 3");
    EXPECT_EQ(result.error().id(), std::nullopt);
    ASSERT_TRUE(result.error().cause());
    EXPECT_NE(result.error().cause()->display.find("503"), std::string::npos);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // base * 2^n plus up to 20 %, after each failure but the last.
    EXPECT_TRUE(next_wait_in(clock, 200, 240, milliseconds(0)));
    EXPECT_TRUE(next_wait_in(clock, 400, 480, milliseconds(0)));
    EXPECT_FALSE(clock.next_wait(milliseconds(0)));

    auto http_records = capture.records(std::string(kLogTarget));
    ASSERT_EQ(http_records.size(), 1u);
    EXPECT_EQ(http_records[0].level, Level::err);
    EXPECT_EQ(http_records[0].message, "Request failed: HTTP status server error (503 Service Unavailable) for url (" +
                                           server.url("/api/ws_token") + ")");
    auto error_records = capture.records(std::string(kErrorsTarget), Level::err);
    ASSERT_EQ(error_records.size(), 1u);
    EXPECT_NE(error_records[0].message.find("Failed to send request. Attempts: 3"), std::string::npos);
    EXPECT_FALSE(capture.contains("secret-token"));
    // The owner hears of each failure that is tried again, not of the last.
    const std::string failure =
        "HTTP status server error (503 Service Unavailable) for url (" + server.url("/api/ws_token") + ")";
    EXPECT_EQ(retried, (std::vector<std::pair<std::uint32_t, std::string>>{{1, failure}, {2, failure}}));
}

TEST(HttpClient, NotFoundTwiceThenSuccessYieldsTheReplyWithoutLogging) {
    ScriptedServer server([](const RecordedRequest&, std::size_t i) {
        return i < 2 ? reply(404) : reply(200, R"({"token":"t1","clientId":"c1"})");
    });
    test_support::ManualClock clock;
    Client client(ClientConfig{3, 10, 100, clock.sleep()});
    LogCapture capture;

    auto result = run(client.post<Token>(server.url("/api/ws_token"), Json::object()));

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(next_wait_in(clock, 20, 24, milliseconds(0)));
    EXPECT_TRUE(next_wait_in(clock, 40, 48, milliseconds(0)));
    EXPECT_FALSE(clock.next_wait(milliseconds(0)));
    EXPECT_EQ(result->token, "t1");
    EXPECT_EQ(result->client_id, "c1");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(capture.records().empty());
}

TEST(HttpClient, ReplyThatIsNotTheExpectedJsonFailsAtOnce) {
    struct Case {
        std::string body;
    };
    const Case cases[] = {{"<html>oops</html>"}, {R"({"token":"t1"})"}, {""}};
    for (const auto& c : cases) {
        ScriptedServer server([&](const RecordedRequest&, std::size_t) { return reply(200, c.body); });
        Client client(ClientConfig{3, 10, 100});
        LogCapture capture;

        auto result = run(client.post<Token>(server.url("/api/ws_token?token=secret"), Json::object()));

        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error().message(), "Failed to deserialize response body");
        EXPECT_EQ(result.error().id(), server.url("/api/ws_token"));
        EXPECT_TRUE(result.error().cause());
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(capture.records(std::string(kLogTarget)).empty());
    }
}

TEST(HttpClient, EveryAttemptSendsTheSameHeadersAndBody) {
    struct Case {
        std::optional<HeaderMap> headers;
        std::string expected_content_type;
    };
    const Case cases[] = {
        {std::nullopt, "application/json"},
        {HeaderMap{{"Authorization", "Bearer abc"}}, "application/json"},
        {HeaderMap{{"content-type", "text/plain; charset=utf-8"}, {"X-Empty", ""}}, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        ScriptedServer server([](const RecordedRequest&, std::size_t i) { return i < 2 ? reply(500) : reply(200); });
        Client client(ClientConfig{3, 1, 10});
        Json body = {{"name", "Dynamic Scene"}, {"size", {1920, 1080}}, {"ratio", 0.1}};

        auto result = run(client.post<Json>(server.url("/echo"), body, c.headers));

        ASSERT_TRUE(result) << result.error().display();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.headers, requests[0].headers);
            EXPECT_EQ(r.body, body.dump());
            EXPECT_EQ(r.header("Content-Type"), std::vector<std::string>{c.expected_content_type});
            EXPECT_TRUE(r.header("Expect").empty());
            for (const auto& [name, value] : c.headers.value_or(HeaderMap{}))
                EXPECT_EQ(r.header(name), std::vector<std::string>{value}) << name;
        }
    }
}

TEST(HttpClient, GetAndDeleteReturnTheResponseAfterTheStatusTest) {
    ScriptedServer server([](const RecordedRequest& r, std::size_t) {
        return r.method == "DELETE" && r.body.empty() ? reply(410) : reply(200, "image-bytes");
    });
    Client client(ClientConfig{1, 1, 1});

    auto got = run(client.get(server.url("/img.png"), HeaderMap{{"Accept", "image/*"}}));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "image-bytes");

    auto deleted = run(client.del(server.url("/api/image-sources/1"), std::optional<Json>(Json{{"id", "1"}})));
    ASSERT_TRUE(deleted) << deleted.error().display();

    auto gone = run(client.del(server.url("/api/image-sources/2"), std::nullopt));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Failed to send request. Attempts: 1");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Accept"), std::vector<std::string>{"image/*"});
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].body, R"({"id":"1"})");
    EXPECT_EQ(requests[1].header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_TRUE(requests[2].header("Content-Type").empty());
}

TEST(HttpClient, ReplyBodiesBeyondTheLimitOrBrokenOffAreFailedAttempts) {
    const std::string body(1000, 'x');
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::string detail;
    };
    const Case cases[] = {
        {"announced length over the limit", ScriptedReply{200, body}, "reply body larger than 999 bytes"},
        {"unannounced length over the limit",
         ScriptedReply{.status = 200, .body = body, .headers = {{"Transfer-Encoding", "chunked"}}},
         "reply body larger than 999 bytes"},
        {"body broken off", ScriptedReply{.status = 200, .body = body, .cut_body_after = 100}, "error sending request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const RecordedRequest&, std::size_t) { return c.reply; });
        Client client(ClientConfig{2, 1, 1});
        auto result = run(client.send_with_retries([&] {
            Request request{Method::Get, server.url("/big.png"), {}, {}};
            request.max_body_bytes = 999;
            return request;
        }));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Failed to send request. Attempts: 2");
        ASSERT_TRUE(result.error().cause());
        EXPECT_NE(result.error().cause()->display.find(c.detail), std::string::npos) << result.error().cause()->display;
        EXPECT_EQ(server.requests().size(), 2u);
    }
    ScriptedServer exact([&](const RecordedRequest&, std::size_t) { return ScriptedReply{200, body}; });
    auto fits = run(Client(ClientConfig{1, 1, 1}).send_with_retries([&] {
        Request request{Method::Get, exact.url("/fits.png"), {}, {}};
        request.max_body_bytes = 1000;
        return request;
    }));
    ASSERT_TRUE(fits) << fits.error().display();
    EXPECT_EQ(fits->body, body);
}

TEST(HttpClient, UnreachableServerWithZeroAttemptsIsSentOnceWithoutWaiting) {
    auto url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/ws_token?token=secret";
    test_support::ManualClock clock;
    Client client(ClientConfig{0, 5000, 10000, clock.sleep()});
    LogCapture capture;

    auto result = run(client.post<Json>(url, Json::object()));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to send request. Attempts: 1");
    EXPECT_FALSE(clock.next_wait(milliseconds(0)));
    auto records = capture.records(std::string(kLogTarget));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(
        records[0].message.rfind("Request failed: error sending request for url (" + url_identifier(url) + "): ", 0),
        0u)
        << records[0].message;
    EXPECT_FALSE(capture.contains("secret"));
}

TEST(HttpClient, RequestsThatCannotBeBuiltOrAreNotHttpFailWithoutReachingTheServer) {
    ScriptedServer server([](const RecordedRequest&, std::size_t) { return reply(200); });
    struct Case {
        std::string url;
        HeaderMap headers;
    };
    const Case cases[] = {
        {server.url("/x"), HeaderMap{{"X-Injected", "a\r\nX-Evil: 1"}}},
        {server.url("/x"), HeaderMap{{"Bad Name", "v"}}},
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", {}},
        {"file:///etc/passwd", {}},
        {"not a url", {}},
    };
    Client client(ClientConfig{2, 1, 1});
    for (const auto& c : cases) {
        auto result = run(client.get(c.url, c.headers));
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().message(), "Failed to send request. Attempts: 2") << c.url;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, BodyWithoutJsonFormIsNotSent) {
    ScriptedServer server([](const RecordedRequest&, std::size_t) { return reply(200); });
    Client client(ClientConfig{3, 1, 1});

    auto result = run(client.post<Json>(server.url("/x?key=secret"), Json{{"text", std::string("\xff\xfe")}}));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to serialize request body");
    EXPECT_EQ(result.error().id(), server.url("/x"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, MultipartFormIsSentOnceAndItsReplyDecoded) {
    ScriptedServer server(
        [](const RecordedRequest&, std::size_t) { return reply(200, R"({"url":"https://cdn.example/img.png"})"); });
    Client client(ClientConfig{3, 1, 1});
    MultipartForm form;
    form.text("title", "Logo").file("file", std::string("\x89PNG\r\n\x1a\n\0\x01", 10), "logo.png", "image/png");

    auto result =
        run(client.post_form<Json>(server.url("/api/image-sources"), form, HeaderMap{{"Authorization", "Bearer abc"}}));

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ((*result)["url"], "https://cdn.example/img.png");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), std::vector<std::string>{"Bearer abc"});
    ASSERT_EQ(r.header("Content-Type").size(), 1u);
    EXPECT_EQ(r.header("Content-Type")[0].rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_NE(r.body.find("Content-Disposition: form-data; name=\"title\"\r\n\r\nLogo\r\n"), std::string::npos);
    EXPECT_NE(r.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"logo.png\"\r\n"
                          "Content-Type: image/png\r\n\r\n" +
                          std::string("\x89PNG\r\n\x1a\n\0\x01", 10) + "\r\n"),
              std::string::npos);
}

TEST(HttpClient, MultipartFormFailuresAreNotRetried) {
    struct Case {
        ScriptedReply answer;
        std::string message;
    };
    const Case cases[] = {
        {reply(500, R"({"url":"x"})"), "Failed to send form request"},
        {reply(302, "{}"), "Failed to send form request"},  // no Location: not followed, not a success
        {reply(200, "not json"), "Failed to deserialize form response"},
    };
    for (const auto& c : cases) {
        ScriptedServer server([&](const RecordedRequest&, std::size_t) { return c.answer; });
        Client client(ClientConfig{3, 1, 1});

        auto result =
            run(client.post_form<Json>(server.url("/api/image-sources?sig=secret"), MultipartForm().text("a", "b")));

        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().id(), server.url("/api/image-sources"));
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(HttpClient, UnreachableFormIsASendFailure) {
    Client client(ClientConfig{3, 1, 1});
    auto url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/image-sources";
    auto result = run(client.post_form<Json>(url, MultipartForm().text("a", "b")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to send form request");
    EXPECT_EQ(result.error().id(), url);
}

TEST(HttpClient, CancellingTheCallerAbandonsTheRequestOrTheWaitWithoutAnError) {
    using namespace asio::experimental::awaitable_operators;
    struct Case {
        const char* name;
        ScriptedReply answer;
        ClientConfig config;
    };
    ScriptedReply silent;
    silent.never_answer = true;
    const Case cases[] = {
        {"request in flight", silent, ClientConfig{3, 1, 1}},
        {"waiting between attempts", reply(503), ClientConfig{4294967295u, 60000, 60000}},
    };
    for (const auto& c : cases) {
        ScriptedServer server([&](const RecordedRequest&, std::size_t) { return c.answer; });
        Client client(c.config);
        LogCapture capture;

        auto started = std::chrono::steady_clock::now();
        auto winner = run([&]() -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(200));
            auto url = server.url("/slow");
            auto r = co_await (client.get(url) || timer.async_wait(asio::use_awaitable));
            co_return r.index();
        }());

        EXPECT_EQ(winner, 1u) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_TRUE(capture.records().empty()) << c.name;
    }
}

// The caller's context ends while its request is still out (a runtime shut
// down before the socket it served): the context releases the waiting
// coroutine itself, and the transport, abandoning the request later, has
// nothing to post to the context that is gone.
TEST(HttpClient, AContextThatEndsBeforeItsRequestReleasesTheWaitAndIsNotPostedToAfterwards) {
    ScriptedReply silent;
    silent.never_answer = true;
    ScriptedServer server([&](const RecordedRequest&, std::size_t) { return silent; });
    auto client = std::make_unique<Client>(ClientConfig{3, 1, 1});
    auto frame_token = std::make_shared<int>(0);
    std::weak_ptr<int> frame_alive = frame_token;
    {
        asio::io_context io;
        auto task = [](Client& c, std::string url, std::shared_ptr<int>) -> asio::awaitable<void> {
            (void)co_await c.get(url);
        };
        asio::co_spawn(io, task(*client, server.url("/slow"), std::move(frame_token)), asio::detached);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (server.requests().empty() && std::chrono::steady_clock::now() < limit) io.run_for(milliseconds(10));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(frame_alive.expired());
    }
    EXPECT_TRUE(frame_alive.expired());
    client.reset();
}

TEST(HttpClient, UrlIdentifiersDropQueryFragmentAndUserInformation) {
    struct Case {
        std::string url, expected;
    };
    const Case cases[] = {
        {"https://svc.example/api/ws_token", "https://svc.example/api/ws_token"},
        {"https://svc.example/api/ws_token?token=abc&x=1", "https://svc.example/api/ws_token"},
        {"https://user:pass@svc.example:8443/a/b?t=1#frag", "https://svc.example:8443/a/b"},
        {"http://svc.example?t=1", "http://svc.example"},
        {"http://svc.example/p@q?x", "http://svc.example/p@q"},
        {"http://svc.example#t=1", "http://svc.example"},
        {"not a url?secret", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_identifier(c.url), c.expected) << c.url;
}

}  // namespace

namespace {

class TempFile {
public:
    explicit TempFile(const std::string& contents) {
        char name[] = "/tmp/quillmoor-ca-XXXXXX";
        int fd = ::mkstemp(name);
        path_ = name;
        ::write(fd, contents.data(), contents.size());
        ::close(fd);
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(HttpClient, HttpsTrustsTheConfiguredCaFileAndRefusesUnknownCertificates) {
    auto cert = TestCertificate::for_loopback();
    ScriptedServer server([](const RecordedRequest&, std::size_t) { return reply(200, R"({"ok":true})"); }, cert);
    TempFile ca(cert.cert_pem);

    Client trusting(ClientConfig{1, 1, 1}, TransportOptions{ca.path()});
    auto ok = run(trusting.post<Json>(server.url("/api/ws_token"), Json::object()));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ((*ok)["ok"], true);
    EXPECT_EQ(server.requests().size(), 1u);

    Client system_store(ClientConfig{1, 1, 1});
    auto refused = run(system_store.post<Json>(server.url("/api/ws_token"), Json::object()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to send request. Attempts: 1");
    ASSERT_TRUE(refused.error().cause());
    EXPECT_NE(refused.error().cause()->display.find("certificate"), std::string::npos)
        << refused.error().cause()->display;
    EXPECT_EQ(server.requests().size(), 1u);  // the handshake failed before any request
}

}  // namespace

// Transfer numbers count per client: two clients waiting in one context
// each get their own reply, never the other's and never none.
TEST(HttpClient, TwoClientsWaitingInOneContextEachGetTheirOwnReply) {
    ScriptedServer server([](const RecordedRequest& r, std::size_t) { return reply(200, r.target); });
    Client first(ClientConfig{1, 1, 1});
    Client second(ClientConfig{1, 1, 1});
    asio::io_context io;
    std::optional<std::string> first_body;
    std::optional<std::string> second_body;
    auto fetch = [](Client& c, std::string url, std::optional<std::string>& out) -> asio::awaitable<void> {
        auto got = co_await c.get(url);
        out = got ? got->body : "error: " + got.error().message();
    };
    asio::co_spawn(io, fetch(first, server.url("/first"), first_body), asio::detached);
    asio::co_spawn(io, fetch(second, server.url("/second"), second_body), asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(first_body, std::optional<std::string>("/first"));
    EXPECT_EQ(second_body, std::optional<std::string>("/second"));
}
