/*
 * Drives an application loop from outside through a channel and checks what comes back. Each
 * spawned request coroutine makes a fresh reply slot, sends it with the work, and awaits the slot;
 * the loop's message hook drains the channel and sends back the doubled value or lets the slot
 * die. Handled requests are counted in the loop's own state, which is read after the stop has been
 * awaited.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace shared_lib::application_loop;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::utils::sync::notify_channel;
using shared_lib::utils::sync::NotifySender;

// A request as a facade puts it on an engine's channel: the work and the
// reply slot.
struct Request {
    int value = 0;
    bool answer = true;
    NotifySender<int> reply;
};

struct GraphicsState {
    shared_lib::async::UnboundedReceiver<Request> inbox;
    // Counts dropped requests as well as answered ones.
    int handled = 0;
};

class GraphicsEngine : public ApplicationLoopExt<GraphicsEngine, GraphicsState> {
public:
    GraphicsEngine(std::string name, shared_lib::async::UnboundedReceiver<Request> inbox)
        : ApplicationLoopExt(name, std::chrono::nanoseconds(33'333'333), GraphicsState{std::move(inbox)}) {}

    // Takes what waits on the channel without waiting for more.
    static asio::awaitable<void> process_messages(GraphicsState& state) {
        while (auto request = state.inbox.try_receive()) {
            ++state.handled;
            // With `answer` false the request dies at the end of this pass, and its reply slot
            // with it; the waiting side then gets an error instead of a value.
            if (request->answer) std::move(request->reply).send(request->value * 2);
        }
        // Nothing is awaited here, so this statement is what makes the function a coroutine.
        co_return;
    }
};

asio::awaitable<AppResult<int>> facade_request(shared_lib::async::UnboundedSender<Request> engine, int value,
                                               bool answer) {
    auto [reply, wait] = notify_channel<int>();
    if (!engine.send(Request{value, answer, std::move(reply)}))
        co_return std::unexpected(
            shared_lib::errors::application::create_graphics_error(ErrorCode::Disconnected, "Graphics engine is gone"));
    co_return co_await wait.receive();
}

TEST(EngineRequest, FacadeRequestsAreAnsweredByTheLoopsMessageHook) {
    asio::thread_pool commands(4);
    auto [to_engine, inbox] = shared_lib::async::unbounded_channel<Request>();
    GraphicsEngine engine("main", std::move(inbox));
    // `run` completes while the loop goes on, so requests can follow.
    asio::co_spawn(commands, engine.run(true), asio::use_future).get();

    std::vector<std::future<AppResult<int>>> answers;
    for (int i = 0; i < 20; ++i)
        answers.push_back(asio::co_spawn(commands, facade_request(to_engine, i, true), asio::use_future));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[i].get(), AppResult<int>(2 * i));

    // The engine drops a reply slot without answering.
    auto unanswered = asio::co_spawn(commands, facade_request(to_engine, 1, false), asio::use_future).get();
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().message(), "Failed to receive notification, channel closed");

    asio::co_spawn(commands, engine.stop(), asio::use_future).get();
    // A stopped engine no longer drains its channel; its state still owns it.
    auto data = asio::co_spawn(commands, engine.get_shared_data(), asio::use_future).get();
    // 20 answered requests plus the one whose slot was dropped.
    EXPECT_EQ(data->try_read().value()->handled, 21);
}

}  // namespace
