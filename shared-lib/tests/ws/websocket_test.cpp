#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/ws/websocket.hpp"
#include "support/block_on.hpp"
#include "support/manual_clock.hpp"
#include "ws/stand_in.hpp"
#include "ws/test_body.hpp"

namespace {

namespace asio = boost::asio;
using namespace shared_lib::ws;
using namespace shared_lib::ws::testing;
using namespace std::chrono_literals;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;
using shared_lib::ws::types::Message;
using shared_lib::ws::types::WebSocketStatus;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using test_support::ManualClock;
using test_support::next_wait_in;

constexpr std::string_view kAuthToken = "auth-secret-7";
constexpr std::string_view kConnectedTarget = "shared_lib::ws::state::connected";

std::chrono::milliseconds since(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a);
}

// What the client handed to its owner, in order of arrival.
struct Events {
    BlockingQueue<std::string> client_ids;
    BlockingQueue<Clock::time_point> connects;
    BlockingQueue<Message<Body>> messages;
    BlockingQueue<std::pair<std::string, bool>> acks;
    BlockingQueue<bool> destroyed;
    BlockingQueue<WebSocketStatus> statuses;
    std::atomic<int> message_delay_ms = 0;
    // Whether on_client_id came before the first on_connect.
    std::atomic<int> client_ids_before_connect = -1;
    std::atomic<int> client_id_calls = 0;
};

class RecordingHandler : public shared_lib::ws::types::Handler<Body> {
public:
    explicit RecordingHandler(std::shared_ptr<Events> events) : events_(std::move(events)) {}
    ~RecordingHandler() override { events_->destroyed.push(true); }

    asio::awaitable<void> on_client_id(std::string client_id) override {
        ++events_->client_id_calls;
        events_->client_ids.push(std::move(client_id));
        co_return;
    }
    asio::awaitable<void> on_connect() override {
        int expected = -1;
        events_->client_ids_before_connect.compare_exchange_strong(expected, events_->client_id_calls.load());
        events_->connects.push(Clock::now());
        co_return;
    }
    asio::awaitable<void> on_message(Message<Body> message) override {
        if (int delay = events_->message_delay_ms.load(); delay > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
            co_await timer.async_wait(asio::use_awaitable);
        }
        events_->messages.push(std::move(message));
    }
    asio::awaitable<void> on_ack(std::string id, bool success) override {
        events_->acks.push({std::move(id), success});
        co_return;
    }
    void on_status(WebSocketStatus status) override { events_->statuses.push(status); }

private:
    std::shared_ptr<Events> events_;
};

using Client = WebSocket<Body, Body>;

// One stand-in service, a runtime for the client and short timings.
class WsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = shared_lib::async::Runtime::create(2);
        config_ = config::WebSocketConfig::for_service("Multiplayer", service_.service(), "/ws/test");
        config_.ping_interval_ms = 200;
        config_.heartbeat_timeout_ms = 5000;
        config_.resend_interval_ms = 300;
        config_.backoff_base_ms = 20;
        config_.backoff_max_ms = 30000;
        config_.connect_timeout_ms = 5000;
    }
    void TearDown() override {
        client_.reset();
        // The last handle: stops the workers and waits for the handler each
        // is running, so none of them still logs or talks to the stand-in
        // service while the fixture is taken down.
        runtime_.reset();
        // Nothing secret ever reaches a log line.
        EXPECT_FALSE(capture_.contains(kAuthToken));
        EXPECT_FALSE(capture_.contains("token="));
        EXPECT_FALSE(capture_.contains("private-key-1"));
    }

    void start(state::AuthTokenFn auth = [] { return AppResult<std::string>(std::string(kAuthToken)); }) {
        client_ = Client::create(config_, "private-key-1", "studio-1", std::move(auth),
                                 std::make_unique<RecordingHandler>(events_), runtime_->executor());
    }

    // Starts the client and takes its first connection.
    std::shared_ptr<Peer> connect() {
        start();
        auto peer = service_.next_peer();
        EXPECT_TRUE(peer);
        EXPECT_TRUE(events_->connects.pop(10s));
        return peer;
    }

    std::string base_address() const { return config_.url + "/studio-1"; }

    LogCapture capture_;
    // What the tests' callbacks touch, declared before the stand-in service
    // and the client: both may call back until they are gone, after the test
    // body has ended.
    BlockingQueue<Clock::time_point> auth_calls_;
    BlockingQueue<Clock::time_point> token_script_calls_;
    std::atomic<unsigned> refusal_status_{401};
    StandIn service_;
    shared_lib::async::RuntimeHandle runtime_;
    config::WebSocketConfig config_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    std::unique_ptr<Client> client_;
};

TEST_F(WsClientTest, FetchesATokenThenConnectsWithIt) {
    auto peer = connect();
    ASSERT_TRUE(peer);

    auto requests = service_.token_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/ws_token");
    EXPECT_EQ(request.header("Authorization"), std::vector<std::string>{"Bearer " + std::string(kAuthToken)});
    EXPECT_EQ(request.header("Content-Type"), std::vector<std::string>{"application/json"});
    auto body = Json::parse(request.body);
    std::string salt = body.at("clientSessionIdSalt");
    EXPECT_EQ(salt.size(), 16u);
    EXPECT_EQ(request.body, R"({"clientIdPrivateKey":"private-key-1","clientSessionIdSalt":")" + salt +
                                R"(","resourceId":"studio-1","resourceType":"studio"})");

    EXPECT_EQ(peer->target(), "/ws/test/studio-1?token=t1");
    EXPECT_EQ(events_->client_ids.pop(1s), "client-1");
    EXPECT_EQ(events_->client_ids_before_connect.load(), 1);
    EXPECT_TRUE(test_support::eventually([&] { return client_->status() == WebSocketStatus::Connected; }));
    auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_LE(client_->last_heartbeat(), now_ms);
    EXPECT_GT(client_->last_heartbeat(), now_ms - 60000);

    EXPECT_EQ(capture_.count("Multiplayer got ws token for client: client-1, studio: studio-1"), 1u);
    EXPECT_TRUE(test_support::eventually(
        [&] { return capture_.count("WebSocket Multiplayer status updated to Connected") == 1; }));
}

TEST_F(WsClientTest, SendsMessagesAndResendsUntilAcknowledged) {
    auto peer = connect();
    ASSERT_TRUE(peer);

    client_->send(Body{"first", 1.0f});
    auto text = peer->next_text();
    ASSERT_TRUE(text);
    auto envelope = Json::parse(*text);
    std::string id = envelope.at("id");
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(*text, R"({"kind":"msg","id":")" + id + R"(","body":{"text":"first","value":1.0}})");

    // Unacknowledged: written again each resend period.
    auto again = peer->next(5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, *text);
    auto third = peer->next(5s);
    ASSERT_TRUE(third);
    EXPECT_GE(since(again->received, third->received), 250ms);
    EXPECT_GE(capture_.count("Sending 1 unacked message(s)"), 2u);

    peer->send_text(R"({"kind":"ack","id":")" + id + R"(","success":false})");
    auto ack = events_->acks.pop(5s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->first, id);
    EXPECT_FALSE(ack->second);
    // An ack for an unknown id still reaches the owner.
    peer->send_text(R"({"kind":"ack","id":"nobody","success":true})");
    EXPECT_EQ(events_->acks.pop(5s), std::make_pair(std::string("nobody"), true));

    // Acknowledged (even unsuccessfully): nothing more is resent. A
    // resend written just before the ack arrived may still come in.
    auto straggler = peer->next(1s);
    if (straggler) {
        EXPECT_EQ(straggler->data, *text);
    }
    EXPECT_FALSE(peer->next(1s));

    client_->send_message(Message<Body>{"own-id", Body{"second", 2.5f}});
    EXPECT_EQ(peer->next_text(), R"({"kind":"msg","id":"own-id","body":{"text":"second","value":2.5}})");
}

TEST_F(WsClientTest, HandsEachMessageOnceAndAcknowledgesEveryCopy) {
    auto peer = connect();
    ASSERT_TRUE(peer);
    events_->message_delay_ms = 200;

    std::string msg = R"({"kind":"msg","id":"m1","body":{"text":"hello","value":3}})";
    // The repeat arrives while the handler still works on the first copy.
    peer->send_text(msg);
    peer->send_text(msg);
    EXPECT_EQ(peer->next_text(), R"({"kind":"ack","id":"m1"})");
    EXPECT_EQ(peer->next_text(), R"({"kind":"ack","id":"m1"})");
    auto first = events_->messages.pop(1s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "m1");
    EXPECT_EQ(first->body.text, "hello");

    // Keep-alive texts and frames that are not envelopes: no ack, no handler.
    peer->send_text("ping");
    for (;;) {  // past the client's own pings
        auto frame = peer->next(5s, true);
        ASSERT_TRUE(frame);
        if (frame->data == "ping") continue;
        EXPECT_EQ(frame->data, "pong");
        break;
    }
    peer->send_text("PING");
    peer->send_binary(std::string("\x01\x02", 2));
    peer->send_text(R"({"kind":"msg","id":"m2"})");
    peer->send_text(R"({"kind":"msg","id":"m3","body":{"text":"after","value":0}})");
    EXPECT_EQ(peer->next_text(), R"({"kind":"ack","id":"m3"})");
    auto after = events_->messages.pop(5s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->id, "m3");
    EXPECT_FALSE(events_->messages.pop(100ms));

    auto errors = capture_.records(kConnectedTarget, Level::err);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].message.rfind("Failed to deserialize message: ", 0), 0u);
    EXPECT_EQ(errors[1].message, "Unexpected kind of message: Binary([1, 2])");
    EXPECT_EQ(errors[2].message, "Failed to deserialize message: missing field `body`");
    EXPECT_EQ(client_->status(), WebSocketStatus::Connected);
}

TEST_F(WsClientTest, PingsOnScheduleAndGivesUpOnASilentService) {
    config_.heartbeat_timeout_ms = 1500;
    service_.set_answer_pings(false);
    auto peer = connect();
    ASSERT_TRUE(peer);

    std::vector<Clock::time_point> pings;
    while (pings.size() < 3) {
        auto frame = peer->next(5s, true);
        ASSERT_TRUE(frame);
        if (frame->kind != ServerFrame::Kind::Text) break;
        EXPECT_EQ(frame->data, "ping");
        pings.push_back(frame->received);
    }
    ASSERT_EQ(pings.size(), 3u);
    EXPECT_GE(since(peer->accepted(), pings[0]), 150ms);
    // Written a period apart; the server may take the first one late.
    EXPECT_GE(since(pings[0], pings[2]), 300ms);

    // No inbound frame within the heartbeat period: a new connection, same token.
    auto second = service_.next_peer();
    ASSERT_TRUE(second);
    EXPECT_GE(since(peer->accepted(), second->accepted()), 1450ms);
    EXPECT_EQ(second->target(), peer->target());
    EXPECT_EQ(capture_.count("Heartbeat timeout"), 1u);
    EXPECT_EQ(service_.token_requests().size(), 1u);
}

TEST_F(WsClientTest, AnsweredPingsKeepTheConnection) {
    config_.heartbeat_timeout_ms = 500;
    auto peer = connect();
    ASSERT_TRUE(peer);
    // Several heartbeat periods long, the pongs keep it alive.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(peer->next(5s, true));
    EXPECT_FALSE(service_.next_peer(10ms));
    EXPECT_EQ(capture_.count("Heartbeat timeout"), 0u);
}

TEST_F(WsClientTest, ReconnectsWithBackoffAndResendsAtOnce) {
    ManualClock clock;
    config_.sleep = clock.sleep();
    config_.backoff_base_ms = 100;
    config_.resend_interval_ms = 60000;  // only the reconnect may resend
    auto peer = connect();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(next_wait_in(clock, 200, 240));  // attempt 1
    client_->send_message(Message<Body>{"keep", Body{"k", 1.0f}});
    ASSERT_TRUE(peer->next_text());
    peer->drop();

    auto second = service_.next_peer();
    ASSERT_TRUE(second);
    // Attempt 2 (the first attempt and the connection were both counted).
    EXPECT_TRUE(next_wait_in(clock, 400, 480));
    auto upgrades = service_.upgrades();
    ASSERT_EQ(upgrades.size(), 2u);
    EXPECT_EQ(second->target(), peer->target());
    EXPECT_EQ(service_.token_requests().size(), 1u);
    auto resent = second->next_text(5s);
    ASSERT_TRUE(resent);
    EXPECT_EQ(*resent, R"({"kind":"msg","id":"keep","body":{"text":"k","value":1.0}})");
    // The drop is seen by the pending read or, when a write was still in
    // flight, by that write.
    EXPECT_TRUE(capture_.count("WebSocket stream closed") == 1 || capture_.contains("Failed to send message: "));
    EXPECT_TRUE(capture_.contains("Multiplayer: Websocket backing off state transition for "));

    // A close frame from the service also leads to a new connection, one attempt later.
    second->send_close(1001);
    auto third = service_.next_peer();
    ASSERT_TRUE(third);
    EXPECT_TRUE(next_wait_in(clock, 800, 960));
    EXPECT_EQ(capture_.count(R"(Received close frame: Some(CloseFrame { code: 1001, reason: "" }))"), 1u);
    EXPECT_EQ(service_.upgrades().size(), 3u);
    EXPECT_TRUE(events_->connects.pop(5s));  // the second connection
    EXPECT_TRUE(events_->connects.pop(5s));  // the third
    // The owner heard each loss and each return, once.
    for (auto expected : {WebSocketStatus::Connected, WebSocketStatus::Connecting, WebSocketStatus::Connected,
                          WebSocketStatus::Connecting, WebSocketStatus::Connected})
        EXPECT_EQ(events_->statuses.pop(5s), expected);
    EXPECT_FALSE(events_->statuses.pop(0ms));
    client_.reset();
    EXPECT_EQ(events_->statuses.pop(5s), WebSocketStatus::Disconnected);
}

TEST_F(WsClientTest, BackoffGrowsWhileTheServiceRefuses) {
    ManualClock clock;
    config_.sleep = clock.sleep();
    config_.backoff_base_ms = 100;
    config_.backoff_max_ms = 1000;
    service_.set_upgrade_script([](const std::string&, std::size_t i) {
        return i < 4 ? UpgradeReply{UpgradeReply::Kind::Refuse, 503} : UpgradeReply{};
    });
    start();
    ASSERT_TRUE(service_.next_peer());
    auto upgrades = service_.upgrades();
    ASSERT_EQ(upgrades.size(), 5u);
    // Before attempts 1 to 5: base * 2^n plus up to 20 %, the doubling capped.
    EXPECT_TRUE(next_wait_in(clock, 200, 240));
    EXPECT_TRUE(next_wait_in(clock, 400, 480));
    EXPECT_TRUE(next_wait_in(clock, 800, 960));
    EXPECT_TRUE(next_wait_in(clock, 1000, 1200));
    EXPECT_TRUE(next_wait_in(clock, 1000, 1200));
    EXPECT_FALSE(clock.next_wait(0ms));
    for (const auto& [target, at] : upgrades) EXPECT_EQ(target, "/ws/test/studio-1?token=t1");
    EXPECT_EQ(capture_.count("Failed to connect to " + base_address() +
                             ": The WebSocket handshake was declined by the remote peer (503 Service Unavailable)"),
              4u);
}

TEST_F(WsClientTest, RefusedTokenFetchesANewOne) {
    // Odd tokens are refused: each client's first token, then the second works.
    service_.set_upgrade_script([this](const std::string& target, std::size_t) {
        bool odd = target.ends_with("token=t1") || target.ends_with("token=t3");
        return odd ? UpgradeReply{UpgradeReply::Kind::Refuse, refusal_status_.load()} : UpgradeReply{};
    });
    struct Case {
        unsigned status;
        std::string reason;
        std::string accepted_token;
    };
    const Case cases[] = {{401, "401 Unauthorized", "t2"}, {403, "403 Forbidden", "t4"}};
    for (const auto& c : cases) {
        refusal_status_ = c.status;
        start();
        auto peer = service_.next_peer();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->target(), "/ws/test/studio-1?token=" + c.accepted_token);
        EXPECT_EQ(events_->client_ids.pop(1s), "client-1");
        EXPECT_EQ(events_->client_ids.pop(1s), "client-1");
        EXPECT_EQ(capture_.count("Failed to connect to " + base_address() +
                                 ": The WebSocket handshake was declined by the remote peer (" + c.reason + ")"),
                  1u);
        client_.reset();
        ASSERT_TRUE(events_->destroyed.pop(5s));
    }
    EXPECT_EQ(service_.token_requests().size(), 4u);
}

// A service back after an outage refuses the old token: the connect with
// the new one follows at once, without a backoff wait; a second refusal in a
// row is waited for as before, so a service that keeps refusing is not
// asked in a tight loop.
TEST_F(WsClientTest, TheConnectAfterAFirstRefusalDoesNotWait) {
    ManualClock clock;
    config_.sleep = clock.sleep();
    service_.set_upgrade_script([](const std::string& target, std::size_t) {
        const bool refused = target.ends_with("token=t1") || target.ends_with("token=t2");
        return refused ? UpgradeReply{UpgradeReply::Kind::Refuse, 401} : UpgradeReply{};
    });
    start();
    auto peer = service_.next_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/ws/test/studio-1?token=t3");
    EXPECT_TRUE(next_wait_in(clock, 40, 48));  // the first attempt, with t1
    // None before t2; the refusal of t2 is waited for once before t3.
    EXPECT_TRUE(next_wait_in(clock, 40, 48));
    EXPECT_FALSE(clock.next_wait(0ms));
    EXPECT_EQ(service_.token_requests().size(), 3u);
}

// A message sent first leads the next connection, ahead of what was queued
// while the link was down and of what waits for its acknowledgement.
TEST_F(WsClientTest, AMessageSentFirstLeadsTheNextConnection) {
    ManualClock clock(ManualClock::Mode::Held);
    config_.sleep = clock.sleep();
    config_.resend_interval_ms = 60000;  // only the reconnect may resend
    start();
    EXPECT_TRUE(clock.next_wait());
    clock.advance();
    auto peer = service_.next_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(events_->statuses.pop(5s), WebSocketStatus::Connected);
    client_->send_message(Message<Body>{"sent-before", Body{"b", 1.0f}});
    ASSERT_TRUE(peer->next_text(5s));
    peer->drop();
    EXPECT_EQ(events_->statuses.pop(5s), WebSocketStatus::Connecting);
    // Held in its backoff wait: these queue up.
    EXPECT_TRUE(clock.next_wait());
    client_->send_message(Message<Body>{"queued-1", Body{"q", 1.0f}});
    client_->send_message(Message<Body>{"queued-2", Body{"q", 2.0f}});
    client_->send_first(Message<Body>{"hello", Body{"h", 0.0f}});
    clock.advance();
    auto second = service_.next_peer();
    ASSERT_TRUE(second);
    // Each id as it first came (the resends write again what is unacknowledged).
    std::vector<std::string> ids;
    while (ids.size() < 4) {
        auto text = second->next_text(5s);
        ASSERT_TRUE(text) << nlohmann::json(ids);
        std::string id = nlohmann::json::parse(*text).at("id");
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    EXPECT_EQ(events_->statuses.pop(5s), WebSocketStatus::Connected);
    EXPECT_EQ(ids.front(), "hello");
    // The rest in any order of the client's sources, the queue in its order.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
              (std::set<std::string>{"hello", "sent-before", "queued-1", "queued-2"}));
    EXPECT_LT(std::find(ids.begin(), ids.end(), "queued-1"), std::find(ids.begin(), ids.end(), "queued-2"));
}

TEST_F(WsClientTest, HangingConnectTimesOut) {
    config_.connect_timeout_ms = 300;
    service_.set_upgrade_script([](const std::string&, std::size_t i) {
        return i == 0 ? UpgradeReply{UpgradeReply::Kind::Hang} : UpgradeReply{};
    });
    start();
    auto peer = service_.next_peer();
    ASSERT_TRUE(peer);
    auto upgrades = service_.upgrades();
    ASSERT_EQ(upgrades.size(), 2u);
    EXPECT_GE(since(upgrades[0].second, upgrades[1].second), 250ms);
    auto errors = capture_.records("shared_lib::ws::state::connecting", Level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message.rfind("Failed to connect to " + base_address() + ": ", 0), 0u);
}

TEST_F(WsClientTest, TokenEndpointFailuresAreRetried) {
    ManualClock clock;
    config_.sleep = clock.sleep();
    service_.set_token_script([](const auto&, std::size_t i) {
        if (i == 0) return shared_lib::http::testing::ScriptedReply{503, "busy"};
        if (i == 1) return shared_lib::http::testing::ScriptedReply{200, R"({"token":"t9"})"};  // no clientId
        return shared_lib::http::testing::ScriptedReply{200, R"({"token":"t9","clientId":"c9","extra":1})"};
    });
    start();
    auto peer = service_.next_peer(15s);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/ws/test/studio-1?token=t9");
    EXPECT_EQ(events_->client_ids.pop(1s), "c9");
    auto requests = service_.token_requests();
    ASSERT_EQ(requests.size(), 3u);
    // The HTTP client's own retry after the 503.
    EXPECT_TRUE(next_wait_in(clock, 1000, 1200));
    // An unreadable reply is paced by the step's own backoff.
    EXPECT_TRUE(next_wait_in(clock, 1000, 1200));
    auto failures = capture_.records("shared_lib::ws::state::get_token", Level::err);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message.rfind("Multiplayer failed to get ws token: ", 0), 0u);
    EXPECT_NE(failures[0].message.find("Failed to deserialize response body"), std::string::npos);
    auto retried = capture_.records("shared_lib::ws::state::get_token", Level::warn);
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].message,
              "Multiplayer ws token request failed (attempt 1 of 3), retrying: HTTP status server error (503 Service "
              "Unavailable) for url (" +
                  config_.token_url + ")");
}

// A service that no longer knows the session (restarted, or the user signed
// out elsewhere) refuses every token request: each step gives up after three
// attempts, every failure is in the log, and the steps come further apart,
// up to the reconnect cap; once the service answers again the client connects.
TEST_F(WsClientTest, ARefusingTokenEndpointIsHeardOfAndPacedUntilItAnswers) {
    ManualClock clock;
    config_.sleep = clock.sleep();
    config_.backoff_max_ms = 3000;
    constexpr std::size_t kRefused = 9;  // three steps
    service_.set_token_script([](const auto&, std::size_t i) {
        if (i < kRefused) return shared_lib::http::testing::ScriptedReply{401, R"({"message":"Unauthorized"})"};
        return shared_lib::http::testing::ScriptedReply{200, R"({"token":"t1","clientId":"c1"})"};
    });
    start();
    ASSERT_TRUE(service_.next_peer(15s));
    EXPECT_EQ(service_.token_requests().size(), kRefused + 1);
    // Within a step: 1 s, then 1.5 s. Between steps: 1 s, 2 s, then the cap.
    for (auto [low, high] : {std::pair{1000, 1200},
                             {1500, 1800},
                             {1000, 1200},  // step 1
                             {1000, 1200},
                             {1500, 1800},
                             {2000, 2400},  // step 2
                             {1000, 1200},
                             {1500, 1800},
                             {3000, 3600}})  // step 3
        EXPECT_TRUE(next_wait_in(clock, low, high)) << low;
    const std::string refused = "HTTP status client error (401 Unauthorized) for url (" + config_.token_url + ")";
    EXPECT_EQ(capture_.count("Multiplayer ws token request failed (attempt 1 of 3), retrying: " + refused), 3u);
    EXPECT_EQ(capture_.count("Multiplayer ws token request failed (attempt 2 of 3), retrying: " + refused), 3u);
    auto failures = capture_.records("shared_lib::ws::state::get_token", Level::err);
    ASSERT_EQ(failures.size(), 3u);
    for (const auto& failure : failures) {
        EXPECT_EQ(failure.message.rfind("Multiplayer failed to get ws token: ", 0), 0u) << failure.message;
        EXPECT_NE(failure.message.find("Failed to send request. Attempts: 3"), std::string::npos) << failure.message;
    }
    EXPECT_EQ(capture_.count("Request failed: " + refused), 3u);
    EXPECT_EQ(events_->client_ids.pop(1s), "c1");
}

TEST_F(WsClientTest, MissingAuthTokenIsPacedAndStopsWithTheClient) {
    ManualClock clock(ManualClock::Mode::Held);
    config_.sleep = clock.sleep();
    start([this]() -> AppResult<std::string> {
        auth_calls_.push(Clock::now());
        return std::unexpected(
            shared_lib::errors::application::create_generic_error(ErrorCode::NotFound, "No auth token"));
    });
    ASSERT_TRUE(auth_calls_.pop(5s));
    EXPECT_TRUE(next_wait_in(clock, 1000, 1200));
    EXPECT_FALSE(auth_calls_.pop(0ms));  // held by the clock
    clock.advance();
    ASSERT_TRUE(auth_calls_.pop(5s));
    EXPECT_TRUE(next_wait_in(clock, 2000, 2400));
    EXPECT_EQ(client_->status(), WebSocketStatus::Connecting);

    client_.reset();
    EXPECT_TRUE(events_->destroyed.pop(5s));
    // A client that went on would ask again at once. Absence cannot be
    // awaited: a short look.
    clock.advance();
    EXPECT_FALSE(auth_calls_.pop(300ms));
    EXPECT_TRUE(service_.token_requests().empty());
}

TEST_F(WsClientTest, DroppingTheClientAbandonsItsTokenRequest) {
    ManualClock clock(ManualClock::Mode::Held);
    config_.sleep = clock.sleep();
    service_.set_token_script([this](const auto&, std::size_t) {
        token_script_calls_.push(Clock::now());
        return shared_lib::http::testing::ScriptedReply{503, "busy"};
    });
    start();
    ASSERT_TRUE(token_script_calls_.pop(5s));
    // The HTTP client waits to try again.
    EXPECT_TRUE(next_wait_in(clock, 1000, 1200));
    client_.reset();
    EXPECT_TRUE(events_->destroyed.pop(5s));
    // Were the wait still there, it would pass now and the request go out at
    // once. Absence cannot be awaited: a short look.
    clock.advance();
    EXPECT_FALSE(token_script_calls_.pop(300ms));
    EXPECT_EQ(service_.token_requests().size(), 1u);
}

TEST_F(WsClientTest, InvalidAuthHeaderIsRefusedBeforeSending) {
    start([this]() -> AppResult<std::string> {
        auth_calls_.push(Clock::now());
        return std::string("bad\ntoken");
    });
    ASSERT_TRUE(auth_calls_.pop(5s));
    ASSERT_TRUE(auth_calls_.pop(5s));
    EXPECT_TRUE(service_.token_requests().empty());
    EXPECT_GE(capture_.count("Multiplayer failed to get ws token: Error: Error(InnerError { error_code: Error, "
                             "error_type: Application, message: \"Invalid auth header\", error: None, id: None })"),
              1u);
}

TEST_F(WsClientTest, DroppingTheClientClosesWithNormalClosure) {
    auto peer = connect();
    ASSERT_TRUE(peer);
    auto status = client_->config();  // the handle's copy of its settings
    EXPECT_EQ(status.name, "Multiplayer");
    client_.reset();
    auto frame = peer->next(5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, ServerFrame::Kind::Close);
    EXPECT_EQ(frame->close_code, 1000);
    EXPECT_TRUE(events_->destroyed.pop(5s));
    EXPECT_FALSE(service_.next_peer(300ms));
    EXPECT_EQ(capture_.count("WebSocket Multiplayer status updated to Disconnected"), 1u);
}

TEST_F(WsClientTest, SendingAfterTheEndIsLoggedAndDropped) {
    auto peer = connect();
    ASSERT_TRUE(peer);
    client_->cancel().cancel();
    ASSERT_TRUE(events_->destroyed.pop(5s));
    EXPECT_EQ(client_->status(), WebSocketStatus::Disconnected);
    client_->send(Body{"late", 0.0f});
    client_->send(Body{"later", 0.0f});
    EXPECT_EQ(capture_.count("Channel closed (fatal)"), 2u);
}

TEST_F(WsClientTest, MessagesQueuedBeforeConnectingGoOutInOrder) {
    service_.set_upgrade_script([](const std::string&, std::size_t i) {
        return i == 0 ? UpgradeReply{UpgradeReply::Kind::Refuse, 500} : UpgradeReply{};
    });
    start();
    for (int i = 0; i < 5; ++i) client_->send_message(Message<Body>{"q" + std::to_string(i), Body{"x", 0.0f}});
    auto peer = service_.next_peer();
    ASSERT_TRUE(peer);
    for (int i = 0; i < 5; ++i) {
        auto text = peer->next_text();
        ASSERT_TRUE(text);
        EXPECT_EQ(Json::parse(*text).at("id"), "q" + std::to_string(i));
    }
}

// The descriptors this process has open, each with what it refers to (a
// socket by its inode), so that a number reused for something else differs.
std::set<std::pair<std::string, std::string>> open_descriptors() {
    std::set<std::pair<std::string, std::string>> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // The listing's own descriptor.
        if (target.starts_with("/proc/")) continue;
        open.emplace(entry.path().filename().string(), std::move(target));
    }
    return open;
}

// A client whose runtime stops while it waits: its task ends there, with its
// connection and socket, whichever of the client and the runtime goes first.
struct TeardownCase {
    const char* name;
    bool connected;      // idle on an open connection, or in the middle of the upgrade
    bool runtime_first;  // the runtime gone before the handle is dropped
};

class WsClientTeardownTest : public ::testing::TestWithParam<TeardownCase> {};

TEST_P(WsClientTeardownTest, StoppedRuntimeClosesTheSocket) {
    const auto& c = GetParam();
    const auto before = open_descriptors();
    auto events = std::make_shared<Events>();
    {
        LogCapture capture;
        StandIn service;
        if (!c.connected) {
            service.set_upgrade_script(
                [](const std::string&, std::size_t) { return UpgradeReply{UpgradeReply::Kind::Hang}; });
        }
        auto config = config::WebSocketConfig::for_service("Multiplayer", service.service(), "/ws/test");
        auto runtime = shared_lib::async::Runtime::create(2);
        auto client = Client::create(
            config, "private-key-1", "studio-1", [] { return AppResult<std::string>(std::string(kAuthToken)); },
            std::make_unique<RecordingHandler>(events), runtime->executor());
        if (c.connected) {
            ASSERT_TRUE(events->connects.pop(10s));
        } else {
            ASSERT_TRUE(test_support::eventually([&] { return service.upgrades().size() == 1; }));
        }

        // The last handle: the runtime stops and goes before `reset` returns.
        if (c.runtime_first) {
            runtime.reset();
            // The task went with the runtime; the handle outlives both.
            EXPECT_TRUE(events->destroyed.pop(5s));
            client.reset();
        } else {
            client.reset();
            runtime.reset();
            EXPECT_TRUE(events->destroyed.pop(5s));
        }
    }
    // The stand-in's side has gone with the stand-in; what is left open is
    // the client's. (Descriptors of earlier tests may close meanwhile.)
    std::vector<std::pair<std::string, std::string>> still_open;
    std::ranges::set_difference(open_descriptors(), before, std::back_inserter(still_open));
    EXPECT_EQ(still_open, (std::vector<std::pair<std::string, std::string>>{}));
}

INSTANTIATE_TEST_SUITE_P(Moments, WsClientTeardownTest,
                         ::testing::Values(TeardownCase{"ConnectingThenClientDropped", false, false},
                                           TeardownCase{"ConnectingThenRuntimeGone", false, true},
                                           TeardownCase{"ConnectedThenClientDropped", true, false},
                                           TeardownCase{"ConnectedThenRuntimeGone", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WsContext, StatusChangesCountConnectAttempts) {
    LogCapture capture;
    config::WebSocketConfig config;
    config.name = "SFU";
    state::ContextBase ctx(
        config, "key", "studio", [] { return AppResult<std::string>("t"); }, shared_lib::async::CancellationToken{});
    EXPECT_EQ(ctx.current_status(), WebSocketStatus::Connecting);
    EXPECT_EQ(ctx.client_session_id_salt.size(), 16u);

    auto t0 = Clock::now();
    ctx.update_status(WebSocketStatus::Connecting, t0);  // a new client's first attempt
    EXPECT_EQ(ctx.connect_attempts.size(), 1u);
    EXPECT_TRUE(capture.records().empty());
    ctx.update_status(WebSocketStatus::Connected, t0);
    EXPECT_EQ(ctx.connect_attempts.size(), 2u);
    EXPECT_EQ(capture.count("WebSocket SFU status updated to Connected"), 1u);
    ctx.update_status(WebSocketStatus::Connected, t0);
    EXPECT_EQ(ctx.connect_attempts.size(), 2u);
    EXPECT_EQ(capture.records().size(), 1u);

    // Lost exactly backoff_max after connecting: the count is kept.
    ctx.update_status(WebSocketStatus::Connecting, t0 + 30000ms);
    EXPECT_EQ(ctx.connect_attempts.size(), 2u);
    ctx.update_status(WebSocketStatus::Connected, t0 + 30000ms);
    EXPECT_EQ(ctx.connect_attempts.size(), 3u);
    // Lost 30001 ms after: the count starts again.
    ctx.update_status(WebSocketStatus::Connecting, t0 + 60001ms);
    EXPECT_TRUE(ctx.connect_attempts.empty());
    ctx.update_status(WebSocketStatus::Disconnected, t0 + 60001ms);
    EXPECT_EQ(capture.count("WebSocket SFU status updated to Disconnected"), 1u);
}

}  // namespace
