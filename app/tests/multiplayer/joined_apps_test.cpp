#include <gtest/gtest.h>

#include <chrono>
#include <array>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <gst/gst.h>
#include <sys/stat.h>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/multiplayer/manager.hpp"
#include "app/multiplayer/own_media.hpp"
#include "app/store/store.hpp"
#include "app/studio_listener/join.hpp"
#include "shared_lib/media_stream/events/app_events.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"
#include "support/block_on.hpp"
#include "support/app_fixture.hpp"
#include "support/multiplayer_stand_in.hpp"
#include "support/participant.hpp"
#include "support/studio_fixture.hpp"
#include "gst/gst_test_support.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "support/block_on.hpp"
#include "webrtc/participant.hpp"
#include "webrtc/sfu_stand_in.hpp"
#include "support/end_runtime.hpp"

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
         const std::filesystem::path& dir)
        : app(options(runtime, service, dir)) {}

    bool start() {
        auto made = boost::asio::co_spawn(app.runtime()->executor(), app::AppState::create(app), boost::asio::use_future)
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
        webview::Invocation call{.command = command, .args = args.dump(), .window_label = "main",
                                 .webview_label = "main"};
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
                            const shared_lib::ws::config::ServiceAddress& service, const std::filesystem::path& dir) {
        auto made = test_app_options(runtime, dir, [this](std::string_view event, std::string_view payload) {
            (void)events.emit(event, std::string(payload));
        });
        made.service = service;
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

    test_support::TempDir dir;
    shared_lib::async::RuntimeHandle runtime = shared_lib::async::Runtime::create(2);
    std::unique_ptr<MultiplayerStandIn> service;
    std::unique_ptr<Side> a;
    std::shared_ptr<Participant> b;
};

TEST_F(JoinedApps, AChatMessageReachesTheOtherSidesEventBus) {
    const json payload = {{"displayName", "Ann"}, {"id", "m-1"}, {"text", "hello from A"}, {"createdAt", 5}};
    EXPECT_EQ(a->invoke("create_private_chat_message", {{"payload", payload}}), json({{"ok", true}, {"value", nullptr}}));
    const auto received = b->bus().wait_for("private_chat_message_created", 0);
    ASSERT_TRUE(received);
    const auto message = json::parse(received->payload);
    EXPECT_EQ(message["text"], "hello from A");
    EXPECT_EQ(message["displayName"], "Ann");
    EXPECT_EQ(message["clientId"], a->client_id()) << message;
    const auto sent = service->bodies_from(a->client_id());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().find("createdAt"), std::string::npos) << "the caller's extra member is not sent: " << sent.back();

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
    auto slot = boost::asio::co_spawn(runtime->executor(), state->studio_listeners->studio_id(), boost::asio::use_future);
    EXPECT_EQ(slot.get(), std::nullopt);

    // Logged in again, the next query starts a new link with the same client id.
    ASSERT_EQ(a->invoke("set_auth_token", {{"token", "user-token"}})["ok"], true);
    const auto rejoined = a->invoke("get_studio_state", {{"id", "studio-1"}});
    ASSERT_EQ(rejoined["ok"], true) << rejoined;
    EXPECT_EQ(a->client_id(), id_a);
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
        a = std::make_unique<Side>(runtime, service->service(), dir.path() / "a");
        ASSERT_TRUE(a->start());
        ASSERT_EQ(a->invoke("set_auth_token", {{"token", "user-token"}})["ok"], true);
    }

    void TearDown() override {
        if (a) a->stop();
        a.reset();
        sfu.reset();
        service.reset();
        test_support::end_runtime(runtime);
        app::store::forget_open_stores();
    }

    // The first frame of a received video channel, as RGBA: its centre pixel.
    static std::optional<std::array<int, 3>> centre_of(const std::string& channel) {
        auto pipeline = gst_test::launch("intersrc producer-name=\"" + channel +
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

    test_support::TempDir dir;
    shared_lib::async::RuntimeHandle runtime = shared_lib::async::Runtime::create(2);
    std::unique_ptr<MultiplayerStandIn> service;
    std::unique_ptr<webrtc_test::SfuStandIn> sfu;
    std::unique_ptr<Side> a;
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
        return shared_lib::studio::state::StateChange(change::AddSubgraph{.subgraph = subgraph, .layout = std::nullopt});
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
        const auto own = studio_test::encode(dir.path() / "own.wav", "audiotestsrc num-buffers=10 ! wavenc");
        elsewhere = studio_test::encode(dir.path() / "chosen-by-the-peer.wav", "audiotestsrc num-buffers=10 ! wavenc");
        const auto added = a->invoke("add_file_source", {{"filePath", own.string()}, {"isRemote", false}});
        ASSERT_EQ(added["ok"], true) << added;
        ASSERT_TRUE(service->wait_until([&] { return own_file(service->studio()) != nullptr; }));
        own_file_id = own_file(service->studio())->id;
        own_location = own_file(service->studio())->audio.value().device_name;
        scene = service->studio().settings.active_scene_id;
    }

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
        ASSERT_TRUE(a->start());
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
    // A's own file, pointed at the file the peer chose.
    src::Source moved_own_file() {
        auto file = *own_file(service->studio());
        file.audio->device_name = elsewhere.string();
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
            EXPECT_TRUE(log.contains("Refusing media for this participant to open from the shared studio: " +
                                     std::string(id)))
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
    shared_lib::logging::LogCapture log;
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
    // Relayed as a service that does not check its senders would.
    for (const auto& c : hostile) service->relay_raw_change(shared_lib::studio::state::state_change_to_text(c).value());
    service->relay_raw_change(shared_lib::studio::state::state_change_to_text(
                                  change::SetSourceName{.id = scene, .key = "k-after", .name = "after the changes"})
                                  .value());
    ASSERT_TRUE(a_names_scene("after the changes")) << "the change after them applies";
    expect_nothing_opened();
    std::size_t refused = 0;
    for (const auto& record : log.records())
        refused += record.message.starts_with("Refused state change ") &&
                   record.message.find("Refusing media for this participant to open") != std::string::npos;
    EXPECT_EQ(refused, hostile.size());
}

TEST_F(PeerMedia, MediaNamedByAPeerInAWholeStudioIsLeftOutAndTheRestKept) { push_planted_whole_studio(); }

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
    struct stat mode{};
    ASSERT_EQ(::stat(record().c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u) << "the record is this user's only";

    push_planted_whole_studio();
    planted().for_each_source([&](const src::Source& s) { EXPECT_FALSE(opened(s)) << s.id(); });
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
            if (const auto* file = s.as<src::FileSource>(); file && file->audio &&
                                                           file->audio->device_name.ends_with("again.wav"))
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
