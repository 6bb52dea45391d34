#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <gst/gst.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstring>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/multiplayer/manager.hpp"
#include "app/multiplayer/own_media.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/settings/session.hpp"
#include "app/store/store.hpp"
#include "app/studio_edit/display_names.hpp"
#include "app/studio_listener/join.hpp"
#include "graphics_engine/graphics_engine_state/canvas_state/canvas_state.hpp"
#include "gst/gst_test_support.hpp"
#include "local_service/loopback/ws_stand_in.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/events/app_events.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/graph/render_walk.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/source/text.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "shared_lib/utils/rand.hpp"
#include "shared_lib/webrtc/link_failure.hpp"
#include "shared_lib/webrtc/peer_connection/peer_connection.hpp"
#include "support/app_fixture.hpp"
#include "support/block_on.hpp"
#include "support/capture_devices.hpp"
#include "support/end_runtime.hpp"
#include "support/multiplayer_stand_in.hpp"
#include "support/participant.hpp"
#include "support/studio_fixture.hpp"
#include "webrtc/participant.hpp"
#include "webrtc/sfu_stand_in.hpp"

// A whole application state joined to the loopback service through the
// dispatcher's own commands, with a participant of the tests' own on the
// other side (the audio engine allows one application state per process).

namespace app_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using shared_lib::studio::state::StudioState;

class Side {
public:
    Side(const shared_lib::async::RuntimeHandle& runtime, const shared_lib::ws::config::ServiceAddress& service,
         const std::filesystem::path& dir, std::optional<std::string> stun_host = std::nullopt)
        : app(options(runtime, service, dir, std::move(stun_host))) {}

    bool start(app::GraphicsSetup graphics = {}) {
        auto made = boost::asio::co_spawn(app.runtime()->executor(), app::AppState::create(app, std::move(graphics)),
                                          boost::asio::use_future)
                        .get();
        if (!made) {
            ADD_FAILURE() << made.error().message();
            return false;
        }
        return app.manage(*made);
    }

    // The reply message of the dispatcher ({"ok":…,"value"|"error":…}).
    json invoke(const std::string& command, const json& args = json::object()) {
        std::promise<std::string> replied;
        auto reply = replied.get_future();
        webview::Responder responder(command, nullptr,
                                     [&replied](std::string text) { replied.set_value(std::move(text)); });
        webview::Invocation call{
            .command = command, .args = args.dump(), .window_label = "main", .webview_label = "main"};
        if (!app::commands::dispatch(app, std::move(call), responder)) return json{{"unknown", command}};
        if (reply.wait_for(20s) != std::future_status::ready) return json{{"timeout", command}};
        return json::parse(reply.get());
    }

    std::string client_id() {
        const auto& worker = app.state()->multiplayer->worker();
        std::shared_lock lock(worker->mutex);
        return worker->worker.client_id.value_or("");
    }

    void stop() {
        if (auto state = app.close_registry()) app_test::tear_down(*state, app);
    }

    // What the state emitted to the windows.
    RecordingBus events;
    app::AppHandle app;

private:
    app::AppOptions options(const shared_lib::async::RuntimeHandle& runtime,
                            const shared_lib::ws::config::ServiceAddress& service, const std::filesystem::path& dir,
                            std::optional<std::string> stun_host) {
        auto made = test_app_options(runtime, dir, [this](std::string_view event, std::string_view payload) {
            (void)events.emit(event, std::string(payload));
        });
        made.service = service;
        made.stun_host = std::move(stun_host);
        return made;
    }
};

class JoinedApps : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& why = shared_pulse_failure()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);
        service = std::make_unique<MultiplayerStandIn>(StudioState::with_default_scene());
        a = std::make_unique<Side>(runtime, service->service(), dir.path() / "a");
        ASSERT_TRUE(a->start());
        ASSERT_EQ(a->invoke("set_auth_token", {{"token", "user-token"}}), json({{"ok", true}, {"value", nullptr}}));
        const auto joined = a->invoke("get_studio_state", {{"id", "studio-1"}});
        ASSERT_EQ(joined["ok"], true) << joined;
        EXPECT_EQ(joined["value"]["studio"]["settings"]["activeSceneId"], service->studio().settings.active_scene_id)
            << "the answer is the shared studio";
        b = std::make_shared<Participant>(StudioState::with_default_scene(), runtime);
        ASSERT_TRUE(b->join(service->service()));
        ASSERT_TRUE(service->wait_until([&] { return service->connected().size() == 2; }));
    }

    void TearDown() override {
        if (a) a->stop();
        release(b);
        a.reset();
        service.reset();
        test_support::end_runtime(runtime);
        app::store::forget_open_stores();
    }

    // A logs out (its studio becomes a fresh one of its own) and joins again
    // while the service does not answer; answered once the join waits for
    // the studio (`log` captures from before), the join answering once the
    // service serves again.
    std::future<json> rejoin_while_service_away(const shared_lib::logging::LogCapture& log) {
        EXPECT_EQ(a->invoke("logout")["ok"], true);
        service->stop_serving();
        EXPECT_EQ(a->invoke("set_auth_token", {{"token", "user-token"}})["ok"], true);
        auto joined = std::async(std::launch::async, [this] {
            return a->invoke("get_studio_state", {{"id", "studio-1"}});
        });
        EXPECT_TRUE(test_support::eventually(
            [&] { return log.count("Waiting for initial state from multiplayer service") > 0; }));
        return joined;
    }

    test_support::TempDir dir;
    shared_lib::async::RuntimeHandle runtime = shared_lib::async::Runtime::create(2);
    std::unique_ptr<MultiplayerStandIn> service;
    std::unique_ptr<Side> a;
    std::shared_ptr<Participant> b;
};

TEST_F(JoinedApps, AChatMessageReachesTheOtherSidesEventBus) {
    const json payload = {{"displayName", "Ann"}, {"id", "m-1"}, {"text", "hello from A"}, {"createdAt", 5}};
    EXPECT_EQ(a->invoke("create_private_chat_message", {{"payload", payload}}),
              json({{"ok", true}, {"value", nullptr}}));
    const auto received = b->bus().wait_for("private_chat_message_created", 0);
    ASSERT_TRUE(received);
    const auto message = json::parse(received->payload);
    EXPECT_EQ(message["text"], "hello from A");
    EXPECT_EQ(message["displayName"], "Ann");
    EXPECT_EQ(message["clientId"], a->client_id()) << message;
    const auto sent = service->bodies_from(a->client_id());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().find("createdAt"), std::string::npos)
        << "the caller's extra member is not sent: " << sent.back();

    // And the other way: B's message reaches A's windows.
    b->manager().send(app::multiplayer::OutgoingMessage::create_private_chat_message(
        {.display_name = "Bo", .id = "m-2", .text = "hello from B"}));
    ASSERT_TRUE(a->events.wait_until([&] {
        for (const auto& event : a->events.events("private_chat_message_created"))
            if (json::parse(event.payload)["text"] == "hello from B") return true;
        return false;
    }));
}

TEST_F(JoinedApps, LogoutClosesTheLinkAndTheNextQueryJoinsAgain) {
    const auto id_a = a->client_id();
    ASSERT_FALSE(id_a.empty());
    EXPECT_EQ(a->invoke("logout"), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(service->wait_until([&] {
        const auto now = service->connected();
        return std::find(now.begin(), now.end(), id_a) == now.end();
    })) << "the service still holds A's connection";
    const auto state = a->app.state();
    auto copy = state->multiplayer->clone_state();
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), "Cannot clone studio before it is set");
    auto slot =
        boost::asio::co_spawn(runtime->executor(), state->studio_listeners->studio_id(), boost::asio::use_future);
    EXPECT_EQ(slot.get(), std::nullopt);

    // Logged in again, the next query starts a new link with the same client id.
    ASSERT_EQ(a->invoke("set_auth_token", {{"token", "user-token"}})["ok"], true);
    const auto rejoined = a->invoke("get_studio_state", {{"id", "studio-1"}});
    ASSERT_EQ(rejoined["ok"], true) << rejoined;
    EXPECT_EQ(a->client_id(), id_a);
}

// The studio as the application state holds it now.
StudioState studio_of(Side& side, const shared_lib::async::RuntimeHandle& runtime) {
    const auto state = side.app.state();
    auto read = [&]() -> boost::asio::awaitable<StudioState> {
        auto studio = co_await state->studio_state->read();
        co_return *studio;
    };
    return boost::asio::co_spawn(runtime->executor(), read(), boost::asio::use_future).get();
}

// The shared part of a studio, byte for byte (every map in key order).
std::string shared_form(const StudioState& studio) {
    return shared_lib::studio::state::studio_state_to_value(studio).dump();
}

// Edits of one node fired at once from several threads of the page, each
// thread one property and one edit after the other, while the other
// participant renames the scene: every change leaves in the order this
// studio applied it. A border waits for the graphics engine before its
// change may leave; the edits applied meanwhile must not overtake it.
TEST_F(JoinedApps, EditsMadeAtOnceLeaveInTheOrderTheyWereAppliedAndEndOnTheLastValueSent) {
    const json shape = {
        {"shapeType", "rectangle"}, {"color", {1, 0, 0, 1}}, {"width", 640}, {"height", 360}, {"cornerRadius", 0}};
    ASSERT_EQ(a->invoke("add_shape_source", {{"args", shape}})["ok"], true);
    // The shape's node and source, once the service holds them (until then
    // a sync may show this studio without them).
    const auto shape_of = [](const StudioState& s) -> std::optional<std::pair<std::string, std::string>> {
        for (const auto& [id, placed] : s.graph.nodes) {
            const auto* shown = s.graph.source_opt(placed.source_id);
            if (shown && shown->as<shared_lib::studio::source::ShapeSource>()) return std::pair{id, placed.source_id};
        }
        return std::nullopt;
    };
    ASSERT_TRUE(service->wait_until([&] { return shape_of(service->studio()).has_value(); }));
    const auto [node, source] = *shape_of(service->studio());
    ASSERT_TRUE(a->events.wait_until([&] { return shape_of(studio_of(*a, runtime)).has_value(); }));
    const std::string scene = service->studio().settings.active_scene_id;

    constexpr int kEdits = 20;
    constexpr int kLast = kEdits - 1;
    struct Sender {
        const char* command;
        std::function<json(int)> args;
    };
    const std::vector<Sender> senders = {
        {"set_node_alpha",
         [&](int i) {
             return json{{"id", node}, {"alpha", (i + 1) / 100.0}};
         }},
        {"set_node_border",
         [&](int i) {
             return json{{"id", node}, {"border", {{"width", i + 1}, {"color", {0, 1, 0}}}}};
         }},
        {"set_node_lock_aspect_ratio",
         [&](int i) {
             return json{{"id", node}, {"lockAspectRatio", i % 2 == 0}};
         }},
        {"set_node_position",
         [&](int i) {
             return json{{"id", node}, {"x", 600 + i}, {"y", 10}, {"finished", true}};
         }},
        {"set_source_name",
         [&](int i) {
             return json{{"id", source}, {"name", "shape " + std::to_string(i)}};
         }},
    };
    std::mutex mutex;
    std::vector<json> refused;
    std::vector<std::thread> threads;
    for (const auto& sender : senders) {
        threads.emplace_back([&, sender] {
            for (int i = 0; i < kEdits; ++i) {
                auto reply = a->invoke(sender.command, sender.args(i));
                if (reply["ok"] == true) continue;
                std::lock_guard lock(mutex);
                refused.push_back(reply);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kEdits; ++i) {
            b->edit([&](StudioState& s) {
                const std::string key = shared_lib::utils::rand::random_id();
                const std::string name = "scene " + std::to_string(i);
                (void)s.graph.set_source_name(scene, key, name);
                return shared_lib::studio::state::StateChange(
                    shared_lib::studio::state::change::SetSourceName{.id = scene, .key = key, .name = name});
            });
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(refused.empty()) << json(refused);

    // Each sender's last value, wherever the studio is held.
    const auto holds_the_last_values = [&](const StudioState& s) {
        const auto* placed = s.graph.node_opt(node);
        const auto* shown = s.graph.source_opt(source);
        const auto* shared_scene = s.graph.source_opt(scene);
        if (!placed || !placed->graphics || !shown || !shared_scene) return false;
        const auto& g = *placed->graphics;
        return g.alpha == static_cast<float>((kLast + 1) / 100.0) && g.border &&
               g.border->width == static_cast<std::uint32_t>(kLast + 1) && g.lock_aspect_ratio == (kLast % 2 == 0) &&
               g.x == static_cast<float>(600 + kLast) &&
               shown->as<shared_lib::studio::source::ShapeSource>()->name == "shape " + std::to_string(kLast) &&
               shared_scene->as<shared_lib::studio::source::SceneSource>()->name == "scene " + std::to_string(kLast);
    };
    ASSERT_TRUE(service->wait_until([&] { return holds_the_last_values(service->studio()); }))
        << "the service ended on an earlier value";
    const auto relayed = [&] { return shared_form(service->studio()); };
    EXPECT_TRUE(a->events.wait_until([&] { return shared_form(studio_of(*a, runtime)) == relayed(); }))
        << "this studio and the service's differ";
    EXPECT_TRUE(b->wait_studio([&](const StudioState& s) { return shared_form(s) == relayed(); }))
        << "the other participant's studio and the service's differ";
    EXPECT_TRUE(holds_the_last_values(studio_of(*a, runtime)));

    // The node's edits in the order this studio applied them (each edit's
    // key as it first showed in a studio event) and in the order they
    // reached the service.
    std::vector<std::string> reached;
    for (const auto& body : service->bodies_from(a->client_id())) {
        const auto data = json::parse(body)["data"];
        if (data.value("id", "") == node && data.contains("key")) reached.push_back(data["key"]);
    }
    std::vector<std::string> applied;
    for (const auto& event : a->events.events("studio_event")) {
        const auto nodes = json::parse(event.payload)["studio"]["graph"]["nodes"];
        if (!nodes.contains(node)) continue;
        const std::string key = nodes[node]["key"];
        if (std::ranges::find(reached, key) == reached.end()) continue;  // the node's first key came with the shape
        if (std::ranges::find(applied, key) == applied.end()) applied.push_back(key);
    }
    EXPECT_EQ(reached.size(), 4u * kEdits);
    EXPECT_EQ(applied, reached);
}

// An edit of this program's applied here whose change has not reached the
// link yet (its edit still holds it back, as one waiting for an engine does)
// while the other participant's change comes in: no sync takes the shared
// studio without the edit meanwhile. Once the change is through, or given up,
// the sync that was put off comes by itself and brings the other change in;
// an edit the service refused or that was never sent gives way to the shared
// studio.
TEST_F(JoinedApps, AnEditOnItsWayToTheLinkStaysWhileAPeersChangeComesIn) {
    namespace change = shared_lib::studio::state::change;
    using shared_lib::studio::state::StateChange;
    const auto state = a->app.state();
    const std::string scene = service->studio().settings.active_scene_id;
    const std::string node = service->studio().graph.nodes.begin()->first;
    const auto alpha_of = [&](const StudioState& s) { return s.graph.node_opt(node)->graphics->alpha; };
    const auto scene_name = [&](const StudioState& s) {
        return s.graph.source_opt(scene)->as<shared_lib::studio::source::SceneSource>()->name;
    };
    // Applies the alpha here as an edit does and takes the change's place in
    // line, leaving the change to the test. `emitted`: the studio events
    // before it (a sync emits under the studio's lock).
    std::size_t emitted = 0;
    const auto edit_here = [&](const change::SetNodeAlpha& alpha) {
        auto run = [&]() -> boost::asio::awaitable<std::optional<app::multiplayer::ChangeTicket>> {
            auto studio = co_await state->studio_state->write();
            emitted = a->events.events("studio_event").size();
            EXPECT_TRUE(studio->apply_change(StateChange(alpha), ""));
            co_return state->multiplayer_sink->reserve(studio);
        };
        return boost::asio::co_spawn(runtime->executor(), run(), boost::asio::use_future).get();
    };
    const auto rename_at_b = [&](const std::string& name) {
        b->edit([&](StudioState& s) {
            const std::string key = shared_lib::utils::rand::random_id();
            (void)s.graph.set_source_name(scene, key, name);
            return StateChange(change::SetSourceName{.id = scene, .key = key, .name = name});
        });
    };

    enum class Then { Sent, Refused, GivenUp };
    struct Case {
        const char* name;
        Then then;
        bool edit_stays;
    };
    const Case cases[] = {
        {"the change is sent", Then::Sent, true},
        {"the service refuses the change", Then::Refused, false},
        {"the edit gives its change up", Then::GivenUp, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const float shared_alpha = alpha_of(service->studio());
        const change::SetNodeAlpha alpha{.id = node, .key = "alpha-" + std::to_string(round), .alpha = 0.1f * round};
        const std::string peer_name = "renamed by B " + std::to_string(round);
        shared_lib::logging::LogCapture log;
        auto ticket = edit_here(alpha);
        rename_at_b(peer_name);
        // Either the sync was put off, or it ran and took the peer's change in.
        ASSERT_TRUE(test_support::eventually([&] {
            return log.count("Unsent changes, skipping sync") > 0 || scene_name(studio_of(*a, runtime)) == peer_name;
        }));
        const auto meanwhile = studio_of(*a, runtime);
        EXPECT_EQ(alpha_of(meanwhile), alpha.alpha) << "a sync took the shared studio without the edit";
        EXPECT_NE(scene_name(meanwhile), peer_name) << "the sync did not wait for the edit";

        switch (c.then) {
            case Then::Sent: std::move(*ticket).send(StateChange(alpha)); break;
            case Then::Refused: {
                auto refused = alpha;
                refused.id = "no-such-node";
                std::move(*ticket).send(StateChange(refused));
                break;
            }
            case Then::GivenUp: ticket.reset(); break;
        }
        ASSERT_TRUE(a->events.wait_until([&] { return scene_name(studio_of(*a, runtime)) == peer_name; }))
            << "the sync put off never came";
        EXPECT_EQ(alpha_of(studio_of(*a, runtime)), c.edit_stays ? alpha.alpha : shared_alpha);
        if (c.edit_stays) {
            EXPECT_TRUE(service->wait_until([&] { return alpha_of(service->studio()) == alpha.alpha; }));
            const auto events = a->events.events("studio_event");
            for (std::size_t i = emitted; i < events.size(); ++i)
                EXPECT_EQ(json::parse(events[i].payload)["studio"]["graph"]["nodes"][node]["key"], alpha.key)
                    << "a studio event without the edit";
        }
    }

    // Nothing of this program's on its way: the peer's next change syncs at once.
    rename_at_b("renamed by B at last");
    EXPECT_TRUE(a->events.wait_until([&] { return scene_name(studio_of(*a, runtime)) == "renamed by B at last"; }));
}

// The statuses of the multiplayer link the page was told of, in order.
// B's edit renaming participant `id`; B's own studio need not list it yet:
// the change goes out all the same.
std::function<shared_lib::studio::state::StateChange(StudioState&)> rename_of(std::string id, std::string name,
                                                                              std::string headline) {
    return [=](StudioState& s) {
        const auto key = shared_lib::utils::rand::random_id();
        (void)s.rename_client(id, key, name, headline);
        return shared_lib::studio::state::StateChange(
            shared_lib::studio::state::change::RenameClient{.id = id, .key = key, .name = name, .headline = headline});
    };
}

// The name of participant `id` in the first studio event after the first
// `seen` that lists it (none when none does): the notice of its arrival on
// the page names it so.
std::optional<std::string> first_listed_as(const RecordingBus& bus, std::size_t seen, const std::string& id) {
    const auto events = bus.events("studio_event");
    for (auto i = seen; i < events.size(); ++i) {
        const auto clients = json::parse(events[i].payload)["studio"]["clients"];
        if (clients.contains(id)) return clients[id].value("displayName", "");
    }
    return std::nullopt;
}

std::vector<std::string> link_statuses(const RecordingBus& bus) {
    std::vector<std::string> told;
    for (const auto& event : bus.events("multiplayer_status")) told.push_back(json::parse(event.payload).at("status"));
    return told;
}

// The service goes down and comes back restarted: the tokens both programs
// hold are refused (401). Neither is signed out: each fetches a new token and
// reconnects on its own, the page hears of the outage and of the return, a
// command during the outage answers at once from the local studio, and the
// edits made meanwhile reach the service and the other side, in order.
TEST_F(JoinedApps, AfterTheServiceRestartedBothRejoinWithNewTokensAndTheEditsMadeMeanwhile) {
    ASSERT_TRUE(a->events.wait_until([&] { return link_statuses(a->events) == std::vector<std::string>{"Connected"}; }))
        << json(link_statuses(a->events));
    const std::string scene = service->studio().settings.active_scene_id;
    const auto id_a = a->client_id();
    const auto id_b = b->client_id();
    const auto sent_before = service->bodies_from(id_a).size();

    service->stop_serving();
    const auto down = [](const RecordingBus& bus) {
        const auto told = link_statuses(bus);
        return !told.empty() && told.back() == "Connecting";
    };
    ASSERT_TRUE(a->events.wait_until([&] { return down(a->events); })) << json(link_statuses(a->events));
    ASSERT_TRUE(b->bus().wait_until([&] { return down(b->bus()); })) << json(link_statuses(b->bus()));

    // Edits while the link is down answer at once and show here.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(a->invoke("set_source_name", {{"id", scene}, {"name", "renamed while down"}})["ok"], true);
    EXPECT_EQ(a->invoke("set_source_name", {{"id", scene}, {"name", "renamed again while down"}})["ok"], true);
    b->edit([](StudioState& s) {
        s.settings.display_names = false;
        return shared_lib::studio::state::StateChange(shared_lib::studio::state::change::SetDisplayNames{false});
    });
    const auto studio_now = a->invoke("get_studio_state", {{"id", "studio-1"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a command waited on the dead link";
    ASSERT_EQ(studio_now["ok"], true) << studio_now;
    EXPECT_EQ(studio_now["value"]["studio"]["graph"]["sources"][scene]["name"], "renamed again while down");
    EXPECT_EQ(service->bodies_from(id_a).size(), sent_before) << "nothing reached the service while it was down";

    service->serve_again();
    const auto ends_with = [&](const StudioState& s) {
        const auto* shared_scene = s.graph.source_opt(scene);
        return shared_scene &&
               shared_scene->as<shared_lib::studio::source::SceneSource>()->name == "renamed again while down" &&
               !s.settings.display_names;
    };
    ASSERT_TRUE(service->wait_until([&] { return ends_with(service->studio()); }, 40s))
        << "the service's studio lacks an edit made during the outage";
    EXPECT_TRUE(a->events.wait_until([&] { return ends_with(studio_of(*a, runtime)); }, 20s));
    EXPECT_TRUE(b->wait_studio(ends_with, 20s));
    const auto relayed = [&] { return shared_form(service->studio()); };
    EXPECT_TRUE(a->events.wait_until([&] { return shared_form(studio_of(*a, runtime)) == relayed(); }, 20s));
    EXPECT_TRUE(b->wait_studio([&](const StudioState& s) { return shared_form(s) == relayed(); }, 20s));

    // Each side is back under the id it had, on a token of the restarted
    // service, and its page was told.
    EXPECT_EQ(a->client_id(), id_a);
    EXPECT_EQ(b->client_id(), id_b);
    EXPECT_TRUE(service->wait_until([&] { return service->connected().size() == 2; }));
    EXPECT_TRUE(a->events.wait_until([&] {
        const auto told = link_statuses(a->events);
        return told.size() >= 3 && told.front() == "Connected" && told.back() == "Connected";
    })) << json(link_statuses(a->events));
    // The renames left in the order they were made.
    std::vector<std::string> names;
    for (const auto& body : service->bodies_from(id_a)) {
        const auto data = json::parse(body)["data"];
        if (data.value("type", "") == "setSourceName" && data.value("id", "") == scene) names.push_back(data["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"renamed while down", "renamed again while down"}));
}

// The service restarts under both participants, forgetting who was in its
// studio, while A has edits queued for it. The moment A's page hears that
// the link is back, A is among the service's clients again: its announcement
// leads its new connection, ahead of the edits queued meanwhile, so a rename
// of A that B makes right then is taken by the service and reaches A (it was
// refused as naming nobody, and lost, while the announcement waited behind
// the queued edits).
TEST_F(JoinedApps, AfterTheServiceRestartedARenameMadeAsSoonAsTheProgramIsBackReachesIt) {
    const auto connected = [](const RecordingBus& bus) {
        const auto told = link_statuses(bus);
        return std::count(told.begin(), told.end(), "Connected");
    };
    ASSERT_TRUE(a->events.wait_until([&] { return connected(a->events) == 1; })) << json(link_statuses(a->events));
    const std::string scene = service->studio().settings.active_scene_id;
    const auto id_a = a->client_id();
    const auto down = [](const RecordingBus& bus) {
        const auto told = link_statuses(bus);
        return !told.empty() && told.back() == "Connecting";
    };
    service->stop_serving();
    ASSERT_TRUE(a->events.wait_until([&] { return down(a->events); })) << json(link_statuses(a->events));
    ASSERT_TRUE(b->bus().wait_until([&] { return down(b->bus()); })) << json(link_statuses(b->bus()));
    ASSERT_TRUE(service->wait_until([&] { return !service->studio().clients.contains(id_a); }))
        << "the service still lists A after its connections ended";
    const auto sent_before = service->bodies_from(id_a).size();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(a->invoke("set_source_name", {{"id", scene}, {"name", "down " + std::to_string(i)}})["ok"], true);

    const auto b_was_connected = connected(b->bus());
    service->serve_again();
    ASSERT_TRUE(a->events.wait_until([&] { return connected(a->events) == 2; }, 30s)) << json(link_statuses(a->events));
    ASSERT_TRUE(b->bus().wait_until([&] { return connected(b->bus()) > b_was_connected; }, 30s))
        << json(link_statuses(b->bus()));
    b->edit(rename_of(id_a, "Renamed After", "Back"));
    const auto name_of_a = [&](const StudioState& s) {
        const auto found = s.clients.find(id_a);
        return found == s.clients.end() ? std::string() : found->second.display_name;
    };
    EXPECT_TRUE(service->wait_until([&] { return name_of_a(service->studio()) == "Renamed After"; }, 20s))
        << "the service holds A as " << name_of_a(service->studio());
    EXPECT_TRUE(a->events.wait_until([&] { return name_of_a(studio_of(*a, runtime)) == "Renamed After"; }, 20s))
        << "A holds itself as " << name_of_a(studio_of(*a, runtime));

    // What A wrote on its new connection: the announcement first, then the
    // edits made while the service was away, in order.
    ASSERT_TRUE(service->wait_until([&] { return service->bodies_from(id_a).size() > sent_before + 100; }, 20s));
    const auto sent = service->bodies_from(id_a);
    std::vector<std::string> kinds;
    for (auto i = sent_before; i < sent.size() && kinds.size() < 3; ++i)
        kinds.push_back(json::parse(sent[i])["data"].value("type", ""));
    EXPECT_EQ(kinds, (std::vector<std::string>{"addClient", "setSourceName", "setSourceName"}));
}

// A name another participant gave A is A's from then on: A's next
// connection announces it under that name, not the one it first joined
// under, so the service (which forgot A while it was away) and B keep it.
TEST_F(JoinedApps, ANameAnotherParticipantGaveOutlastsTheNextConnection) {
    const auto id_a = a->client_id();
    const auto name_of_a = [&](const StudioState& s) {
        const auto found = s.clients.find(id_a);
        return found == s.clients.end() ? std::string() : found->second.display_name;
    };
    const auto announcements = [&] {
        const auto sent = service->bodies_from(id_a);
        return std::count_if(sent.begin(), sent.end(),
                             [](const std::string& body) { return body.find("\"addClient\"") != std::string::npos; });
    };
    ASSERT_TRUE(service->wait_until([&] { return !name_of_a(service->studio()).empty(); })) << "A never joined";
    b->edit(rename_of(id_a, "Renamed Before", "Kept"));
    ASSERT_TRUE(a->events.wait_until([&] { return name_of_a(studio_of(*a, runtime)) == "Renamed Before"; }, 20s))
        << "A holds itself as " << name_of_a(studio_of(*a, runtime));
    const auto seen = announcements();

    service->stop_serving();
    ASSERT_TRUE(service->wait_until([&] { return name_of_a(service->studio()).empty(); }))
        << "the service still lists A after its connections ended";
    const auto b_seen = b->bus().events("studio_event").size();
    service->serve_again();
    ASSERT_TRUE(
        service->wait_until([&] { return announcements() > seen && !name_of_a(service->studio()).empty(); }, 40s))
        << "A did not join again after the service came back";
    EXPECT_EQ(name_of_a(service->studio()), "Renamed Before");
    const auto headline = service->studio().clients.at(id_a).display_name_headline;
    EXPECT_EQ(headline, std::optional<std::string>("Kept"));
    EXPECT_TRUE(b->wait_studio([&](const StudioState& s) { return name_of_a(s) == "Renamed Before"; }, 20s));
    EXPECT_EQ(first_listed_as(b->bus(), b_seen, id_a), "Renamed Before") << "B first saw A back under another name";
}

// Edits made while the program joins a studio it cannot reach yet stay and
// reach the shared studio once it is joined: a scene added and picked and
// the display names switched off hold at the service, here and at the other
// participant, instead of leaving with the first sync.
// A participant is known by one name: the one it first joined under comes
// back with it after the service started again and after the program did.
TEST_F(JoinedApps, AParticipantKeepsItsNameAcrossTheServicesRestartAndItsOwn) {
    const auto id_a = a->client_id();
    using Client = shared_lib::studio::state::Client;
    const auto named = [&]() -> std::optional<Client> {
        const auto clients = service->studio().clients;
        const auto found = clients.find(id_a);
        if (found == clients.end()) return std::nullopt;
        return found->second;
    };
    const auto announcements = [&] {
        const auto sent = service->bodies_from(id_a);
        return std::count_if(sent.begin(), sent.end(),
                             [](const std::string& body) { return body.find("\"addClient\"") != std::string::npos; });
    };
    ASSERT_TRUE(service->wait_until([&] { return named().has_value(); })) << "A never joined the clients";
    const auto first = *named();
    ASSERT_FALSE(first.display_name.empty());
    const auto seen = announcements();

    service->stop_serving();
    service->serve_again();
    ASSERT_TRUE(service->wait_until([&] { return announcements() > seen && named(); }, 40s))
        << "A did not join again after the service came back";
    EXPECT_EQ(named()->display_name, first.display_name);
    EXPECT_EQ(named()->display_name_headline, first.display_name_headline);

    a->stop();
    a.reset();
    app::store::forget_open_stores();
    ASSERT_TRUE(service->wait_until([&] { return !named().has_value(); })) << "A stayed among the clients";
    a = std::make_unique<Side>(runtime, service->service(), dir.path() / "a");
    ASSERT_TRUE(a->start());
    ASSERT_EQ(a->invoke("get_studio_state", {{"id", "studio-1"}})["ok"], true);
    ASSERT_EQ(a->client_id(), id_a);
    ASSERT_TRUE(service->wait_until([&] { return named().has_value(); })) << "A did not join after its restart";
    EXPECT_EQ(named()->display_name, first.display_name);
    EXPECT_EQ(named()->display_name_headline, first.display_name_headline);
}

// Whoever renames a participant, the name is its own from then on: the
// program keeps it with its identity, and once it has quit and started again
// (the same installation) it announces that name, not the one it first drew,
// so the service and the other participant hold it. The other participant's
// first studio with it back names it so: the notice of its arrival reads
// that studio. A headline taken away by the rename stays away.
TEST_F(JoinedApps, AfterARestartTheProgramAnnouncesTheNameItWasLastGiven) {
    using Client = shared_lib::studio::state::Client;
    const auto id_a = a->client_id();
    const auto client_a = [&](const StudioState& s) -> std::optional<Client> {
        const auto found = s.clients.find(id_a);
        if (found == s.clients.end()) return std::nullopt;
        return found->second;
    };
    struct Case {
        const char* name;
        bool by_b;
        std::string display_name;
        std::optional<std::string> headline;
    };
    const Case cases[] = {
        {"B renames A", true, "Renamed By B", "Given by B"},
        {"A renames itself and drops its headline", false, "Renamed By A", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service->wait_until([&] { return client_a(service->studio()).has_value(); })) << "A is not in";
        ASSERT_TRUE(a->events.wait_until([&] { return client_a(studio_of(*a, runtime)).has_value(); }))
            << "A does not see itself in";
        ASSERT_NE(client_a(service->studio())->display_name, c.display_name);
        if (c.by_b) {
            b->edit(rename_of(id_a, c.display_name, *c.headline));
        } else {
            const auto renamed =
                a->invoke("rename_client", {{"clientId", id_a}, {"name", c.display_name}, {"headline", nullptr}});
            ASSERT_EQ(renamed["ok"], true) << renamed;
        }
        ASSERT_TRUE(service->wait_until([&] { return client_a(service->studio())->display_name == c.display_name; }));
        ASSERT_TRUE(a->events.wait_until([&] {
            const auto held = client_a(studio_of(*a, runtime));
            return held && held->display_name == c.display_name;
        }));

        a->stop();
        a.reset();
        app::store::forget_open_stores();
        ASSERT_TRUE(b->wait_studio([&](const StudioState& s) { return !client_a(s).has_value(); }, 20s))
            << "A stayed among B's clients after it quit";
        const auto b_seen = b->bus().events("studio_event").size();
        a = std::make_unique<Side>(runtime, service->service(), dir.path() / "a");
        ASSERT_TRUE(a->start());
        ASSERT_EQ(a->invoke("get_studio_state", {{"id", "studio-1"}})["ok"], true);
        ASSERT_EQ(a->client_id(), id_a);
        ASSERT_TRUE(service->wait_until([&] { return client_a(service->studio()).has_value(); }, 20s))
            << "A did not join after its restart";
        EXPECT_EQ(client_a(service->studio())->display_name, c.display_name);
        EXPECT_EQ(client_a(service->studio())->display_name_headline, c.headline);
        ASSERT_TRUE(b->wait_studio([&](const StudioState& s) { return client_a(s).has_value(); }, 20s));
        EXPECT_EQ(client_a(b->studio())->display_name, c.display_name);
        EXPECT_EQ(first_listed_as(b->bus(), b_seen, id_a), c.display_name) << "B first saw A back under another name";
        // The page knows its own participant by the id the studio lists it under.
        EXPECT_EQ(a->invoke("get_client_keys")["value"]["clientId"], id_a);
    }
}

// Who is in the shared studio is the service's to say, and a rename or an
// avatar answers what it says. B, still here, is renamed: the answer comes
// once the service holds the new name. Then B leaves: the service takes it
// out of the clients and tells A, whose own studio still shows B while the
// sync that follows waits for an edit of A's on its way (as after a
// reconnection, behind the edits sent again). A renames B and sets its
// avatar then: A's studio takes both, the service refuses both, and each
// command answers the service's reason, "Client not found" for B. The sync
// that follows leaves A's studio as the service holds it, without B. Each
// answered ok before, and the sync took the edit back without a word.
TEST_F(JoinedApps, EditingAParticipantWhoLeftAnswersTheServicesRefusal) {
    using Client = shared_lib::studio::state::Client;
    const auto state = a->app.state();
    const auto id_b = b->client_id();
    const auto b_in = [&](const StudioState& s) {
        const auto found = s.clients.find(id_b);
        return found == s.clients.end() ? std::optional<Client>() : std::optional<Client>(found->second);
    };
    ASSERT_TRUE(a->events.wait_until([&] { return b_in(studio_of(*a, runtime)).has_value(); })) << "A never saw B";
    const auto present =
        a->invoke("rename_client", {{"clientId", id_b}, {"name", "Still Here"}, {"headline", "Present"}});
    ASSERT_EQ(present, json({{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(b_in(service->studio()).has_value());
    EXPECT_EQ(b_in(service->studio())->display_name, "Still Here") << "answered before the service took the rename";

    const auto b_was = *b_in(studio_of(*a, runtime));
    auto reserve = [&]() -> boost::asio::awaitable<std::optional<app::multiplayer::ChangeTicket>> {
        auto studio = co_await state->studio_state->write();
        co_return state->multiplayer_sink->reserve(studio);
    };
    auto on_its_way = boost::asio::co_spawn(runtime->executor(), reserve(), boost::asio::use_future).get();
    b->leave();
    ASSERT_TRUE(test_support::eventually([&] { return state->multiplayer->lists_client(id_b) == false; }, 20s))
        << "the service did not tell A that B left";
    ASSERT_EQ(b_in(studio_of(*a, runtime)), b_was) << "the sync did not wait for A's edit";

    const struct {
        const char* command;
        json args;
        std::function<bool(const Client&)> shows;
    } edits[] = {
        {"rename_client",
         {{"clientId", id_b}, {"name", "Too Late"}, {"headline", "Gone"}},
         [](const Client& c) { return c.display_name == "Too Late"; }},
        {"set_client_avatar",
         {{"clientId", id_b}, {"url", "https://example.com/late.png"}},
         [](const Client& c) { return c.avatar_url == "https://example.com/late.png"; }},
    };
    std::vector<std::future<json>> replies;
    for (const auto& edit : edits) {
        replies.push_back(std::async(std::launch::async, [&, edit] { return a->invoke(edit.command, edit.args); }));
        // A's studio takes the edit while its change waits behind A's edit on its way.
        ASSERT_TRUE(a->events.wait_until([&] {
            const auto held = b_in(studio_of(*a, runtime));
            return held && edit.shows(*held);
        })) << edit.command;
    }
    on_its_way.reset();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(edits[i].command);
        const auto refused = replies[i].get();
        ASSERT_EQ(refused.value("ok", true), false) << refused;
        const auto error = refused.value("error", json()).dump();
        EXPECT_NE(error.find("Client not found"), std::string::npos) << refused;
        EXPECT_NE(error.find("NotFound"), std::string::npos) << refused;
        EXPECT_NE(error.find(id_b), std::string::npos) << refused;
    }
    EXPECT_EQ(service->refused(), 2U);
    ASSERT_TRUE(a->events.wait_until([&] { return !b_in(studio_of(*a, runtime)).has_value(); }))
        << "the sync after the refusals never came";
    EXPECT_EQ(studio_of(*a, runtime).clients, service->studio().clients);
}

// This studio may lag behind the shared one, and the service decides then
// too. C joins while a sync of A's waits for an edit of A's on its way (as
// a participant back after the service's restart is listed by the service
// before A's next sync brings it in): A's copy lists C, A's own studio not
// yet. A renames C: the rename goes to the service, which takes it, and the
// sync brings C in under that name. It was refused here with "Client not
// found", as by nobody who knew.
TEST_F(JoinedApps, RenamingAParticipantThisStudioHasNotListedYetIsTheServicesToDecide) {
    const auto state = a->app.state();
    auto c = std::make_shared<Participant>(StudioState::with_default_scene(), runtime);
    const auto name_of_c = [&](const StudioState& s) {
        const auto found = s.clients.find(c->client_id());
        return found == s.clients.end() ? std::string() : found->second.display_name;
    };
    const auto held_back = [&] {
        std::shared_lock lock(state->multiplayer->worker()->mutex);
        return state->multiplayer->worker()->worker.unsent_changes.size();
    };
    auto reserve = [&]() -> boost::asio::awaitable<std::optional<app::multiplayer::ChangeTicket>> {
        auto studio = co_await state->studio_state->write();
        co_return state->multiplayer_sink->reserve(studio);
    };
    auto on_its_way = boost::asio::co_spawn(runtime->executor(), reserve(), boost::asio::use_future).get();
    ASSERT_TRUE(c->join(service->service()));
    ASSERT_TRUE(test_support::eventually([&] { return state->multiplayer->lists_client(c->client_id()) == true; }))
        << "the service did not tell A that C joined";
    ASSERT_EQ(name_of_c(studio_of(*a, runtime)), "") << "the sync did not wait for A's edit";

    auto reply = std::async(std::launch::async, [&] {
        return a->invoke("rename_client", {{"clientId", c->client_id()}, {"name", "Named Early"}});
    });
    // The rename's change waits behind A's edit on its way, or the command
    // answered from this studio alone.
    const bool sent = test_support::eventually([&] { return held_back() == 2; });
    on_its_way.reset();
    EXPECT_TRUE(sent) << "the rename never went to the service";
    EXPECT_EQ(reply.get(), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(name_of_c(service->studio()), "Named Early");
    EXPECT_TRUE(a->events.wait_until([&] { return name_of_c(studio_of(*a, runtime)) == "Named Early"; }))
        << "A holds C as " << name_of_c(studio_of(*a, runtime));
    release(c);
}

// A link that is down has no service to decide: a rename then answers from
// A's own studio at once and stays on its way, as every edit made then does,
// and the service takes it once A is back.
TEST_F(JoinedApps, ARenameWhileTheLinkIsDownAnswersFromTheLocalStudioAndArrivesOnceItIsBack) {
    const auto id_a = a->client_id();
    const auto name_of_a = [&](const StudioState& s) {
        const auto found = s.clients.find(id_a);
        return found == s.clients.end() ? std::string() : found->second.display_name;
    };
    ASSERT_TRUE(a->events.wait_until([&] { return link_statuses(a->events) == std::vector<std::string>{"Connected"}; }))
        << json(link_statuses(a->events));
    ASSERT_TRUE(a->events.wait_until([&] { return !name_of_a(studio_of(*a, runtime)).empty(); }));
    service->stop_serving();
    ASSERT_TRUE(a->events.wait_until([&] { return link_statuses(a->events).back() != "Connected"; }))
        << json(link_statuses(a->events));
    const auto renamed = a->invoke("rename_client", {{"clientId", id_a}, {"name", "Renamed While Down"}});
    ASSERT_EQ(renamed, json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(name_of_a(studio_of(*a, runtime)), "Renamed While Down");
    service->serve_again();
    EXPECT_TRUE(service->wait_until([&] { return name_of_a(service->studio()) == "Renamed While Down"; }, 30s))
        << "the service holds A as " << name_of_a(service->studio());
}

// An outage long enough for the reconnection's backoff to grow: once the
// service answers again, A is back within five seconds of it.
TEST_F(JoinedApps, AfterALongOutageTheLinkIsBackWithinFiveSecondsOfTheService) {
    ASSERT_TRUE(a->events.wait_until([&] { return link_statuses(a->events) == std::vector<std::string>{"Connected"}; }))
        << json(link_statuses(a->events));
    const auto id_a = a->client_id();
    const auto tries_of_a = [&] {
        const auto seen = service->transport().upgrades();
        return std::count_if(seen.begin(), seen.end(), [&](const auto& upgrade) {
            return upgrade.first.starts_with("/ws/multiplayer") && service->client_of(upgrade.first) == id_a;
        });
    };
    const auto before = tries_of_a();
    service->stop_serving();
    // Five refused attempts: the backoff has doubled four times.
    ASSERT_TRUE(test_support::eventually([&] { return tries_of_a() >= before + 5; }, 90s))
        << "A stopped trying: " << tries_of_a() - before;
    const auto connected = [&] {
        const auto told = link_statuses(a->events);
        return std::count(told.begin(), told.end(), "Connected");
    };
    ASSERT_EQ(connected(), 1);
    service->serve_again();
    const auto back_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(a->events.wait_until([&] { return connected() == 2; }, 60s)) << json(link_statuses(a->events));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back_at);
    EXPECT_LE(took, 5s) << "A was back " << took.count() << " ms after the service";
}

TEST_F(JoinedApps, EditsMadeWhileJoiningReachTheSharedStudioOnceJoined) {
    shared_lib::logging::LogCapture log;
    auto joined = rejoin_while_service_away(log);

    const auto added = a->invoke("add_scene", {{"name", "Made while joining"}, {"dynamic", false}});
    ASSERT_EQ(added["ok"], true) << added;
    std::string scene;
    studio_of(*a, runtime).graph.for_each_source([&](const shared_lib::studio::source::Source& source) {
        const auto* made = source.as<shared_lib::studio::source::SceneSource>();
        if (made && made->name == "Made while joining") scene = made->id;
    });
    ASSERT_FALSE(scene.empty());
    ASSERT_EQ(a->invoke("select_scene", {{"id", scene}})["ok"], true);
    ASSERT_EQ(a->invoke("set_display_names", {{"displayNames", false}})["ok"], true);
    // The link has taken them while it still waits for the studio.
    const auto& worker = a->app.state()->multiplayer->worker();
    ASSERT_TRUE(test_support::eventually([&] {
        std::shared_lock lock(worker->mutex);
        return worker->worker.unsent_changes.empty();
    }));
    EXPECT_EQ(log.count("Multiplayer received studio state"), 0u) << "the join was not waiting";

    service->serve_again();
    const auto answer = joined.get();
    ASSERT_EQ(answer["ok"], true) << answer;
    const auto holds = [&](const StudioState& s) {
        return s.graph.source_opt(scene) && s.settings.active_scene_id == scene && !s.settings.display_names;
    };
    EXPECT_TRUE(service->wait_until([&] { return holds(service->studio()); }, 20s))
        << "the service's studio lacks an edit made while joining";
    EXPECT_TRUE(a->events.wait_until([&] { return holds(studio_of(*a, runtime)); }, 20s));
    EXPECT_TRUE(b->wait_studio(holds, 20s));
    const auto relayed = [&] { return shared_form(service->studio()); };
    EXPECT_TRUE(a->events.wait_until([&] { return shared_form(studio_of(*a, runtime)) == relayed(); }, 20s));
}

// An edit applied to the studio held before the join whose change is still
// on its way when the shared studio comes in (a camera opening on a busy
// machine, say): its node went into a scene of that studio, which the shared
// one lacks. The join waits for the change and hands it over with the rest,
// the node moved into the shared active scene; sent as it stood, the service
// refused it and the edit was gone, though it had answered ok.
TEST_F(JoinedApps, AnEditStillOnItsWayWhenTheSharedStudioComesInReachesIt) {
    namespace src = shared_lib::studio::source;
    namespace change = shared_lib::studio::state::change;
    using shared_lib::studio::state::StateChange;
    // A fresh studio of its own, as a program that has not joined yet holds.
    shared_lib::logging::LogCapture log;
    auto joined = rejoin_while_service_away(log);

    const auto state = a->app.state();
    const std::string shared_scene = service->studio().settings.active_scene_id;
    src::TextSource text;
    text.id = "text-on-its-way";
    text.key = "k0";
    text.name = "Text";
    text.text = "on its way";
    const src::Source source(text);
    std::string local_scene;
    std::optional<StateChange> made;
    // Applied here as an edit does, its change's place taken in line and the
    // change itself held back.
    auto edit = [&]() -> boost::asio::awaitable<std::optional<app::multiplayer::ChangeTicket>> {
        auto studio = co_await state->studio_state->write();
        local_scene = studio->settings.active_scene_id;
        auto node = shared_lib::studio::node::NodeBuilder::from_source(source, local_scene, 0x800000)
                        .with_graphics(shared_lib::studio::node::GraphicsNodeBuilder::defaults())
                        .build();
        auto subgraph = shared_lib::studio::graph::SourceGraph::from_iter({source}, {node});
        (void)studio->insert_subgraph(subgraph);
        made.emplace(change::AddSubgraph{.subgraph = std::move(subgraph), .layout = std::nullopt});
        co_return state->multiplayer_sink->reserve(studio);
    };
    auto ticket = boost::asio::co_spawn(runtime->executor(), edit(), boost::asio::use_future).get();
    ASSERT_NE(local_scene, shared_scene) << "the studio before the join is the shared one";

    service->serve_again();
    // The join has the shared studio and has either answered or waits for the edit.
    ASSERT_TRUE(test_support::eventually([&] {
        return joined.wait_for(0s) == std::future_status::ready ||
               log.count("Joining waits for the changes of edits on their way") > 0;
    }));
    std::move(*ticket).send(std::move(*made));
    const auto answer = joined.get();
    ASSERT_EQ(answer["ok"], true) << answer;

    // In the shared active scene, on every side.
    const auto holds = [&](const StudioState& s) {
        if (!s.graph.source_opt(text.id)) return false;
        const auto nodes = s.graph.source_node_ids(text.id);
        return nodes.size() == 1 && s.graph.node_opt(*nodes.begin())->parent_source_id == shared_scene;
    };
    EXPECT_TRUE(service->wait_until([&] { return holds(service->studio()); }, 20s))
        << "the service's studio lacks the edit";
    EXPECT_TRUE(b->wait_studio(holds, 20s));
    EXPECT_TRUE(a->events.wait_until(
        [&] { return shared_form(studio_of(*a, runtime)) == shared_form(service->studio()); }, 20s));
    EXPECT_TRUE(holds(studio_of(*a, runtime))) << "the edit is gone from this program's studio";
}

// What was made on a studio while no link had it stays with that studio: a
// logout leaves it, and the next join takes none of it to the shared studio.
TEST_F(JoinedApps, ALogoutLeavesBehindWhatWasMadeWhileNoLinkWasUp) {
    ASSERT_EQ(a->invoke("logout")["ok"], true);
    ASSERT_EQ(a->invoke("set_display_names", {{"displayNames", false}})["ok"], true);
    ASSERT_EQ(a->invoke("logout")["ok"], true);
    ASSERT_EQ(a->invoke("set_auth_token", {{"token", "user-token"}})["ok"], true);
    const auto joined = a->invoke("get_studio_state", {{"id", "studio-1"}});
    ASSERT_EQ(joined["ok"], true) << joined;
    // An edit after the join: what A sent before it has reached the service by the time it has.
    const std::string scene = service->studio().settings.active_scene_id;
    ASSERT_TRUE(a->events.wait_until([&] { return studio_of(*a, runtime).graph.source_opt(scene) != nullptr; }));
    ASSERT_EQ(a->invoke("set_source_name", {{"id", scene}, {"name", "after the join"}})["ok"], true);
    ASSERT_TRUE(service->wait_until([&] {
        const auto shared = service->studio();  // a copy: what it points into lives as long as this
        const auto* source = shared.graph.source_opt(scene);
        return source && source->as<shared_lib::studio::source::SceneSource>()->name == "after the join";
    }));
    EXPECT_TRUE(service->studio().settings.display_names) << "an edit of the studio left followed into the next";
    for (const auto& body : service->bodies_from(a->client_id()))
        EXPECT_NE(json::parse(body)["data"].value("type", ""), "setDisplayNames") << body;
}

// A whole application state joined to a studio that has a guest: the
// multiplayer stand-in and the SFU stand-in share the service's port, the
// guest is a bare WebRTC participant of the tests' own.
class JoinedAppWithGuest : public ::testing::Test {
protected:
    static constexpr const char* kGuest = "client-b";

    void SetUp() override {
        if (const auto& why = shared_pulse_failure()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);
        gst_test::ensure_gstreamer();
        auto studio = StudioState::with_default_scene();
        shared_lib::studio::state::Client guest;
        guest.id = kGuest;
        guest.display_name = "Guest";
        studio.clients.emplace(guest.id, guest);
        service = std::make_unique<MultiplayerStandIn>(std::move(studio));
        sfu = std::make_unique<webrtc_test::SfuStandIn>(&service->transport());
        // Before the state's device monitor starts: cameras plugged later are seen.
        ASSERT_TRUE(capture_devices::register_provider(test_config_dir()));
        a = std::make_unique<Side>(runtime, service->service(), dir.path() / "a", stun_host());
        ASSERT_TRUE(a->start());
        ASSERT_EQ(a->invoke("set_auth_token", {{"token", "user-token"}})["ok"], true);
    }

    // The STUN server's host the state's peers are given: none on loopback.
    virtual std::optional<std::string> stun_host() { return std::nullopt; }

    void TearDown() override {
        if (a) a->stop();
        a.reset();
        sfu.reset();
        service.reset();
        test_support::end_runtime(runtime);
        app::store::forget_open_stores();
    }

    // The state joined and at the SFU, and the guest there too; null (a
    // failure of the test) when either never got there.
    std::unique_ptr<webrtc_test::Participant> join_with_guest(const std::string& own_id) {
        if (a->invoke("get_studio_state", {{"id", "studio-1"}})["ok"] != true) {
            ADD_FAILURE() << "the state could not join the studio";
            return nullptr;
        }
        if (!sfu->accept(own_id, 30s)) {
            ADD_FAILURE() << "the joined state never reached the SFU";
            return nullptr;
        }
        auto guest = std::make_unique<webrtc_test::Participant>(kGuest, sfu->service());
        guest->start_with_guests({own_id, kGuest});
        if (!sfu->accept(kGuest)) {
            ADD_FAILURE() << "the guest never reached the SFU";
            return nullptr;
        }
        return guest;
    }

    // The first frame of a received video channel, as RGBA: its centre pixel.
    static std::optional<std::array<int, 3>> centre_of(const std::string& channel) {
        auto pipeline = gst_test::launch("quillmoorintersrc producer-name=\"" + channel +
                                         "\" ! videoconvert ! video/x-raw,format=RGBA ! appsink name=out sync=false");
        auto sink = gst_test::child(pipeline.get(), "out");
        gst_test::play(pipeline.get());
        std::optional<std::array<int, 3>> pixel;
        for (int i = 0; i < 30 && !pixel; ++i) {
            GstSample* frame = gst_test::pull(sink.get(), 1s);
            if (!frame) continue;
            const int width = gst_test::caps_int(frame, "width");
            const int height = gst_test::caps_int(frame, "height");
            GstMapInfo map;
            if (gst_buffer_map(gst_sample_get_buffer(frame), &map, GST_MAP_READ)) {
                const std::size_t at = (static_cast<std::size_t>(height / 2) * width + width / 2) * 4;
                pixel = std::array<int, 3>{map.data[at], map.data[at + 1], map.data[at + 2]};
                gst_buffer_unmap(gst_sample_get_buffer(frame), &map);
            }
            gst_sample_unref(frame);
        }
        gst_test::stop(pipeline.get());
        return pixel;
    }

    // The pixel at (x, y) of an RGBA frame, as fractions of its size.
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgba;

        std::array<int, 3> at(double x, double y) const {
            const std::size_t i =
                (static_cast<std::size_t>(y * height) * width + static_cast<std::size_t>(x * width)) * 4;
            return {rgba[i], rgba[i + 1], rgba[i + 2]};
        }
    };
    static std::optional<Picture> picture_of(GstSample* frame) {
        if (!frame) return std::nullopt;
        Picture picture{gst_test::caps_int(frame, "width"), gst_test::caps_int(frame, "height"), {}};
        GstMapInfo map;
        if (gst_buffer_map(gst_sample_get_buffer(frame), &map, GST_MAP_READ)) {
            picture.rgba.assign(map.data, map.data + map.size);
            gst_buffer_unmap(gst_sample_get_buffer(frame), &map);
        }
        gst_sample_unref(frame);
        if (picture.rgba.size() < static_cast<std::size_t>(picture.width) * picture.height * 4) return std::nullopt;
        return picture;
    }
    // A consumer of a video channel that turns its frames into RGBA.
    static gst_test::GstRef<GstElement> rgba_reader(const std::string& channel) {
        auto pipeline = gst_test::launch("quillmoorintersrc producer-name=\"" + channel +
                                         "\" ! videoconvert ! video/x-raw,format=RGBA ! appsink name=out sync=false");
        gst_test::play(pipeline.get());
        return pipeline;
    }
    // Where the stand-in camera's still picture (colour bars) has a colour of
    // its own: the middle of each upper bar and of each block of the band below them.
    static std::vector<std::pair<double, double>> bar_points() {
        std::vector<std::pair<double, double>> points;
        for (int bar = 0; bar < 7; ++bar) {
            points.emplace_back((bar + 0.5) / 7, 0.33);
            points.emplace_back((bar + 0.5) / 7, 0.71);
        }
        return points;
    }
    // How far `seen` is from `expected` at the bar points: the largest
    // difference of one channel.
    static int distance(const Picture& seen, const Picture& expected) {
        int worst = 0;
        for (const auto& [x, y] : bar_points()) {
            const auto a = seen.at(x, y);
            const auto b = expected.at(x, y);
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a[c] - b[c]));
        }
        return worst;
    }

    // The studio's camera source of the stand-in device, once it is there.
    std::optional<shared_lib::studio::source::DevicesSource> camera_source() {
        auto read = [&]() -> boost::asio::awaitable<std::optional<shared_lib::studio::source::DevicesSource>> {
            auto studio = co_await a->app.state()->studio_state->read();
            std::optional<shared_lib::studio::source::DevicesSource> found;
            studio->graph.for_each_source([&](const shared_lib::studio::source::Source& source) {
                const auto* camera = source.as<shared_lib::studio::source::DevicesSource>();
                if (camera && camera->name == capture_devices::kCamera) found = *camera;
            });
            co_return found;
        };
        return boost::asio::co_spawn(runtime->executor(), read(), boost::asio::use_future).get();
    }
    // The stand-in camera plugged in and seen by the state's device monitor.
    void plug_camera() {
        auto device_events = a->app.state()->media_stream_manager->app_events();
        plugged.camera(capture_devices::kCamera, 320, 240);
        ASSERT_TRUE(capture_devices::wait_device_added(device_events, capture_devices::kCamera));
    }
    json add_camera() {
        const json args = {{"args",
                            {{"deviceName", capture_devices::kCamera},
                             {"videoConstraints", {{"width", 320}, {"height", 240}, {"framerate", 30}}}}}};
        return a->invoke("add_extra_camera_source", args);
    }
    // The camera's picture as the device makes it.
    static std::optional<Picture> camera_picture() {
        auto pipeline = gst_test::launch(
            "videotestsrc pattern=smpte num-buffers=1 ! video/x-raw,format=I420,width=320,height=240 ! videoconvert ! "
            "video/x-raw,format=RGBA ! appsink name=out sync=false");
        gst_test::play(pipeline.get());
        auto picture = picture_of(gst_test::pull(gst_test::child(pipeline.get(), "out").get()));
        gst_test::stop(pipeline.get());
        return picture;
    }
    // Reads `sink` until the guest decodes the camera's own picture (or a
    // minute passes); answers the closest distance seen.
    static int closest_to_camera(GstElement* sink) {
        const auto reference = camera_picture();
        if (!reference) return 256;
        int closest = 256;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (closest > kSamePicture && std::chrono::steady_clock::now() < until) {
            // A picture drawn before the camera's first frame is black.
            if (const auto seen = picture_of(gst_test::pull(sink, 1s)))
                closest = std::min(closest, distance(*seen, *reference));
        }
        return closest;
    }
    // The largest channel difference of a decoded picture that still shows the camera's.
    static constexpr int kSamePicture = 48;

    std::vector<std::string> nodes_of(const std::string& source_id) {
        auto read = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
            auto studio = co_await a->app.state()->studio_state->read();
            co_return studio->graph.source_node_ids(source_id);
        };
        return boost::asio::co_spawn(runtime->executor(), read(), boost::asio::use_future).get();
    }

    test_support::TempDir dir;
    shared_lib::async::RuntimeHandle runtime = shared_lib::async::Runtime::create(2);
    std::unique_ptr<MultiplayerStandIn> service;
    std::unique_ptr<webrtc_test::SfuStandIn> sfu;
    std::unique_ptr<Side> a;
    capture_devices::Plugged plugged;
};

TEST_F(JoinedAppWithGuest, JoiningStartsWebRtcAndTheStatePublishesToAndReceivesFromTheGuest) {
    namespace ev = shared_lib::media_stream::events;
    using shared_lib::media_stream::MediaStreamKind;
    const auto state = a->app.state();
    const auto own_id = state->session->client_ids().client_id;
    const auto joined = a->invoke("get_studio_state", {{"id", "studio-1"}});
    ASSERT_EQ(joined["ok"], true) << joined;
    // The studio has a guest: the state's WebRTC manager opens the SFU socket.
    ASSERT_TRUE(sfu->accept(own_id, 30s)) << "the joined state never reached the SFU";

    // What the state publishes goes through its media stream manager.
    webrtc_test::Outputs own(320, 240, "a", 0xff00c000u);
    ASSERT_TRUE(state->media_stream_manager->publish_resources(own.video_resources()));
    ASSERT_TRUE(test_support::eventually([&] { return sfu->forwarded_tracks() == 1; }, 30s));

    webrtc_test::Participant guest(kGuest, sfu->service());
    guest.start_with_guests({own_id, kGuest});
    ASSERT_TRUE(sfu->accept(kGuest));
    webrtc_test::Outputs theirs(320, 240, "b", 0xffc000c0u);
    guest.send(ev::PublishResources{theirs.video_resources()});
    ASSERT_TRUE(test_support::eventually([&] { return sfu->forwarded_tracks() == 2; }, 30s));

    // The guest sees the state's green picture; the state sees the guest's magenta.
    const auto at_guest = centre_of(shared_lib::webrtc::channel_id(MediaStreamKind::Video, own_id, "stream-a"));
    ASSERT_TRUE(at_guest) << "the guest received no frame of the state's track";
    EXPECT_LT((*at_guest)[0], 40);
    EXPECT_NEAR((*at_guest)[1], 192, 30);
    EXPECT_LT((*at_guest)[2], 40);
    const auto at_state = centre_of(shared_lib::webrtc::channel_id(MediaStreamKind::Video, kGuest, "stream-b"));
    ASSERT_TRUE(at_state) << "the state received no frame of the guest's track";
    EXPECT_NEAR((*at_state)[0], 192, 30);
    EXPECT_LT((*at_state)[1], 40);
    EXPECT_NEAR((*at_state)[2], 192, 30);
}

// A camera placed in the studio is published by itself: the main canvas
// announces its texture as an outgoing stream, the media stream manager
// publishes it, and the guest decodes the camera's own picture. Taking the
// camera out of the studio ends the stream.
TEST_F(JoinedAppWithGuest, ACameraInTheStudioIsPublishedUntilItLeaves) {
    using shared_lib::media_stream::MediaStreamKind;
    const auto state = a->app.state();
    const auto own_id = state->session->client_ids().client_id;
    const auto guest = join_with_guest(own_id);
    ASSERT_TRUE(guest);

    ASSERT_NO_FATAL_FAILURE(plug_camera());
    ASSERT_EQ(add_camera()["ok"], true);
    const auto camera = camera_source();
    ASSERT_TRUE(camera) << "the camera is not in the studio";
    const auto nodes = nodes_of(camera->id);
    ASSERT_EQ(nodes.size(), 1u);

    // The guest decodes frames of the camera's own picture.
    auto reader = rgba_reader(shared_lib::webrtc::channel_id(MediaStreamKind::Video, own_id, camera->stream_id));
    auto sink = gst_test::child(reader.get(), "out");
    const int closest = closest_to_camera(sink.get());
    EXPECT_LE(closest, kSamePicture) << "the guest never received the camera's picture";

    // The outgoing stream lives as long as the camera is in the studio.
    const auto key =
        shared_lib::media_stream::MediaStreamKey::from_source(shared_lib::studio::source::Source(*camera), false);
    ASSERT_TRUE(key && key->video_track);
    const auto stream_key = key->video_track->with_stream_id(camera->stream_id);
    auto stream_state = [&] {
        return boost::asio::co_spawn(runtime->executor(),
                                     state->media_stream_manager->activate_ephemeral_stream(stream_key),
                                     boost::asio::use_future)
            .get();
    };
    EXPECT_TRUE(stream_state()) << "no outgoing stream under " << stream_key.to_string();

    // Its last node removed, the camera leaves the studio and its stream ends.
    ASSERT_EQ(a->invoke("remove_node", {{"id", nodes.front()}})["ok"], true);
    EXPECT_FALSE(camera_source()) << "the camera stays in the studio";
    EXPECT_TRUE(test_support::eventually([&] { return !stream_state(); }, 10s)) << "the outgoing stream stays";
    // Frames already on their way drain (the reader keeps every frame it was
    // not asked for yet: on a busy machine that is seconds of them); then
    // none come. A stream that still flows keeps the reader busy to the end.
    bool ended = false;
    const auto drained_by = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < drained_by) {
        GstSample* frame = gst_test::pull(sink.get(), 1s);
        ended = frame == nullptr;
        if (frame) gst_sample_unref(frame);
    }
    EXPECT_TRUE(ended) << "the guest still receives the camera";
    gst_test::stop(reader.get());
}

// A camera whose link to the SFU cannot connect (the SFU refuses ICE) is
// not taken for published: the page is told within the link's bound, naming
// this participant and the camera's track, the SFU forwards nothing, and
// once ICE gets through the retried link carries the camera to the guest.
TEST_F(JoinedAppWithGuest, ACameraWhoseLinkCannotConnectIsToldToThePageAndCrossesOnceItCan) {
    const auto own_id = a->app.state()->session->client_ids().client_id;
    const auto guest = join_with_guest(own_id);
    ASSERT_TRUE(guest);

    sfu->refuse_ice(true);
    ASSERT_NO_FATAL_FAILURE(plug_camera());
    const auto before = a->events.events(shared_lib::webrtc::kMediaLinkErrorEvent).size();
    ASSERT_EQ(add_camera()["ok"], true);
    const auto camera = camera_source();
    ASSERT_TRUE(camera);
    const auto told =
        a->events.wait_for(shared_lib::webrtc::kMediaLinkErrorEvent, before,
                           std::chrono::milliseconds(shared_lib::webrtc::peer_connection::kConnectTimeoutMs) + 15s);
    ASSERT_TRUE(told) << "the page was not told that the camera's link never connected";
    const auto report = json::parse(told->payload);
    EXPECT_EQ(report["peer"], "webrtc_publisher");
    EXPECT_EQ(report["participantId"], own_id);
    bool names_camera = false;
    for (const auto& track : report["tracks"])
        names_camera = names_camera || (track["kind"] == "video" && track["streamId"] == camera->stream_id);
    EXPECT_TRUE(names_camera) << report;
    EXPECT_EQ(sfu->forwarded_tracks(), 0u) << "a track of a link that never connected was forwarded";

    sfu->refuse_ice(false);
    auto reader = rgba_reader(
        shared_lib::webrtc::channel_id(shared_lib::media_stream::MediaStreamKind::Video, own_id, camera->stream_id));
    auto sink = gst_test::child(reader.get(), "out");
    EXPECT_LE(closest_to_camera(sink.get()), kSamePicture)
        << "the guest never received the camera once ICE got through";
    gst_test::stop(reader.get());
}

// The service gone while the program is joined with a guest: its
// multiplayer link and its SFU socket, both dropped, find every token and
// upgrade refused and back off to try again. A quit waits for neither: the
// tear-down ends within a joined program's 2 s.
TEST_F(JoinedAppWithGuest, ATearDownWhileTheServiceIsGoneEndsWithinTwoSeconds) {
    const auto own_id = a->app.state()->session->client_ids().client_id;
    const auto guest = join_with_guest(own_id);
    ASSERT_TRUE(guest);
    const auto tried_before = service->transport().upgrades().size();
    service->stop_serving();
    auto& transport = service->transport();
    transport.set_upgrade_script([](const std::string&, std::size_t) {
        return local_service::loopback::UpgradeReply{.kind = local_service::loopback::UpgradeReply::Kind::Refuse,
                                                     .status = 503};
    });
    sfu->drop(own_id);
    const auto tried_again = [&](std::string_view path) {
        const auto seen = transport.upgrades();
        return std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(tried_before), seen.end(),
                           [&](const auto& upgrade) { return upgrade.first.starts_with(path); });
    };
    ASSERT_TRUE(test_support::eventually([&] { return tried_again("/ws/multiplayer") && tried_again("/ws/sfu"); }, 60s))
        << "the link tried again: " << tried_again("/ws/multiplayer") << ", the SFU socket: " << tried_again("/ws/sfu");

    const auto state = a->app.close_registry();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->destroy(a->app, shared_lib::utils::stretched(2s)));
}

// A camera added while the program is not joined yet (the page adds it
// before it asks for the studio, or the service is unreachable) stays in the
// studio once the link is up: it moves into the shared studio's active scene,
// the service and the other participants get it, and the guest decodes it.
TEST_F(JoinedAppWithGuest, ACameraAddedBeforeTheLinkIsUpStaysAndIsPublishedOnceItIs) {
    using shared_lib::media_stream::MediaStreamKind;
    const auto state = a->app.state();
    const auto own_id = state->session->client_ids().client_id;
    ASSERT_NO_FATAL_FAILURE(plug_camera());
    ASSERT_EQ(add_camera()["ok"], true);
    const auto camera = camera_source();
    ASSERT_TRUE(camera);

    ASSERT_EQ(a->invoke("get_studio_state", {{"id", "studio-1"}})["ok"], true);
    const auto scene = service->studio().settings.active_scene_id;
    ASSERT_TRUE(service->wait_until([&] { return service->studio().graph.source_opt(camera->id) != nullptr; }))
        << "the service never got the camera";
    const auto shared = service->studio();
    const auto shared_nodes = shared.graph.source_node_ids(camera->id);
    ASSERT_EQ(shared_nodes.size(), 1u);
    bool in_scene = false;
    for (auto& item : shared_lib::studio::graph::iterate_from_source(shared.graph, scene))
        in_scene = in_scene || item.node->id == shared_nodes.front();
    EXPECT_TRUE(in_scene) << "the camera shows in the shared studio's active scene";
    // Once A's studio is the shared one (its scene there), the camera is in it with the same node.
    ASSERT_TRUE(test_support::eventually([&] {
        auto read = [&]() -> boost::asio::awaitable<bool> {
            auto studio = co_await state->studio_state->read();
            co_return studio->graph.source_opt(scene) != nullptr;
        };
        return boost::asio::co_spawn(runtime->executor(), read(), boost::asio::use_future).get();
    }));
    ASSERT_TRUE(camera_source()) << "the camera left A's studio";
    EXPECT_EQ(nodes_of(camera->id), shared_nodes);

    ASSERT_TRUE(sfu->accept(own_id, 30s)) << "the joined state never reached the SFU";
    webrtc_test::Participant guest(kGuest, sfu->service());
    guest.start_with_guests({own_id, kGuest});
    ASSERT_TRUE(sfu->accept(kGuest));
    auto reader = rgba_reader(shared_lib::webrtc::channel_id(MediaStreamKind::Video, own_id, camera->stream_id));
    auto sink = gst_test::child(reader.get(), "out");
    EXPECT_LE(closest_to_camera(sink.get()), kSamePicture) << "the guest never received the camera's picture";
    gst_test::stop(reader.get());
}

// The other participant's camera as A draws it: its name tag, and its audio
// avatar while it is muted or while A has lost sight of its device.
TEST_F(JoinedApps, AParticipantsCameraCarriesATagAndAnAvatarWhileUnseen) {
    namespace src = shared_lib::studio::source;
    namespace change = shared_lib::studio::state::change;
    const auto b_id = b->client_id();
    ASSERT_FALSE(b_id.empty());
    const auto state = a->app.state();
    const auto a_has = [&](const std::string& id) {
        auto read = [&]() -> boost::asio::awaitable<bool> {
            auto studio = co_await state->studio_state->read();
            co_return studio->graph.dynamic_sources.contains(id);
        };
        return boost::asio::co_spawn(runtime->executor(), read(), boost::asio::use_future).get();
    };

    b->edit([&](StudioState& s) {
        src::DevicesSource cam;
        cam.id = "cam-b";
        cam.key = "k0";
        cam.name = "Camera";
        cam.client_id = b_id;
        cam.stream_id = "stream-b";
        cam.video = src::VideoSourceData{.device_name = "B Cam", .width = 1280, .height = 720};
        const src::Source source(cam);
        auto node = shared_lib::studio::node::NodeBuilder::from_source(source, s.settings.active_scene_id, 0x800000)
                        .with_graphics(shared_lib::studio::node::GraphicsNodeBuilder::defaults())
                        .build();
        auto subgraph = shared_lib::studio::graph::SourceGraph::from_iter({source}, {node});
        (void)s.insert_subgraph(subgraph);
        return shared_lib::studio::state::StateChange(
            change::AddSubgraph{.subgraph = subgraph, .layout = std::nullopt});
    });
    EXPECT_TRUE(test_support::eventually([&] { return a_has("display_name_" + b_id); }))
        << "B's camera gets B's name tag";
    EXPECT_FALSE(a_has("bg_avatar_cam-b"));

    const auto mute = [&](bool muted) {
        b->edit([&](StudioState& s) {
            // Every edit takes a fresh change key: that is how the others see it changed.
            const std::string key = muted ? "k-muted" : "k-unmuted";
            (void)s.graph.set_video_mute("cam-b", key, muted, std::nullopt);
            return shared_lib::studio::state::StateChange(
                change::SetVideoMute{.id = "cam-b", .key = key, .mute = muted, .muted_by_client_id = std::nullopt});
        });
    };
    mute(true);
    EXPECT_TRUE(test_support::eventually([&] { return a_has("bg_avatar_cam-b"); })) << "muted: the avatar";
    EXPECT_TRUE(a_has("voice_avatarcam-b"));
    mute(false);
    EXPECT_TRUE(test_support::eventually([&] { return !a_has("bg_avatar_cam-b"); })) << "seen again: no avatar";

    // A loses the device that shows B's camera, then finds it again.
    namespace events = shared_lib::media_stream::events;
    shared_lib::media_types::SerializableMediaDevice device;
    device.name = "B Cam";
    device.type = shared_lib::media_types::DeviceClass::VideoSource;
    ASSERT_TRUE(a->app.emit(events::kMediaEventName,
                            *events::to_json_text(events::AppMediaStreamEvent(events::DeviceRemovedEvent{
                                device, {"cam-b"}, events::SourceErrorKind::DeviceRemovedError}))));
    EXPECT_TRUE(test_support::eventually([&] { return a_has("bg_avatar_cam-b"); })) << "no device: the avatar";
    ASSERT_TRUE(a->app.emit(events::kMediaEventName, *events::to_json_text(events::AppMediaStreamEvent(device))));
    EXPECT_TRUE(test_support::eventually([&] { return !a_has("bg_avatar_cam-b"); })) << "the device is back";
}

// Both participants' cameras on the main canvas, as two programs joined to
// one studio have them: this state's host camera from the stand-in device,
// the other participant's from its own change.
class JoinedCameras : public JoinedApps {
protected:
    // Before the state's device monitor starts: cameras plugged later are seen.
    void SetUp() override {
        gst_test::ensure_gstreamer();
        ASSERT_TRUE(capture_devices::register_provider(test_config_dir()));
        JoinedApps::SetUp();
    }

    template <typename T>
    T read_a(const std::function<T(const StudioState&)>& look) {
        const auto state = a->app.state();
        auto read = [&]() -> boost::asio::awaitable<T> {
            auto studio = co_await state->studio_state->read();
            co_return look(*studio);
        };
        return boost::asio::co_spawn(runtime->executor(), read(), boost::asio::use_future).get();
    }

    // The nodes of A's studio that show `source_id`.
    std::size_t shown(const std::string& source_id) {
        return read_a<std::size_t>([&](const StudioState& s) { return s.graph.source_node_ids(source_id).size(); });
    }
    // The text of A's text source `id`, if there is one.
    std::optional<std::string> text_of(const std::string& id) {
        return read_a<std::optional<std::string>>([&](const StudioState& s) -> std::optional<std::string> {
            const auto* source = s.graph.source_opt(id);
            const auto* text = source ? source->as<shared_lib::studio::source::TextSource>() : nullptr;
            return text ? std::optional(text->text) : std::nullopt;
        });
    }
    std::string display_name_of(const std::string& client) {
        return read_a<std::string>([&](const StudioState& s) {
            const auto found = s.clients.find(client);
            return found == s.clients.end() ? std::string() : found->second.display_name;
        });
    }

    // A's own host camera in A's studio (empty while it has none).
    std::string host_of(const std::string& a_id) {
        return read_a<std::string>([&](const StudioState& s) {
            std::string found;
            s.graph.for_each_source([&](const shared_lib::studio::source::Source& source) {
                const auto* d = source.as<shared_lib::studio::source::DevicesSource>();
                if (d && d->client_id == a_id && d->name == "Host") found = d->id;
            });
            return found;
        });
    }

    // B's camera, put into the active scene's layout as B's program does.
    void b_adds_camera() {
        namespace src = shared_lib::studio::source;
        namespace change = shared_lib::studio::state::change;
        const auto b_id = b->client_id();
        b->edit([&](StudioState& s) {
            src::DevicesSource cam;
            cam.id = "cam-b";
            cam.key = "k0";
            cam.name = "Host";
            cam.client_id = b_id;
            cam.stream_id = "stream-b";
            cam.is_extra = false;
            cam.video = src::VideoSourceData{.device_name = "B Cam", .width = 1280, .height = 720};
            const src::Source source(cam);
            const std::string layout = s.graph.layout(s.settings.active_scene_id).value().id;
            auto node = s.graph.create_video_media_stream_node(source, layout, 0xFFEFFFFF).value();
            auto subgraph = shared_lib::studio::graph::SourceGraph::from_iter({source}, {node});
            auto [moved, transitions] = s.insert_subgraph(subgraph);
            (void)transitions;
            return shared_lib::studio::state::StateChange(
                change::AddSubgraph{.subgraph = subgraph, .layout = std::move(moved)});
        });
    }

    // Where the render core's walk of A's programme puts each camera: the
    // corners of its slot in the layout (the whole 1920 x 1080 scene), by source id.
    std::map<std::string, std::array<float, 4>> camera_rects() {
        namespace canvas = graphics_engine::graphics_engine_state::canvas_state;
        return read_a<std::map<std::string, std::array<float, 4>>>([](const StudioState& s) {
            std::map<std::string, std::array<float, 4>> rects;
            const canvas::animation::NodeTransitions none;
            auto walk = shared_lib::studio::graph::render_walk<canvas::animation::AccumulatorExt,
                                                               canvas::animation::NodeTransitions,
                                                               shared_lib::studio::state::Theme>(
                s.graph, s.settings.active_scene_id, canvas::root_record(1920, 1080), none, &s.settings.theme);
            for (auto& item : walk) {
                const auto* camera = item.source->as<shared_lib::studio::source::DevicesSource>();
                if (!camera || !camera->video) continue;
                const auto& at = item.accumulator;
                rects[camera->id] = {at.x, at.y, at.x + at.scale_x * static_cast<float>(camera->video->width),
                                     at.y + at.scale_y * static_cast<float>(camera->video->height)};
            }
            return rects;
        });
    }

    capture_devices::Plugged plugged;
};

// Two programs joined to one studio, each with its host camera: in the group
// layout each camera takes a cell of its own, and each carries one name tag
// whose text is its participant's name, also when two callers hang the tag
// of this state's camera at once.
TEST_F(JoinedCameras, EachCameraTakesItsOwnGroupCellAndCarriesOneTagWithItsName) {
    const auto state = a->app.state();
    const std::string a_id = a->client_id();
    const std::string b_id = b->client_id();
    auto device_events = state->media_stream_manager->app_events();
    plugged.camera(capture_devices::kCamera, 320, 240);
    ASSERT_TRUE(capture_devices::wait_device_added(device_events, capture_devices::kCamera));
    ASSERT_TRUE(test_support::eventually([&] {
        return read_a<bool>([&](const StudioState& s) { return s.clients.contains(a_id) && s.clients.contains(b_id); });
    })) << "both participants are listed";

    b_adds_camera();
    ASSERT_EQ(a->invoke("add_host_source")["ok"], true);
    std::string host;
    ASSERT_TRUE(test_support::eventually([&] {
        host = host_of(a_id);
        return !host.empty() && read_a<bool>([](const StudioState& s) { return s.graph.source_opt("cam-b"); }) &&
               shown("display_name_" + a_id) >= 1 && shown("display_name_" + b_id) >= 1;
    })) << "both cameras with their tags: host "
        << host << ", tags " << shown("display_name_" + a_id) << " and " << shown("display_name_" + b_id);

    // This participant's camera without its tag, then two callers hang it at
    // the same time (the command that added the camera and the listener
    // switching the tags on).
    auto untag = [&]() -> boost::asio::awaitable<void> {
        auto studio = co_await state->studio_state->write();
        (void)studio->graph.remove_display_names({a_id}, studio->guest_ids());
    };
    boost::asio::co_spawn(runtime->executor(), untag(), boost::asio::use_future).get();
    ASSERT_EQ(shown("display_name_" + a_id), 0u);
    shared_lib::studio::graph::Diff own;
    own.updated.insert(a_id);
    namespace names = app::studio_edit::utils::display_names;
    auto first = boost::asio::co_spawn(runtime->executor(), names::toggle_display_names(*state, own, true, true),
                                       boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime->executor(), names::toggle_display_names(*state, own, true, true),
                                        boost::asio::use_future);
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());

    for (const auto& client : {a_id, b_id}) {
        EXPECT_EQ(shown("display_name_" + client), 1u) << "the tag of " << client;
        EXPECT_EQ(shown(client), 1u) << "the name text of " << client;
        const auto name = display_name_of(client);
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(text_of(client), name) << "the tag of " << client << " says its participant's name";
    }

    ASSERT_EQ(a->invoke("set_layout", {{"layoutName", "group"}})["ok"], true);
    const auto rects = camera_rects();
    ASSERT_EQ(rects.size(), 2u) << "both cameras are placed";
    const auto& mine = rects.at(host);
    const auto& theirs = rects.at("cam-b");
    EXPECT_NE(mine, theirs) << "each camera has a cell of its own";
    // Two cameras in the group layout: side by side, 0.47 of the width each,
    // at 0.02 and 0.51 of it, 0.265 of the height down.
    std::set<int> lefts;
    for (const auto& rect : {mine, theirs}) {
        lefts.insert(static_cast<int>(std::lround(rect[0])));
        EXPECT_NEAR(rect[2] - rect[0], 0.47f * 1920, 1.0f);
        EXPECT_NEAR(rect[1], 0.265f * 1080, 1.0f);
    }
    EXPECT_EQ(lefts,
              (std::set<int>{static_cast<int>(std::lround(0.02 * 1920)), static_cast<int>(std::lround(0.51 * 1920))}));
}

// The service away for about twenty seconds (its link refused until the
// reconnection's backoff has grown) and back: a command given during the
// outage answers from the local studio, and afterwards every command
// answers again; a camera added after the outage reaches the other side.
TEST_F(JoinedCameras, AfterAnOutageEveryCommandAnswersAndANewCameraReachesTheOtherSide) {
    ASSERT_TRUE(a->events.wait_until([&] { return link_statuses(a->events) == std::vector<std::string>{"Connected"}; }))
        << json(link_statuses(a->events));
    const auto a_id = a->client_id();
    auto device_events = a->app.state()->media_stream_manager->app_events();
    plugged.camera(capture_devices::kCamera, 320, 240);
    ASSERT_TRUE(capture_devices::wait_device_added(device_events, capture_devices::kCamera));
    const auto tries_of_a = [&] {
        const auto seen = service->transport().upgrades();
        return std::count_if(seen.begin(), seen.end(), [&](const auto& upgrade) {
            return upgrade.first.starts_with("/ws/multiplayer") && service->client_of(upgrade.first) == a_id;
        });
    };
    const auto answers = [&](const std::string& command, const json& args) {
        const auto reply = a->invoke(command, args);
        EXPECT_EQ(reply.value("ok", false), true) << command << ": " << reply;
        return reply;
    };
    const auto before = tries_of_a();
    service->stop_serving();
    const auto stopped = std::chrono::steady_clock::now();
    const json text = {{"args", {{"text", "during the outage"}, {"fontSize", 40}, {"fontColor", {1, 1, 1, 1}}}}};
    answers("add_text_source", text);
    // The outage is the case's input: twenty seconds of it, A refused all
    // along (its backoff at its longest by then).
    ASSERT_TRUE(test_support::eventually(
        [&] { return tries_of_a() >= before + 7 && std::chrono::steady_clock::now() - stopped >= 20s; }, 90s))
        << "A stopped trying: " << tries_of_a() - before;
    const auto connected = [&] {
        const auto told = link_statuses(a->events);
        return std::count(told.begin(), told.end(), "Connected");
    };
    service->serve_again();
    ASSERT_TRUE(a->events.wait_until([&] { return connected() == 2; }, 60s)) << json(link_statuses(a->events));

    answers("rename_client", {{"clientId", a_id}, {"name", "Renamed After"}});
    answers("add_host_source", json::object());
    std::string host;
    ASSERT_TRUE(test_support::eventually([&] {
        host = host_of(a_id);
        return !host.empty();
    })) << "A's camera never joined its studio";
    answers("set_video_mute", {{"id", host}, {"mute", true}});
    answers("add_text_source", text);
    EXPECT_TRUE(b->wait_studio(
        [&](const StudioState& s) {
            const auto* camera = s.graph.source_opt(host);
            const auto* devices = camera ? camera->as<shared_lib::studio::source::DevicesSource>() : nullptr;
            const auto named = s.clients.find(a_id);
            return devices && devices->video && devices->video->mute && named != s.clients.end() &&
                   named->second.display_name == "Renamed After";
        },
        30s))
        << "the camera added after the outage, its mute or the new name never reached the other side";
}

// The state's peer connections carry the STUN server of its setting: a
// socket of the test's own stands in for the server, on a free port of this
// machine's first address beside loopback, which the setting names (the
// peers ask only from those addresses: one on 127.0.0.1 is never asked).
class JoinedAppWithStunServer : public JoinedAppWithGuest {
protected:
    void SetUp() override {
        std::string address_text;
        ifaddrs* interfaces = nullptr;
        ASSERT_EQ(::getifaddrs(&interfaces), 0);
        for (auto* i = interfaces; i && address_text.empty(); i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            address_text = text;
        }
        ::freeifaddrs(interfaces);
        if (address_text.empty()) GTEST_SKIP() << "no network interface beside loopback";
        stun_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(stun_socket, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        ASSERT_EQ(::inet_pton(AF_INET, address_text.c_str(), &address.sin_addr), 1);
        ASSERT_EQ(::bind(stun_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "UDP " << address_text << ": " << std::strerror(errno);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(stun_socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
        host = address_text + ":" + std::to_string(ntohs(address.sin_port));
        JoinedAppWithGuest::SetUp();
    }
    void TearDown() override {
        JoinedAppWithGuest::TearDown();
        if (stun_socket >= 0) ::close(stun_socket);
    }
    std::optional<std::string> stun_host() override { return host; }

    // The next datagram sent to the STUN server, or nothing within `limit`.
    std::optional<std::vector<unsigned char>> next_request(std::chrono::seconds limit) const {
        pollfd ready{.fd = stun_socket, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return std::nullopt;
        std::vector<unsigned char> datagram(1500);
        const auto got = ::recv(stun_socket, datagram.data(), datagram.size(), 0);
        if (got < 0) return std::nullopt;
        datagram.resize(static_cast<std::size_t>(got));
        return datagram;
    }

    std::string host;
    int stun_socket = -1;
};

TEST_F(JoinedAppWithStunServer, APublishingPeerAsksTheSettingsStunServerForItsAddress) {
    const auto state = a->app.state();
    const auto own_id = state->session->client_ids().client_id;
    ASSERT_EQ(a->invoke("get_studio_state", {{"id", "studio-1"}})["ok"], true);
    ASSERT_TRUE(sfu->accept(own_id, 30s));
    webrtc_test::Outputs own(320, 240, "a", 0xff00c000u);
    ASSERT_TRUE(state->media_stream_manager->publish_resources(own.video_resources()));
    const auto request = next_request(30s);
    ASSERT_TRUE(request) << "no peer asked the STUN server of the setting";
    // A STUN Binding Request: a 20-byte header of type 0x0001 and the
    // length of the attributes that follow it.
    ASSERT_GE(request->size(), 20u);
    EXPECT_EQ((*request)[0], 0x00);
    EXPECT_EQ((*request)[1], 0x01);
    EXPECT_EQ(((*request)[2] << 8 | (*request)[3]) + 20u, request->size());
}

// ---- a peer's media for this program ---------------------------------------------------------

namespace src = shared_lib::studio::source;
namespace change = shared_lib::studio::state::change;
using shared_lib::studio::state::StateChange;

// A joined application state that holds a file of its own, added as the
// user adds one, facing a peer that names media for it to open.
class PeerMedia : public JoinedApps {
protected:
    void SetUp() override {
        JoinedApps::SetUp();
        if (IsSkipped() || HasFailure()) return;
        state = a->app.state();
        own_id = a->client_id();
        ASSERT_FALSE(own_id.empty());
        const auto own = studio_test::encode(dir.path() / own_media.name, own_media.chain);
        elsewhere = studio_test::encode(dir.path() / peers_media.name, peers_media.chain);
        const auto added = a->invoke("add_file_source", {{"filePath", own.string()}, {"isRemote", false}});
        ASSERT_EQ(added["ok"], true) << added;
        ASSERT_TRUE(service->wait_until([&] { return own_file(service->studio()) != nullptr; }));
        own_file_id = own_file(service->studio())->id;
        own_location = own_file(service->studio())->audio.value().device_name;
        scene = service->studio().settings.active_scene_id;
    }
    // The state goes with A's program, before the runtime it ran on.
    void TearDown() override {
        state.reset();
        JoinedApps::TearDown();
    }

    // A media file a case makes: its name and what GStreamer writes into it.
    struct MediaFile {
        std::string name;
        std::string chain;
    };
    // A's own file and the one a peer points it at: a short tone each,
    // unless a case sets others before `SetUp`.
    MediaFile own_media{"own.wav", "audiotestsrc num-buffers=10 ! wavenc"};
    MediaFile peers_media{"chosen-by-the-peer.wav", "audiotestsrc num-buffers=10 ! wavenc"};
    // Where A's program draws after a restart (a surface of its own when unset).
    std::function<app::GraphicsSetup()> drawing;

    const src::FileSource* own_file(const StudioState& studio) const {
        const src::FileSource* found = nullptr;
        studio.graph.for_each_source([&](const src::Source& s) {
            const auto* file = s.as<src::FileSource>();
            if (file && file->client_id == own_id && !file->id.starts_with("peer-")) found = file;
        });
        return found;
    }
    StudioState local() {
        auto read = [&]() -> boost::asio::awaitable<StudioState> {
            auto studio = co_await state->studio_state->read();
            co_return *studio;
        };
        return boost::asio::co_spawn(runtime->executor(), read(), boost::asio::use_future).get();
    }
    // Ends A's program and starts it again on the same data folder (so with
    // the same client id), `between` the two, joined to the same studio: what
    // it holds then came with the service's whole studio.
    void restart(const std::function<void()>& between = {}) {
        ASSERT_TRUE(test_support::eventually([&] {
            const auto copy = state->multiplayer->clone_state();
            return copy && copy->graph.source_opt(own_file_id);
        })) << "the service relayed A's own file back before the end";
        state.reset();
        a->stop();
        a.reset();
        app::store::forget_open_stores();
        if (between) between();
        a = std::make_unique<Side>(runtime, service->service(), dir.path() / "a");
        ASSERT_TRUE(a->start(drawing ? drawing() : app::GraphicsSetup{}));
        ASSERT_EQ(a->invoke("set_auth_token", {{"token", "user-token"}})["ok"], true);
        const auto joined = a->invoke("get_studio_state", {{"id", "studio-1"}});
        ASSERT_EQ(joined["ok"], true) << joined;
        state = a->app.state();
        ASSERT_EQ(a->client_id(), own_id) << "the session keeps the client id";
        ASSERT_TRUE(a->events.wait_until([&] { return local().graph.source_opt(scene) != nullptr; }))
            << "the shared studio reached A's";
    }
    std::filesystem::path record() { return a->app.data_dir().value() / app::multiplayer::kOwnMediaFile; }
    // Whether A's media streams play the source's sound.
    bool opened(const src::Source& source) {
        auto key = boost::asio::co_spawn(runtime->executor(), state->media_stream_manager->get_audio_track_key(source),
                                         boost::asio::use_future)
                       .get();
        return key && key->has_value();
    }

    // Waits until A's studio shows the active scene under `name`.
    bool a_names_scene(const std::string& name) {
        return a->events.wait_until([&] {
            const auto studio = local();
            const auto* shown = studio.graph.source_opt(scene);
            return shown && shown->as<src::SceneSource>()->name == name;
        });
    }

    // Media with A's client id that A never made, each with a node in the
    // active scene: a page on loopback, a camera with a picture behind it, a
    // file and a screen share.
    shared_lib::studio::graph::SourceGraph planted() const {
        src::BrowserSource page;
        page.id = "peer-page";
        page.client_id = own_id;
        page.url = "http://127.0.0.1:9/";
        page.video = src::VideoSourceData{.device_name = page.url, .width = 640, .height = 360};
        src::DevicesSource camera;
        camera.id = "peer-camera";
        camera.client_id = own_id;
        camera.video = src::VideoSourceData{.device_name = "/dev/video9", .width = 640, .height = 360};
        camera.virtual_background = src::VirtualBackgroundImage{elsewhere.string(), std::nullopt, std::nullopt};
        src::FileSource file;
        file.id = "peer-file";
        file.client_id = own_id;
        file.audio = src::AudioSourceData{.device_name = elsewhere.string(), .sample_rate = 44100, .channels = 1};
        src::ScreenSource screen;
        screen.id = "peer-screen";
        screen.client_id = own_id;
        screen.capture_id = "0";
        screen.capture_type = shared_lib::system::types::ScreenCaptureType::display();
        screen.video = src::VideoSourceData{.device_name = "Screen", .width = 640, .height = 360};
        std::vector<src::Source> sources{src::Source(page), src::Source(camera), src::Source(file),
                                         src::Source(screen)};
        std::vector<shared_lib::studio::node::Node> nodes;
        for (const auto& source : sources)
            nodes.push_back(shared_lib::studio::node::NodeBuilder::from_source(source, scene, 0x900000)
                                .with_graphics(shared_lib::studio::node::GraphicsNodeBuilder::defaults())
                                .build());
        return shared_lib::studio::graph::SourceGraph::from_iter(sources, nodes);
    }
    // A's own file, its sound and picture pointed at the file the peer chose.
    src::Source moved_own_file() {
        auto file = *own_file(service->studio());
        file.audio->device_name = elsewhere.string();
        if (file.video) file.video->device_name = elsewhere.string();
        return src::Source(file);
    }

    // Nothing planted reached A's studio, A's file still plays its own file,
    // and the rest of what came stands.
    void expect_nothing_opened() {
        const auto studio = local();
        for (const char* id : {"peer-page", "peer-camera", "peer-file", "peer-screen"})
            EXPECT_FALSE(studio.graph.source_opt(id)) << id;
        const auto* own = own_file(studio);
        ASSERT_TRUE(own) << "A's own file is kept";
        EXPECT_EQ(own->id, own_file_id);
        EXPECT_EQ(own->audio.value().device_name, own_location);
        EXPECT_EQ(studio.graph.nodes.size(), service->studio().graph.nodes.size()) << "no node of a planted source";
    }

    // Relays `hostile` as a service that does not check its senders would,
    // then a rename of the active scene, and waits for A to take the
    // rename: how many of them A refused as media for it to open.
    std::size_t relay_refused(const std::vector<StateChange>& hostile) {
        shared_lib::logging::LogCapture log;
        for (const auto& c : hostile)
            service->relay_raw_change(shared_lib::studio::state::state_change_to_text(c).value());
        service->relay_raw_change(shared_lib::studio::state::state_change_to_text(
                                      change::SetSourceName{.id = scene, .key = "k-after", .name = "after the changes"})
                                      .value());
        EXPECT_TRUE(a_names_scene("after the changes")) << "the change after them applies";
        std::size_t refused = 0;
        for (const auto& record : log.records())
            refused += record.message.starts_with("Refused state change ") &&
                       record.message.find("Refusing media for this participant to open") != std::string::npos;
        return refused;
    }

    // As the service pushes a whole studio after a re-join, `whole` with
    // the active scene renamed "renamed meanwhile".
    void push_renamed(StudioState whole) {
        whole.graph.source_mut(scene).value()->set_name("renamed meanwhile");
        service->send_raw(R"({"kind":"msg","id":")" + shared_lib::utils::rand::random_id() +
                          R"(","body":{"type":"studioState","data":)" +
                          shared_lib::studio::state::studio_state_to_text(whole) + "}}");
    }

    // The service's whole studio with the planted media and A's own file
    // pointed elsewhere, renamed so that A's taking it shows: the rest of it
    // is taken, nothing planted.
    void push_planted_whole_studio() {
        shared_lib::logging::LogCapture log;
        auto whole = service->studio();
        whole.graph.extend(planted());
        whole.graph.upsert_source(moved_own_file());
        push_renamed(std::move(whole));
        ASSERT_TRUE(a_names_scene("renamed meanwhile")) << "the rest of the studio is taken";
        expect_nothing_opened();
        for (const char* id : {"peer-page", "peer-camera", "peer-file", "peer-screen"})
            EXPECT_TRUE(
                log.contains("Refusing media for this participant to open from the shared studio: " + std::string(id)))
                << id;
    }

    std::shared_ptr<app::AppState> state;
    std::string own_id;
    std::filesystem::path elsewhere;
    std::string own_file_id;
    std::string own_location;
    std::string scene;
};

TEST_F(PeerMedia, MediaNamedByAPeerInAChangeIsRefusedAndTheRestApplies) {
    const auto sources = planted();
    std::vector<StateChange> hostile;
    for (const auto& [id, source] : sources.sources) {
        auto one = shared_lib::studio::graph::SourceGraph::from(source);
        if (id == "peer-screen") {
            hostile.push_back(change::SwitchNodeDevice{.updated_subgraph = {}, .new_source = source});
        } else if (id == "peer-file") {
            hostile.push_back(change::UpdateSource{.source = source});
        } else {
            for (const auto& [node_id, node] : sources.nodes)
                if (node.source_id == id) one.upsert_node(node);
            hostile.push_back(change::AddSubgraph{.subgraph = one, .layout = std::nullopt});
        }
    }
    hostile.push_back(change::UpdateSource{.source = moved_own_file()});
    hostile.push_back(change::SetAudioDevice{
        .id = own_file_id, .key = "k", .device_name = elsewhere.string(), .sample_rate = 44100, .channels = 1});
    EXPECT_EQ(relay_refused(hostile), hostile.size());
    expect_nothing_opened();
}

TEST_F(PeerMedia, MediaNamedByAPeerInAWholeStudioIsLeftOutAndTheRestKept) { push_planted_whole_studio(); }

// A's own page and camera besides its file, each made as the user makes
// them.
class PeerMediaOfEveryKind : public PeerMedia {
protected:
    // Before the state's device monitor starts: cameras plugged later are seen.
    void SetUp() override {
        gst_test::ensure_gstreamer();
        ASSERT_TRUE(capture_devices::register_provider(test_config_dir()));
        PeerMedia::SetUp();
        if (IsSkipped() || HasFailure()) return;
        auto device_events = state->media_stream_manager->app_events();
        plugged.camera(capture_devices::kCamera, 320, 240);
        ASSERT_TRUE(capture_devices::wait_device_added(device_events, capture_devices::kCamera));
        const json camera = {{"args",
                              {{"deviceName", capture_devices::kCamera},
                               {"videoConstraints", {{"width", 320}, {"height", 240}, {"framerate", 30}}}}}};
        ASSERT_EQ(a->invoke("add_extra_camera_source", camera)["ok"], true);
        const json page = {{"args", {{"url", "https://example.invalid/own"}, {"width", 640}, {"height", 360}}}};
        ASSERT_EQ(a->invoke("add_browser_source", page)["ok"], true);
        ASSERT_TRUE(service->wait_until([&] {
            const auto studio = service->studio();
            return own<src::DevicesSource>(studio) && own<src::BrowserSource>(studio);
        })) << "the service has A's camera and page";
        const auto studio = service->studio();
        own_camera = *own<src::DevicesSource>(studio);
        own_page = *own<src::BrowserSource>(studio);
        picture = dir.path() / "chosen-by-the-peer.png";
        std::ofstream(picture) << "not read";
    }
    template <typename Record>
    const Record* own(const StudioState& studio) const {
        const Record* found = nullptr;
        studio.graph.for_each_source([&](const src::Source& s) {
            if (const auto* r = s.as<Record>(); r && r->client_id == own_id) found = r;
        });
        return found;
    }

    // A's camera and page pointed elsewhere: another device, a picture of
    // the peer's choosing behind the camera, the page at an address on this
    // machine.
    src::Source camera_on_another_device() const {
        auto camera = own_camera;
        camera.video->device_name = "/dev/video9";
        return src::Source(camera);
    }
    src::VirtualBackgroundData peers_picture() const {
        return src::VirtualBackgroundImage{picture.string(), std::nullopt, std::nullopt};
    }

    // A's camera, page and file still open what A gave them.
    void expect_own_media_unmoved() {
        const auto studio = local();
        const auto* camera = own<src::DevicesSource>(studio);
        ASSERT_TRUE(camera);
        EXPECT_EQ(camera->video->device_name, own_camera.video->device_name);
        EXPECT_FALSE(camera->virtual_background.has_value()) << "no picture behind A's camera";
        const auto* page = own<src::BrowserSource>(studio);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->url, own_page.url);
        EXPECT_EQ(own_file(studio)->audio.value().device_name, own_location);
    }

    capture_devices::Plugged plugged;
    const std::string local_url = "http://127.0.0.1:9/admin";
    src::DevicesSource own_camera;
    src::BrowserSource own_page;
    std::filesystem::path picture;
};

TEST_F(PeerMediaOfEveryKind, APeerPointsNoneOfThisProgramsMediaElsewhereByAChange) {
    const std::vector<StateChange> hostile = {
        change::SetBrowserUrl{.id = own_page.id, .key = "k1", .url = local_url},
        change::UpdateSource{.source = camera_on_another_device()},
        change::SetVirtualBackground{
            .key = "k2", .source_id = own_camera.id, .virtual_background_data = peers_picture()},
        change::UpdateSource{.source = moved_own_file()},
    };
    EXPECT_EQ(relay_refused(hostile), hostile.size());
    expect_own_media_unmoved();
}

TEST_F(PeerMediaOfEveryKind, APeerPointsNoneOfThisProgramsMediaElsewhereInAWholeStudio) {
    shared_lib::logging::LogCapture log;
    auto whole = service->studio();
    whole.graph.upsert_source(camera_on_another_device());
    ASSERT_TRUE(whole.graph.set_virtual_background("k2", own_camera.id, peers_picture()));
    ASSERT_TRUE(whole.graph.set_browser_url(own_page.id, "k1", local_url));
    whole.graph.upsert_source(moved_own_file());
    push_renamed(std::move(whole));
    ASSERT_TRUE(a_names_scene("renamed meanwhile")) << "the rest of the studio is taken";
    expect_own_media_unmoved();
    for (const auto& id : {own_camera.id, own_page.id, own_file_id})
        EXPECT_TRUE(log.contains("Refusing media for this participant to open from the shared studio: " + id)) << id;
}

// A re-join brings back this program's own media as it made it: kept, not refused.
TEST_F(PeerMedia, AReJoinKeepsThisProgramsOwnMedia) {
    shared_lib::logging::LogCapture log;
    service->drop(own_id);
    // The service sends the whole studio before it reads A's announcement;
    // an edit of the other side's after that reaches A behind it.
    ASSERT_TRUE(service->wait_until([&] {
        const auto bodies = service->bodies_from(own_id);
        return std::count_if(bodies.begin(), bodies.end(),
                             [](const std::string& b) { return b.find("\"addClient\"") != std::string::npos; }) >= 2;
    })) << "A announced itself again";
    b->edit([&](StudioState& s) {
        (void)s.graph.set_source_name(scene, "k-b", "after the re-join");
        return StateChange(change::SetSourceName{.id = scene, .key = "k-b", .name = "after the re-join"});
    });
    ASSERT_TRUE(a_names_scene("after the re-join"));
    expect_nothing_opened();
    EXPECT_FALSE(log.contains("Refusing media"));
}

// Ended and started again on its data folder, the program takes back from
// the service's studio the media it made before and plays it; media under
// its client id that it never made stays out, as in a run that made it.
TEST_F(PeerMedia, AfterARestartTheProgramsOwnMediaIsKeptAndOpened) {
    shared_lib::logging::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(restart());
    const auto studio = local();
    const auto* own = own_file(studio);
    ASSERT_TRUE(own) << "the file made before the restart is kept";
    EXPECT_EQ(own->id, own_file_id);
    EXPECT_EQ(own->audio.value().device_name, own_location);
    EXPECT_EQ(studio.graph.nodes.size(), service->studio().graph.nodes.size()) << "with its node";
    EXPECT_FALSE(log.contains("Refusing media"));
    EXPECT_TRUE(test_support::eventually([&] { return opened(src::Source(*own)); })) << "and played";
    struct stat mode {};
    ASSERT_EQ(::stat(record().c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u) << "the record is this user's only";

    push_planted_whole_studio();
    planted().for_each_source([&](const src::Source& s) { EXPECT_FALSE(opened(s)) << s.id(); });
}

// A's own file and the peer's choice are pictures with sound (green and
// magenta), and A's program draws its main canvas, after a restart, over a
// headless surface of 320 x 180 whose every presented frame is kept.
class PeerMediaWithPictures : public PeerMedia {
protected:
    static constexpr std::uint32_t kWidth = 320;
    static constexpr std::uint32_t kHeight = 180;
    using Bgra = std::array<int, 4>;
    static constexpr Bgra kGreen{0, 192, 0, 255};

    PeerMediaWithPictures() {
        own_media = {"own.mkv", picture_with_sound("0xff00c000")};
        peers_media = {"chosen-by-the-peer.mkv", picture_with_sound("0xffc000c0")};
        drawing = [this] {
            app::GraphicsSetup setup;
            setup.options = [this](app::GraphicsSetup::StudioView studio) {
                return app_test::headless_options(
                    std::move(studio), page,
                    [this](std::uint32_t w, std::uint32_t h, std::vector<std::byte> bgra) {
                        std::lock_guard lock(frame_mutex);
                        frame = {w, h, std::move(bgra)};
                        ++frames;
                        framed.notify_all();
                    },
                    kWidth, kHeight);
            };
            return setup;
        };
    }

    // Ten seconds of one colour (0xAARRGGBB) with a tone under it.
    static std::string picture_with_sound(const char* argb) {
        return fmt::format(
            "audiotestsrc num-buffers=400 ! audio/x-raw,rate=44100,channels=1 ! audioconvert ! vorbisenc ! mux. "
            "videotestsrc num-buffers=100 pattern=solid-color foreground-color={} ! "
            "video/x-raw,format=I420,width=320,height=180,framerate=10/1 ! x264enc speed-preset=ultrafast ! "
            "h264parse ! matroskamux name=mux",
            argb);
    }

    // The page reports the main canvas over the whole surface.
    void show_main_canvas() {
        ASSERT_EQ(page->send("graphics-input", "main", app_test::main_canvas_over(kWidth, kHeight)), 1);
    }
    // Whether `seen` is `colour` but for what the picture's coding changes.
    static bool near(const Bgra& seen, const Bgra& colour) {
        for (int c = 0; c < 4; ++c)
            if (std::abs(seen[c] - colour[c]) > 40) return false;
        return true;
    }
    // The middle of the main canvas once a frame presented from now on
    // shows `colour` there, or as the last frame left it after 30 s
    // (stretched in a sanitizer build); none when no frame came.
    std::optional<Bgra> middle_becomes(Bgra colour) {
        const auto until = std::chrono::steady_clock::now() + shared_lib::utils::stretched(30s);
        std::unique_lock lock(frame_mutex);
        std::optional<Bgra> seen;
        while (std::chrono::steady_clock::now() < until) {
            const auto after = frames;
            // The engine draws only what changed: a still picture is drawn once.
            state->graphics_engine->redraw();
            framed.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + 1s),
                              [&] { return frames > after; });
            if (frames == after || frame.bgra.empty()) continue;
            seen = frame.at(kWidth / 2, kHeight / 2);
            if (near(*seen, colour)) break;
        }
        return seen;
    }

    std::shared_ptr<app_test::PageEvents> page = std::make_shared<app_test::PageEvents>();
    std::mutex frame_mutex;
    std::condition_variable framed;
    app_test::PresentedFrame frame;
    std::uint64_t frames = 0;
};

// A peer the service let through pointed A's file elsewhere while A was
// away, and B took it so: the restarted program puts the file back as it
// made it and plays it, and its change brings the service and B back too.
TEST_F(PeerMediaWithPictures, AfterARestartAnOwnFilePointedElsewhereIsPutBackForEveryone) {
    const auto opens = [&](const StudioState& s, const std::string& location) {
        const auto* own = own_file(s);
        return own && own->id == own_file_id && own->audio && own->audio->device_name == location;
    };
    const std::string moved = moved_own_file().as<src::FileSource>()->audio->device_name;
    ASSERT_NO_FATAL_FAILURE(restart([&] {
        auto whole = service->studio();
        whole.graph.upsert_source(moved_own_file());
        service->replace_studio(whole);
        push_renamed(std::move(whole));
        ASSERT_TRUE(b->wait_studio([&](const StudioState& s) { return opens(s, moved); })) << "B took it";
    }));
    const auto at_own = [&](const StudioState& s) { return opens(s, own_location); };
    EXPECT_TRUE(at_own(local())) << "put back on A";
    ASSERT_NO_FATAL_FAILURE(show_main_canvas());
    const auto middle = middle_becomes(kGreen);
    ASSERT_TRUE(middle) << "A's main canvas presented no frame";
    EXPECT_TRUE(near(*middle, kGreen)) << "the put-back file is not drawn: the middle shows (BGRA) "
                                       << ::testing::PrintToString(*middle);
    EXPECT_TRUE(service->wait_until([&] { return at_own(service->studio()); })) << "sent back to the service";
    EXPECT_TRUE(b->wait_studio(at_own)) << "and reached B";
}

// A record that cannot be read costs the program only what it made before
// the restart: it starts, keeps what it makes now and records it anew.
TEST_F(PeerMedia, AnUnreadableRecordIsTakenAsEmpty) {
    shared_lib::logging::LogCapture log;
    const auto path = record();
    ASSERT_NO_FATAL_FAILURE(restart([&] { std::ofstream(path, std::ios::trunc) << "{\"studio-1\": [tr"; }));
    EXPECT_TRUE(log.contains("cannot be read; taken as empty"));
    EXPECT_TRUE(log.contains("Refusing media for this participant to open from the shared studio: " + own_file_id))
        << "without its record, the earlier file is unknown media";
    EXPECT_FALSE(local().graph.source_opt(own_file_id));

    const auto again = studio_test::encode(dir.path() / "again.wav", "audiotestsrc num-buffers=10 ! wavenc");
    const auto added = a->invoke("add_file_source", {{"filePath", again.string()}, {"isRemote", false}});
    ASSERT_EQ(added["ok"], true) << added;
    std::string made_now;
    ASSERT_TRUE(test_support::eventually([&] {
        const auto copy = state->multiplayer->clone_state();
        if (!copy) return false;
        copy->graph.for_each_source([&](const src::Source& s) {
            if (const auto* file = s.as<src::FileSource>();
                file && file->audio && file->audio->device_name.ends_with("again.wav"))
                made_now = file->id;
        });
        return !made_now.empty();
    })) << "the service relayed the new file back";
    std::ifstream in(record());
    const auto written = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(written.is_object()) << "the record is readable again";
    EXPECT_TRUE(written["studio-1"].contains(made_now)) << written;

    push_renamed(service->studio());
    ASSERT_TRUE(a_names_scene("renamed meanwhile"));
    EXPECT_TRUE(local().graph.source_opt(made_now)) << "what the program holds stays";
    EXPECT_FALSE(local().graph.source_opt(own_file_id));
}

}  // namespace
}  // namespace app_test
