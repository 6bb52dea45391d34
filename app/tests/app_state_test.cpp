#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "app/app_state.hpp"
#include "shared_lib/async/cancellation_token.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/app_fixture.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

class AppStateTest : public app_test::AppFixture {};

TEST_F(AppStateTest, BuildsWithTheDefaultSceneAndLogsItsTime) {
    shared_lib::logging::LogCapture log;
    auto state = build_state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(log.contains("App state initialized in "));
    EXPECT_EQ(state->session->client_ids().client_id,
              session::derive_id_from_key(state->session->client_ids().client_id_private_key));
    EXPECT_EQ(state->audio_engine_settings->client_ids().client_id, state->session->client_ids().client_id);
    state->destroy(*app);
}

TEST_F(AppStateTest, TearDownEndsAtItsTimeLimitAndStillRunsTheOthers) {
    shared_lib::async::CancellationToken never;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::vector<Teardown> teardowns;
    teardowns.push_back([never]() -> boost::asio::awaitable<void> { co_await never.cancelled(); });
    teardowns.push_back([finished]() -> boost::asio::awaitable<void> {
        finished->store(true);
        co_return;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_teardowns(runtime, std::move(teardowns), 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(finished->load());
    never.cancel();

    std::vector<Teardown> quick;
    quick.push_back([]() -> boost::asio::awaitable<void> { co_return; });
    quick.push_back([]() -> boost::asio::awaitable<void> {
        co_await boost::asio::this_coro::executor;
        throw std::runtime_error("broken engine");
    });
    EXPECT_TRUE(run_teardowns(runtime, std::move(quick), 5s));
}

}  // namespace
}  // namespace app
