// Extra cameras and screen shares through the dispatcher, against the media
// stream manager's real device monitor (test cameras plugged into a device
// provider of our own) and, for screens, a private X server; and switching a
// screen source's capture.

#include <gtest/gtest.h>

#include <cstdlib>

#include "shared_lib/media_stream/manager/manager.hpp"
#include "support/capture_devices.hpp"
#include "support/shared_pulse.hpp"
#include "support/studio_fixture.hpp"
#include "support/xvfb_server.hpp"

namespace app_test {
namespace {

using studio_test::graph_error;

using nlohmann::json;
namespace src = shared_lib::studio::source;
using capture_devices::kCamera;

// Fixture for the tests of extra cameras, screen shares and capture switches. A typical test plugs
// a camera or names a display, runs one command, and then compares three views of the result: the
// reply, the change that was sent and the studio that was last published.
class CaptureSources : public studio_test::StudioCommands {
protected:
    // Both the provider and DISPLAY have to be in place before the state is built, because the
    // media stream manager in that state takes its devices and its screen from them.
    void before_state() override {
        ASSERT_TRUE(capture_devices::register_provider(test_config_dir()));
        // Screens are captured from the display the media stream manager finds in the environment.
        const auto& display = xvfb().display();
        // An empty display name is how a server that did not start shows itself here, so it has to
        // be caught before the name goes into the environment.
        if (display.empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
        // The last argument makes setenv replace a DISPLAY that is already set; without it the
        // captures would go to the desktop of whoever runs the tests. The private server lasts as
        // long as the process, so the name stays valid for later tests.
        setenv("DISPLAY", display.c_str(), 1);
    }

    // Runs even when set-up gave up early, hence the test for a null state.
    void TearDown() override {
        // The captures stop before the process ends: removing their nodes
        // prunes the screen sources, and the media stream manager sets
        // their pipelines to NULL before it answers.
        if (state) {
            // The ids are collected in one pass and the nodes removed afterwards, so the graph is
            // not changed while it is being walked. A node whose source is not found is passed
            // over by the null check.
            const auto nodes = with_studio([](StudioState& s) {
                return s.graph.node_ids_by([&](const shared_lib::studio::node::Node& node) {
                    const auto* source = s.graph.source_opt(node.source_id);
                    return source && source->kind() == src::SourceKind::Screen;
                });
            });
            // The reply is deliberately of no interest here: a removal that is refused does not
            // fail the test that just ran.
            for (const auto& id : nodes) invoke("remove_node", json({{"id", id}}).dump());
        }
        StudioCommands::TearDown();
    }

    // Plugs a camera and waits until its arrival has been reported, so that a command run next can
    // find it. A failed assertion leaves only this helper, not the calling test, which then goes
    // on without the device.
    void plug_camera(const std::string& name, std::uint32_t width, std::uint32_t height) {
        // Subscribing comes before plugging; the other way round the event could pass before
        // anyone listens and the wait would run out.
        auto events = state->media_stream_manager->app_events();
        plugged.camera(name, width, height);
        ASSERT_TRUE(capture_devices::wait_device_added(events, name)) << name;
    }
    std::string client_id() { return state->session->client_ids().client_id; }

    // The nodes of the studio that show `source_id`.
    static std::vector<json> nodes_showing(const json& studio, const std::string& source_id) {
        // Copies of the nodes are returned, so the result stays usable after the studio it was
        // read from is gone.
        std::vector<json> found;
        for (const auto& [id, node] : studio["graph"]["nodes"].items()) {
            if (node["sourceId"] == source_id) found.push_back(node);
        }
        return found;
    }
    // The one source of `kind` the change added, with the node it sent.
    static std::pair<json, json> added(const json& change) {
        EXPECT_EQ(change["type"], "addSubgraph");
        // Exactly one node is required because the next step takes the first one as the whole
        // answer.
        EXPECT_EQ(change["subgraph"]["nodes"].size(), 1u) << change;
        const auto node = change["subgraph"]["nodes"].begin().value();
        const auto& sources = change["subgraph"]["sources"];
        // A change that reuses a source lists only the node. The source half of the pair is then a
        // null json, which is how callers tell "shown again" from "newly made".
        return {sources.contains(node["sourceId"].get<std::string>()) ? sources[node["sourceId"].get<std::string>()]
                                                                      : json(),
                node};
    }

    // Kept for the whole process (it ends with it): the state's captures
    // may hold their X connections until the process exits.
    static test_support::XvfbServer& xvfb() {
        // The pointer is a function-local static: the server starts on the first call, is shared
        // by the tests that follow, and has no destructor run at exit.
        static auto* server = new test_support::XvfbServer("320x240x24");
        return *server;
    }
    // As a member it outlives TearDown, since gtest destroys the fixture object only after that
    // call.
    capture_devices::Plugged plugged;
};

// Adds the same camera twice. The first call has to create a source and a node, the second a node
// alone.
TEST_F(CaptureSources, AnExtraCameraComesFromTheDeviceAndIsThenReused) {
    plug_camera(kCamera, 320, 240);
    const json args = {
        {"args",
         {{"deviceName", kCamera}, {"videoConstraints", {{"width", 320}, {"height", 240}, {"framerate", 30}}}}}};
    EXPECT_EQ(ok("add_extra_camera_source", args), nullptr);
    // Using at() makes a missing change throw and fail the test instead of reading past the end.
    const auto [camera, node] = added(sent_changes().at(0));
    EXPECT_EQ(camera["type"], "devices");
    EXPECT_EQ(camera["name"], kCamera);
    EXPECT_EQ(camera["clientId"], client_id());
    EXPECT_EQ(camera["isExtra"], true);
    // An absent member and an explicit null both count as no audio. The contains() test must come
    // first, since subscripting a const json object with a missing key is not allowed.
    EXPECT_FALSE(camera.contains("audio") && !camera["audio"].is_null()) << camera;
    // The whole object is compared, so an additional member would fail as well. The request gave
    // the rate as the integer 30; json numbers compare by value, so 30 and 30.0 are equal.
    EXPECT_EQ(camera["video"],
              json({{"deviceName", kCamera}, {"width", 320}, {"height", 240}, {"framerate", 30.0}, {"mute", false}}));
    EXPECT_NE(camera["id"], camera["streamId"]);
    // Into the active scene's layout, 320x240 fitted to 1080 high and centred.
    EXPECT_EQ(node["parentSourceId"], active_layout());
    // The factor is 1080 / 240 = 4.5. The picture becomes 320 * 4.5 = 1440 wide, and centring it
    // in 1920 leaves (1920 - 1440) / 2 = 240 at the left, which is the x expected below; the
    // height is filled, so y is 0.
    EXPECT_EQ(node["graphics"]["scaleX"], 4.5);
    EXPECT_EQ(node["graphics"]["scaleY"], 4.5);
    EXPECT_EQ(node["graphics"]["x"], 240.0);
    EXPECT_EQ(node["graphics"]["y"], 0.0);
    EXPECT_EQ(node["graphics"]["overflow"], "hidden");
    auto studio = last_studio();
    // What was sent to the others and what was published must be the same source, field for field.
    EXPECT_EQ(source_in(studio, camera["id"]), camera);

    // The same camera again: a second node, no second source.
    EXPECT_EQ(ok("add_extra_camera_source", args), nullptr);
    const auto [again, second_node] = added(sent_changes().at(1));
    EXPECT_TRUE(again.is_null()) << again;
    EXPECT_EQ(second_node["sourceId"], camera["id"]);
    // Counted in the published studio, so this also shows that the first node was kept.
    EXPECT_EQ(nodes_showing(last_studio(), camera["id"]).size(), 2u);
}

// When this participant already shows the device, the extra source takes its video settings from
// that source instead of from the device monitor or the request.
TEST_F(CaptureSources, AnExtraCameraIsDerivedFromTheParticipantsOwnCamera) {
    src::DevicesSource host;
    host.id = "host-cam";
    host.key = "k";
    host.name = "Host";
    host.client_id = client_id();
    host.stream_id = "host-stream";
    // The host gets sound on purpose: only then does the check for missing audio further down show
    // that the sound is left behind.
    host.audio = src::default_screen_audio("mic");
    // These values differ from the request (640x480 at 30) in size and rate, and mute is set, so
    // the comparison at the end can tell a copy from a newly negotiated format.
    host.video = src::VideoSourceData{.device_name = "Studio Camera",
                                      .width = 1280,
                                      .height = 720,
                                      .framerate = 25.0,
                                      .mute = true,
                                      .muted_by_client_id = std::nullopt};
    put(host, active_scene());
    // No such device is plugged: the source is derived, not looked up.
    EXPECT_EQ(ok("add_extra_camera_source",
                 {{"args",
                   {{"deviceName", "Studio Camera"},
                    {"videoConstraints", {{"width", 640}, {"height", 480}, {"framerate", 30.0}}}}}}),
              nullptr);
    const auto [derived, node] = added(sent_changes().at(0));
    // The derived source needs ids of its own, or it would take the place of the host's source in
    // the graph and share its stream.
    EXPECT_NE(derived["id"], "host-cam");
    EXPECT_NE(derived["streamId"], "host-stream");
    EXPECT_EQ(derived["name"], "Studio Camera");
    EXPECT_EQ(derived["isExtra"], true);
    EXPECT_FALSE(derived.contains("audio") && !derived["audio"].is_null()) << derived;
    // Equal to the host's video as a whole: 1280x720 at 25 and muted, with the requested
    // constraints having no effect.
    EXPECT_EQ(derived["video"], source_in(last_studio(), "host-cam")["video"]);
    // Again the copied height counts: 1080 / 720 = 1.5, whereas the requested 480 would have given
    // 2.25.
    EXPECT_EQ(node["graphics"]["scaleX"], 1.5);
}

// Three refusals: a device nobody plugged, a size the plugged camera does not offer (it has
// 320x240 only), and arguments without their constraints.
TEST_F(CaptureSources, RefusedCamerasAddNothing) {
    plug_camera(kCamera, 320, 240);
    const struct {
        const char* device;
        json constraints;
        json error;
    } cases[] = {
        {"No Such Camera",
         {{"width", 320}, {"height", 240}, {"framerate", 30}},
         {{"Generic",
           {{"NotFound",
             {{"errorCode", "NotFound"},
              {"errorType", "Application"},
              {"id", "No Such Camera"},
              {"message", "Device not found"}}}}}}},
        {kCamera,
         {{"width", 1280}, {"height", 720}, {"framerate", 30}},
         {{"Graphics",
           {{"Error",
             {{"errorCode", "Error"},
              {"errorType", "Graphics"},
              {"id", nullptr},
              {"message", "No compatible video device caps found"}}}}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refused("add_extra_camera_source",
                          {{"args", {{"deviceName", c.device}, {"videoConstraints", c.constraints}}}}),
                  c.error)
            << c.device;
    }
    // Arguments that cannot be read are answered with a plain string, unlike the error objects of
    // the cases above.
    EXPECT_EQ(refused("add_extra_camera_source", {{"args", {{"deviceName", kCamera}}}}),
              "invalid args `args` for command `add_extra_camera_source`: missing field `videoConstraints`");
    // Checked once after all the refusals, so a single event or change from one of them is enough
    // to fail.
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sent_changes().empty());
}

// Shares are matched by name: the same name shows the existing source again, a new name makes a
// new source even for the same capture id.
TEST_F(CaptureSources, AScreenShareIsCapturedAndReusedByName) {
    const json display = {
        {"id", "0"}, {"type", "display"}, {"name", "Display 1"}, {"isActive", true}, {"normalizedId", "display-0"}};
    EXPECT_EQ(
        ok("add_screen_share_source", {{"args", {{"info", display}, {"showCursor", true}, {"enableAudio", false}}}}),
        nullptr);
    const auto [screen, node] = added(sent_changes().at(0));
    EXPECT_EQ(screen["type"], "screen");
    EXPECT_EQ(screen["captureId"], "0");
    EXPECT_EQ(screen["captureType"], "display");
    EXPECT_EQ(screen["name"], "Display 1");
    EXPECT_EQ(screen["showCursor"], true);
    // The request has no such field; the command sets it by itself.
    EXPECT_EQ(screen["hideCurrentApp"], true);
    EXPECT_EQ(screen["clientId"], client_id());
    EXPECT_FALSE(screen.contains("audio") && !screen["audio"].is_null()) << screen;
    // The size is not measured from the display, which is 320x240 here: the source is described as
    // 1920x1080 at 30.
    EXPECT_EQ(
        screen["video"],
        json({{"deviceName", "Display 1"}, {"width", 1920}, {"height", 1080}, {"framerate", 30.0}, {"mute", false}}));
    EXPECT_EQ(node["parentSourceId"], active_layout());
    // 1920x1080 already fills the layout, so the picture is neither scaled nor moved.
    EXPECT_EQ(node["graphics"]["scaleX"], 1.0);
    EXPECT_EQ(node["graphics"]["x"], 0.0);
    EXPECT_EQ(source_in(last_studio(), screen["id"]), screen);

    // The insertion started the capture of the private display, without a
    // sound track beside it.
    const auto stored =
        with_studio([&](StudioState& s) { return *s.graph.source(screen["id"].get<std::string>()).value(); });
    // The question is a coroutine on the runtime's executor. get() blocks the test thread until
    // the answer is there, which also keeps the stored copy alive for as long as the coroutine
    // needs it.
    auto key = boost::asio::co_spawn(runtime->executor(), state->media_stream_manager->get_audio_track_key(stored),
                                     boost::asio::use_future)
                   .get();
    // There are two layers: the outer result says whether the manager could answer, the inner
    // optional whether there is a track.
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_FALSE(key->has_value());

    // Another target of the same name: the source is shown again, its settings kept.
    json same_name = display;
    // Only the id is changed. Together with showCursor false below, this shows that neither the
    // target nor the options of the second request reach the source.
    same_name["id"] = "1";
    EXPECT_EQ(
        ok("add_screen_share_source", {{"args", {{"info", same_name}, {"showCursor", false}, {"enableAudio", false}}}}),
        nullptr);
    const auto [none, second] = added(sent_changes().at(1));
    EXPECT_TRUE(none.is_null());
    EXPECT_EQ(second["sourceId"], screen["id"]);
    EXPECT_EQ(source_in(last_studio(), screen["id"]), screen);

    // Without sound, in a scene that has no layout.
    const auto bare = put_scene("bare");
    EXPECT_EQ(ok("select_scene", {{"id", bare}}), nullptr);
    // The name has to be new, or the first source would be reused. The entry also leaves out
    // normalizedId, which the command accepts.
    const json again = {{"id", "0"}, {"type", "display"}, {"name", "Display 1 again"}, {"isActive", false}};
    EXPECT_EQ(
        ok("add_screen_share_source", {{"args", {{"info", again}, {"showCursor", false}, {"enableAudio", false}}}}),
        nullptr);
    const auto [quiet, quiet_node] = added(sent_changes().back());
    EXPECT_FALSE(quiet.contains("audio") && !quiet["audio"].is_null()) << quiet;
    EXPECT_EQ(quiet["showCursor"], false);
    // With no layout to go into, the node hangs directly under the scene.
    EXPECT_EQ(quiet_node["parentSourceId"], bare);
}

// Asked for with its sound, a screen share gets the default audio part and
// an audio track beside its picture (the machine's sound, recorded from the
// private sound server).
TEST_F(CaptureSources, AScreenShareWithSoundGetsItsAudioPartAndTrack) {
    // A reason is present only when the private sound server cannot be used, and is passed on as
    // the explanation.
    if (const auto& why = shared_pulse_failure()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);
    const json display = {
        {"id", "0"}, {"type", "display"}, {"name", "Display 1"}, {"isActive", true}, {"normalizedId", "display-0"}};
    EXPECT_EQ(
        ok("add_screen_share_source", {{"args", {{"info", display}, {"showCursor", false}, {"enableAudio", true}}}}),
        nullptr);
    const auto [screen, node] = added(sent_changes().at(0));
    EXPECT_EQ(screen["audio"], json({{"deviceName", "Display 1"},
                                     {"sampleRate", 48000},
                                     {"channels", 2},
                                     {"volume", 1.0},
                                     {"mute", false},
                                     {"echoCancellation", false},
                                     {"noiseSuppression", false},
                                     {"autoGainControl", false},
                                     {"mixers", {"vod"}}}))
        << screen;
    EXPECT_EQ(source_in(last_studio(), screen["id"]), screen);
    const auto id = screen["id"].get<std::string>();
    // The source is read from the graph again on each call, because the commands below change it
    // and the manager answers for the source it is given.
    const auto track = [&] {
        const auto stored = with_studio([&](StudioState& s) { return *s.graph.source(id).value(); });
        return boost::asio::co_spawn(runtime->executor(), state->media_stream_manager->get_audio_track_key(stored),
                                     boost::asio::use_future)
            .get();
    };
    auto key = track();
    ASSERT_TRUE(key) << key.error().display();
    ASSERT_TRUE(key->has_value());
    EXPECT_EQ((*key)->name, "Display 1");

    // Turned off and on again: the track goes and comes back.
    EXPECT_EQ(ok("set_screen_enable_audio", json({{"id", id}, {"enableAudio", false}})), nullptr);
    key = track();
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_FALSE(key->has_value());
    EXPECT_EQ(ok("set_screen_enable_audio", json({{"id", id}, {"enableAudio", true}})), nullptr);
    // Switching sound on again restores the same default audio part, field for field.
    EXPECT_EQ(source_in(last_studio(), id)["audio"], screen["audio"]);
    key = track();
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_TRUE(key->has_value());
}

// A switch replaces what a source captures while its id, and with it the nodes that show it,
// stays.
TEST_F(CaptureSources, SwitchingACaptureKeepsTheSourceAndItsNodes) {
    const json display = {{"id", "0"}, {"type", "display"}, {"name", "Display 1"}, {"isActive", true}};
    ASSERT_EQ(
        ok("add_screen_share_source", {{"args", {{"info", display}, {"showCursor", true}, {"enableAudio", false}}}}),
        nullptr);
    const auto [before, node] = added(sent_changes().at(0));
    const std::string id = before["id"];
    const auto other = put_scene("other-scene");
    // A second node in another scene makes the source a shared one, so the change that is sent can
    // be checked for carrying both nodes.
    const auto other_node = show(id, other);

    EXPECT_EQ(ok("switch_node_screen_capture",
                 {{"nodeId", node["id"]}, {"captureType", "display"}, {"captureId", "0"}, {"name", "Whole screen"}}),
              nullptr);
    auto studio = last_studio();
    const auto after = source_in(studio, id);
    for (const char* kept : {"id", "clientId", "video", "showCursor", "hideCurrentApp"}) {
        EXPECT_EQ(after[kept], before[kept]) << kept;
    }
    EXPECT_FALSE(after.contains("audio") && !after["audio"].is_null()) << after;
    // A new key and a new stream id mark the source as changed, although its id is the same.
    EXPECT_NE(after["key"], before["key"]);
    EXPECT_NE(after["streamId"], before["streamId"]);
    EXPECT_EQ(after["name"], "Whole screen");
    EXPECT_EQ(node_in(studio, node["id"])["sourceId"], id);
    const auto sent = sent_changes().back();
    EXPECT_EQ(sent["type"], "switchNodeDevice");
    // The source was switched in place, so it appears among the updated ones and not as a new one.
    EXPECT_FALSE(sent.contains("newSource"));
    EXPECT_EQ(sent["updatedSubgraph"]["sources"], json({{id, after}}));
    EXPECT_EQ(sent["updatedSubgraph"]["nodes"], json({{node["id"].get<std::string>(), node_in(studio, node["id"])},
                                                      {other_node, node_in(studio, other_node)}}));

    // A capture the manager cannot make: the switch stands, published and
    // sent, and the manager's refusal is the answer.
    const auto events = studio_events().size();
    EXPECT_EQ(refused("switch_node_screen_capture",
                      {{"nodeId", node["id"]}, {"captureType", "monitor"}, {"captureId", "7"}, {"name", "Odd"}}),
              json({{"Generic",
                     {{"InvalidType",
                       {{"errorCode", "InvalidType"},
                        {"errorType", "Application"},
                        {"id", "monitor"},
                        {"message", "Unsupported screen capture type"}}}}}}));
    // Exactly one event more than before: the refusal comes after the edit was published, not in
    // place of it.
    EXPECT_EQ(studio_events().size(), events + 1);
    studio = last_studio();
    // A capture type the studio does not know is kept as an object that holds the original text.
    EXPECT_EQ(source_in(studio, id)["captureType"], json({{"unknown", "monitor"}}));
    EXPECT_EQ(source_in(studio, id)["captureId"], "7");
    EXPECT_EQ(sent_changes().back()["updatedSubgraph"]["sources"][id], source_in(studio, id));
}

// Xlib's default error handler ends the process on a BadWindow error, so reaching the later checks
// is part of what is tested.
TEST_F(CaptureSources, AWindowThatIsGoneIsRefusedWithoutEndingTheProgram) {
    // No window 4242 (0x1092) on the private display: X would answer BadWindow.
    const json gone = {{"id", "4242"}, {"type", "window"}, {"name", "Closed editor"}, {"isActive", false}};
    // Adding the share succeeds all the same: the missing window is not reported in this reply.
    EXPECT_EQ(
        ok("add_screen_share_source", {{"args", {{"info", gone}, {"showCursor", false}, {"enableAudio", false}}}}),
        nullptr);
    const auto [screen, node] = added(sent_changes().at(0));
    const auto stored =
        with_studio([&](StudioState& s) { return *s.graph.source(screen["id"].get<std::string>()).value(); });
    auto key = boost::asio::co_spawn(runtime->executor(), state->media_stream_manager->get_audio_track_key(stored),
                                     boost::asio::use_future)
                   .get();
    // The media stream manager lives on and answers.
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->has_value());

    // This id is written in hexadecimal (0x1093 is 4243), the one above in decimal. The refusal
    // below repeats the text as it was given.
    const json window_gone = {
        {"nodeId", node["id"]}, {"captureType", "window"}, {"captureId", "0x1093"}, {"name", "W"}};
    EXPECT_EQ(refused("switch_node_screen_capture", window_gone),
              json({{"Generic",
                     {{"NotFound",
                       {{"errorCode", "NotFound"},
                        {"errorType", "Application"},
                        {"id", nullptr},
                        {"message", "Window not found: 0x1093"}}}}}}));
    // The refused capture id is stored nevertheless, as with the unsupported type in the switching
    // test.
    EXPECT_EQ(source_in(last_studio(), screen["id"])["captureId"], "0x1093");
}

// Covers a node with another kind of source, a node that does not exist and an argument of the
// wrong type.
TEST_F(CaptureSources, OnlyAScreenNodeSwitchesItsCapture) {
    src::DevicesSource camera;
    camera.id = "cam";
    camera.key = "k";
    camera.client_id = client_id();
    const auto node = put(camera, active_scene());
    const auto args = [](const std::string& node_id) {
        return json{{"nodeId", node_id}, {"captureType", "window"}, {"captureId", "1"}, {"name", "W"}};
    };
    // The error carries the id of the node, not that of the camera source behind it.
    EXPECT_EQ(refused("switch_node_screen_capture", args(node)),
              json({{"Generic",
                     {{"InvalidType",
                       {{"errorCode", "InvalidType"},
                        {"errorType", "Application"},
                        {"id", node},
                        {"message", "Expected screen source for node"}}}}}}));
    EXPECT_EQ(refused("switch_node_screen_capture", args("nope")), graph_error("NotFound", "No node found", "nope"));
    // The integer 1 is not turned into "1": the arguments fail to parse, so the node is never
    // looked at.
    EXPECT_EQ(refused("switch_node_screen_capture", {{"nodeId", node}, {"captureType", "window"}, {"captureId", 1}}),
              "invalid args `captureId` for command `switch_node_screen_capture`: invalid type: integer `1`, expected "
              "a string");
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sent_changes().empty());
}

}  // namespace
}  // namespace app_test
