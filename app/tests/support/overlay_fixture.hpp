#pragma once

// The overlay and banner tests' bench: an application state they build
// themselves and hand over (`adopt`), its changes for the other participants
// recorded as their wire text, commands called with JSON arguments.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/studio/multiplayer_sink.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "support/app_fixture.hpp"
#include "support/recording_sink.hpp"

namespace app_test {

class StudioFixture : public AppFixture {
protected:
    using json = nlohmann::json;
    using StudioState = shared_lib::studio::state::StudioState;

    // Call from SetUp once `AppFixture::SetUp` has run (and not skipped).
    void adopt(std::shared_ptr<app::AppState> built) {
        state = std::move(built);
        ASSERT_TRUE(state);
        state->multiplayer_sink = sink;
        ASSERT_TRUE(app->manage(state));
    }

    json ok(const std::string& command, const json& args = json::object()) {
        const auto reply = invoke(command, args.dump());
        if (!reply) return "unknown command";
        EXPECT_EQ((*reply)["ok"], true) << command << " " << args << ": " << *reply;
        return (*reply)["ok"] == true ? (*reply)["value"] : json();
    }
    json refused(const std::string& command, const json& args = json::object()) {
        const auto reply = invoke(command, args.dump());
        if (!reply) return "unknown command";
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
    json last_studio() {
        const auto events = studio_events();
        return events.empty() ? json() : events.back()["studio"];
    }
    std::vector<json> sent_changes() {
        std::vector<json> out;
        for (const auto& text : sink->sent()) out.push_back(json::parse(text));
        return out;
    }

    template <typename F>
    auto with_studio(F&& f) {
        auto task = [&]() -> boost::asio::awaitable<std::invoke_result_t<F&, StudioState&>> {
            auto studio = co_await state->studio_state->write();
            co_return f(*studio);
        };
        return boost::asio::co_spawn(runtime->executor(), task(), boost::asio::use_future).get();
    }
    // Runs a helper of the app on its runtime and waits for it.
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }
    std::string active_scene() {
        return with_studio([](StudioState& s) { return s.settings.active_scene_id; });
    }
    // Puts a source (with a node under `parent` when given) into the studio; the node's id.
    std::string put(shared_lib::studio::source::Source source, std::optional<std::string> parent = std::nullopt) {
        return with_studio([&](StudioState& s) {
            std::string node_id;
            if (parent) {
                auto node = shared_lib::studio::node::NodeBuilder::from_source(source, *parent, 0x800000)
                                .with_graphics(shared_lib::studio::node::GraphicsNodeBuilder::defaults())
                                .build();
                node_id = node.id;
                s.graph.upsert_node(std::move(node));
            }
            s.graph.upsert_source(std::move(source));
            return node_id;
        });
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<app::AppState> state;
};

// The AppError object as the web interface receives it.
inline nlohmann::json graph_error_json(const char* code, const char* message, nlohmann::json id) {
    return {{"Graph", {{"inner", {{"errorCode", code}, {"errorType", "Graph"}, {"id", id}, {"message", message}}}}}};
}

}  // namespace app_test
