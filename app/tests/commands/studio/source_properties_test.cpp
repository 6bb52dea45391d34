/*
 * Runs the commands that edit a source's properties, from volume, mutes and mixers to camera size,
 * screen options, banners and file playback, with GStreamer test devices where sound or a camera
 * is needed. A command edits the stored source, and then come publishing the studio, bringing the
 * media in line and sending a change to the sink. When a later step fails the earlier ones stand,
 * and the tests check which were reached; whether publishing or the media work comes first differs
 * between commands. Sources owned by a peer open nothing on this machine, so tests that need a
 * stream use the session's own client id.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <gst/gst.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "gst/media_fixtures.hpp"
#include "mixer_fixture.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "support/block_on.hpp"
#include "support/studio_fixture.hpp"
#include "test_devices.hpp"

namespace app::commands::studio {
namespace {

using nlohmann::json;
namespace src = shared_lib::studio::source;
using shared_lib::media_types::AudioMixerId;
using shared_lib::studio::node::GraphicsNodeData;
using shared_lib::studio::node::NodeBuilder;
using shared_lib::studio::state::StudioState;

// An id other than the session's own client, so sources under it are treated as someone else's.
constexpr const char* kPeer = "peer-client";

using studio_test::graph_error;

// Builds the error object the media errors arrive in: "Generic", then the variant, then the
// fields, with the type fixed to "Application".
json generic_error(const char* variant, const char* code, const char* message, json id) {
    return {{"Generic",
             {{variant, {{"errorCode", code}, {"errorType", "Application"}, {"id", id}, {"message", message}}}}}};
}

// The part starts unmuted and in the Vod mix alone; the mixer test counts on that as its starting
// set.
src::AudioSourceData audio_part(std::string device, double volume = 1.0) {
    return src::AudioSourceData{.device_name = std::move(device),
                                .sample_rate = 48000,
                                .channels = 2,
                                .volume = volume,
                                .mute = false,
                                .muted_by_client_id = std::nullopt,
                                .echo_cancellation = false,
                                .noise_suppression = false,
                                .auto_gain_control = false,
                                .mixers = {AudioMixerId::Vod}};
}

// Sources of every kind these commands meet. Their media belong to a peer,
// so that synchronising them opens nothing on this machine.
src::DevicesSource camera(std::string id, std::string client, std::optional<std::string> microphone,
                          std::optional<std::string> camera_name, std::uint32_t width = 1920,
                          std::uint32_t height = 1080) {
    src::DevicesSource s;
    s.id = std::move(id);
    // "old-key" marks a source whose key has not been renewed; tests compare against it to see
    // whether a command wrote a new one.
    s.key = "old-key";
    s.name = s.id;
    s.client_id = std::move(client);
    s.stream_id = "stream-" + s.id;
    // Without a name the part is left out altogether, which gives the tests a camera that has no
    // audio or no video to look up.
    if (microphone) s.audio = audio_part(*microphone);
    if (camera_name) s.video = src::VideoSourceData{*camera_name, width, height, 30.0, false, std::nullopt};
    return s;
}

// Has a video part but no audio part; a test that needs audio adds it. The capture type matters
// once the screen belongs to this session, when the media side has to capture it.
src::ScreenSource screen(std::string id, std::string client, std::string capture_type = "window") {
    src::ScreenSource s;
    s.id = std::move(id);
    s.key = "old-key";
    s.name = "Editor window";
    s.client_id = std::move(client);
    s.stream_id = "stream-" + s.id;
    s.capture_id = "0x1234";
    s.capture_type = shared_lib::system::types::ScreenCaptureType::from_text(capture_type);
    s.video = src::VideoSourceData{"Editor window", 1280, 720, 30.0, false, std::nullopt};
    return s;
}

// Adds test devices and a put of its own, which hides the base's put so that a test can choose the
// node id and graphics. stored reads the studio as it is now, while last_studio gives the last
// published one; a command that fails half way can make the two differ.
class SourceProperties : public studio_test::StudioCommands {
protected:
    void SetUp() override {
        // GStreamer has to be initialised before the device provider can be registered.
        gst_init(nullptr, nullptr);
        // The device monitor starts with the state: the test devices' provider comes first.
        ASSERT_TRUE(test_devices::register_provider());
        StudioCommands::SetUp();
    }
    void TearDown() override {
        // provider hands out a reference that is released here, as in plug. The devices are taken
        // out of the provider before the base's TearDown; the fixture's own references go last,
        // after it.
        if (auto provider = test_devices::provider()) {
            for (GstDevice* d : plugged) gst_device_provider_device_remove(provider, d);
            gst_object_unref(provider);
        }
        StudioCommands::TearDown();
        for (GstDevice* d : plugged) gst_object_unref(d);
    }

    // Plugs a test device and waits until the device monitor lists it.
    void plug(GstDevice* device, const char* name) {
        GstDeviceProvider* provider = test_devices::provider();
        ASSERT_NE(provider, nullptr);
        // Adding a device gives the provider one reference, so an extra one is taken and the
        // fixture's own stays valid until TearDown releases it.
        gst_device_provider_device_add(provider, GST_DEVICE(gst_object_ref(device)));
        gst_object_unref(provider);
        plugged.push_back(device);
        // The lookup is a coroutine: it runs on the runtime's executor while the test thread waits
        // on the future, and it is repeated until the monitor has noticed the device.
        const auto listed = [&]() -> boost::asio::awaitable<bool> {
            auto device = co_await state->media_stream_manager->get_device_by_name(name);
            co_return device.has_value();
        };
        ASSERT_TRUE(test_support::eventually([&] {
            return boost::asio::co_spawn(runtime->executor(), listed(), boost::asio::use_future).get();
        })) << name;
    }

    json ok_json(const std::string& command, const json& args) { return ok(command, args.dump()); }
    json refused_json(const std::string& command, const json& args) { return refused(command, args.dump()); }

    // Puts the source into the studio with a node `node_id` in the active scene.
    void put(src::Source source, std::optional<std::string> node_id = std::nullopt,
             std::optional<GraphicsNodeData> graphics = GraphicsNodeData{}, std::string parent = {}) {
        // An empty parent stands for the active scene. It is looked up before with_studio is
        // entered, not inside the callback.
        if (parent.empty()) parent = active_scene();
        with_studio([&](StudioState& s) {
            if (node_id) {
                auto builder = NodeBuilder::from_source(source, parent, 0x800000);
                // With no graphics given the builder's own choice stands, as for the microphone,
                // which has no picture.
                if (graphics) builder.with_graphics(*graphics);
                auto node = builder.build();
                // Replaces the id the builder made, so the test can address the node by a fixed
                // name.
                node.id = *node_id;
                s.graph.upsert_node(std::move(node));
            }
            s.graph.upsert_source(source);
            return 0;
        });
    }
    // The source as the studio holds it now, in its JSON form.
    json stored(const std::string& id) {
        return with_studio([&](StudioState& s) {
            return json::parse(shared_lib::json::to_text(*s.graph.source(id).value()).value());
        });
    }

    // One reference per device is held here from plug until TearDown.
    std::vector<GstDevice*> plugged;
};

// ---- arguments and missing targets ---------------------------------------------------------------

struct SourceRefusal {
    const char* command;
    const char* args;
    json answer;
};

TEST_F(SourceProperties, MalformedArgumentsAndMissingTargetsChangeNothing) {
    // The image has neither audio nor video and the camera below has no video; they are the
    // existing targets that lack the part a command wants.
    put(src::ImageSource{
        .id = "logo", .key = "old-key", .name = "logo", .url = "https://img.test/a.png", .width = 100, .height = 100});
    put(camera("cam-no-video", kPeer, "Mic", std::nullopt));
    // Malformed arguments come with ids like "x" that were never put, yet the argument is what
    // gets reported. The lookups differ in how they answer an unknown id: "No source audio found"
    // from set_audio_noise_suppression, but "No source found" from the screen and file commands.
    const SourceRefusal cases[] = {
        {"set_audio_volume", R"({"id":"x","volume":"loud"})",
         "invalid args `volume` for command `set_audio_volume`: invalid type: string \"loud\", expected f64"},
        {"set_audio_volume", R"({"volume":1})",
         "invalid args `id` for command `set_audio_volume`: command set_audio_volume missing required key id"},
        {"set_audio_echo_cancellation", R"({"id":"x","enabled":1})",
         "invalid args `enabled` for command `set_audio_echo_cancellation`: invalid type: integer `1`, expected a "
         "boolean"},
        {"set_audio_mute", R"({"id":"x"})",
         "invalid args `mute` for command `set_audio_mute`: command set_audio_mute missing required key mute"},
        {"set_camera_resolution", R"({"sourceId":"x","width":1280.5,"height":720})",
         "invalid args `width` for command `set_camera_resolution`: invalid type: floating point `1280.5`, expected "
         "u32"},
        {"set_audio_device", R"({"id":"x","args":{"deviceName":"Mic"}})",
         "invalid args `args` for command `set_audio_device`: missing field `audioConstraints`"},
        {"add_audio_source_mixer", R"({"sourceId":"x","audioMixerId":"Vod"})",
         "invalid args `audioMixerId` for command `add_audio_source_mixer`: unknown variant `Vod`, expected one of "
         "`vod`, `streaming`, `twitch`, `monitor`"},
        {"update_banner", R"({"id":"b","content":"Hi","bannerType":"crawl"})",
         "invalid args `bannerType` for command `update_banner`: unknown variant `crawl`, expected `banner` or "
         "`ticker`"},
        {"set_file_playback_state", R"({"id":"f","playbackState":"rewinding"})",
         "invalid args `playbackState` for command `set_file_playback_state`: unknown variant `rewinding`, expected "
         "one of `playing`, `stopped`, `paused`"},
        {"set_screen_show_cursor", R"({"id":"x","showCursor":null})",
         "invalid args `showCursor` for command `set_screen_show_cursor`: invalid type: unit value, expected a "
         "boolean"},
        // Graph lookups.
        {"set_audio_volume", R"({"id":"logo","volume":0.5})", graph_error("NotFound", "No source audio found", "logo")},
        {"set_audio_noise_suppression", R"({"id":"nope","enabled":true})",
         graph_error("NotFound", "No source audio found", "nope")},
        {"set_audio_mute", R"({"id":"logo","mute":true})", graph_error("NotFound", "No source audio found", "logo")},
        {"set_video_mute", R"({"id":"cam-no-video","mute":true})",
         graph_error("NotFound", "No source video found", "cam-no-video")},
        {"set_camera_resolution", R"({"sourceId":"logo","width":1280,"height":720})",
         graph_error("NotFound", "No source video found", "logo")},
        {"add_audio_source_mixer", R"({"sourceId":"logo","audioMixerId":"monitor"})",
         graph_error("NotFound", "No source audio found", "logo")},
        {"set_screen_show_cursor", R"({"id":"nope","showCursor":true})",
         graph_error("NotFound", "No source found", "nope")},
        {"set_screen_enable_audio", R"({"id":"cam-no-video","enableAudio":false})",
         graph_error("InvalidType", "Source is not a screen source", "cam-no-video")},
        {"update_banner", R"({"id":"nope","content":"Hi","bannerType":"ticker"})",
         graph_error("NotFound", "Banner not found", "nope")},
        {"set_file_playback_state", R"({"id":"logo","playbackState":"paused"})",
         graph_error("InvalidType", "Source is not a file", "logo")},
        {"set_file_playback_state", R"({"id":"nope","playbackState":"paused"})",
         graph_error("NotFound", "No source found", "nope")},
    };
    // A full copy of the state rather than its text; same_studio compares it with the state after
    // the loop.
    const auto before = with_studio([](StudioState& s) { return s; });
    for (const auto& c : cases)
        EXPECT_EQ(refused(c.command, std::string(c.args)), c.answer) << c.command << " " << c.args;
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
    EXPECT_TRUE(with_studio([&](StudioState& s) { return shared_lib::studio::state::same_studio(s, before); }));
}

// ---- volume and audio processing ---------------------------------------------------------------

struct AudioSetting {
    const char* command;
    json args;
    const char* field;
    json stored;
    const char* kind;
    const char* change;  // the change's fields after "type", "id" and "key"
};

TEST_F(SourceProperties, VolumeAndProcessingAreStoredSynchronisedAndSent) {
    put(camera("cam", kPeer, "Peer mic", "Peer camera"), "cam-node");
    // Some volumes are given as integers; 0 and 2 must come out as 0.0 and 2.0 in the sent text.
    const AudioSetting cases[] = {
        {"set_audio_volume", {{"volume", 0}}, "volume", 0.0, "setAudioVolume", R"("volume":0.0)"},
        {"set_audio_volume", {{"volume", 2}}, "volume", 2.0, "setAudioVolume", R"("volume":2.0)"},
        {"set_audio_volume", {{"volume", 0.25}}, "volume", 0.25, "setAudioVolume", R"("volume":0.25)"},
        {"set_audio_volume", {{"volume", 10}}, "volume", 10.0, "setAudioVolume", R"("volume":10.0)"},
        // Stored and sent as given; the audio bridges play them clamped.
        {"set_audio_volume", {{"volume", 10.5}}, "volume", 10.5, "setAudioVolume", R"("volume":10.5)"},
        {"set_audio_volume", {{"volume", -0.5}}, "volume", -0.5, "setAudioVolume", R"("volume":-0.5)"},
        {"set_audio_echo_cancellation",
         {{"enabled", true}},
         "echoCancellation",
         true,
         "setAudioEchoCancellation",
         R"("echoCancellation":true)"},
        // The same value again still renews the key and is sent again.
        {"set_audio_echo_cancellation",
         {{"enabled", true}},
         "echoCancellation",
         true,
         "setAudioEchoCancellation",
         R"("echoCancellation":true)"},
        {"set_audio_noise_suppression",
         {{"enabled", true}},
         "noiseSuppression",
         true,
         "setAudioNoiseSuppression",
         R"("noiseSuppression":true)"},
        {"set_audio_auto_gain_control",
         {{"enabled", false}},
         "autoGainControl",
         false,
         "setAudioAutoGainControl",
         R"("autoGainControl":false)"},
    };
    // Carried from case to case, so the key must differ from the one just before, not merely from
    // the first.
    std::string previous_key = "old-key";
    for (const auto& c : cases) {
        json args = c.args;
        args["id"] = "cam";
        const auto events = studio_events().size();
        EXPECT_EQ(ok_json(c.command, args), nullptr);
        ASSERT_EQ(studio_events().size(), events + 1) << c.command;
        const auto shown = source_in(last_studio(), "cam");
        EXPECT_EQ(shown["audio"][c.field], c.stored) << c.command;
        const std::string key = shown["key"];
        EXPECT_NE(key, previous_key);
        previous_key = key;
        // The published source and the one held by the studio agree: nothing in it was changed
        // after publishing.
        EXPECT_EQ(shown, stored("cam"));
        // Compared as text, so the order of the fields counts: type, id, key, then the change.
        EXPECT_EQ(sink->sent().back(),
                  fmt::format(R"({{"type":"{}","id":"cam","key":"{}",{}}})", c.kind, key, c.change))
            << c.command;
    }
    EXPECT_EQ(sink->sent().size(), std::size(cases));
}

// The edit is written first, then the media are brought in line, and publishing and sending come
// after. The failed media step ends the command, so the new volume and key stay in the studio
// although the caller gets an error.
TEST_F(SourceProperties, WhenTheMediaStreamManagerFailsTheEditStaysUnpublishedAndUnsent) {
    // A local file whose file is gone cannot be built.
    src::FileSource file;
    file.id = "clip";
    file.key = "old-key";
    file.name = "clip.wav";
    // Owned by this session, so a stream really has to be built for it; a peer's file would not be
    // opened here.
    file.client_id = state->session->client_ids().client_id;
    file.stream_id = "stream-clip";
    file.audio = audio_part("file://" + (dir.path() / "gone.wav").string());
    put(file);
    const auto reply = refused_json("set_audio_volume", json{{"id", "clip"}, {"volume", 0.5}});
    EXPECT_EQ(reply["Generic"]["NotFound"]["message"], "File not found") << reply;
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
    const auto now = stored("clip");
    EXPECT_EQ(now["audio"]["volume"], 0.5);
    EXPECT_NE(now["key"], "old-key");
}

// ---- heard in the mixers ------------------------------------------------------------------------

TEST_F(SourceProperties, VolumeAndMuteAreHeardInTheMixer) {
    plug(test_devices::make_microphone(), test_devices::kMicrophoneName);
    // The microphone belongs to this session and so gives real sound; its mixers are emptied so
    // that the command below is what puts it into the mix.
    auto mic = camera("mic", state->session->client_ids().client_id, test_devices::kMicrophoneName, std::nullopt);
    mic.audio->mixers.clear();
    put(mic, "mic-node", std::nullopt);
    // Listens on the audio track of the vod mixer, and is set up before the microphone joins.
    mixer_test::Listener vod(shared_lib::media_stream::MediaTrackKey::for_recorder_audio("vod").to_string());
    // Joining the mix builds the microphone's stream and adds it to the mixer.
    ASSERT_EQ(ok_json("add_audio_source_mixer", {{"sourceId", "mic"}, {"audioMixerId", "vod"}}), nullptr);
    // The test microphone is a sine at amplitude 0.8.
    const double full = mixer_test::sine_rms(0.8);
    // The RMS of a sine is its amplitude over the square root of 2: 0.8 / 1.414 = 0.566. The
    // tolerance leaves room for the measurement.
    EXPECT_NEAR(vod.rms_near(full, 0.04), full, 0.04);

    ASSERT_EQ(ok_json("set_audio_volume", {{"id", "mic"}, {"volume", 0.5}}), nullptr);
    // Volume scales the amplitude linearly, so 0.5 halves the level to about 0.283.
    EXPECT_NEAR(vod.rms_near(full / 2, 0.03), full / 2, 0.03);

    ASSERT_EQ(ok_json("set_audio_mute", {{"id", "mic"}, {"mute", true}}), nullptr);
    EXPECT_LT(vod.rms_near(0, 0.01), 0.01);
    ASSERT_EQ(ok_json("set_audio_mute", {{"id", "mic"}, {"mute", false}}), nullptr);
    // Back at half the level, not the full one: the mute left the stored volume alone.
    EXPECT_NEAR(vod.rms_near(full / 2, 0.03), full / 2, 0.03);

    // Out of the mix: silence, whatever the volume.
    ASSERT_EQ(ok_json("remove_audio_source_mixer", {{"sourceId", "mic"}, {"audioMixerId", "vod"}}), nullptr);
    EXPECT_LT(vod.rms_near(0, 0.01), 0.01);
}

// ---- mutes ------------------------------------------------------------------------------------------

TEST_F(SourceProperties, MutesNameWhoMutedAndUnmutingClearsIt) {
    // Starts out muted by the peer, so the first case shows that muting again replaces the name of
    // who muted.
    auto peer_cam = camera("cam", kPeer, "Peer mic", "Peer camera");
    peer_cam.audio->mute = true;
    peer_cam.audio->muted_by_client_id = kPeer;
    put(peer_cam, "cam-node");
    const std::string me = state->session->client_ids().client_id;
    struct Case {
        const char* command;
        bool mute;
        const char* part;
    };
    // The cases build on each other. The last one unmutes audio that is not muted, and is still
    // published and sent.
    const Case cases[] = {
        {"set_audio_mute", true, "audio"},  // taken over from the peer
        {"set_audio_mute", false, "audio"},
        {"set_video_mute", false, "video"},  // no avatar to remove
        {"set_audio_mute", false, "audio"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok_json(c.command, {{"id", "cam"}, {"mute", c.mute}}), nullptr) << c.command;
        const auto shown = source_in(last_studio(), "cam");
        EXPECT_EQ(shown[c.part]["mute"], c.mute);
        // The field is present exactly while the part is muted; after unmuting it is left out, not
        // null.
        EXPECT_EQ(shown[c.part].contains("mutedByClientId"), c.mute) << shown;
        if (c.mute) {
            EXPECT_EQ(shown[c.part]["mutedByClientId"], me);
        }
        const std::string kind = std::string(c.part) == "audio" ? "setAudioMute" : "setVideoMute";
        // The change follows the same rule: this piece is appended when muting and empty
        // otherwise.
        const std::string by = c.mute ? fmt::format(R"(,"mutedByClientId":"{}")", me) : "";
        EXPECT_EQ(sink->sent().back(), fmt::format(R"({{"type":"{}","id":"cam","key":"{}","mute":{}{}}})", kind,
                                                   shown["key"].get<std::string>(), c.mute, by));
    }
    EXPECT_EQ(sink->sent().size(), std::size(cases));
}

// The steps are edit, publish, avatar, send. A screen has a video part, so the mute is stored and
// published, but the avatar step wants a device source and ends the command before the change is
// sent.
TEST_F(SourceProperties, VideoMuteOfAScreenIsPublishedButRefusedByTheAvatarStep) {
    put(screen("scr", kPeer), "scr-node");
    EXPECT_EQ(refused_json("set_video_mute", json{{"id", "scr"}, {"mute", true}}),
              graph_error("Error", "Source is not a video device source", "scr"));
    EXPECT_EQ(source_in(last_studio(), "scr")["video"]["mute"], true);
    EXPECT_TRUE(sink->sent().empty());
}

TEST_F(SourceProperties, ShowingTheVideoAgainRemovesTheAvatar) {
    auto cam = camera("cam", kPeer, std::nullopt, "Peer camera");
    cam.video->mute = true;
    put(cam, "cam-node");
    // The id is "bg_avatar_" followed by the camera's id, which ties this background to the camera
    // whose avatar is removed.
    put(src::ShapeSource{.id = "bg_avatar_cam",
                         .key = "k",
                         .name = "avatar",
                         .color = {0, 0, 0, 1},
                         .width = 1920,
                         .height = 1080,
                         .shape_type = src::ShapeType::Rectangle},
        "bg-node");
    EXPECT_EQ(ok_json("set_video_mute", {{"id", "cam"}, {"mute", false}}), nullptr);
    with_studio([](StudioState& s) {
        // The node goes with its source; one left behind would show a source that no longer
        // exists.
        EXPECT_EQ(s.graph.source_opt("bg_avatar_cam"), nullptr);
        EXPECT_EQ(s.graph.node_opt("bg-node"), nullptr);
        return 0;
    });
    // The event was emitted before the avatar went.
    EXPECT_TRUE(last_studio()["graph"]["sources"].contains("bg_avatar_cam"));
    EXPECT_EQ(json::parse(sink->sent().back())["type"], "setVideoMute");
}

// One's own camera gets the same avatar while its video is muted as the
// other participants' cameras get here.
TEST_F(SourceProperties, MutingOnesOwnCameraShowsItsAudioAvatarUntilItIsShownAgain) {
    plug(test_devices::make_camera(), test_devices::kCameraName);
    const std::string me = state->session->client_ids().client_id;
    // The avatar is made from this client's entry: the display name gives the initials and, with
    // no picture set, the disc with initials is used.
    with_studio([&](StudioState& s) {
        shared_lib::studio::state::Client client;
        client.id = me;
        client.key = "k";
        client.display_name = "Ada Lovelace";
        s.clients.emplace(me, client);
        return 0;
    });
    put(camera("cam", me, std::nullopt, test_devices::kCameraName, 1280, 720), "cam-node");
    const auto overlay = [&] {
        return with_studio([](StudioState& s) {
            std::set<std::string> shown;
            // The avatar's parts live among the dynamic sources, and nothing else in this test
            // does, so the set can be expected empty once the video is shown again.
            for (const auto& [id, source] : s.graph.dynamic_sources) shown.insert(id);
            return shown;
        });
    };

    ASSERT_EQ(ok_json("set_video_mute", {{"id", "cam"}, {"mute", true}}), nullptr);
    const auto muted = overlay();
    EXPECT_EQ(muted.count("bg_avatar_cam"), 1u);
    // This id has no underscore before the camera's id, unlike the other three.
    EXPECT_EQ(muted.count("voice_avatarcam"), 1u);
    EXPECT_EQ(muted.count("ini_bg_avatar_cam"), 1u) << "no picture: the initials disc";
    EXPECT_EQ(muted.count("ini_avatar_cam"), 1u);
    with_studio([](StudioState& s) {
        const auto* initials = s.graph.source_opt("ini_avatar_cam");
        EXPECT_TRUE(initials && initials->as<src::TextSource>() && initials->as<src::TextSource>()->text == "AL");
        // The background takes the camera's own width of 1280, not the 1920 that cameras here have
        // by default.
        const auto* background = s.graph.source_opt("bg_avatar_cam");
        EXPECT_TRUE(background && background->as<src::ShapeSource>() &&
                    background->as<src::ShapeSource>()->width == 1280u);
        return 0;
    });
    EXPECT_EQ(json::parse(sink->sent().back())["type"], "setVideoMute");

    ASSERT_EQ(ok_json("set_video_mute", {{"id", "cam"}, {"mute", false}}), nullptr);
    EXPECT_TRUE(overlay().empty()) << "shown again: no avatar";
}

// ---- audio device ----------------------------------------------------------------------------------

TEST_F(SourceProperties, AudioDevicesAreFoundByTheirExactName) {
    // Both devices are plugged in so that a name can also match a device of the wrong kind.
    plug(test_devices::make_microphone(), test_devices::kMicrophoneName);
    plug(test_devices::make_camera(), test_devices::kCameraName);
    // The camera belongs to a peer: the command looks up the microphone here, but opens no stream
    // for it.
    put(camera("cam", kPeer, "Old mic", std::nullopt), "cam-node");
    const auto args = [](std::string name, unsigned rate, unsigned channels) {
        return json{
            {"id", "cam"},
            {"args", {{"deviceName", name}, {"audioConstraints", {{"sampleRate", rate}, {"channels", channels}}}}}};
    };
    // The lower-case spelling finds nothing, and the error returns the name as it was asked for.
    const std::string lower = "quillmoor test microphone";
    EXPECT_EQ(refused_json("set_audio_device", args(lower, 44100, 1)),
              generic_error("NotFound", "NotFound", "Device not found", lower));
    // A camera's name names a device that is no microphone.
    EXPECT_EQ(refused_json("set_audio_device", args(test_devices::kCameraName, 44100, 1)),
              generic_error("InvalidType", "InvalidType", "Device is not an audio device", test_devices::kCameraName));
    // The device exists, but nothing it offers fits 192000 Hz; unlike the two errors above, this
    // one has a null id.
    EXPECT_EQ(refused_json("set_audio_device", args(test_devices::kMicrophoneName, 192000, 2)),
              json({{"Audio",
                     {{"Error",
                       {{"errorCode", "Error"},
                        {"errorType", "Audio"},
                        {"id", nullptr},
                        {"message", "No compatible audio device found"}}}}}}));
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());

    // The rate and channels asked for are a request to match, not what is stored: 44100 and 1 go
    // in, 48000 and 2 come out, in the studio and in the sent change.
    EXPECT_EQ(ok_json("set_audio_device", args(test_devices::kMicrophoneName, 44100, 1)), nullptr);
    const auto shown = source_in(last_studio(), "cam");
    EXPECT_EQ(shown["audio"]["deviceName"], test_devices::kMicrophoneName);
    EXPECT_EQ(shown["audio"]["sampleRate"], 48000);
    EXPECT_EQ(shown["audio"]["channels"], 2);
    EXPECT_EQ(shown["audio"]["volume"], 1.0);
    EXPECT_EQ(sink->sent().back(),
              fmt::format(R"({{"type":"setAudioDevice","id":"cam","key":"{}","deviceName":"{}","sampleRate":48000,)"
                          R"("channels":2}})",
                          shown["key"].get<std::string>(), test_devices::kMicrophoneName));
    put(src::ImageSource{
        .id = "logo", .key = "old-key", .name = "logo", .url = "https://img.test/a.png", .width = 100, .height = 100});
    // An existing source without audio and an unknown id get different messages from this command,
    // so the source is looked up first and its audio part second.
    auto on_image = args(test_devices::kMicrophoneName, 44100, 1);
    on_image["id"] = "logo";
    EXPECT_EQ(refused_json("set_audio_device", on_image), graph_error("NotFound", "No source audio found", "logo"));
    on_image["id"] = "nope";
    EXPECT_EQ(refused_json("set_audio_device", on_image), graph_error("NotFound", "No source found", "nope"));
}

// ---- camera resolution -------------------------------------------------------------------------------

struct Rescale {
    // The new camera size; the old one is 1920x1080 in every case.
    std::uint32_t width;
    std::uint32_t height;
    float scale_x;
    float scale_y;
    float x;
    float want_scale_x;
    float want_scale_y;
    float want_x;
};

// With equal scales the displayed height is kept and the scales stay equal: at 1280x720, 0.5 *
// 1080 / 720 = 0.75. At 1440x1080 the scale stays 0.5, the width shown drops from 960 to 720, and
// x moves by half of the 240, to 220.
TEST_F(SourceProperties, CameraResolutionRescalesTheNodesAndTheAvatar) {
    // With unequal scales the axes are fitted separately: 0.5 * 1920 / 1440 = 0.667 keeps the
    // width shown at 960, so x stays. The last case sets the size the camera already has, and the
    // node keeps its graphics.
    const Rescale cases[] = {
        {1280, 720, 0.5f, 0.5f, 100.0f, 0.75f, 0.75f, 100.0f},
        {1440, 1080, 0.5f, 0.5f, 100.0f, 0.5f, 0.5f, 220.0f},
        {1440, 1080, 0.5f, 0.25f, 100.0f, 0.5f * 1920.0f / 1440.0f, 0.25f, 100.0f},
        {1920, 1080, 0.5f, 0.25f, 100.0f, 0.5f, 0.25f, 100.0f},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A camera of its own for every case: replacing a source rescales the nodes showing it.
        const std::string cam = "cam" + std::to_string(++n);
        GraphicsNodeData at;
        at.x = c.x;
        at.y = 7.0f;
        at.scale_x = c.scale_x;
        at.scale_y = c.scale_y;
        put(camera(cam, kPeer, std::nullopt, "Peer camera"), cam + "-node", at);
        // An avatar background of the old size, so the test can see it scaled along with the
        // camera.
        put(src::ShapeSource{.id = "bg_avatar_" + cam,
                             .key = "k",
                             .name = "avatar",
                             .color = {0, 0, 0, 1},
                             .width = 1920,
                             .height = 1080,
                             .shape_type = src::ShapeType::Rectangle},
            cam + "-bg");
        EXPECT_EQ(ok_json("set_camera_resolution", {{"sourceId", cam}, {"width", c.width}, {"height", c.height}}),
                  nullptr);
        const auto studio = last_studio();
        const auto& node = studio["graph"]["nodes"][cam + "-node"];
        EXPECT_FLOAT_EQ(node["graphics"]["scaleX"].get<float>(), c.want_scale_x) << c.width;
        EXPECT_FLOAT_EQ(node["graphics"]["scaleY"].get<float>(), c.want_scale_y) << c.width;
        EXPECT_FLOAT_EQ(node["graphics"]["x"].get<float>(), c.want_x) << c.width;
        EXPECT_EQ(node["graphics"]["y"], 7.0);
        const auto& bg = studio["graph"]["nodes"][cam + "-bg"]["graphics"];
        // The node of the 1920x1080 background is scaled to cover the new picture: 1280 / 1920 =
        // 0.667 shows it 1280 wide.
        EXPECT_FLOAT_EQ(bg["scaleX"].get<float>(), static_cast<float>(c.width) / 1920.0f);
        EXPECT_FLOAT_EQ(bg["scaleY"].get<float>(), static_cast<float>(c.height) / 1080.0f);
        const auto& source = source_in(studio, cam);
        EXPECT_EQ(source["video"]["width"], c.width);
        ASSERT_FALSE(sink->sent().empty());
        EXPECT_EQ(sink->sent().back(),
                  fmt::format(R"({{"type":"setCameraResolution","id":"{}","key":"{}","width":{},"height":{}}})", cam,
                              source["key"].get<std::string>(), c.width, c.height));
    }
    // A zero size is refused before anything changes.
    const auto events = studio_events().size();
    // "cam1" got its width of 1280 in the first case; the refusal must leave that value and the
    // number of events alone.
    EXPECT_EQ(refused_json("set_camera_resolution", json{{"sourceId", "cam1"}, {"width", 0}, {"height", 720}}),
              graph_error("Error", "Size must not be zero", "cam1"));
    EXPECT_EQ(studio_events().size(), events);
    EXPECT_EQ(stored("cam1")["video"]["width"], 1280);
}

// ---- mixers ------------------------------------------------------------------------------------------

TEST_F(SourceProperties, MixerSetsChangeWithAFreshKeyTheSourceDoesNotKeep) {
    put(camera("cam", kPeer, "Peer mic", std::nullopt), "cam-node");
    struct Case {
        const char* command;
        const char* mixer;
        std::set<std::string> want;
    };
    // Run in sequence, each from the set the last one left. Adding vod again and removing the
    // absent twitch leave the set as it was and still succeed.
    const Case cases[] = {
        {"add_audio_source_mixer", "monitor", {"vod", "monitor"}},
        {"add_audio_source_mixer", "vod", {"vod", "monitor"}},
        {"remove_audio_source_mixer", "twitch", {"vod", "monitor"}},
        {"remove_audio_source_mixer", "vod", {"monitor"}},
        {"remove_audio_source_mixer", "monitor", {}},
    };
    std::set<std::string> keys;
    for (const auto& c : cases) {
        EXPECT_EQ(ok_json(c.command, {{"sourceId", "cam"}, {"audioMixerId", c.mixer}}), nullptr);
        const auto shown = source_in(last_studio(), "cam");
        // The new key goes out with the change but is not written to the source, unlike the volume
        // and mute commands, which store the key they send.
        EXPECT_EQ(shown["key"], "old-key");
        EXPECT_EQ(shown["audio"]["mixers"].get<std::set<std::string>>(), c.want) << c.command << " " << c.mixer;
        const auto sent = json::parse(sink->sent().back());
        EXPECT_EQ(sent["type"], "setAudioSourceMixers");
        EXPECT_EQ(sent["id"], "cam");
        EXPECT_EQ(sent["mixers"].get<std::set<std::string>>(), c.want);
        EXPECT_NE(sent["key"], "old-key");
        keys.insert(sent["key"].get<std::string>());
    }
    // As many different keys as cases: the two that changed nothing also sent a key of their own.
    EXPECT_EQ(keys.size(), std::size(cases));
    // An empty set is sent as an empty list, not left out.
    EXPECT_EQ(sink->sent().back(), fmt::format(R"({{"type":"setAudioSourceMixers","id":"cam","key":"{}","mixers":[]}})",
                                               json::parse(sink->sent().back())["key"].get<std::string>()));
}

// ---- screens -----------------------------------------------------------------------------------------

TEST_F(SourceProperties, ScreenOptionsAreWrittenAndSent) {
    auto scr = screen("scr", kPeer);
    // The screen starts with audio, so the first case has something to turn off.
    scr.audio = audio_part("Editor window", 0.3);
    scr.audio->mute = true;
    scr.audio->mixers = {AudioMixerId::Monitor};
    put(scr, "scr-node");
    struct Case {
        const char* command;
        const char* key;
        bool value;
        // The cursor value expected after the case, which for the audio command is the untouched
        // false.
        bool show_cursor;
    };
    const Case cases[] = {
        {"set_screen_enable_audio", "enableAudio", false, false},
        // Without audio already: the key is still renewed and the change sent.
        {"set_screen_enable_audio", "enableAudio", false, false},
        {"set_screen_show_cursor", "showCursor", true, true},
        {"set_screen_show_cursor", "showCursor", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok_json(c.command, {{"id", "scr"}, {c.key, c.value}}), nullptr);
        const auto shown = source_in(last_studio(), "scr");
        // A missing audio field and a null one both count as no audio; contains is asked first
        // because the const object must not be indexed with an absent key.
        EXPECT_FALSE(shown.contains("audio") && !shown["audio"].is_null()) << shown;
        EXPECT_EQ(shown["showCursor"], c.show_cursor);
        const std::string kind = std::string(c.key) == "showCursor" ? "setScreenShowCursor" : "setScreenEnableAudio";
        ASSERT_FALSE(sink->sent().empty());
        EXPECT_EQ(sink->sent().back(), fmt::format(R"({{"type":"{}","id":"scr","key":"{}","{}":{}}})", kind,
                                                   shown["key"].get<std::string>(), c.key, c.value));
    }
    EXPECT_EQ(sink->sent().size(), std::size(cases));
}

// Turned on, the screen's audio part is the default one whatever it held
// (volume, mute and mixers are not kept), the change names the argument.
TEST_F(SourceProperties, ScreenAudioTurnedOnIsTheDefaultPart) {
    auto scr = screen("scr", kPeer, "app");
    scr.audio = audio_part("Editor window", 0.3);
    scr.audio->mute = true;
    scr.audio->mixers = {AudioMixerId::Monitor};
    put(scr, "scr-node");
    const auto before = stored("scr");
    EXPECT_EQ(ok_json("set_screen_enable_audio", json{{"id", "scr"}, {"enableAudio", true}}), nullptr);
    const auto shown = source_in(last_studio(), "scr");
    EXPECT_EQ(shown["audio"]["deviceName"], shown["name"]);
    // The part started at 0.3, muted and in the monitor mix, so the volume, mute and mixers
    // checked here show a new part and not the old one.
    EXPECT_EQ(shown["audio"]["volume"], 1.0);
    EXPECT_EQ(shown["audio"]["mute"], false);
    EXPECT_EQ(shown["audio"]["mixers"], json({"vod"}));
    EXPECT_NE(shown["key"], before["key"]);
    ASSERT_FALSE(sink->sent().empty());
    EXPECT_EQ(sink->sent().back(),
              fmt::format(R"({{"type":"setScreenEnableAudio","id":"scr","key":"{}","enableAudio":true}})",
                          shown["key"].get<std::string>()));
}

// Here publishing comes before the media step: the new cursor value is in the published studio
// although the capture type is refused, and just the sending is skipped. With set_audio_volume a
// media failure also stops the publishing.
TEST_F(SourceProperties, AScreenTheMediaCannotCaptureKeepsItsEditUnsent) {
    put(screen("scr", state->session->client_ids().client_id, "monitor"), "scr-node");
    const auto reply = refused_json("set_screen_show_cursor", json{{"id", "scr"}, {"showCursor", true}});
    EXPECT_EQ(reply, generic_error("InvalidType", "InvalidType", "Unsupported screen capture type", "monitor"));
    EXPECT_EQ(source_in(last_studio(), "scr")["showCursor"], true);
    EXPECT_TRUE(sink->sent().empty());
}

// ---- banners and file playback -----------------------------------------------------------------

TEST_F(SourceProperties, BannersTakeTheirNewTextAndKind) {
    with_studio([](StudioState& s) {
        s.upsert_banner(src::BannerSource{.id = "b1",
                                          .key = "old-key",
                                          .content = "Old",
                                          .width = 800,
                                          .height = 80,
                                          .sort_order = 5,
                                          .banner_type = src::BannerType::Banner});
        return 0;
    });
    EXPECT_EQ(ok_json("update_banner", {{"id", "b1"}, {"content", "Breaking"}, {"bannerType", "ticker"}}), nullptr);
    const auto banner = last_studio()["banners"]["b1"];
    EXPECT_EQ(banner["content"], "Breaking");
    EXPECT_EQ(banner["bannerType"], "ticker");
    EXPECT_EQ(banner["sortOrder"], 5);
    EXPECT_NE(banner["key"], "old-key");
    // The change is an addBanner with the whole banner, so a peer can replace its copy.
    EXPECT_EQ(
        sink->sent().back(),
        fmt::format(R"({{"type":"addBanner","banner":{{"type":"banner","id":"b1","key":"{}","content":"Breaking",)"
                    R"("width":800,"height":80,"sortOrder":5,"bannerType":"ticker"}}}})",
                    banner["key"].get<std::string>()));
}

// The banner list and the graph hold separate copies. The list entry takes the text, the kind and
// a new key; the graph's copy takes the text and keeps its old key and kind.
TEST_F(SourceProperties, ABannerShownInTheGraphTakesOnlyTheNewText) {
    const src::BannerSource banner{.id = "b1",
                                   .key = "old-key",
                                   .content = "Old",
                                   .width = 800,
                                   .height = 80,
                                   .sort_order = 5,
                                   .banner_type = src::BannerType::Banner};
    with_studio([&](StudioState& s) {
        s.upsert_banner(banner);
        return 0;
    });
    put(banner, "banner-node");
    const auto reply =
        invoke("update_banner", json({{"id", "b1"}, {"content", "Live"}, {"bannerType", "ticker"}}).dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true) << *reply;
    const auto listed = with_studio([](StudioState& s) { return *s.banner_mut("b1").value(); });
    const auto shown = stored("b1");
    EXPECT_EQ(shown["content"], "Live");
    EXPECT_EQ(shown["key"], "old-key");
    EXPECT_EQ(shown["bannerType"], "banner");
    EXPECT_EQ(listed.content, "Live");
    EXPECT_EQ(listed.banner_type, src::BannerType::Ticker);
    // Sent before the page was refreshed.
    ASSERT_EQ(sink->sent().size(), 1u);
    // The sent banner is the list entry, so it carries that entry's key and not the graph copy's.
    EXPECT_EQ(json::parse(sink->sent()[0])["banner"]["key"], listed.key);
}

TEST_F(SourceProperties, FilePlaybackReachesThePipeline) {
    const auto clip = gst_test::fixture(gst_test::Fixture::AudioOnly);
    // Adding the file through the command also gives it a media stream, which the playback command
    // needs.
    ASSERT_EQ(ok_json("add_file_source", {{"filePath", clip.string()}, {"isRemote", false}}), nullptr);
    std::string file_id;
    const auto added = last_studio();
    // The command makes up the id, so it is found by its type; this is the only file in the studio
    // so far.
    for (const auto& [id, source] : added["graph"]["sources"].items()) {
        if (source["type"] == "file") file_id = id;
    }
    ASSERT_FALSE(file_id.empty());
    // The second "paused" asks for the state already reached and is still published and sent.
    for (const char* wanted : {"playing", "paused", "paused", "stopped"}) {
        const auto events = studio_events().size();
        EXPECT_EQ(ok_json("set_file_playback_state", {{"id", file_id}, {"playbackState", wanted}}), nullptr) << wanted;
        ASSERT_EQ(studio_events().size(), events + 1);
        const auto shown = source_in(last_studio(), file_id);
        EXPECT_EQ(shown["playbackState"], wanted);
        EXPECT_EQ(sink->sent().back(),
                  fmt::format(R"({{"type":"setFilePlaybackState","id":"{}","key":"{}","playbackState":"{}"}})", file_id,
                              shown["key"].get<std::string>(), wanted));
    }

    // The counts are not zero after the steps above, so they are kept for comparison.
    const auto events_before = studio_events().size();
    const auto sent_before = sink->sent().size();
    src::FileSource gone;
    gone.id = "gone";
    gone.key = "old-key";
    gone.name = "gone.wav";
    gone.client_id = state->session->client_ids().client_id;
    gone.stream_id = "stream-gone";
    gone.audio = audio_part("file:///nowhere/gone.wav");
    // put writes the source straight into the graph, so no media stream was ever built for it.
    put(gone);
    EXPECT_EQ(refused_json("set_file_playback_state", json{{"id", "gone"}, {"playbackState", "paused"}}),
              generic_error("NotFound", "NotFound", "Media stream not found for file source", "gone"));
    // The edit stays although the command is refused; the missing stream stops it before
    // publishing and sending.
    EXPECT_EQ(stored("gone")["playbackState"], "paused");
    EXPECT_EQ(studio_events().size(), events_before);
    EXPECT_EQ(sink->sent().size(), sent_before);
}

}  // namespace
}  // namespace app::commands::studio
