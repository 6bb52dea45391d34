/*
 * Runs the studio's device, media stream, screen-target and process-audio commands against a real
 * application state, with plugged test devices, a private X server and a spawned player as their
 * surroundings. Tests put sources into the graph directly or through commands, then compare the
 * reply with the stored source, the published studio events and the texts handed to the sink.
 * Surroundings have to exist before the state is built, and a plugged device can be used only once
 * the device list shows it, because the monitor reports it later. Some refusals leave the studio
 * untouched while others keep the edit and merely do not send it, so the stored source is checked
 * along with the error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gst/gst.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "audio_engine/audio_engine.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "support/block_on.hpp"
#include "support/studio_fixture.hpp"
#include "support/xvfb_server.hpp"
#include "test_devices.hpp"

// Xlib last: its macros clash with names above.
#include "support/x11_clients.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the player
// runs with this process's environment.
extern char** environ;

namespace app::commands::studio {
namespace {

using nlohmann::json;
namespace src = shared_lib::studio::source;
namespace events = shared_lib::media_stream::events;

// Graph errors sit under the fixed member "inner", where the other kinds have the name of their
// variant. The id is a json value so that null can be given for errors that name nothing.
json graph_error(const char* code, const char* message, json id) {
    return {{"Graph", {{"inner", {{"errorCode", code}, {"errorType", "Graph"}, {"id", id}, {"message", message}}}}}};
}
// An error of another kind: {Kind: {Variant: E}}.
json kind_error(const char* kind, const char* variant, const char* code, const char* type, const char* message,
                json id) {
    // The library turns a braced list of pairs that start with a string into an object, so this
    // nesting of braces is the nesting of the reply.
    return {{kind, {{variant, {{"errorCode", code}, {"errorType", type}, {"id", id}, {"message", message}}}}}};
}
// For the generic kind the variant and the error code are the same word, so one argument fills
// both: "NotFound" gives {"Generic": {"NotFound": {"errorCode": "NotFound", ...}}}.
json generic_error(const char* code, const char* message, json id) {
    return kind_error("Generic", code, code, "Application", message, std::move(id));
}

// The studio commands of devices and media streams, on an application state
// whose device monitor also hears the test device provider.
class DeviceCommands : public studio_test::StudioCommands {
protected:
    // The provider joins the registry before the state's device monitor starts.
    void before_state() override {
        // GStreamer must be initialised before a provider can be registered with it, hence this
        // order.
        ASSERT_TRUE(shared_lib::gst::init_gstreamer(app_test::test_config_dir()));
        ASSERT_TRUE(test_devices::register_provider());
    }
    // The devices go while the state and its monitor still exist; only then does the base take
    // those down.
    void TearDown() override {
        unplug_all();
        StudioCommands::TearDown();
    }

    // The success value with its members in the order they were written.
    nlohmann::ordered_json ordered(const std::string& command, const std::string& args = "{}") {
        // The reply is parsed from its raw text because the ordinary json type sorts object
        // members by name, which would hide the order this helper is meant to show.
        const auto text = invoke_text(command, args);
        // No text at all gives a null value instead of a parse error.
        if (!text) return nullptr;
        const auto reply = nlohmann::ordered_json::parse(*text);
        EXPECT_EQ(reply["ok"], true) << *text;
        return reply["value"];
    }
    template <typename Object>
    static std::vector<std::string> keys_of(const Object& object) {
        // The names come in the iteration order of the given object, so they reflect the written
        // order only for a value from ordered().
        std::vector<std::string> keys;
        for (const auto& [key, value] : object.items()) keys.push_back(key);
        return keys;
    }

    // Places a source in the graph without a command: no node shows it, nothing is published or
    // sent, and no media stream is made for it. Tests rely on this when they expect events and
    // sent texts to stay empty.
    void put(src::Source source) {
        with_studio([&](StudioState& s) {
            s.graph.upsert_source(std::move(source));
            return 0;
        });
    }
    // Gives the stored source as json, or null when there is none with this id. Both sides of a
    // comparison pass through here, so equality is by content and not by member order.
    json source_json(const std::string& id) {
        return with_studio([&](StudioState& s) {
            auto found = s.graph.source(id);
            return found ? json::parse(shared_lib::json::to_text(**found).value()) : json();
        });
    }

    // Plugs a device into the test provider; it is unplugged at the end.
    void plug(GstDevice* device) {
        // The extra reference is for the provider; the caller's own moves into the list and is
        // released by unplug_all. Without it, removing the device could free it before that
        // release. The provider was handed out with a reference too, which is returned at once.
        GstDeviceProvider* provider = test_devices::provider();
        gst_device_provider_device_add(provider, GST_DEVICE(gst_object_ref(device)));
        gst_object_unref(provider);
        plugged.push_back(device);
    }
    // Can be called more than once, since the list is emptied: a test may unplug early and
    // TearDown then finds nothing to do. The early return also spares the provider lookup when
    // set-up failed before one was registered.
    void unplug_all() {
        if (plugged.empty()) return;
        GstDeviceProvider* provider = test_devices::provider();
        for (GstDevice* device : plugged) {
            // Without a provider there is nothing to remove the device from, but the reference
            // held here still has to be dropped.
            if (provider) gst_device_provider_device_remove(provider, device);
            gst_object_unref(device);
        }
        if (provider) gst_object_unref(provider);
        plugged.clear();
    }
    // The device list once `ready` holds for it.
    json devices_when(const std::function<bool(const json&)>& ready) {
        // Polls the command until the condition holds. If time runs out the test is marked as
        // failed but goes on with the last list, which is printed.
        json listed;
        EXPECT_TRUE(test_support::eventually([&] {
            listed = ok("get_all_devices");
            // The condition sees arrays only, so callers need not allow for a failed call.
            return listed.is_array() && ready(listed);
        })) << listed;
        return listed;
    }
    // Compares the display name, as the tests know their devices by name and not by id.
    static bool lists(const json& devices, const std::string& name) {
        for (const auto& device : devices)
            if (device["name"] == name) return true;
        return false;
    }

    // Holds one reference to each device plugged and not yet unplugged.
    std::vector<GstDevice*> plugged;
};

// ---- browser and file streams --------------------------------------------------------------------

src::BrowserSource page(const std::string& id) {
    // Builds a page whose stream id belongs to no running stream. The key "k0" is a known starting
    // value: a test can see that an edit renewed the key by finding something else there.
    src::BrowserSource browser;
    browser.id = id;
    browser.key = "k0";
    browser.stream_id = id + "-stream";
    browser.client_id = "someone";
    browser.name = "Page";
    browser.url = "https://page.test/";
    browser.video = src::VideoSourceData{.device_name = "https://page.test/", .width = 800, .height = 600};
    return browser;
}

// The arguments are raw JSON text so that a case can hold exactly what a caller might send, wrong
// number forms included. The error is either an object or, for unreadable arguments, a string.
struct DeviceRefusal {
    const char* command;
    const char* args;
    json error;
};

// One source of each needed kind is put in place first, so that each refusal comes from the
// intended check and not from a missing source.
TEST_F(DeviceCommands, StreamEditsRefusedBeforeAnythingChanges) {
    put(page("page"));
    put(src::TextSource{.id = "words",
                        .key = "k0",
                        .name = "Text",
                        .text = "Hi",
                        .font_size = 10.0f,
                        .font_color = {1, 1, 1, 1},
                        .width = 20,
                        .height = 10});
    // An image has no video part. That is why set_browser_size answers "No source video found" for
    // it, and not that it is no browser.
    put(src::ImageSource{
        .id = "logo", .key = "k0", .name = "logo", .url = "https://img.test/a.png", .width = 10, .height = 10});
    // The screen does have a video part, so the size command gets past that check and refuses it
    // for its kind.
    src::ScreenSource screen;
    screen.id = "desk";
    screen.key = "k0";
    screen.video = src::VideoSourceData{.device_name = "display", .width = 1280, .height = 720};
    put(screen);
    // Taken before the calls: an edit made by a refused command, even of the key alone, would show
    // in the comparison at the end.
    const auto page_before = source_json("page");
    const auto screen_before = source_json("desk");
    // In the script addresses, \t and \n are JSON escapes inside raw literals, so the command
    // receives a real tab and newline and must see through them as well as through the mixed case.
    // The delimiter x is needed because the text itself contains a parenthesis followed by a
    // quote, which would end a plain raw literal.
    const DeviceRefusal cases[] = {
        {"set_browser_url", R"({"id":"nope","url":"https://a.test/"})",
         graph_error("NotFound", "No source found", "nope")},
        {"set_browser_url", R"({"id":"words","url":"https://a.test/"})",
         graph_error("InvalidType", "Source is not a browser", "words")},
        // A script address, however its scheme is written, runs wherever it is opened.
        {"set_browser_url", R"x({"id":"page","url":"javascript:alert(1)"})x",
         generic_error("InvalidType", "Invalid page address", "javascript:alert(1)")},
        {"set_browser_url", R"x({"id":"page","url":" \tJava\nScript:alert(1)"})x",
         generic_error("InvalidType", "Invalid page address", " \tJava\nScript:alert(1)")},
        {"set_browser_url", R"({"id":"page"})",
         "invalid args `url` for command `set_browser_url`: command set_browser_url missing required key url"},
        {"set_browser_size", R"({"id":"page","width":1280.5,"height":720})",
         "invalid args `width` for command `set_browser_size`: invalid type: floating point `1280.5`, expected u32"},
        {"set_browser_size", R"({"id":"page","width":-1,"height":720})",
         "invalid args `width` for command `set_browser_size`: invalid value: integer `-1`, expected u32"},
        {"set_browser_size", R"({"id":"logo","width":640,"height":480})",
         graph_error("NotFound", "No source video found", "logo")},
        {"set_browser_size", R"({"id":"desk","width":640,"height":480})",
         graph_error("InvalidType", "Source is not a BrowserSource", "desk")},
        {"set_file_looping", R"({"id":"nope","looping":true})", graph_error("NotFound", "No source found", "nope")},
        {"set_file_looping", R"({"id":"page","looping":true})",
         graph_error("InvalidType", "Source is not a file", "page")},
        {"set_file_looping", R"({"id":"page","looping":"yes"})",
         "invalid args `looping` for command `set_file_looping`: invalid type: string \"yes\", expected a boolean"},
        {"seek_file", R"({"id":"nope","positionMs":0})", graph_error("NotFound", "No source found", "nope")},
        {"seek_file", R"({"id":"page","positionMs":0})",
         generic_error("InvalidType", "Source is not a file source", "page")},
        {"seek_file", R"({"id":"page","positionMs":1500.5})",
         "invalid args `positionMs` for command `seek_file`: invalid type: floating point `1500.5`, expected u64"},
        {"seek_file", R"({"id":"page","positionMs":-1})",
         "invalid args `positionMs` for command `seek_file`: invalid value: integer `-1`, expected u64"},
    };
    // The command and its arguments are printed with a mismatch, since one loop runs all the
    // cases.
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.command << " " << c.args;
    EXPECT_EQ(source_json("page"), page_before);
    EXPECT_EQ(source_json("desk"), screen_before);
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// The edit is stored first and the stream looked up afterwards, so the answer is an error although
// the source has changed.
TEST_F(DeviceCommands, APageWithoutAStreamKeepsItsNewAddressUnsent) {
    put(page("page"));
    // Every address but a script's is stored and handed on, the empty one and
    // those the page host will not open included.
    for (const char* url : {"https://other.test/", "", "file:///etc/passwd"}) {
        EXPECT_EQ(refused("set_browser_url", json({{"id", "page"}, {"url", url}}).dump()),
                  generic_error("NotFound", "Media stream not found for browser source", "page"))
            << url;
        const auto stored = source_json("page");
        EXPECT_EQ(stored["url"], url);
        // The key is renewed together with the address.
        EXPECT_NE(stored["key"], "k0");
    }
    // A size of 0 as well.
    for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{0, 720}, std::pair{640, 0}}) {
        // Width and height of 0 are tried separately; neither is rejected nor replaced, as the two
        // checks of the stored video show.
        EXPECT_EQ(refused("set_browser_size", json({{"id", "page"}, {"width", width}, {"height", height}}).dump()),
                  generic_error("NotFound", "Media stream not found for browser source", "page"));
        EXPECT_EQ(source_json("page")["video"]["width"], width);
        EXPECT_EQ(source_json("page")["video"]["height"], height);
    }
    // The edits are in the graph, yet nothing was published or sent, because the command ended
    // with the missing stream.
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

using studio_test::encode;

// Follows one file through pause, seek, play and loop. The clip has 150 frames at 30 a second, so
// 5 seconds, which leaves room on both sides of the 3000 ms mark used below.
TEST_F(DeviceCommands, AFileStreamPlayedPausedSoughtAndLooped) {
    // Five seconds of picture.
    const auto clip = encode(dir.path() / "clip.mkv",
                             "videotestsrc num-buffers=150 ! video/x-raw,format=I420,width=320,height=240,"
                             "framerate=30/1 ! x264enc speed-preset=ultrafast ! h264parse ! matroskamux");
    ASSERT_EQ(ok("add_file_source", json({{"filePath", clip.string()}, {"isRemote", false}}).dump()), nullptr);
    src::FileSource file;
    // The command does not return the new source, so it is searched for by type. The clip is the
    // only file in the studio, and an id that is still empty afterwards means none was found.
    with_studio([&](StudioState& s) {
        s.graph.for_each_source([&](const src::Source& source) {
            if (const auto* found = source.as<src::FileSource>()) file = *found;
        });
        return 0;
    });
    ASSERT_FALSE(file.id.empty());
    // The subscription is made before the first playback change, so that no report of it can be
    // missed.
    auto updates = state->media_stream_manager->emitter()->internal_subscribe();
    // The next report of the file's playback that `wanted` accepts.
    auto report = [&](const std::function<bool(const events::InternalFileUpdateEvent&)>& wanted) {
        // Reports are taken off the queue in order and the ones not wanted are dropped. Calls must
        // therefore follow the order of the events: a report skipped by one call cannot be found
        // by the next. The result is empty if none came in time.
        std::optional<events::InternalFileUpdateEvent> seen;
        EXPECT_TRUE(test_support::eventually([&] {
            while (auto event = updates.try_receive()) {
                const auto* update = std::get_if<events::InternalFileUpdateEvent>(&*event);
                if (update && wanted(*update)) {
                    seen = *update;
                    return true;
                }
            }
            return false;
        })) << "no such playback report";
        return seen;
    };
    using shared_lib::gst::demuxer::FileStreamState;
    // Counted after the file was added, so that only what the playback steps cause shows up as a
    // difference.
    const auto events_before = studio_events().size();
    const auto sent_before = sink->sent().size();

    // The state is changed in the local copy and given straight to the manager. The stored source
    // is not edited, which keeps the counts of events and sent texts as they were.
    file.playback_state = src::PlaybackState::Paused;
    ASSERT_TRUE(run(state->media_stream_manager->set_file_playback_state(file)));
    ASSERT_TRUE(report([](const auto& u) { return u.state == FileStreamState::Paused; }));
    EXPECT_EQ(ok("seek_file", json({{"id", file.id}, {"positionMs", 3000}}).dump()), nullptr);
    const auto sought = report([](const auto& u) { return u.position_ms == 3000; });
    ASSERT_TRUE(sought);
    // Seeking moves the position without starting playback.
    EXPECT_EQ(sought->state, FileStreamState::Paused);

    // Playing on from the new place: the first position the pipeline
    // reports lies past it (from the start it would be the first second).
    file.playback_state = src::PlaybackState::Playing;
    ASSERT_TRUE(run(state->media_stream_manager->set_file_playback_state(file)));
    // A report that still carries the sought position is skipped, as it says nothing about where
    // playback goes on from.
    const auto played =
        report([](const auto& u) { return u.state == FileStreamState::Playing && u.position_ms != 3000; });
    ASSERT_TRUE(played);
    EXPECT_GT(played->position_ms, 3000u);
    EXPECT_EQ(ok("seek_file", json({{"id", file.id}, {"positionMs", 0}}).dump()), nullptr);
    // Playback was past 3000 ms by now, so a position of 0 can be told from the reports before the
    // seek.
    const auto restarted = report([](const auto& u) { return u.position_ms == 0; });
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->state, FileStreamState::Playing);
    // Seeking is no edit of the studio.
    EXPECT_EQ(studio_events().size(), events_before);
    EXPECT_EQ(sink->sent().size(), sent_before);

    EXPECT_EQ(ok("set_file_looping", json({{"id", file.id}, {"looping", true}}).dump()), nullptr);
    const auto stored = source_json(file.id);
    EXPECT_EQ(stored["looping"], true);
    // Looping, unlike seeking, is an edit: one event and one sent text are expected for it.
    EXPECT_EQ(studio_events().size(), events_before + 1);
    EXPECT_EQ(last_studio()["graph"]["sources"][file.id], stored);
    ASSERT_EQ(sink->sent().size(), sent_before + 1);
    // The text is compared literally, so the order of the members counts too. Only the id, the
    // renewed key and the flag travel, not the whole source; doubled braces are fmt's way of
    // writing one.
    EXPECT_EQ(sink->sent().back(), fmt::format(R"({{"type":"setFileLooping","id":"{}","key":"{}","looping":true}})",
                                               file.id, stored["key"].get<std::string>()));
}

// The file was put into the graph directly, so it has no stream. The looping flag is still stored,
// while the seek has nothing to store and just fails.
TEST_F(DeviceCommands, AFileWhoseStreamIsGoneKeepsItsLoopingUnsent) {
    src::FileSource file;
    file.id = "unbuilt";
    file.key = "k0";
    file.client_id = "someone";
    file.name = "clip.mkv";
    put(file);
    EXPECT_EQ(refused("set_file_looping", R"({"id":"unbuilt","looping":true})"),
              generic_error("NotFound", "Media stream not found for file source", "unbuilt"));
    EXPECT_EQ(source_json("unbuilt")["looping"], true);
    EXPECT_EQ(refused("seek_file", R"({"id":"unbuilt","positionMs":10})"),
              generic_error("NotFound", "Media stream not found for file source", "unbuilt"));
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// ---- device lists and host sources ----------------------------------------------------------

TEST_F(DeviceCommands, DeviceListFollowsThePluggedDevices) {
    plug(test_devices::make_camera());
    plug(test_devices::make_microphone());
    // Both devices are awaited together, since they may appear in the list one after the other.
    devices_when(
        [](const json& d) { return lists(d, test_devices::kCameraName) && lists(d, test_devices::kMicrophoneName); });
    for (const auto& device : ordered("get_all_devices")) {
        if (device["name"] == test_devices::kCameraName) {
            // The exact list also shows which optional members are left out: a camera has no
            // audioCaps.
            EXPECT_EQ(keys_of(device), (std::vector<std::string>{"name", "type", "id", "dedupeId", "api", "videoCaps",
                                                                 "isLoopback", "isDefault"}));
            EXPECT_EQ(device["type"], "videoSource");
            // Has to stop the test when the member is missing, as the first capability is read
            // from it right below.
            ASSERT_TRUE(device.contains("videoCaps")) << device;
            EXPECT_FALSE(device.contains("audioCaps")) << device;
            EXPECT_EQ(device["videoCaps"][0]["width"], 320);
            // The rate is given as a fraction of two integers, here with numerator 30, and not as
            // a decimal number.
            EXPECT_EQ(keys_of(device["videoCaps"][0]["framerate"]),
                      (std::vector<std::string>{"numerator", "denominator"}));
            EXPECT_EQ(device["videoCaps"][0]["framerate"]["numerator"], 30);
        }
        if (device["name"] == test_devices::kMicrophoneName) {
            EXPECT_EQ(device["type"], "audioSource");
            EXPECT_EQ(device["audioCaps"][0]["format"], "S16LE");
        }
    }
    // Unplugging is also noticed with a delay, so the disappearance is waited for in the same way.
    unplug_all();
    devices_when([](const json& d) { return !lists(d, test_devices::kCameraName); });
}

// The first call makes a source from the default camera and microphone, the second only shows it
// once more.
TEST_F(DeviceCommands, HostSourceFromTheDefaultDevicesThenShownAgain) {
    // Without a camera nothing is added.
    plug(test_devices::make_microphone());
    devices_when([](const json& d) { return lists(d, test_devices::kMicrophoneName); });
    // The machine running the test may have a camera of its own. The refusal for want of one is
    // then not reachable, and that part is left out.
    const bool no_camera =
        run(state->media_stream_manager->get_default_device(shared_lib::media_types::DeviceClass::VideoSource))
            .value()
            .has_value() == false;
    if (no_camera) {
        EXPECT_EQ(refused("add_host_source")["Graph"]["inner"]["message"], "devices source does not have size");
        EXPECT_TRUE(sink->sent().empty());
    }
    plug(test_devices::make_camera());
    devices_when([](const json& d) { return lists(d, test_devices::kCameraName); });
    // The default microphone is asked for, not assumed to be the test device, since the machine
    // may offer another one.
    const auto default_mic =
        run(state->media_stream_manager->get_default_device(shared_lib::media_types::DeviceClass::AudioSource));
    // Both layers are checked: the manager answered, and the answer contains a device.
    ASSERT_TRUE(default_mic && *default_mic);

    const auto scene = active_scene();
    // The default scene holds a layout: the host node goes into it.
    const auto layout = with_studio([&](StudioState& s) { return s.graph.layout(scene).value().id; });
    // Display names are on and this participant is listed: the source comes
    // with its name tag.
    const std::string me = state->session->client_ids().client_id;
    // Done before the command runs, so that the participant and a display name are already known
    // when the source is added.
    with_studio([&](StudioState& s) {
        s.clients.emplace(me, shared_lib::studio::state::Client{.display_name = "Ann", .id = me, .key = "k0"});
        return s.settings.display_names;
    });
    EXPECT_EQ(ok("add_host_source"), nullptr);
    auto studio = last_studio();
    json host;
    for (const auto& [id, source] : studio["graph"]["sources"].items())
        if (source["type"] == "devices") host = source;
    ASSERT_FALSE(host.is_null());
    EXPECT_EQ(host["name"], "Host");
    EXPECT_EQ(host["clientId"], state->session->client_ids().client_id);
    EXPECT_EQ(host["isExtra"], false);
    EXPECT_EQ(host["video"]["deviceName"], test_devices::kCameraName);
    EXPECT_EQ(host["video"]["width"], 320);
    EXPECT_EQ(host["video"]["height"], 240);
    EXPECT_EQ(host["video"]["framerate"], 30.0);
    EXPECT_EQ(host["audio"]["deviceName"], (*default_mic)->name());
    EXPECT_EQ(host["audio"]["volume"], 1.0);
    // A host microphone starts with echo cancellation on.
    EXPECT_EQ(host["audio"]["echoCancellation"], true);
    EXPECT_EQ(host["audio"]["mixers"], json::array({"vod"}));
    std::vector<json> nodes;
    for (const auto& [id, node] : studio["graph"]["nodes"].items())
        if (node["sourceId"] == host["id"]) nodes.push_back(node);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]["parentSourceId"], layout);
    ASSERT_FALSE(sink->sent().empty());
    json added;
    // More than one change may have been sent, so the one that carries the host source is searched
    // for and not taken by position.
    for (const auto& text : sink->sent()) {
        const auto change = json::parse(text);
        if (change["type"] == "addSubgraph" && change["subgraph"]["sources"].contains(host["id"].get<std::string>()))
            added = change;
    }
    ASSERT_FALSE(added.is_null());
    EXPECT_EQ(added["subgraph"]["sources"][host["id"].get<std::string>()], host);
    EXPECT_EQ(added["subgraph"]["nodes"].size(), 1u);
    // The camera carries its name tag.
    EXPECT_TRUE(test_support::eventually([&] {
        // The tag may appear after the command has returned, so it is awaited. Its source id is
        // the participant's id behind a fixed prefix.
        return with_studio([&](StudioState& s) { return s.graph.source_opt("display_name_" + me) != nullptr; });
    })) << "no name tag";

    // Again: the same source, one more node, and only the node is sent.
    EXPECT_EQ(ok("add_host_source"), nullptr);
    studio = last_studio();
    int devices = 0;
    int shown = 0;
    // Each comparison yields 0 or 1, so the sums count the matching entries.
    for (const auto& [id, source] : studio["graph"]["sources"].items()) devices += source["type"] == "devices";
    for (const auto& [id, node] : studio["graph"]["nodes"].items()) shown += node["sourceId"] == host["id"];
    EXPECT_EQ(devices, 1);
    EXPECT_EQ(shown, 2);
    const auto again = json::parse(sink->sent().back());
    // An empty object, not a missing member: the receivers already have the source and need the
    // node only.
    EXPECT_EQ(again["subgraph"]["sources"], json::object());
    EXPECT_EQ(again["subgraph"]["nodes"].size(), 1u);
}

// The constraints serve to find a capability that covers them; the source then gets the
// capability's own values.
TEST_F(DeviceCommands, ExtraMicrophonesTakeTheCapabilitysFormat) {
    plug(test_devices::make_camera());
    plug(test_devices::make_microphone());
    devices_when(
        [](const json& d) { return lists(d, test_devices::kCameraName) && lists(d, test_devices::kMicrophoneName); });
    const auto scene = active_scene();
    const json args = {{"deviceName", test_devices::kMicrophoneName},
                       {"audioConstraints", {{"sampleRate", 44100}, {"channels", 1}}}};
    // Asked for 44100 Hz and one channel here, and 8000 Hz and two channels below; both sources
    // end up with 48000 Hz and two channels.
    EXPECT_EQ(ok("add_extra_mic_source", json({{"args", args}}).dump()), nullptr);
    // The array form reads the same; each call adds a source of its own.
    const json positional = json::array({test_devices::kMicrophoneName, {{"sampleRate", 8000}, {"channels", 2}}});
    EXPECT_EQ(ok("add_extra_mic_source", json({{"args", positional}}).dump()), nullptr);
    const auto studio = last_studio();
    int extras = 0;
    for (const auto& [id, source] : studio["graph"]["sources"].items()) {
        if (source["type"] != "devices") continue;
        ++extras;
        EXPECT_EQ(source["isExtra"], true);
        EXPECT_EQ(source["name"], test_devices::kMicrophoneName);
        // The same values for both sources although the requests differed.
        EXPECT_EQ(source["audio"]["sampleRate"], 48000);
        EXPECT_EQ(source["audio"]["channels"], 2);
        EXPECT_FALSE(source.contains("video") && !source["video"].is_null());
        // A microphone has no picture, so its node goes directly under the scene and not into the
        // layout, and has no graphics part.
        for (const auto& [nid, node] : studio["graph"]["nodes"].items()) {
            if (node["sourceId"] != id) continue;
            EXPECT_EQ(node["parentSourceId"], scene);
            EXPECT_FALSE(node.contains("graphics")) << node;
        }
    }
    // A second call for the same microphone makes a second source, where a repeated host source
    // would have been reused.
    EXPECT_EQ(extras, 2);

    const auto sent = sink->sent().size();
    const auto events = studio_events().size();
    const json camera = {{"deviceName", test_devices::kCameraName},
                         {"audioConstraints", {{"sampleRate", 8000}, {"channels", 1}}}};
    EXPECT_EQ(refused("add_extra_mic_source", json({{"args", camera}}).dump()),
              generic_error("InvalidType", "Device is not an audio device", test_devices::kCameraName));
    // 96000 Hz is above what the device offers. Lower rates were accepted earlier, higher ones
    // find no match.
    const json too_much = {{"deviceName", test_devices::kMicrophoneName},
                           {"audioConstraints", {{"sampleRate", 96000}, {"channels", 2}}}};
    EXPECT_EQ(refused("add_extra_mic_source", json({{"args", too_much}}).dump()),
              kind_error("Audio", "Error", "Error", "Audio", "No compatible audio device found", nullptr));
    // rfind with start position 0 can match only at the beginning, so this checks for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(refused("add_extra_mic_source", json({{"args", json::array({test_devices::kMicrophoneName})}}).dump())
                  .get<std::string>()
                  .rfind("invalid args `args` for command `add_extra_mic_source`: invalid length 1", 0),
              0u);
    EXPECT_EQ(sink->sent().size(), sent);
    EXPECT_EQ(studio_events().size(), events);
}

// Checks refused switches first, then a valid one in place, and last a switch refused because the
// source belongs to someone else.
TEST_F(DeviceCommands, SwitchingANodesCameraKeepsItsDisplayedHeight) {
    // The host source on the only camera, alone in a plain scene.
    plug(test_devices::make_camera());
    devices_when([](const json& d) { return lists(d, test_devices::kCameraName); });
    ASSERT_EQ(ok("add_scene", R"({"name":"Plain","dynamic":false})"), nullptr);
    std::string plain;
    // Neither command returns an id, so the scene is found by its name in the published studio.
    const auto with_plain = last_studio();
    for (const auto& [id, source] : with_plain["graph"]["sources"].items())
        if (source["name"] == "Plain") plain = id;
    ASSERT_EQ(ok("select_scene", json({{"id", plain}}).dump()), nullptr);
    ASSERT_EQ(ok("add_host_source"), nullptr);
    auto studio = last_studio();
    json node;
    std::string old_source;
    for (const auto& [id, n] : studio["graph"]["nodes"].items()) {
        const auto& source = studio["graph"]["sources"][n["sourceId"].get<std::string>()];
        if (source["type"] == "devices") {
            node = n;
            old_source = source["id"];
        }
    }
    ASSERT_FALSE(node.is_null());
    const std::string node_id = node["id"];
    // Scale times source height is the height on screen. It is remembered because the new camera
    // is 480 high instead of 240, so its scale has to be halved for the picture to keep its size.
    const double height_shown = node["graphics"]["scaleY"].get<double>() *
                                studio["graph"]["sources"][old_source]["video"]["height"].get<double>();

    // The device offers exactly one format, 640x480 at 30, so each refusal below can be traced to
    // the one value that does not fit.
    plug(test_devices::make_device(
        "Quillmoor Second Camera", "Video/Source", "video/x-raw,format=I420,width=640,height=480,framerate=30/1",
        gst_structure_new("v4l2deviceprovider", "device.api", G_TYPE_STRING, "v4l2", "device.path", G_TYPE_STRING,
                          "/dev/quillmoor-second-camera", nullptr),
        "videotestsrc is-live=true ! capsfilter caps=\"video/x-raw,format=I420,width=640,height=480,framerate=30/1\""));
    devices_when([](const json& d) { return lists(d, "Quillmoor Second Camera"); });
    const auto events = studio_events().size();
    const auto sent = sink->sent().size();
    auto camera_args = [&](const char* name, int width, int height, double rate) {
        return json({{"nodeId", node_id},
                     {"device",
                      {{"deviceName", name},
                       {"videoConstraints", {{"width", width}, {"height", height}, {"framerate", rate}}}}},
                     {"allScenes", false}})
            .dump();
    };
    EXPECT_EQ(refused("switch_node_camera", camera_args("Quillmoor Second Camera", 1280, 720, 30)),
              kind_error("Graphics", "Error", "Error", "Graphics", "No compatible video device caps found", nullptr));
    // The size fits but 60 frames a second is more than the camera's 30.
    EXPECT_EQ(refused("switch_node_camera", camera_args("Quillmoor Second Camera", 640, 480, 60)),
              kind_error("Graphics", "Error", "Error", "Graphics", "No compatible video device caps found", nullptr));
    // No test microphone was plugged in this test, so its name serves as that of an unknown
    // device.
    EXPECT_EQ(refused("switch_node_camera", camera_args(test_devices::kMicrophoneName, 640, 480, 30)),
              generic_error("NotFound", "Device not found", test_devices::kMicrophoneName));
    // None of the three refusals may have published or sent something.
    EXPECT_EQ(studio_events().size(), events);
    EXPECT_EQ(sink->sent().size(), sent);

    // Only the camera is switched; the sound kept here must be found unchanged afterwards.
    const json old_audio = studio["graph"]["sources"][old_source]["audio"];
    // 25 frames a second is below the camera's rate and is accepted; the source then gets the 30
    // of the capability.
    EXPECT_EQ(ok("switch_node_camera", camera_args("Quillmoor Second Camera", 640, 480, 25)), nullptr);
    studio = last_studio();
    json moved = studio["graph"]["nodes"][node_id];
    const std::string new_source = moved["sourceId"];
    // The only node that shows the source: the source itself takes the new camera.
    EXPECT_EQ(new_source, old_source);
    json now = studio["graph"]["sources"][new_source];
    EXPECT_EQ(now["video"]["deviceName"], "Quillmoor Second Camera");
    EXPECT_EQ(now["video"]["width"], 640);
    EXPECT_EQ(now["video"]["framerate"], 30.0);
    EXPECT_EQ(now["audio"], old_audio);
    EXPECT_EQ(now["clientId"], state->session->client_ids().client_id);
    // New scale times 480 must equal old scale times 240.
    EXPECT_DOUBLE_EQ(moved["graphics"]["scaleY"].get<double>() * 480.0, height_shown);
    ASSERT_EQ(sink->sent().size(), sent + 1);
    auto change = json::parse(sink->sent().back());
    EXPECT_EQ(change["type"], "switchNodeDevice");
    EXPECT_EQ(change["updatedSubgraph"]["nodes"][node_id], moved) << change;
    // Switched in place: the source travels among the updated ones, with no new source.
    EXPECT_EQ(change["updatedSubgraph"]["sources"][new_source], now) << change;
    // The source kept its id, so there is no new one to announce.
    EXPECT_FALSE(change.contains("newSource")) << change;

    // Another participant's camera is not this one's to switch.
    with_studio([&](StudioState& s) {
        // The owner is changed directly in the graph, which leaves everything else about the
        // source as it was.
        auto* devices = (*s.graph.source_mut(new_source))->as<src::DevicesSource>();
        devices->client_id = "someone-else";
        return 0;
    });
    // The first camera is still plugged and offers this very format, so ownership is the only
    // ground left for the refusal.
    EXPECT_EQ(
        refused("switch_node_camera", camera_args(test_devices::kCameraName, 320, 240, 30)),
        graph_error("InvalidType", "Cannot switch device source for a node that does not belong to the current client",
                    nullptr));
}

// ---- screen-capture targets on a private X server ----------------------------------------------

// A private X server whose window manager's part the test plays: two
// windows of this process, the second active. DISPLAY names it meanwhile.
class ScreenTargets : public DeviceCommands {
protected:
    // DISPLAY must name the private server before the base builds the state. The windows come
    // last, once the base set-up is known to have succeeded.
    void SetUp() override {
        xvfb = std::make_unique<test_support::XvfbServer>("640x480x24");
        if (xvfb->display().empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
        // The value is copied into a string because setenv below may invalidate the pointer that
        // getenv returned.
        if (const char* before = std::getenv("DISPLAY")) previous_display = before;
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        DeviceCommands::SetUp();
        // A fatal failure or skip inside the base set-up ends only that function, so it has to be
        // asked for here.
        if (IsSkipped() || HasFailure()) return;
        // The order of the titles fixes the indices used by the tests: 0 is "Slides", 1 is "Notes
        // ✎".
        clients = std::make_unique<test_support::X11Clients>(
            xvfb->display(), std::vector<std::string>{"Slides", "Notes ✎"}, 160, 90, 0x2288ff);
        ASSERT_NE(clients->display(), nullptr);
        windows = clients->windows();
    }
    // The window connection closes first and the server ends last, so that neither the clients nor
    // the state lose their display while in use. The environment is put back for the tests that
    // follow in this process.
    void TearDown() override {
        clients.reset();
        DeviceCommands::TearDown();
        if (previous_display) {
            setenv("DISPLAY", previous_display->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        xvfb.reset();
    }

    std::unique_ptr<test_support::XvfbServer> xvfb;
    // Empty when DISPLAY was not set at all, which is restored by unsetting it and not by an empty
    // value.
    std::optional<std::string> previous_display;
    std::unique_ptr<test_support::X11Clients> clients;
    std::vector<Window> windows;
};

// Lists the windows alone, then everything, and checks the form of the entries, the log lines and
// the refused arguments.
TEST_F(ScreenTargets, DisplaysWindowsAndApplicationsAsTheInterfaceReadsThem) {
    // Created before the first command, since the number of matching lines is checked below.
    shared_lib::logging::LogCapture log;
    const auto windows_only =
        ordered("get_screen_capture_sources", R"({"filterType":"window","generateThumbnails":false})");
    ASSERT_TRUE(windows_only.is_array());
    ASSERT_EQ(windows_only.size(), 2u) << windows_only;
    // Window ids are given as decimal text.
    EXPECT_EQ(windows_only[0]["id"], std::to_string(windows[0]));
    EXPECT_EQ(windows_only[0]["type"], "window");
    EXPECT_EQ(windows_only[0]["name"], "Slides");
    EXPECT_EQ(windows_only[0]["isActive"], false);
    EXPECT_EQ(windows_only[1]["name"], "Notes ✎");
    EXPECT_EQ(windows_only[1]["isActive"], true);
    for (const auto& entry : windows_only) {
        // Thumbnails whatever was asked; no window or display details.
        EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"id", "type", "name", "thumbnail", "isActive"})) << entry;
        // Only the opening characters are compared; the picture itself is not checked.
        EXPECT_EQ(entry["thumbnail"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);
    }
    // The wording is matched as the command writes it, although these targets come from an X
    // server.
    EXPECT_EQ(log.count("Getting Screen Capture for MacOS - filter: Some(\"window\")"), 1u);

    // No filter, spelt three ways: displays, windows and the application.
    const auto all = ok("get_screen_capture_sources");
    EXPECT_EQ(ok("get_screen_capture_sources", R"({"filterType":null,"generateThumbnails":null})"), all);
    // The call without arguments and the one with explicit nulls both count as having no filter,
    // which makes two lines.
    EXPECT_EQ(log.count("Getting Screen Capture for MacOS - filter: None"), 2u);
    int displays = 0;
    int apps = 0;
    for (const auto& entry : all) {
        displays += entry["type"] == "display";
        if (entry["type"] == "app") {
            ++apps;
            // Both windows belong to this process, so they make up a single application whose id
            // is this process's id.
            EXPECT_EQ(entry["id"], std::to_string(getpid()));
            EXPECT_EQ(entry["isActive"], true);
        }
    }
    EXPECT_GE(displays, 1);
    EXPECT_EQ(apps, 1);
    // Displays, the application and the two windows must account for the whole list, so an entry
    // of another type would fail here.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(displays + apps) + 2u);

    EXPECT_EQ(refused("get_screen_capture_sources", R"({"filterType":5})"),
              "invalid args `filterType` for command `get_screen_capture_sources`: invalid type: integer `5`, "
              "expected a string");
    EXPECT_EQ(refused("get_screen_capture_sources", R"({"generateThumbnails":"yes"})"),
              "invalid args `generateThumbnails` for command `get_screen_capture_sources`: invalid type: string "
              "\"yes\", expected a boolean");
    EXPECT_TRUE(studio_events().empty());
}

TEST_F(ScreenTargets, AWindowGoneBetweenListingAndCaptureIsLeftOut) {
    // Takes away "Slides" before the listing, which must then succeed with the remaining window
    // instead of failing as a whole.
    clients->destroy(0);
    const auto listed = ok("get_screen_capture_sources", R"({"filterType":"window"})");
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["name"], "Notes ✎");
}

// ---- process audio on the private sound server ------------------------------------------------

// A player in a process of its own, playing into the test's sound server.
class Player {
public:
    // Starts the player in the background; the constructor does not wait for sound. A failed start
    // leaves the id at -1, which the test has to check.
    Player() {
        const char* argv[] = {"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true",
                              "wave=sine",      "!",  "pulsesink",    nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output goes to /dev/null, so it cannot mix with the output that the
        // test captures.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // The function returns an error number instead of setting errno, and the process id is not
        // meaningful after a failure, so it is put back to -1 by hand.
        const int spawned = posix_spawnp(&pid_, "gst-launch-1.0", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) pid_ = -1;
    }
    ~Player() {
        // The check matters: kill with -1 would signal every process this user may signal. Waiting
        // afterwards collects the child, so no zombie is left.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST_F(DeviceCommands, ProcessAudioOfATestPlayer) {
    Player player;
    ASSERT_GT(player.pid(), 0) << "gst-launch-1.0 could not be started";
    json listed;
    // Looks at the list of the latest poll, which it holds by reference.
    const auto plays = [&] {
        for (const auto& process : listed)
            if (process["pid"] == player.pid()) return true;
        return false;
    };
    // The player has to start and connect before it is listed, so the wait is given 30 seconds.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            listed = ok("load_audio_processes");
            return listed.is_array() && plays();
        },
        std::chrono::seconds(30)))
        << listed;
    for (const auto& process : ordered("load_audio_processes")) {
        EXPECT_EQ(keys_of(process), (std::vector<std::string>{"pid", "name"}));
        if (process["pid"] == player.pid()) {
            EXPECT_EQ(process["name"], "gst-launch-1.0");
        }
    }

    // Success is visible only on standard output, as the command's reply is null; the capture
    // therefore starts before the command.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ok("start_audio_process_recording", json({{"pid", player.pid()}}).dump()), nullptr);
    EXPECT_EQ(ok("stop_audio_process_recording"), nullptr);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(fmt::format("Successfully started recording for process {}\n", player.pid())), std::string::npos)
        << out;

    // A process that plays nothing is not recorded; the refusal shows on standard error.
    testing::internal::CaptureStderr();
    // 2147483647 is the largest signed 32-bit number, so it is a readable argument. The command
    // still replies with success and reports the failure only as text.
    EXPECT_EQ(ok("start_audio_process_recording", R"({"pid":2147483647})"), nullptr);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to start recording for process 2147483647: "), std::string::npos) << err;
    // Stopping succeeds even though the start just before it failed.
    EXPECT_EQ(ok("stop_audio_process_recording"), nullptr);

    // These do not get as far as the engine: a string, a fraction, a number one above the signed
    // 32-bit range and a missing member are refused as unreadable arguments, with a string as the
    // error.
    for (const char* args : {R"({"pid":"one"})", R"({"pid":1.5})", R"({"pid":2147483648})", "{}"}) {
        EXPECT_TRUE(refused("start_audio_process_recording", args).is_string()) << args;
    }
}

// Once the engine is destroyed, the commands cannot pass their message on, and each of the three
// must say so with the same error.
TEST_F(DeviceCommands, ProcessAudioAfterTheEngineHasStopped) {
    run(state->audio_engine->destroy());
    const auto closed =
        kind_error("Audio", "Error", "Error", "Audio", "Failed to send audio message, channel closed", nullptr);
    EXPECT_EQ(refused("load_audio_processes"), closed);
    // Here the start is refused outright, unlike the start for a process without sound, which
    // replies with success.
    EXPECT_EQ(refused("start_audio_process_recording", R"({"pid":1})"), closed);
    EXPECT_EQ(refused("stop_audio_process_recording"), closed);
}

}  // namespace
}  // namespace app::commands::studio
