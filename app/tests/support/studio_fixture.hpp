#pragma once

// The studio commands' test bench: a managed application state whose
// changes for the other participants are recorded as their wire text, and
// the replies, studio events and studio of the calls made through the
// dispatcher.

#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/studio/multiplayer_sink.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "support/app_fixture.hpp"

namespace app_test {

// The changes the edits hand on, as their wire text.
class RecordingSink final : public app::commands::studio::MultiplayerSink {
public:
    void send(shared_lib::studio::state::StateChange change) override {
        auto text = shared_lib::studio::state::state_change_to_text(change);
        std::lock_guard lock(mutex_);
        sent_.push_back(text ? *text : "unwritable: " + text.error().message());
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> sent_;
};

// The graph error object a command answers.
inline nlohmann::json graph_error(const char* code, const char* message, nlohmann::json id) {
    return {{"Graph", {{"inner", {{"errorCode", code}, {"errorType", "Graph"}, {"id", id}, {"message", message}}}}}};
}

// The message of an AppError object, whatever its kind.
inline std::string message_of(const nlohmann::json& error) {
    if (!error.is_object() || error.size() != 1 || error.begin()->size() != 1) {
        return "not an AppError: " + error.dump();
    }
    return error.begin()->begin()->value("message", "");
}

class StudioFixture : public AppFixture {
protected:
    using json = nlohmann::json;
    using StudioState = shared_lib::studio::state::StudioState;

    void SetUp() override {
        AppFixture::SetUp();
        if (IsSkipped() || HasFailure()) return;
        state = build_state();
        ASSERT_TRUE(state);
        state->multiplayer_sink = sink;
        ASSERT_TRUE(app->manage(state));
    }

    // The reply's value when the call succeeded (null without a reply).
    json ok(const std::string& command, const std::string& args = "{}") {
        const auto reply = invoke(command, args);
        if (!reply) return nullptr;
        EXPECT_EQ((*reply)["ok"], true) << command << " " << args << ": " << *reply;
        return (*reply)["ok"] == true ? (*reply)["value"] : json();
    }
    // The reply's error when the call failed.
    json refused(const std::string& command, const std::string& args = "{}") {
        const auto reply = invoke(command, args);
        if (!reply) return nullptr;
        EXPECT_EQ((*reply)["ok"], false) << command << " " << args << ": " << *reply;
        return (*reply)["error"];
    }

    std::vector<json> studio_events() {
        std::vector<json> out;
        for (const auto& e : emitted()) {
            if (e.event == "studio_event") out.push_back(json::parse(e.payload));
        }
        return out;
    }
    // The studio as the last "studio_event" showed it.
    json last_studio() {
        const auto events = studio_events();
        return events.empty() ? json() : events.back()["studio"];
    }

    // Runs `f` on the studio under its write lock.
    template <typename F>
    auto with_studio(F&& f) {
        auto task = [&]() -> boost::asio::awaitable<std::invoke_result_t<F&, StudioState&>> {
            auto studio = co_await state->studio_state->write();
            co_return f(*studio);
        };
        return boost::asio::co_spawn(runtime->executor(), task(), boost::asio::use_future).get();
    }
    std::string active_scene() {
        return with_studio([](StudioState& s) { return s.settings.active_scene_id; });
    }

    // The source or node of the studio's graph (null when absent).
    static json source_in(const json& studio, const json& id) {
        const auto& sources = studio["graph"]["sources"];
        return id.is_string() && sources.contains(id.get<std::string>()) ? sources[id.get<std::string>()] : json();
    }
    static json node_in(const json& studio, const json& id) {
        const auto& nodes = studio["graph"]["nodes"];
        return id.is_string() && nodes.contains(id.get<std::string>()) ? nodes[id.get<std::string>()] : json();
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<app::AppState> state;
};

}  // namespace app_test
