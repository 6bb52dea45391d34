#pragma once

// An application handle on temporary folders with a runtime of its own, the
// user-only secret file and a network check that reaches nothing; events
// are collected. The state's audio engine plays into the test program's
// private PulseAudio daemon; the service is a loopback address that a test
// may set before `SetUp`. `invoke` calls the dispatcher as the webview layer does and
// waits for the reply message ({"ok":…,"value"|"error":…}).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/settings/app_settings.hpp"
#include "app/settings/audio_engine_settings.hpp"
#include "app/settings/session.hpp"
#include "app/store/store.hpp"
#include "app/system/system.hpp"
#include "http/scripted_server.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "support/end_runtime.hpp"
#include "support/requirements.hpp"
#include "support/shared_pulse.hpp"
#include "support/temp_dir.hpp"

namespace app_test {

using test_support::TempDir;

struct Emitted {
    std::string event;
    std::string payload;
};

// The configuration folder holds GStreamer's registry only: one in the
// build tree serves every test process.
inline std::filesystem::path test_config_dir() {
    return std::filesystem::path(QUILLMOOR_TEST_APP_CONFIG_DIR) / "fixture";
}

// Temporary folders under `dir`, the user-only secret file and a network
// check that reaches nothing; events go to `sink`.
inline app::AppOptions test_app_options(shared_lib::async::RuntimeHandle runtime, const std::filesystem::path& dir,
                                        std::function<void(std::string_view, std::string_view)> sink) {
    return app::AppOptions{
        .runtime = std::move(runtime),
        .dirs =
            app::AppDirs{
                .data = dir / "data", .config = test_config_dir(), .cache = dir / "cache", .logs = dir / "logs"},
        .secret_backend = app::store::SecretBackend::UserOnlyFile,
        .network = {.host = "127.0.0.1:" + std::to_string(shared_lib::http::testing::closed_port())},
        .stun_host = std::nullopt,
        .event_sink = std::move(sink)};
}

// Tears the state down within the state's own limit, stretched in a
// sanitizer build (the engines stop in real time).
inline bool tear_down(app::AppState& state, const app::AppHandle& app) {
    return state.destroy(app, shared_lib::utils::stretched(app::kTeardownLimit));
}

// A command's responder and the future of its reply. The reply comes on a
// thread of the runtime, possibly after the caller stopped waiting: the
// promise is shared with the responder, not left behind on the caller's stack.
struct AwaitedReply {
    webview::Responder responder;
    std::future<std::string> reply;
};
inline AwaitedReply awaited_reply(std::string command) {
    auto replied = std::make_shared<std::promise<std::string>>();
    auto reply = replied->get_future();
    return {webview::Responder(std::move(command), nullptr,
                               [replied](std::string text) { replied->set_value(std::move(text)); }),
            std::move(reply)};
}

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& why = shared_pulse_failure()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);
        runtime = shared_lib::async::Runtime::create(2);
        auto options = test_app_options(runtime, dir.path(), [this](std::string_view event, std::string_view payload) {
            std::lock_guard lock(mutex);
            events.push_back({std::string(event), std::string(payload)});
        });
        options.service_url = service_url.empty()
                                  ? "http://127.0.0.1:" + std::to_string(shared_lib::http::testing::closed_port())
                                  : service_url;
        app.emplace(std::move(options));
    }

    void TearDown() override {
        if (!app) return;
        if (auto state = app->close_registry()) tear_down(*state, *app);
        app.reset();
        test_support::end_runtime(runtime);
        app::store::forget_open_stores();
    }

    std::shared_ptr<app::AppState> build_state() {
        auto result = boost::asio::co_spawn(runtime->executor(), app::AppState::create(*app), boost::asio::use_future);
        auto state = result.get();
        if (!state) ADD_FAILURE() << state.error().message();
        return state ? *state : nullptr;
    }

    void manage_state() { ASSERT_TRUE(app->manage(build_state())); }

    // The reply message, or nullopt when the dispatcher does not know the name.
    std::optional<nlohmann::json> invoke(std::string command, std::string args = "{}", std::string window = "main") {
        auto text = invoke_text(std::move(command), std::move(args), std::move(window));
        if (!text) return std::nullopt;
        return nlohmann::json::parse(*text);
    }
    // The reply message as sent, members in their written order.
    std::optional<std::string> invoke_text(std::string command, std::string args = "{}", std::string window = "main") {
        auto [responder, reply] = awaited_reply(command);
        webview::Invocation call{
            .command = command, .args = std::move(args), .window_label = window, .webview_label = window};
        if (!app::commands::dispatch(*app, std::move(call), responder)) return std::nullopt;
        if (reply.wait_for(shared_lib::utils::stretched(std::chrono::seconds(10))) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not reply";
            return std::nullopt;
        }
        return reply.get();
    }

    std::vector<Emitted> emitted() {
        std::lock_guard lock(mutex);
        return events;
    }

    TempDir dir;
    // The service's address; empty: a port nothing listens on.
    std::string service_url;
    shared_lib::async::RuntimeHandle runtime;
    std::optional<app::AppHandle> app;
    std::mutex mutex;
    std::vector<Emitted> events;
};

}  // namespace app_test
