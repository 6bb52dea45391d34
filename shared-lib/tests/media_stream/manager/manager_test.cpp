// The media stream manager end to end: its loop, real pipelines, devices that
// a test provider plugs in and out, a media file, an X screen.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../../gst/audio_tap.hpp"
#include "../../gst/gst_test_support.hpp"
#include "../../gst/media_fixtures.hpp"
#include "../../gst/video/video_test_support.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "support/block_on.hpp"
#include "support/child_processes.hpp"
#include "support/next_event.hpp"
#include "support/parked_task.hpp"
#include "support/pulse_server.hpp"
#include "support/requirements.hpp"
#include "support/xvfb_server.hpp"
#include "test_devices.hpp"

namespace {

using namespace shared_lib;
using namespace std::chrono_literals;
using media_stream::events::AppEvent;
using media_stream::manager::MediaStreamManager;
using studio::source::Source;
using test_support::next_event;

// Replies come from the manager's loop thread to the caller's own context.
template <typename T>
T block_on(boost::asio::awaitable<T> task) {
    // An awaitable can be moved but not copied, so the task is handed on with std::move. The call
    // blocks the test's thread until the result is there, which is why a test may assert on the
    // manager's state straight after it.
    return test_support::block_on_result(std::move(task));
}

// The manager is created with this client id and the source helpers stamp it on their sources. The
// guest test overwrites it on its source, and its audio track then comes out as InboundWebrtc
// instead of a local device.
constexpr const char* kClient = "local-client";

// The tag must be the first key of a payload written without spaces: for "deviceAdded" the text
// has to begin with {"deviceAdded". The closing quote keeps a longer tag with the same beginning
// from matching, and rfind with position 0 looks at the start of the payload alone.
bool is_media_event(const AppEvent& e, std::string_view tag) {
    return e.name == "internal-media-stream-events" && e.payload.rfind("{\"" + std::string(tag) + "\"", 0) == 0;
}

// Passing nullopt for a device leaves that track off the source. The stream id is derived from the
// source id, so "both" and "camera-only" get different stream ids even when they name the same
// camera.
studio::source::DevicesSource devices_source(const std::string& id, std::optional<std::string> microphone,
                                             std::optional<std::string> camera) {
    studio::source::DevicesSource s;
    s.id = id;
    s.name = id;
    s.client_id = kClient;
    s.stream_id = "stream-" + id;
    if (microphone) {
        s.audio = studio::source::AudioSourceData{};
        s.audio->device_name = *microphone;
        s.audio->volume = 1.0;
    }
    if (camera) s.video = studio::source::VideoSourceData{*camera, 320, 240, 30.0, false, std::nullopt};
    return s;
}

// The path serves as the device name of both tracks, and the source starts out Playing. A test for
// a file without sound has to reset audio itself.
studio::source::FileSource file_source(const std::string& id, const std::string& location) {
    studio::source::FileSource s;
    s.id = id;
    s.name = id;
    s.client_id = kClient;
    s.stream_id = "stream-" + id;
    s.playback_state = studio::source::PlaybackState::Playing;
    s.audio = studio::source::AudioSourceData{};
    s.audio->device_name = location;
    s.audio->volume = 1.0;
    s.video = studio::source::VideoSourceData{location, 320, 240, 30.0, false, std::nullopt};
    return s;
}

// GStreamer and the renderer's device come from the video bridge fixture.
class MediaStreamManagerTest : public video_test::VideoTest {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so it has
        // to be checked again here before going on without a renderer device.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(test_devices::register_provider());
    }

    // This is a separate step and not part of SetUp because some tests must first plug in a device
    // or bring up an X or sound server whose presence the manager is to find when it starts.
    void start(std::string x11_display = {}, std::shared_ptr<media_stream::events::AppEventBus> bus = nullptr) {
        auto emitter = std::make_shared<media_stream::events::MediaStreamEmitter>(std::move(bus));
        // Subscribing comes before the manager is created. Devices that are already plugged in are
        // announced while it starts, and a later subscription could miss those events.
        events_.emplace(emitter->app_subscribe());
        auto manager = block_on(MediaStreamManager::create({.client_id = kClient,
                                                            .share_device = device_,
                                                            .x11_display = std::move(x11_display),
                                                            .emitter = emitter}));
        ASSERT_TRUE(manager) << manager.error().display();
        manager_ = std::move(*manager);
    }

    void TearDown() override {
        // The captures let go of their X connections before the server goes.
        manager_.reset();
        xvfb_.reset();
        // provider() hands out a reference that the caller has to drop, here and in plug and
        // unplug. The devices still in plugged_ are withdrawn so that they are not listed for the
        // next test.
        if (auto provider = test_devices::provider()) {
            for (GstDevice* d : plugged_) gst_device_provider_device_remove(provider, d);
            gst_object_unref(provider);
        }
        for (GstDevice* d : plugged_) gst_object_unref(d);
        VideoTest::TearDown();
    }

    // Takes over the caller's reference to the device: plugged_ keeps it until unplug or TearDown
    // drops it. The provider is given one of its own through gst_object_ref. The returned pointer
    // is the same device, for a later unplug.
    GstDevice* plug(GstDevice* device) {
        GstDeviceProvider* provider = test_devices::provider();
        EXPECT_NE(provider, nullptr);
        gst_device_provider_device_add(provider, GST_DEVICE(gst_object_ref(device)));
        gst_object_unref(provider);
        plugged_.push_back(device);
        return device;
    }
    // Undoes plug. The device leaves plugged_ before its reference is dropped, since TearDown
    // would otherwise remove and release it a second time. The caller's pointer must not be used
    // after this.
    void unplug(GstDevice* device) {
        GstDeviceProvider* provider = test_devices::provider();
        gst_device_provider_device_remove(provider, device);
        gst_object_unref(provider);
        std::erase(plugged_, device);
        gst_object_unref(device);
    }

    // Runs one sync to its end and returns the manager's answer. The lists are moved into shared
    // constant snapshots. Sources to be released go in the second argument; leaving one out of the
    // first is not how these tests release it. The clients and the set of strings stay empty in
    // this fixture.
    AppResult<void> sync(std::vector<Source> sources, std::vector<Source> removed = {},
                         std::vector<studio::node::Node> nodes = {}) {
        return block_on(
            manager_->sync_resources(std::make_shared<const std::vector<Source>>(std::move(sources)),
                                     std::make_shared<const std::vector<studio::state::Client>>(),
                                     std::make_shared<const std::vector<studio::node::Node>>(std::move(nodes)),
                                     std::make_shared<const std::set<std::string>>(),
                                     std::make_shared<const std::vector<Source>>(std::move(removed)), {}));
    }

    // The decoders' plugins load here, not inside a build's 2 s probe.
    static void warm_decoders(const std::filesystem::path& path) {
        auto warm = gst_test::launch("filesrc location=\"" + path.string() + "\" ! decodebin ! fakesink");
        // Paused is enough: fakesink completes that state change when a first buffer reaches it,
        // and by then decodebin has had to choose and load what the file needs. The path is quoted
        // in the description so that spaces in it do not split it.
        ASSERT_TRUE(gst_test::play(warm.get(), GST_STATE_PAUSED));
        EXPECT_TRUE(gst_test::settle_in(warm.get(), GST_STATE_PAUSED));
        gst_test::stop(warm.get());
    }

    // Gives the payload of the event that satisfies the predicate, or nullopt when next_event
    // finds none, so callers assert on the result before they index into it. The predicate may
    // keep state between events, as the looping test does.
    std::optional<nlohmann::json> wait_json(const std::function<bool(const AppEvent&)>& want) {
        auto event = next_event(*events_, want);
        if (!event) return std::nullopt;
        return nlohmann::json::parse(event->payload);
    }

    std::unique_ptr<MediaStreamManager> manager_;
    // Empty until start() subscribes, so wait_json may be called only after start().
    std::optional<async::BroadcastReceiver<AppEvent>> events_;
    // One reference is held for each device in this list.
    std::vector<GstDevice*> plugged_;
    // As the last member it would be destroyed before manager_ if left to the destructor, which is
    // the wrong way round for the captures. TearDown therefore resets both by hand.
    std::optional<test_support::XvfbServer> xvfb_;
};

TEST_F(MediaStreamManagerTest, DevicesComeAndGoAndTheirSourcesAreDetached) {
    start();
    GstDevice* camera = plug(test_devices::make_camera());
    GstDevice* microphone = plug(test_devices::make_microphone());
    // The waits follow the order in which the devices were plugged in, camera first.
    for (const char* name : {test_devices::kCameraName, test_devices::kMicrophoneName}) {
        auto added = wait_json([&](const AppEvent& e) {
            return e.name == "device_manager_event" && e.payload.find(name) != std::string::npos;
        });
        ASSERT_TRUE(added) << name;
        EXPECT_EQ((*added)["type"], "deviceAdded");
        EXPECT_EQ((*added)["deviceAdded"]["name"], name);
    }
    auto listed = block_on(manager_->serial_devices(std::nullopt, media_types::DeviceClass::VideoSource));
    ASSERT_TRUE(listed);
    // The two checks complete each other: an empty list would pass none_of alone, and a list that
    // ignored the class filter would pass any_of alone.
    EXPECT_TRUE(std::ranges::any_of(*listed, [](const auto& d) { return d.name == test_devices::kCameraName; }));
    EXPECT_TRUE(
        std::ranges::none_of(*listed, [](const auto& d) { return d.type != media_types::DeviceClass::VideoSource; }));
    // A device of the other class is named as such; a name nobody has is not found.
    struct Wrong {
        std::string name;
        // Chooses the lookup: true asks get_audio_device for the name, false asks
        // get_video_device.
        bool as_microphone;
        std::string message;
        shared_lib::ErrorCode code;
    };
    for (const auto& c : std::vector<Wrong>{
             {test_devices::kCameraName, true, "Device is not an audio device", shared_lib::ErrorCode::InvalidType},
             {test_devices::kMicrophoneName, false, "Device is not a video device", shared_lib::ErrorCode::InvalidType},
             {"nobody's device", true, "Device not found", shared_lib::ErrorCode::NotFound}}) {
        // The two lookups return different result types. Reducing both to an optional error gives
        // the conditional expression below a single type; an empty optional means the lookup
        // succeeded, which fails the assertion.
        auto error_of = [](const auto& answer) -> std::optional<shared_lib::AppError> {
            if (answer) return std::nullopt;
            return answer.error();
        };
        auto error = c.as_microphone ? error_of(block_on(manager_->get_audio_device(c.name, std::nullopt)))
                                     : error_of(block_on(manager_->get_video_device(c.name, std::nullopt)));
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->message(), c.message) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
        // For a device of the wrong class the error also carries the name that was asked for as
        // its id. Nothing is checked about the id when the device was not found.
        if (c.code == shared_lib::ErrorCode::InvalidType) EXPECT_EQ(error->id(), std::optional(c.name));
    }

    // Two sources on one camera share its stream; the first also has the microphone.
    Source both(devices_source("both", test_devices::kMicrophoneName, test_devices::kCameraName));
    Source camera_only(devices_source("camera-only", std::nullopt, test_devices::kCameraName));
    ASSERT_TRUE(sync({both, camera_only})) << "sync";
    auto audio_key = block_on(manager_->get_audio_track_key(both));
    ASSERT_TRUE(audio_key);
    ASSERT_TRUE(audio_key->has_value());
    EXPECT_EQ((*audio_key)->name, test_devices::kMicrophoneName);
    auto channel = block_on(manager_->request_audio_source(std::nullopt, both));
    ASSERT_TRUE(channel) << channel.error().display();
    auto texture = block_on(manager_->request_video_texture(
        {{"main-canvas", std::nullopt, std::nullopt}, "camera-only", 0}, camera_only, device_, device_.queue()));
    ASSERT_TRUE(texture) << texture.error().display();
    EXPECT_EQ(std::pair(texture->width, texture->height), std::pair(320u, 240u));
    // The test gives up its own hold on the microphone's channel. The check after the camera is
    // unplugged expects the microphone's stream to be gone, and that requires that nobody else
    // still uses it.
    channel->channel.reset();

    unplug(camera);
    // The predicate accepts either kind of device manager event, so a stray second "deviceAdded"
    // would be picked up here and fail the type check below instead of being passed over.
    auto removed = wait_json([](const AppEvent& e) { return e.name == "device_manager_event"; });
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["type"], "deviceRemoved");
    EXPECT_EQ((*removed)["deviceRemoved"]["device"]["name"], test_devices::kCameraName);
    EXPECT_EQ((*removed)["deviceRemoved"]["error"], "deviceRemovedError");
    // Compared as a JSON array, so the order counts too: the ids come in the order in which the
    // sources were synced.
    EXPECT_EQ((*removed)["deviceRemoved"]["sourceIds"], nlohmann::json({"both", "camera-only"}));
    // The source let go of its microphone too: nothing else held that stream.
    audio_key = block_on(manager_->get_audio_track_key(both));
    ASSERT_TRUE(audio_key);
    EXPECT_FALSE(audio_key->has_value());

    unplug(microphone);
    removed = wait_json([](const AppEvent& e) { return e.name == "device_manager_event"; });
    ASSERT_TRUE(removed);
    // The list is empty because "both" had already lost its microphone along with the camera, so
    // no source was attached to this device when it went.
    EXPECT_EQ((*removed)["deviceRemoved"]["sourceIds"], nlohmann::json::array());
}

// A page that refuses the device manager's events while told to.
class RefusingBus final : public media_stream::events::AppEventBus {
public:
    AppResult<void> emit(std::string_view name, std::string_view) override {
        // The manager emits from its own thread while the test switches the flag, so the mutex
        // guards both the flag and the counter. Events with other names are accepted even while
        // refusing.
        std::lock_guard lock(mutex_);
        if (!refusing_ || name != "device_manager_event") return {};
        // Counted before the error is returned, so a waiting test wakes as soon as the refusal is
        // certain, possibly before the manager has dealt with the error.
        ++refused_;
        changed_.notify_all();
        return std::unexpected(errors::application::create_generic_error(ErrorCode::Error, "the page is gone"));
    }
    void refuse(bool refusing) {
        std::lock_guard lock(mutex_);
        refusing_ = refusing;
    }
    // Returns false when the limit passes without a refusal. The condition is checked before
    // waiting, so a refusal that came earlier is not missed. The counter is not reset, so after
    // the first refusal this returns true at once.
    bool wait_refused(std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return refused_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool refusing_ = false;
    int refused_ = 0;
};

TEST_F(MediaStreamManagerTest, ADeviceThePageMissedIsAnnouncedAgainWithTheNextChange) {
    auto bus = std::make_shared<RefusingBus>();
    start({}, bus);
    // The capture has to exist before the refusal, because the message checked at the end is
    // logged when emitting fails.
    logging::LogCapture logs;
    bus->refuse(true);
    plug(test_devices::make_camera());
    // The media event goes out before the device manager's event is refused.
    ASSERT_TRUE(wait_json([](const AppEvent& e) {
        return is_media_event(e, "deviceAdded") && e.payload.find(test_devices::kCameraName) != std::string::npos;
    }));
    // Without this wait the bus could be accepting again before the camera's event reached it. The
    // camera would then be announced normally and the repeat would go untested.
    ASSERT_TRUE(bus->wait_refused());
    bus->refuse(false);
    plug(test_devices::make_microphone());
    // The next change compares with the list the page last heard of: both come.
    std::set<std::string> announced;
    // Names go into a set because the order of the two announcements is left open. A repeated name
    // does not count twice, and the loop ends with a failure if wait_json comes back empty.
    while (announced.size() < 2) {
        auto added = wait_json([](const AppEvent& e) { return e.name == "device_manager_event"; });
        ASSERT_TRUE(added) << "announced so far: " << announced.size();
        EXPECT_EQ((*added)["type"], "deviceAdded");
        announced.insert((*added)["deviceAdded"]["name"].get<std::string>());
    }
    EXPECT_EQ(announced, (std::set<std::string>{test_devices::kCameraName, test_devices::kMicrophoneName}));
    EXPECT_TRUE(logs.contains("Failed to emit DeviceManagerEvent"));
}

TEST_F(MediaStreamManagerTest, ACameraReopensAtTheFrameSizeItsSourceIsGiven) {
    start();
    // A camera of two sizes.
    plug(test_devices::make_device(
        "Two Size Camera", "Video/Source",
        "video/x-raw,format=I420,width=320,height=240,framerate=30/1; "
        "video/x-raw,format=I420,width=160,height=120,framerate=30/1",
        gst_structure_new("v4l2deviceprovider", "device.api", G_TYPE_STRING, "v4l2", "device.path", G_TYPE_STRING,
                          "/dev/quillmoor-two-size-camera", nullptr),
        "videotestsrc is-live=true pattern=ball ! capsfilter caps=\"video/x-raw,format=I420,framerate=30/1\""));
    ASSERT_TRUE(wait_json([](const AppEvent& e) { return is_media_event(e, "deviceAdded"); }));
    auto camera = devices_source("camera", std::nullopt, "Two Size Camera");
    ASSERT_TRUE(sync({Source(camera)}));
    // The key names the canvas and the source but no frame size, so the same key serves for each
    // request below while the camera changes its size underneath.
    const gst::video::bridge::VideoTextureKey key{{"main-canvas", std::nullopt, std::nullopt}, "camera", 0};
    auto texture = block_on(manager_->request_video_texture(key, Source(camera), device_, device_.queue()));
    ASSERT_TRUE(texture) << texture.error().display();
    EXPECT_EQ(std::pair(texture->width, texture->height), std::pair(320u, 240u));

    // A size the camera offers reopens it there; one it does not leaves it as it is.
    for (auto [width, height, want_width, want_height] :
         {std::tuple{160u, 120u, 160u, 120u}, std::tuple{640u, 480u, 160u, 120u}, std::tuple{320u, 240u, 320u, 240u}}) {
        // Starting from 320x240, the steps build on one another: 160x120 is offered and is taken;
        // 640x480 is not offered, so 160x120 stays; 320x240 is offered and is taken again. The
        // middle expectation holds only after the first step.
        camera.video->width = width;
        camera.video->height = height;
        // The new size reaches the manager through the source passed to sync. The texture is then
        // requested afresh, because the one from the previous step still describes the old size.
        ASSERT_TRUE(sync({Source(camera)}));
        texture = block_on(manager_->request_video_texture(key, Source(camera), device_, device_.queue()));
        ASSERT_TRUE(texture) << texture.error().display();
        EXPECT_EQ(std::pair(texture->width, texture->height), std::pair(want_width, want_height)) << width;
    }
}

TEST_F(MediaStreamManagerTest, AMissingDeviceIsReportedOnceAndTheOtherSourcesStillSync) {
    // Present before the manager starts: announced as it starts.
    plug(test_devices::make_microphone());
    start();
    auto added = wait_json([](const AppEvent& e) { return is_media_event(e, "deviceAdded"); });
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["deviceAdded"]["name"], test_devices::kMicrophoneName);

    Source absent(devices_source("absent", "No Such Microphone", std::nullopt));
    Source present(devices_source("present", test_devices::kMicrophoneName, std::nullopt));
    // A missing device does not make the sync fail; it is reported through an event instead. A
    // missing file is treated differently and does fail its sync, as the file test shows.
    ASSERT_TRUE(sync({absent, present}));
    auto removed = wait_json([](const AppEvent& e) { return is_media_event(e, "deviceRemoved"); });
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["deviceRemoved"]["device"]["name"], "No Such Microphone");
    EXPECT_EQ((*removed)["deviceRemoved"]["sourceIds"], nlohmann::json({"absent"}));
    EXPECT_EQ((*removed)["deviceRemoved"]["error"], "deviceRemovedError");
    auto key = block_on(manager_->get_audio_track_key(present));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->has_value());
}

TEST_F(MediaStreamManagerTest, AFilePlaysPausesSeeksLoopsAndStops) {
    start();
    const auto path = gst_test::fixture(gst_test::Fixture::AudioVideo);
    warm_decoders(path);
    auto file = file_source("file-1", path.string());
    studio::node::Node node;
    node.id = "node-1";
    node.source_id = "file-1";
    node.active = true;

    // A file that is not there, or not on this machine, fails its own sync
    // only: the good one behind it is built all the same.
    auto missing = file_source("missing", (path.parent_path() / "not-there.mkv").string());
    auto remote = file_source("remote", "http://example.invalid/a.mkv");
    // Both bad sources stand ahead of the good one on purpose: a sync that stopped at its first
    // failure would return the same error but leave the good file without an audio track key.
    auto synced = sync({Source(missing), Source(remote), Source(file)}, {}, {node});
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message(), "File not found");
    auto key = block_on(manager_->get_audio_track_key(Source(file)));
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->has_value()) << "the good file was built";
    auto state_of = [](const nlohmann::json& j) { return j["fileSourcePlaybackUpdate"]["state"].get<std::string>(); };
    auto position_of = [](const nlohmann::json& j) {
        return j["fileSourcePlaybackUpdate"]["positionMs"].get<std::uint64_t>();
    };

    // The commands take the whole source and read the wanted value from it, so the local copy is
    // changed first and then sent. It is carried along through the test, so each command builds on
    // the earlier ones.
    file.playback_state = studio::source::PlaybackState::Paused;
    ASSERT_TRUE(block_on(manager_->set_file_playback_state(file)));
    auto update = wait_json([](const AppEvent& e) {
        return is_media_event(e, "fileSourcePlaybackUpdate") && e.payload.find("\"paused\"") != std::string::npos;
    });
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["fileSourcePlaybackUpdate"]["sourceIds"], nlohmann::json({"file-1"}));

    // 1200 ms lies inside the 2 s file. The seek happens while paused, and the update must still
    // say "paused": moving the position must not start playback.
    ASSERT_TRUE(block_on(manager_->set_file_position(file, 1200)));
    update = wait_json([](const AppEvent& e) {
        return is_media_event(e, "fileSourcePlaybackUpdate") &&
               e.payload.find("\"positionMs\":1200") != std::string::npos;
    });
    ASSERT_TRUE(update);
    EXPECT_EQ(state_of(*update), "paused");

    // Looping is switched on while the file is still paused at 1200 ms. Once it plays, only about
    // 800 ms are left before the end, so setting it afterwards would race with the end of the
    // file.
    file.looping = true;
    ASSERT_TRUE(block_on(manager_->set_file_looping(file)));
    file.playback_state = studio::source::PlaybackState::Playing;
    ASSERT_TRUE(block_on(manager_->set_file_playback_state(file)));
    // The 2 s file plays on past its end: the position comes round again.
    bool past_one_second = false;
    update = wait_json([&](const AppEvent& e) {
        if (!is_media_event(e, "fileSourcePlaybackUpdate")) return false;
        auto j = nlohmann::json::parse(e.payload);
        if (state_of(j) != "playing") return false;
        if (position_of(j) >= 1000) past_one_second = true;
        return past_one_second && position_of(j) < 1000;
    });
    ASSERT_TRUE(update) << "the file did not loop";

    file.playback_state = studio::source::PlaybackState::Stopped;
    ASSERT_TRUE(block_on(manager_->set_file_playback_state(file)));
    update = wait_json([&](const AppEvent& e) {
        return is_media_event(e, "fileSourcePlaybackUpdate") && e.payload.find("\"stopped\"") != std::string::npos;
    });
    ASSERT_TRUE(update);
    // Stopping also rewinds, unlike pausing, which leaves the position alone.
    EXPECT_EQ(position_of(*update), 0u);

    // Released, the stream is gone and the file commands say so.
    ASSERT_TRUE(sync({}, {Source(file)}));
    auto gone = block_on(manager_->set_file_position(file, 0));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Media stream not found for file source");
}

TEST_F(MediaStreamManagerTest, ScenesPauseAndResumeTheFilesTheyShow) {
    start();
    const auto path = gst_test::fixture(gst_test::Fixture::VideoOnly);
    warm_decoders(path);
    auto file = file_source("file-2", path.string());
    // The fixture has no sound, so the source must not ask for an audio track.
    file.audio.reset();
    studio::node::Node node;
    node.id = "node-2";
    node.source_id = "file-2";
    node.active = true;
    ASSERT_TRUE(sync({Source(file)}, {}, {node}));

    // The scene that showed the file goes: playback pauses and the sources
    // of that stream hear of it once.
    studio::graph::SourceNode shown{node, Source(file), std::nullopt};
    // The first list holds the nodes that went out of view and the second is empty. The event is
    // sent through the emitter, not by a call on the manager, so the pause shows that the manager
    // listens for it.
    manager_->emitter()->internal_send(media_stream::events::SceneChangedEvent{{shown}, {}});
    auto update = wait_json([](const AppEvent& e) {
        return is_media_event(e, "fileSourcePlaybackUpdate") && e.payload.find("\"paused\"") != std::string::npos;
    });
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["fileSourcePlaybackUpdate"]["sourceIds"], nlohmann::json({"file-2"}));

    // The source in this event still says Playing, since the test did not change it; the pause
    // came from the scene alone. Activating its node brings playback back.
    manager_->emitter()->internal_send(media_stream::events::NodeActivationEvent{node, Source(file)});
    update = wait_json([](const AppEvent& e) {
        return is_media_event(e, "fileSourcePlaybackUpdate") && e.payload.find("\"playing\"") != std::string::npos;
    });
    ASSERT_TRUE(update);
}

TEST_F(MediaStreamManagerTest, RenderedTexturesBecomeStreamsThatCanBeStartedAndRemoved) {
    start();
    auto texture = device_.create_texture({.label = "programme",
                                           .size = {64, 48, 1},
                                           .format = gpu::TextureFormat::Bgra8Unorm,
                                           .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst |
                                                    gpu::TextureUsage::RenderAttachment});
    ASSERT_TRUE(texture);
    const auto key = media_stream::MediaTrackKey::for_recorder_video();
    // The stream is looked up by this complete key. The create event below carries the same key
    // and the stream id separately, and the two together have to give this value.
    const auto full_key = key.with_stream_id("programme-stream");
    auto missing = block_on(manager_->activate_ephemeral_stream(full_key));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to activate ephemeral stream, not found");
    EXPECT_TRUE(block_on(manager_->deactivate_ephemeral_stream(full_key))) << "an unknown stream is no error to stop";

    manager_->emitter()->internal_send(media_stream::events::CreateTextureStream{
        key, "programme-stream", false, *texture, device_, device_.queue(), 0});
    // The announcement is taken up at the loop's next tick; each request
    // waits for one.
    AppResult<void> activated = missing;
    // The loop starts from the failed answer above, so at least one request is made. It stops at
    // the first success and gives up after 100 tries, which keeps a lost event from hanging the
    // test.
    for (int tick = 0; tick < 100 && !activated; ++tick)
        activated = block_on(manager_->activate_ephemeral_stream(full_key));
    ASSERT_TRUE(activated) << activated.error().display();

    // A consumer of the stream's channel receives frames.
    auto consumer = gst_test::launch("quillmoorintersrc producer-name=\"" + full_key.to_string() +
                                     "\" ! appsink name=out sync=false");
    // The consumer names the producer by the text form of the full key, so that string must be the
    // same on both sides for frames to arrive.
    ASSERT_TRUE(gst_test::play(consumer.get()));
    GstSample* frame = gst_test::pull(gst_test::child(consumer.get(), "out").get());
    // The pulled sample belongs to the test and has to be released after its caps are read. The
    // width of 64 is that of the texture, so the frame really comes from it.
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(gst_test::caps_int(frame, "width"), 64);
    gst_sample_unref(frame);
    gst_test::stop(consumer.get());

    manager_->emitter()->internal_send(media_stream::events::RemoveTextureStream{full_key});
    // The same wait turned round: it goes on while activation still succeeds and ends with the
    // first failure, again after 100 tries at most.
    for (int tick = 0; tick < 100 && activated; ++tick)
        activated = block_on(manager_->activate_ephemeral_stream(full_key));
    ASSERT_FALSE(activated) << "the stream is gone";
}

// The private display's screen 0, as "Screen 1".
studio::source::ScreenSource display_screen() {
    // The size matches the 96x64 screen that the tests give Xvfb. No audio is set, so a test that
    // wants the screen's sound has to add it.
    studio::source::ScreenSource screen;
    screen.id = "screen-1";
    screen.name = "Screen 1";
    screen.client_id = kClient;
    screen.stream_id = "stream-screen-1";
    screen.capture_id = "0";
    screen.capture_type = system::types::ScreenCaptureType::display();
    screen.video = studio::source::VideoSourceData{"display-0", 96, 64, 30.0, false, std::nullopt};
    return screen;
}

TEST_F(MediaStreamManagerTest, AScreenIsCapturedFromAPrivateDisplay) {
    xvfb_.emplace("96x64x24");
    if (xvfb_->display().empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
    // The server has to be running first, because its display name is passed in when the manager
    // is created.
    start(xvfb_->display());

    auto screen = display_screen();
    ASSERT_TRUE(sync({Source(screen)}));
    auto texture = block_on(manager_->request_video_texture(
        {{"main-canvas", std::nullopt, std::nullopt}, "screen-1", 0}, Source(screen), device_, device_.queue()));
    ASSERT_TRUE(texture) << texture.error().display();
    // The texture's key takes its name from the source's video device name, not from its capture
    // id "0".
    EXPECT_EQ(texture->key.name, "display-0");
    EXPECT_GT(texture->width, 0u);
    auto audio_key = block_on(manager_->get_audio_track_key(Source(screen)));
    ASSERT_TRUE(audio_key);
    EXPECT_FALSE(audio_key->has_value()) << "no sound asked for, no track";

    // An application is captured by its windows: one that shows none here is refused.
    auto app = screen;
    app.id = "screen-2";
    app.name = "Screen 2";
    app.video.device_name = "app-0";
    app.capture_type = system::types::ScreenCaptureType::app();
    // The test's own process id belongs to a program that is certainly running, so the refusal
    // comes from its having no window on the private display and not from a dead process.
    app.capture_id = std::to_string(getpid());
    auto refused = sync({Source(app)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Application not found: " + app.capture_id);
}

// A screen share with sound hears another program's tone through its audio
// track, and not the tone this program plays itself (its monitor output);
// turning the sound off takes the track away.
TEST_F(MediaStreamManagerTest, AScreensSoundIsTheOtherProgramsNotItsOwn) {
    xvfb_.emplace("96x64x24");
    if (xvfb_->display().empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
    test_support::PulseServer pulse;
    if (auto why = pulse.start()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);
    // The sound server is already up at this point, ahead of the manager and both players, since a
    // pulsesink needs a server to connect to when it starts.
    start(xvfb_->display());
    // The two players differ in process and in pitch: 1000 Hz from this program and 440 Hz from a
    // child. The pitch that is heard therefore tells whose sound was captured.
    auto own = gst_test::launch("audiotestsrc is-live=true freq=1000 ! pulsesink");
    ASSERT_TRUE(gst_test::play(own.get()));
    const test_support::DetachedChild other(
        {"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "freq=440", "!", "pulsesink"});
    ASSERT_GT(other.pid(), 0);

    auto screen = display_screen();
    screen.audio = studio::source::default_screen_audio(screen.name);
    ASSERT_TRUE(sync({Source(screen)}));
    auto reply = block_on(manager_->request_audio_source(std::string("screen-sound"), Source(screen)));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->key.name, "Screen 1");

    auto src = gst::bridge_channel::GstBridgeChannel::create_src(reply->channel->channel_element(),
                                                                 gst::bridge_channel::BridgeChannelKind::Audio, false);
    ASSERT_TRUE(src) << src.error().display();
    GstElement* sink = nullptr;
    GstElement* pipeline = gst_test::audio_tap(src->get(), sink);
    ASSERT_NE(pipeline, nullptr);
    // The channel is activated before the tap starts to play, so that the source end has something
    // to read from.
    ASSERT_TRUE(block_on(reply->channel->activate()));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // Silence until the other program's stream is found and recorded; then
    // a full second of its tone.
    std::vector<float> left;
    std::size_t sounding = 0;
    gst_test::each_buffer(sink, [&](std::span<const float> samples) {
        // The samples are interleaved stereo, so steps of two pick out the left channel, and i + 1
        // keeps a lone trailing sample from being read as a pair.
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
            left.push_back(samples[i]);
            // Counting starts with the first sample louder than 0.3 and then includes quiet ones
            // as well, since a tone passes through zero many times a second. Returning true asks
            // for more until 48000 are counted.
            if (sounding > 0 || std::fabs(samples[i]) > 0.3f) ++sounding;
        }
        return sounding < 48000;
    });
    const auto heard = gst_test::tone_of(left);
    // The tolerance is 13.2 Hz, so 426.8 to 453.2 Hz passes, and this program's own 1000 Hz tone
    // lies far outside it.
    EXPECT_NEAR(heard.pitch, 440, 440 * 0.03) << "only the other program's tone, level " << heard.level;
    EXPECT_GT(heard.level, 0.3);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // The test drops its channel before the sound is turned off, so the track's disappearance
    // below does not depend on a hold kept here.
    reply->channel.reset();

    screen.audio.reset();
    ASSERT_TRUE(sync({Source(screen)}));
    auto audio_key = block_on(manager_->get_audio_track_key(Source(screen)));
    ASSERT_TRUE(audio_key);
    EXPECT_FALSE(audio_key->has_value()) << "the sound turned off takes its track away";
    gst_test::stop(own.get());
}

// A guest's devices source reads the channels the WebRTC subscriber feeds
// for that guest and stream: here a green test pattern and a tone.
TEST_F(MediaStreamManagerTest, AGuestsSourceReadsItsInboundWebRtcChannels) {
    start();
    const auto video_channel = webrtc::channel_id(media_stream::MediaStreamKind::Video, "guest-1", "stream-g");
    const auto audio_channel = webrtc::channel_id(media_stream::MediaStreamKind::Audio, "guest-1", "stream-g");
    auto producer = gst_test::launch(
        "videotestsrc is-live=true pattern=solid-color foreground-color=0xff00c000 ! "
        "video/x-raw,width=320,height=240,framerate=30/1 ! quillmoorintersink name=video "
        "audiotestsrc is-live=true ! interaudiosink name=audio");
    // The two elements name their channel through different properties: the video sink takes
    // "producer-name" and the audio sink "channel". Both ids are built from the kind, the guest's
    // client id and the stream id.
    g_object_set(gst_test::child(producer.get(), "video").get(), "producer-name", video_channel.c_str(), nullptr);
    g_object_set(gst_test::child(producer.get(), "audio").get(), "channel", audio_channel.c_str(), nullptr);
    ASSERT_TRUE(gst_test::play(producer.get()));

    auto guest = devices_source("guest", "Guest microphone", "Guest camera");
    // These two values decide which channels are read and must equal the ones used for the ids
    // above. The device names match nothing that is plugged in, yet the sync succeeds, because a
    // guest's devices are not looked up on this machine.
    guest.client_id = "guest-1";
    guest.stream_id = "stream-g";
    ASSERT_TRUE(sync({Source(guest)}));
    auto audio_key = block_on(manager_->get_audio_track_key(Source(guest)));
    ASSERT_TRUE(audio_key);
    ASSERT_TRUE(audio_key->has_value());
    EXPECT_EQ((*audio_key)->to_string(), audio_channel);
    EXPECT_EQ((*audio_key)->source_type, media_stream::MediaStreamSourceType::InboundWebrtc);
    auto texture = block_on(manager_->request_video_texture({{"main-canvas", std::nullopt, std::nullopt}, "guest", 0},
                                                            Source(guest), device_, device_.queue()));
    ASSERT_TRUE(texture) << texture.error().display();
    EXPECT_EQ(std::pair(texture->width, texture->height), std::pair(320u, 240u));
    std::optional<std::array<std::uint8_t, 4>> centre;
    // The texture can be handed out before a green frame has been drawn into it, so the read-back
    // is repeated. The pattern's green is 0xc0, or 192; the limits of 150 and 60 leave room for
    // colour conversion. Red and blue have the same limit, so their order in the pixel does not
    // matter.
    EXPECT_TRUE(test_support::eventually([&] {
        centre = pixel(texture->texture, 160, 120);
        return centre && (*centre)[1] > 150 && (*centre)[0] < 60 && (*centre)[2] < 60;
    })) << (centre ? std::to_string((*centre)[1]) : "no read-back");
    gst_test::stop(producer.get());
}

// An object of the loop that keeps the loop's runtime where the test sees it.
class RuntimeKeeper final : public MediaStreamManager::Loop::Tickable {
public:
    // The loop takes ownership of this object, so the runtime is passed out through a shared slot
    // that the test can still read after the object is gone.
    explicit RuntimeKeeper(std::shared_ptr<async::RuntimeHandle> slot) : slot_(std::move(slot)) {}
    Result on_register(application_loop::app_loop_v2::SharedData<MediaStreamManager::State>,
                       async::RuntimeHandle runtime) override {
        *slot_ = std::move(runtime);
        co_return AppResult<void>{};
    }
    std::string id() const override { return "runtime-keeper"; }

private:
    std::shared_ptr<async::RuntimeHandle> slot_;
};

// The shutdown ends the loop's runtime before it returns, though someone
// still holds the runtime: what waited there (the SFU client between two
// connects) is gone and wakes no more.
// With nothing to do the loop sleeps: it wakes for the guard once a second
// (kIdleWait) and not at its 120 Hz rate; a command wakes it at once, so a
// run of commands is answered well before one guard wait each.
TEST_F(MediaStreamManagerTest, AnIdleLoopSleepsUntilACommandWakesIt) {
    start();
    const auto loop = manager_->loop();
    ASSERT_TRUE(loop);
    // A reference to the live counter, so each load below reads its current value. The local loop
    // pointer keeps the object that leads to it alive.
    const auto& iterations = *loop->ticker()->iterations;
    // The device monitor's first notices are over once a list was answered.
    ASSERT_TRUE(block_on(manager_->serial_devices()));

    const auto window = 3s;
    const auto before = iterations.load();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const auto idle = iterations.load() - before;
    // The time is measured rather than taken as 3 s, because a sleep may overrun and a longer
    // window allows more guard wake-ups. With a guard of 1 s and a window of exactly 3 s the limit
    // is 3 + 2 = 5, whereas 120 Hz would give about 360.
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    // One guard a second, one more for a wait that began before the window.
    EXPECT_LE(static_cast<double>(idle),
              seconds / std::chrono::duration<double>(application_loop::kIdleWait).count() + 2)
        << idle << " wake-ups in " << seconds << " s with nothing to do";

    constexpr int kCommands = 20;
    // An image source has no sound, so the answer is an empty key. That makes it a cheap command,
    // and the time taken is mostly the time needed to wake the loop.
    const Source image(studio::source::ImageSource{});
    const auto asked = std::chrono::steady_clock::now();
    // The commands run one after another, each sent after the previous answer, so they cannot
    // share a wake-up. With a guard of 1 s the limit is 20 / 4 = 5 s, while waiting for the guard
    // each time would take up to about 20 s.
    for (int i = 0; i < kCommands; ++i) {
        auto key = block_on(manager_->get_audio_track_key(image));
        ASSERT_TRUE(key) << key.error().display();
        EXPECT_FALSE(*key);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kCommands * application_loop::kIdleWait / 4)
        << "each command waited for the idle guard instead of waking the loop";
}

TEST_F(MediaStreamManagerTest, ShutdownEndsTheLoopsRuntimeWithWhatWaitsThere) {
    start();
    auto runtime = std::make_shared<async::RuntimeHandle>();
    test_support::block_on(manager_->register_tickable(std::make_unique<RuntimeKeeper>(runtime)));
    ASSERT_TRUE(*runtime);
    // The parked task is seen through a weak handle, so watching it does not keep it alive. It
    // expires once the runtime lets go of the task.
    const auto parked = test_support::park_task(**runtime);
    EXPECT_TRUE(test_support::block_on(manager_->shutdown()));
    // The slot still holds the runtime, so it cannot have ended merely because its last owner went
    // away: the shutdown itself must have ended it.
    EXPECT_TRUE((*runtime)->is_shut_down());
    EXPECT_TRUE(parked.expired()) << "the task waiting on the loop's runtime outlived the shutdown";
    EXPECT_TRUE(test_support::block_on(manager_->shutdown())) << "a second call does nothing";
}

TEST_F(MediaStreamManagerTest, LowerThirdsNeedThePageHost) {
    start();
    studio::state::LowerThirdProps props;
    props.banner = studio::state::BannerProps{"Live", "rgb(0, 0, 0)", "rgb(255, 255, 255)", "Inter"};
    auto shown = block_on(manager_->sync_lower_third_resources(props));
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message(), "browser pages are not available");
    EXPECT_EQ(shown.error().code(), ErrorCode::NotImplemented);
    // Empty properties contain no banner, so no page is needed and the call succeeds even without
    // a page host. The error above comes from having something to show.
    EXPECT_TRUE(block_on(manager_->sync_lower_third_resources({})));
}

}  // namespace
