#pragma once

// A managed application state for the studio edit commands' tests: the
// changes the edits hand to the other participants are kept as their wire
// text, the studio events as JSON, and a studio can be laid out directly
// under the state's lock before a command runs.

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

namespace app_test {

// The changes the edits hand on, as their wire text.
class SentChanges final : public app::commands::studio::MultiplayerSink {
public:
    void send(shared_lib::studio::state::StateChange change) override {
        auto text = shared_lib::studio::state::state_change_to_text(change);
        std::lock_guard lock(mutex_);
        sent_.push_back(text ? *text : "unwritable: " + text.error().message());
    }
    std::vector<nlohmann::json> sent() {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& text : sent_) out.push_back(nlohmann::json::parse(text));
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> sent_;
};

class StudioEditFixture : public AppFixture {
protected:
    using json = nlohmann::json;
    using StudioState = shared_lib::studio::state::StudioState;

    void SetUp() override {
        AppFixture::SetUp();
        if (IsSkipped() || HasFailure()) return;
        before_state();
        if (IsSkipped() || HasFailure()) return;
        state = build_state();
        ASSERT_TRUE(state);
        state->multiplayer_sink = changes;
        ASSERT_TRUE(app->manage(state));
    }
    // Runs before the application state is built.
    virtual void before_state() {}
    // The configuration folder the state's GStreamer registry lives in.
    static std::filesystem::path app_config_dir() {
        return std::filesystem::path(QUILLMOOR_TEST_APP_CONFIG_DIR) / "fixture";
    }

    // The reply's value, or its error.
    json ok(const std::string& command, const json& args) {
        const auto reply = invoke(command, args.dump());
        if (!reply) return "no reply";
        EXPECT_EQ((*reply)["ok"], true) << command << " " << args << ": " << *reply;
        return (*reply)["ok"] == true ? (*reply)["value"] : json();
    }
    json refused(const std::string& command, const json& args) {
        const auto reply = invoke(command, args.dump());
        if (!reply) return "no reply";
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
    // The layout the active scene holds.
    std::string active_layout() {
        return with_studio([](StudioState& s) { return s.graph.layout(s.settings.active_scene_id).value().id; });
    }
    // Puts the source into the studio, shown by a node under `parent` when
    // one is given (with these graphics); the node's id, or "".
    std::string put(shared_lib::studio::source::Source source, std::optional<std::string> parent = std::nullopt,
                    std::optional<shared_lib::studio::node::GraphicsNodeData> graphics =
                        shared_lib::studio::node::GraphicsNodeData{},
                    std::uint32_t sort_order = 0x800000) {
        return with_studio([&](StudioState& s) {
            std::string node_id;
            if (parent) {
                auto builder = shared_lib::studio::node::NodeBuilder::from_source(source, *parent, sort_order);
                if (graphics) builder.with_graphics(*graphics);
                auto node = builder.build();
                node_id = node.id;
                s.graph.upsert_node(std::move(node));
            }
            s.graph.upsert_source(source);
            return node_id;
        });
    }
    // A node showing a source already in the studio.
    std::string show(const std::string& source_id, const std::string& parent,
                     std::optional<shared_lib::studio::node::GraphicsNodeData> graphics =
                         shared_lib::studio::node::GraphicsNodeData{}) {
        auto source = with_studio([&](StudioState& s) { return *s.graph.source(source_id).value(); });
        return with_studio([&](StudioState& s) {
            auto builder = shared_lib::studio::node::NodeBuilder::from_source(source, parent, 0x700000);
            if (graphics) builder.with_graphics(*graphics);
            auto node = builder.build();
            const std::string id = node.id;
            s.graph.upsert_node(std::move(node));
            return id;
        });
    }
    // A second 1920x1080 scene without a layout.
    std::string put_scene(const std::string& id) {
        put(shared_lib::studio::source::SceneSource{.id = id, .key = "k", .name = id, .dynamic = false,
                                                     .width = 1920, .height = 1080, .sort_order = 0x200000});
        return id;
    }

    static json source_in(const json& studio, const std::string& id) {
        const auto& sources = studio["graph"]["sources"];
        return sources.contains(id) ? sources[id] : json();
    }
    static json node_in(const json& studio, const std::string& id) {
        const auto& nodes = studio["graph"]["nodes"];
        return nodes.contains(id) ? nodes[id] : json();
    }

    std::shared_ptr<SentChanges> changes = std::make_shared<SentChanges>();
    std::shared_ptr<app::AppState> state;
};

// The AppError object of a graph error.
inline nlohmann::json graph_error(const char* code, const char* message, nlohmann::json id = nullptr) {
    return {{"Graph", {{"inner", {{"errorCode", code}, {"errorType", "Graph"}, {"id", id}, {"message", message}}}}}};
}

}  // namespace app_test
