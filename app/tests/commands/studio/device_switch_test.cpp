// Switching a node's microphone through the dispatcher (test microphones
// plugged into the media stream manager's device monitor), and the camera
// side of the shared switch called directly: which source the node ends on,
// what stays, what the peers receive, and the refusals.

#include <gtest/gtest.h>

#include "app/commands/studio/device_switch.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "support/capture_devices.hpp"
#include "support/studio_fixture.hpp"

namespace app_test {
namespace {

using studio_test::graph_error;

using nlohmann::json;
namespace src = shared_lib::studio::source;
using capture_devices::kMicrophone;
using shared_lib::studio::node::GraphicsNodeData;

// The target of nearly every switch here. Nodes start on kMicrophone, so finding this name on a
// source afterwards shows that the switch reached it.
constexpr const char* kOtherMicrophone = "Second Test Microphone";

// Starts from the default audio record for the name and changes only the mute fields, so two calls
// with the same arguments give equal records.
src::AudioSourceData microphone(const std::string& name, bool mute = false) {
    auto audio = src::default_screen_audio(name);
    audio.mute = mute;
    // A muting client is recorded only together with a mute. switched_microphone lists no such
    // field, so comparing against it also proves that the switch dropped this value.
    audio.muted_by_client_id = mute ? std::optional<std::string>("someone") : std::nullopt;
    return audio;
}
// The frame rate is fixed at 30, so cameras built here differ only in name, size and mute. The
// reuse test depends on this: two calls with the same arguments describe the same camera.
src::VideoSourceData camera(const std::string& name, std::uint32_t width, std::uint32_t height, bool mute = false) {
    return {.device_name = name,
            .width = width,
            .height = height,
            .framerate = 30.0,
            .mute = mute,
            .muted_by_client_id = std::nullopt};
}

// Fixture for both sides of the switch. Each test starts with the capture provider registered and
// the second microphone already seen by the device monitor, so a refusal or a wrong source cannot
// come from a device that is still arriving.
class DeviceSwitch : public studio_test::StudioCommands {
protected:
    void before_state() override { ASSERT_TRUE(capture_devices::register_provider(test_config_dir())); }
    void SetUp() override {
        StudioCommands::SetUp();
        // ASSERT and skip macros return only from the function they appear in, so a failed or
        // skipped base SetUp still comes back here. Without this check the next line could
        // dereference a state that was never built.
        if (IsSkipped() || HasFailure()) return;
        // The event stream is taken before the microphone is plugged in, so the added event cannot
        // slip by before there is something to receive it.
        auto events = state->media_stream_manager->app_events();
        // Plugged in with 96000 while switch_mic asks for 48000. The 48000 expected by
        // switched_microphone therefore does not come from the value given here.
        plugged.microphone(kOtherMicrophone, 96000, 2);
        ASSERT_TRUE(capture_devices::wait_device_added(events, kOtherMicrophone));
    }

    // Key and stream id are derived from the id, for example "host" gives "k-host" and
    // "stream-host", so a test can tell whether a switch replaced them. The client id is the
    // session's own, which makes the source switchable; the refusal test overwrites it to get a
    // foreign one.
    src::DevicesSource devices(const std::string& id, std::optional<src::AudioSourceData> audio,
                               std::optional<src::VideoSourceData> video) {
        src::DevicesSource d;
        d.id = id;
        d.key = "k-" + id;
        d.name = id;
        d.client_id = state->session->client_ids().client_id;
        d.stream_id = "stream-" + id;
        d.audio = std::move(audio);
        d.video = std::move(video);
        return d;
    }
    json switch_mic(const std::string& node, bool all_scenes) {
        return json{
            {"nodeId", node},
            {"device",
             {{"deviceName", kOtherMicrophone}, {"audioConstraints", {{"sampleRate", 48000}, {"channels", 2}}}}},
            {"allScenes", all_scenes}};
    }
    // The microphone the switch builds for the second test microphone.
    static json switched_microphone(bool mute = false) {
        // Compared as a whole object, so a field added to or missing from the serialized audio
        // fails the tests. Mute is a parameter because the switch carries it over from the old
        // microphone.
        return {{"deviceName", kOtherMicrophone},
                {"sampleRate", 48000},
                {"channels", 2},
                {"volume", 1.0},
                {"mute", mute},
                {"echoCancellation", true},
                {"noiseSuppression", true},
                {"autoGainControl", true},
                {"mixers", {"vod"}}};
    }
    // Runs the switch coroutine on the runtime and blocks until it finishes, so the references
    // passed in stay valid throughout. The executor must be run by another thread, or get() would
    // wait forever. Audio is left empty because the switch accepts exactly one of the two records.
    shared_lib::AppResult<void> switch_camera(const std::string& node, src::VideoSourceData video, bool all_scenes,
                                              app::commands::studio::RebuildAvatars rebuild = nullptr) {
        return boost::asio::co_spawn(
                   runtime->executor(),
                   app::commands::studio::switch_node_device(*app, *state, node, std::nullopt, std::move(video),
                                                             all_scenes, std::move(rebuild)),
                   boost::asio::use_future)
            .get();
    }

    // A member rather than a local of SetUp, so that it lives through the test body. It is
    // destroyed before the base fixture's own members.
    capture_devices::Plugged plugged;
};

TEST_F(DeviceSwitch, ALoneNodesSourceTakesTheNewMicrophoneInPlace) {
    const auto node = put(devices("host", microphone(kMicrophone, true), camera("Cam", 1280, 720)), active_scene());
    EXPECT_EQ(ok("switch_node_microphone", switch_mic(node, false)), nullptr);
    const auto studio = last_studio();
    const auto host = source_in(studio, "host");
    EXPECT_EQ(host["audio"], switched_microphone(true));  // still muted; who muted it is not carried over
    // The source keeps its id but gets a new key and stream id, even though only the microphone
    // changed.
    EXPECT_NE(host["key"], "k-host");
    EXPECT_NE(host["streamId"], "stream-host");
    EXPECT_EQ(host["video"]["deviceName"], "Cam");
    EXPECT_EQ(node_in(studio, node)["sourceId"], "host");
    const auto sent = sent_changes();
    // ASSERT rather than EXPECT, because the next check indexes the first element.
    ASSERT_EQ(sent.size(), 1u);
    // Exact equality also proves that there is no newSource entry: an in-place switch sends the
    // node and its changed source together in the subgraph.
    EXPECT_EQ(sent[0],
              json({{"type", "switchNodeDevice"},
                    {"updatedSubgraph", {{"nodes", {{node, node_in(studio, node)}}}, {"sources", {{"host", host}}}}}}));
}

TEST_F(DeviceSwitch, ASharedSourceLeavesTheOtherNodeAndANewSourceIsMade) {
    const auto scene = active_scene();
    const auto node = put(devices("host", microphone(kMicrophone), camera("Cam", 1280, 720)), scene);
    // A second node on the same source, in another scene. This is what rules out an in-place
    // switch, since that would change the microphone of this node too.
    const auto other = show("host", put_scene("other-scene"));
    EXPECT_EQ(ok("switch_node_microphone", switch_mic(node, false)), nullptr);
    const auto studio = last_studio();
    const auto shown = node_in(studio, node);
    // The id is generated by the switch, so it has to be read back from the node.
    const std::string made = shown["sourceId"];
    EXPECT_NE(made, "host");
    EXPECT_EQ(node_in(studio, other)["sourceId"], "host");
    EXPECT_EQ(source_in(studio, "host")["audio"]["deviceName"], kMicrophone);
    const auto created = source_in(studio, made);
    EXPECT_EQ(created["audio"], switched_microphone());
    EXPECT_EQ(created["video"], source_in(studio, "host")["video"]);
    EXPECT_EQ(created["key"], shown["key"]);  // one change key for the whole edit
    const auto sent = sent_changes().at(0);
    EXPECT_EQ(sent["newSource"], created);
    // The sources object is empty because "host" was not touched; the created source travels only
    // in newSource.
    EXPECT_EQ(sent["updatedSubgraph"], json({{"nodes", {{node, shown}}}, {"sources", json::object()}}));
}

TEST_F(DeviceSwitch, ASourceWithTheResultingDevicesIsReused) {
    const auto scene = active_scene();
    const auto node = put(devices("host", microphone(kMicrophone), camera("Cam", 1280, 720)), scene);
    // Placed without a scene and already holding the outcome of the switch: the camera of "host"
    // with the second microphone.
    put(devices("alt", microphone(kOtherMicrophone), camera("Cam", 1280, 720)));
    // The text form is captured before the switch, to show later that reuse repoints the node
    // without rewriting the source it lands on.
    const auto before =
        with_studio([](StudioState& s) { return s.graph.source("alt").value()->debug_form().compact(); });
    EXPECT_EQ(ok("switch_node_microphone", switch_mic(node, false)), nullptr);
    const auto studio = last_studio();
    EXPECT_EQ(node_in(studio, node)["sourceId"], "alt");
    EXPECT_NE(node_in(studio, node)["key"], "");
    EXPECT_FALSE(source_in(studio, "host").is_null());  // a camera is removed only on request
    EXPECT_EQ(with_studio([](StudioState& s) { return s.graph.source("alt").value()->debug_form().compact(); }),
              before);
    EXPECT_FALSE(sent_changes().at(0).contains("newSource"));
}

TEST_F(DeviceSwitch, AllScenesSwitchesEverySourceOnTheDevice) {
    const auto scene = active_scene();
    const auto node = put(devices("host", microphone(kMicrophone), camera("Cam A", 1280, 720)), scene);
    const auto twin = put(devices("twin", microphone(kMicrophone, true), camera("Cam B", 640, 480)), put_scene("s2"));
    // On a different microphone, so it must stay out of the switch even with allScenes set.
    put(devices("elsewhere", microphone("Desk Microphone"), std::nullopt));
    const auto keys = with_studio([&](StudioState& s) {
        return std::pair{s.graph.node(node).value()->key, s.graph.node(twin).value()->key};
    });
    EXPECT_EQ(ok("switch_node_microphone", switch_mic(node, true)), nullptr);
    const auto studio = last_studio();
    EXPECT_EQ(source_in(studio, "host")["audio"], switched_microphone());
    // Mute is carried over per source: "host" ends unmuted while "twin" stays muted.
    EXPECT_EQ(source_in(studio, "twin")["audio"], switched_microphone(true));
    // The other device comes from the named node's source.
    EXPECT_EQ(source_in(studio, "twin")["video"]["deviceName"], "Cam A");
    EXPECT_EQ(source_in(studio, "elsewhere")["audio"]["deviceName"], "Desk Microphone");
    // Both nodes still point at the same source ids, so their own keys do not change; only the
    // sources get a new one.
    EXPECT_EQ(node_in(studio, node)["key"], keys.first);
    EXPECT_EQ(node_in(studio, twin)["key"], keys.second);
    const auto sent = sent_changes().at(0);
    EXPECT_EQ(sent["updatedSubgraph"]["sources"].size(), 2u);
    EXPECT_EQ(sent["updatedSubgraph"]["nodes"], json({{node, node_in(studio, node)}, {twin, node_in(studio, twin)}}));
    // One edit gives both sources the same change key, but each needs a stream id of its own.
    EXPECT_EQ(source_in(studio, "host")["key"], source_in(studio, "twin")["key"]);
    EXPECT_NE(source_in(studio, "host")["streamId"], source_in(studio, "twin")["streamId"]);
}

TEST_F(DeviceSwitch, RefusalsChangeNothing) {
    const auto scene = active_scene();
    auto theirs = devices("theirs", microphone(kMicrophone), camera("Cam", 640, 480));
    // Set after the helper has filled in the session's own client id, so this source belongs to
    // someone else.
    theirs.client_id = "another-client";
    const auto their_node = put(theirs, scene);
    const auto camera_only = put(devices("camera-only", std::nullopt, camera("Cam", 640, 480)), scene);
    const auto image = put(
        src::ImageSource{
            .id = "img", .key = "k", .name = "logo", .url = "https://i.test/a.png", .width = 10, .height = 10},
        scene);
    const auto studio_text = [this] { return with_studio([](StudioState& s) { return s.debug_form().compact(); }); };
    // Taken once the whole graph is in place, so any later difference must come from a refused
    // call.
    const auto before = studio_text();
    const auto error = [](const char* code, const char* message) { return graph_error(code, message); };
    // The cases cover ownership with and without allScenes, a source of the wrong kind, no
    // microphone to match, an unknown node, an unplugged device and malformed arguments. In the
    // last one the device is given as an array, and its constraints hold one element, 48000, where
    // two are needed, so parsing itself fails.
    const struct {
        json args;
        // Held as json because the argument failure is a bare string while the missing device is a
        // nested object.
        json error;
    } cases[] = {
        {switch_mic(their_node, false),
         error("InvalidType", "Cannot switch device source for a node that does not belong to the current client")},
        {switch_mic(their_node, true),
         error("InvalidType", "Cannot switch camera source for a node that does not belong to the current client")},
        {switch_mic(image, false), error("InvalidType", "Node source is not a DevicesSource")},
        {switch_mic(camera_only, true), error("InvalidType", "Unreachable")},
        {switch_mic("nope", false), graph_error("NotFound", "No node found", "nope")},
        {{{"nodeId", camera_only},
          {"device",
           {{"deviceName", "No Such Microphone"}, {"audioConstraints", {{"sampleRate", 48000}, {"channels", 2}}}}},
          {"allScenes", false}},
         {{"Generic",
           {{"NotFound",
             {{"errorCode", "NotFound"},
              {"errorType", "Application"},
              {"id", "No Such Microphone"},
              {"message", "Device not found"}}}}}}},
        {{{"nodeId", camera_only},
          {"device", json::array({kOtherMicrophone, json::array({48000})})},
          {"allScenes", false}},
         "invalid args `device` for command `switch_node_microphone`: invalid length 1, expected struct "
         "AudioConstraints with 2 elements"},
    };
    // All cases run against the same graph, and the arguments are printed on failure to tell which
    // one broke.
    for (const auto& c : cases) EXPECT_EQ(refused("switch_node_microphone", c.args), c.error) << c.args;

    // Camera records: exactly one record, and a size a node can be scaled to.
    auto one_record =
        boost::asio::co_spawn(runtime->executor(),
                              app::commands::studio::switch_node_device(
                                  *app, *state, camera_only, microphone(kMicrophone), camera("Cam", 640, 480), false),
                              boost::asio::use_future);
    EXPECT_EQ(one_record.get().error().into_invoke_error(),
              error("Unsupported", "Provide either audio or video source"));
    // The new scale is the displayed side divided by the new camera's side, so a width of 0 leaves
    // nothing to divide by.
    EXPECT_EQ(switch_camera(camera_only, camera("Flat", 0, 480), false).error().into_invoke_error(),
              graph_error("InvalidType", "Cannot place a source of zero width or height", "Flat"));
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sent_changes().empty());
    // Checked after the direct camera calls as well, so it covers every refusal above.
    EXPECT_EQ(studio_text(), before);
}

TEST_F(DeviceSwitch, ARepointedCameraNodeKeepsItsHeightAndCentre) {
    const auto scene = active_scene();
    GraphicsNodeData uniform;
    uniform.scale_x = 1.0f;
    uniform.scale_y = 1.0f;
    GraphicsNodeData stretched;
    stretched.scale_x = 1.0f;
    stretched.scale_y = 0.5f;
    const auto node = put(devices("host", std::nullopt, camera("Small Cam", 640, 480)), scene, uniform);
    // Shares the source with the first node, so the first switch has to create a new one. It
    // displays 640 by 240, because its vertical scale is 0.5.
    const auto other = show("host", put_scene("s2"), stretched);
    // Stays empty unless the callback runs, so it records both the call and the sources it was
    // given.
    std::optional<shared_lib::studio::graph::Diff> rebuilt_for;
    auto rebuild = [&](app::AppState&, shared_lib::studio::graph::Diff sources)
        -> boost::asio::awaitable<shared_lib::AppResult<app::studio_listener::AvatarRebuild>> {
        rebuilt_for = sources;
        co_return app::studio_listener::AvatarRebuild{};
    };
    ASSERT_TRUE(switch_camera(node, camera("Big Cam", 1920, 1080), false, rebuild));
    auto studio = last_studio();
    const auto shown = node_in(studio, node);
    const std::string made = shown["sourceId"];
    EXPECT_NE(made, "host");
    // The old picture is 480 high at scale 1, so the new scale is 480 / 1080 = 4/9. An evenly
    // scaled node uses that one factor for both axes, which keeps the new camera undistorted.
    EXPECT_NEAR(shown["graphics"]["scaleX"].get<double>(), 4.0 / 9.0, 1e-6);
    EXPECT_NEAR(shown["graphics"]["scaleY"].get<double>(), 4.0 / 9.0, 1e-6);
    // At 4/9 the new picture is about 853.3 wide instead of 640, so x moves left by half the extra
    // 213.3, to about -106.7, and the centre stays put.
    EXPECT_NEAR(shown["graphics"]["x"].get<double>(), (640.0 - 1920.0 * 4.0 / 9.0) / 2.0, 1e-3);
    ASSERT_TRUE(rebuilt_for);
    EXPECT_TRUE(rebuilt_for->added.contains(made));

    // The other node alone now: its source switches in place and the node,
    // scaled unevenly, keeps each displayed side.
    ASSERT_TRUE(switch_camera(other, camera("Big Cam 2", 1920, 1080), false));
    studio = last_studio();
    EXPECT_EQ(node_in(studio, other)["sourceId"], "host");
    // Each axis is solved separately here: 640 / 1920 = 1/3 across and 240 / 1080 = 2/9 down.
    EXPECT_NEAR(node_in(studio, other)["graphics"]["scaleX"].get<double>(), 640.0 / 1920.0, 1e-6);
    EXPECT_NEAR(node_in(studio, other)["graphics"]["scaleY"].get<double>(), 0.5 * 480.0 / 1080.0, 1e-6);
    // The displayed width is still 640, so no shift is needed to keep the centre.
    EXPECT_EQ(node_in(studio, other)["graphics"]["x"], 0.0);
}

}  // namespace
}  // namespace app_test
