/*
 * Runs the controller's WebSocket server inside the test application and talks to it over a real
 * connection on 127.0.0.1. The fixture starts the server with the host and events made from the
 * application handle, on a port the system picks. A blocking client sends actions as JSON text and
 * sorts what comes back into responses, which have a `status`, and pushes, which it keeps aside.
 * The tests cover actions before the application state exists, an edit of the studio with the
 * event it sets off, and recorder statuses.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/controller/app_host.hpp"
#include "support/app_fixture.hpp"

namespace app::commands::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class ControllerClient {
public:
    explicit ControllerClient(std::uint16_t port) : ws_(io_) {
        beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1", "/");
    }
    nlohmann::json next() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    }
    // The response to `text`, pushes before it set aside.
    nlohmann::json request(const std::string& text) {
        ws_.write(asio::buffer(text));
        for (;;) {
            auto frame = next();
            if (frame.contains("status")) return frame;
            pushes.push_back(std::move(frame));
        }
    }
    std::vector<nlohmann::json> pushes;

private:
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
};

class ControllerInTheProgram : public app_test::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        auto controller = app_controller(*app);
        server =
            start_controller(controller.host, controller.events, ControllerOptions{.port = 0}, runtime->executor());
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        // The server runs on the runtime's executor, so it goes before the base class tears down
        // the rest.
        server.reset();
        AppFixture::TearDown();
    }
    std::shared_ptr<ControllerServer> server;
};

TEST_F(ControllerInTheProgram, ActionsWaitForTheApplicationState) {
    ControllerClient client(server->port());
    // No state is managed in this test, so an action that needs one is refused, while
    // `get_app_state` still succeeds and gives null for both halves.
    auto refused = client.request(R"({"action":"select_scene","params":{"scene_id":"s"}})");
    EXPECT_EQ(refused["status"], "error");
    EXPECT_NE(refused["message"].get<std::string>().find("Application state is not ready"), std::string::npos);
    auto state = client.request(R"({"action":"get_app_state"})");
    EXPECT_EQ(state["status"], "success");
    EXPECT_TRUE(state["data"]["studio_state"].is_null());
    EXPECT_TRUE(state["data"]["recorder_state"].is_null());
}

TEST_F(ControllerInTheProgram, TogglingANodeEditsTheStudioAndPushesTheStudioEvent) {
    manage_state();
    auto studio = app->state()->studio_state->try_read();
    ASSERT_TRUE(studio);
    const auto node = (*studio)->graph.nodes.begin()->second.id;
    // The toggle needs the studio for writing; with this read guard still held, the server could
    // not make the edit and the request below would wait for an answer that never comes.
    studio->release();
    ControllerClient client(server->port());
    client.request(R"({"action":"hello"})");  // registered from here on
    // The push may come before the response, where `request` has set it aside, or after it, where
    // the loop below reads for it.
    auto toggled = client.request(R"({"action":"toggle_node","params":{"node_id":")" + node + R"(","active":false}})");
    EXPECT_EQ(toggled["message"], "Node '" + node + "' toggled to false");
    while (client.pushes.empty()) client.pushes.push_back(client.next());
    EXPECT_EQ(client.pushes.front()["type_"], "studio_event");
    EXPECT_FALSE(client.pushes.front()["data"]["studio"]["graph"]["nodes"][node]["active"].get<bool>());
    auto recorder = client.request(R"({"action":"get_recorder_state"})");
    EXPECT_EQ(recorder["status"], "success") << recorder;
    EXPECT_TRUE(recorder["data"]["completedOutputs"].is_array());
}

// The controller only announces a status: the web interface ends its outputs
// and drives the recorder itself, so the recorder must still be where it was.
TEST_F(ControllerInTheProgram, ARecorderStatusIsAnnouncedAndLeavesTheRecorderAlone) {
    manage_state();
    ControllerClient client(server->port());
    for (const std::string status : {"live", "ended"}) {
        auto answered =
            client.request(R"({"action":"update_recorder_status","params":{"status":")" + status + R"("}})");
        EXPECT_EQ(answered["status"], "success") << answered;
        EXPECT_EQ(answered["data"]["status"], status);
        auto recorder = client.request(R"({"action":"get_recorder_state"})");
        EXPECT_EQ(recorder["data"]["currentState"]["status"], "stopped") << status;
        EXPECT_TRUE(recorder["data"]["currentState"]["outputs"].empty()) << recorder;
    }
    std::vector<std::string> announced;
    // Other events may have been emitted as well, so the list is filtered by name; the order of
    // the statuses must match that of the requests.
    for (const auto& e : emitted())
        if (e.event == "controller_recorder_status_update")
            announced.push_back(nlohmann::json::parse(e.payload)["status"].get<std::string>());
    EXPECT_EQ(announced, (std::vector<std::string>{"live", "ended"}));
}

}  // namespace
}  // namespace app::commands::controller
