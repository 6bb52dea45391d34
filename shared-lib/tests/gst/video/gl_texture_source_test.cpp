#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"

#include <gst/app/app.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "gst/video/bridge/frame_support.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "shared_lib/utils/math/canvas_key.hpp"
#include "support/requirements.hpp"
#include "video_test_support.hpp"

namespace {

using namespace video_test;
using gst::video::bridge::GlTextureSource;
using gst::video::bridge::TextureSourceBehaviour;
using gst::video::bridge::VideoSettings;
using gst::video::bridge::VideoTextureKey;
using test_support::block_on;
using test_support::eventually;

using Bgra = std::array<std::uint8_t, 4>;

VideoSettings settings_of(std::uint32_t width, std::uint32_t height) {
    return VideoSettings{.width = width, .height = height, .framerate = 30.0, .bitrate = 8000};
}

VideoTextureKey key(std::string canvas, std::uint32_t device_id = 0) {
    return {.canvas_key = {.canvas_id = std::move(canvas)}, .source_id = "source", .device_id = device_id};
}

// What the source's "size" filter lets through from now on: the source
// changes its size by itself, as a camera can.
void change_size(const gst::video::bridge::VideoTextureSource& source, const char* caps) {
    auto bin = gst_test::child((*source.pipeline())->element(), "size");
    ASSERT_TRUE(bin);
    GstCaps* parsed = gst_caps_from_string(caps);
    g_object_set(bin.get(), "caps", parsed, nullptr);
    gst_caps_unref(parsed);
}

std::pair<std::uint32_t, std::uint32_t> stored_size(const gst::video::bridge::VideoTextureSource& source) {
    auto read = [](gst::video::bridge::SharedVideoSettings settings)
        -> boost::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> {
        auto guard = co_await settings->read();
        co_return std::pair(guard->width, guard->height);
    };
    return block_on(read(source.settings()));
}

std::vector<std::string> factories(GstElement* pipeline) {
    std::vector<std::string> names;
    // Sorted by the links, source first.
    GstIterator* it = gst_bin_iterate_sorted(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        names.insert(names.begin(), GST_OBJECT_NAME(gst_element_get_factory(element)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return names;
}

// What reaches a sink: the timestamps of its buffers, and its end of stream.
class SinkWatch {
public:
    explicit SinkWatch(GstElement* sink) {
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          on_item, this, nullptr);
        gst_object_unref(pad);
    }
    // The timestamps once the stream ended; nullopt when it did not in time.
    std::optional<std::vector<GstClockTime>> wait_for_end() {
        if (ended_.get_future().wait_for(shared_lib::utils::stretched(std::chrono::seconds(20))) !=
            std::future_status::ready)
            return std::nullopt;
        std::lock_guard lock(mutex_);
        return timestamps_;
    }

private:
    static GstPadProbeReturn on_item(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& self = *static_cast<SinkWatch*>(data);
        if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); GST_IS_BUFFER(buffer)) {
            std::lock_guard lock(self.mutex_);
            self.timestamps_.push_back(GST_BUFFER_PTS(buffer));
        } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info); event && GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
            self.ended_.set_value();
        }
        return GST_PAD_PROBE_OK;
    }
    std::mutex mutex_;
    std::vector<GstClockTime> timestamps_;
    std::promise<void> ended_;
};

// How many upstream events of one type reached an element's source pad.
class UpstreamEvents {
public:
    UpstreamEvents(GstElement* element, GstEventType type) : type_(type) {
        pad_ = gst_element_get_static_pad(element, "src");
        id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_event, this, nullptr);
    }
    ~UpstreamEvents() {
        gst_pad_remove_probe(pad_, id_);
        gst_object_unref(pad_);
    }
    UpstreamEvents(const UpstreamEvents&) = delete;
    UpstreamEvents& operator=(const UpstreamEvents&) = delete;
    int count() const { return count_.load(); }

private:
    static GstPadProbeReturn on_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& self = *static_cast<UpstreamEvents*>(data);
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == self.type_) ++self.count_;
        return GST_PAD_PROBE_OK;
    }
    GstEventType type_;
    GstPad* pad_ = nullptr;
    gulong id_ = 0;
    std::atomic<int> count_ = 0;
};

class GlTextureSourceTest : public VideoTest {
protected:
    bool cpu_conversion() const {
        return gst::video::bridge::detail::conversion_for(device_.adapter_info().name) ==
               gst::video::bridge::detail::Conversion::Cpu;
    }
    GlTextureSource make(const std::string& description, TextureSourceBehaviour behaviour, VideoSettings settings) {
        auto bin = source_bin(description);
        auto source =
            GlTextureSource::from_gst_element("camera-1", emitter_, bin.get(), settings, runtime_, behaviour, device_);
        EXPECT_TRUE(source) << source.error().message();
        return std::move(*source);
    }
    // Waits until the texture's pixel (x, y) has the colour.
    bool shows(const gpu::Texture& texture, Bgra colour, std::uint32_t x = 0, std::uint32_t y = 0) {
        return eventually([&] { return pixel(texture, x, y) == colour; });
    }
};

TEST_F(GlTextureSourceTest, SolidColourFramesReachEveryKeyedTexture) {
    auto source = make("videotestsrc is-live=true pattern=red", TextureSourceBehaviour::Static, settings_of(64, 48));
    auto first = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
    auto second = block_on(source.create_video_texture(key("main", 1), device_, device_.queue()));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->width, 64U);
    EXPECT_EQ(first->height, 48U);
    EXPECT_NE(first->texture, second->texture) << "keys differing only in device_id name two textures";
    EXPECT_FALSE(source.is_active());
    ASSERT_TRUE(block_on(source.activate()));
    EXPECT_TRUE(shows(first->texture, {0, 0, 255, 255}));
    EXPECT_TRUE(shows(second->texture, {0, 0, 255, 255}, 63, 47));
    EXPECT_TRUE(eventually([&] { return source.is_active(); }));
    ASSERT_TRUE(block_on(source.deactivate()));
    EXPECT_FALSE(source.is_active());
    EXPECT_TRUE(emitter_->updates().empty()) << "frames of the configured size announce nothing";
}

TEST_F(GlTextureSourceTest, ACapsChangeUpdatesTheSettingsAndNoticesEveryKey) {
    auto source =
        make("videotestsrc is-live=true pattern=blue ! capsfilter name=size caps=video/x-raw,width=64,height=48",
             TextureSourceBehaviour::MediaDriven, settings_of(1920, 1080));
    auto main = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
    auto preview = block_on(source.create_video_texture(key("preview"), device_, device_.queue()));
    ASSERT_TRUE(main && preview);
    EXPECT_EQ(main->width, 1920U);
    ASSERT_TRUE(block_on(source.activate()));

    auto first = emitter_->wait_for(2);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].id, key("main"));
    EXPECT_EQ(first[1].id, key("preview"));
    EXPECT_NE(first[0].key, first[1].key);
    for (const auto& update : first) EXPECT_EQ(std::pair(update.width, update.height), std::pair(64U, 48U));
    EXPECT_TRUE(shows(main->texture, {255, 0, 0, 255}));

    // The next caps: one notice per key again, and the settings follow.
    ASSERT_NO_FATAL_FAILURE(change_size(source, "video/x-raw,width=32,height=24"));
    auto all = emitter_->wait_for(4);
    ASSERT_EQ(all.size(), 4U);
    EXPECT_EQ(std::pair(all[3].width, all[3].height), std::pair(32U, 24U));
    EXPECT_EQ(stored_size(source), std::pair(32U, 24U));
}

TEST_F(GlTextureSourceTest, ACameraOpensAtItsConfiguredSizeAndGoesOnAtTheSizeItChangesTo) {
    // The source could make any size: the configured one is taken.
    auto source = make("videotestsrc is-live=true pattern=blue ! capsfilter name=size caps=video/x-raw",
                       TextureSourceBehaviour::Static, settings_of(64, 48));
    auto main = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
    ASSERT_TRUE(main);
    ASSERT_TRUE(block_on(source.activate()));
    EXPECT_TRUE(shows(main->texture, {255, 0, 0, 255}, 63, 47));
    EXPECT_TRUE(emitter_->updates().empty()) << "frames of the configured size announce nothing";

    // The camera changes its size by itself: frames go on at the new size.
    ASSERT_NO_FATAL_FAILURE(change_size(source, "video/x-raw,width=96,height=54"));
    auto updates = emitter_->wait_for(1);
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(std::pair(updates[0].width, updates[0].height), std::pair(96U, 54U));
    EXPECT_EQ(stored_size(source), std::pair(96U, 54U));
    EXPECT_TRUE(source.is_active());
}

// The programme's texture takes each frame as it is; a preview's is at most
// the preview box and takes each frame whole, scaled down into it, also once
// the frames changed their size while streaming (the preview keeps its
// texture until a new one is asked for). Compared at the middles of the test
// pattern's seven upper bars, where scaling changes no colour.
TEST_F(GlTextureSourceTest, APreviewTakesEachFrameWholeAlsoAfterItsSizeChanged) {
    auto source = make(
        "videotestsrc is-live=true pattern=smpte ! capsfilter name=size "
        "caps=video/x-raw,format=RGBA,width=1280,height=720",
        TextureSourceBehaviour::MediaDriven, settings_of(1280, 720));
    auto programme = block_on(source.create_video_texture(key(std::string(shared_lib::utils::math::kMainCanvasId)),
                                                          device_, device_.queue()));
    auto preview = block_on(source.create_video_texture(key("sourcesPanel"), device_, device_.queue()));
    ASSERT_TRUE(programme && preview);
    EXPECT_EQ(std::pair(programme->texture.width(), programme->texture.height()), std::pair(1280U, 720U));
    EXPECT_EQ(std::pair(preview->texture.width(), preview->texture.height()), std::pair(640U, 360U));
    EXPECT_EQ(std::pair(preview->width, preview->height), std::pair(1280U, 720U)) << "the frames' size is handed out";
    ASSERT_TRUE(block_on(source.activate()));

    // The frame of `frame_width` fills the preview and sits 1:1 at the
    // programme texture's top left.
    const auto bars_match = [&](std::uint32_t frame_width) {
        return eventually([&] {
            auto small = device_.read_texture(preview->texture);
            auto full = device_.read_texture(programme->texture);
            if (!small || !full) return false;
            for (int bar = 0; bar < 7; ++bar) {
                const auto middle = [&](std::uint32_t width) {
                    return static_cast<std::uint32_t>((static_cast<double>(bar) + 0.5) * width / 7);
                };
                const std::uint32_t y = 60;
                const auto* shown = small->data() + (std::size_t{y} * 640 + middle(640)) * 4;
                const auto* framed =
                    full->data() + (std::size_t{y * frame_width / 640} * 1280 + middle(frame_width)) * 4;
                if (std::to_integer<int>(shown[3]) != 255) return false;  // no frame yet
                for (int c = 0; c < 4; ++c) {
                    if (std::abs(std::to_integer<int>(shown[c]) - std::to_integer<int>(framed[c])) > 3) return false;
                }
            }
            return true;
        });
    };
    EXPECT_TRUE(bars_match(1280));
    ASSERT_NO_FATAL_FAILURE(change_size(source, "video/x-raw,format=RGBA,width=960,height=540"));
    auto updates = emitter_->wait_for(2);
    ASSERT_EQ(updates.size(), 2U);
    EXPECT_EQ(std::pair(updates[1].width, updates[1].height), std::pair(960U, 540U));
    EXPECT_TRUE(bars_match(960)) << "the preview's texture takes the frames of the new size whole";
    ASSERT_TRUE(block_on(source.deactivate()));
}

// A live picture handed from its streaming thread to the upload: when the
// upload is held up (the consumer stalls) and then resumes, the texture goes
// on from the newest frame, not through the frames that came meanwhile, and
// the sink hands each on without waiting for the clock.
TEST_F(GlTextureSourceTest, AStalledUploadResumesFromTheNewestFrame) {
    constexpr int kFrames = 20;
    for (auto behaviour : {TextureSourceBehaviour::Static, TextureSourceBehaviour::GraphDriven}) {
        SCOPED_TRACE(gst::video::bridge::debug_name(behaviour));
        auto source = make(
            "appsrc name=frames is-live=true format=time caps=video/x-raw,format=RGBA,width=64,height=48,"
            "framerate=30/1",
            behaviour, settings_of(64, 48));
        auto texture = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
        ASSERT_TRUE(texture);
        ASSERT_TRUE(block_on(source.activate()));
        auto frames = gst_test::child((*source.pipeline())->element(), "frames");
        ASSERT_TRUE(frames);
        const auto seen = gst_test::frames_after_a_stall(frames.get(), source.app_sink(), kFrames, 64 * 48 * 4);
        ASSERT_FALSE(seen.empty()) << "the newest frame never reached the texture";
        // The frame the upload held, at most one that was on its way, the newest.
        EXPECT_LE(seen.size(), 3U);
        // Frame i is filled with the byte i: the texture shows the newest.
        const auto last = static_cast<std::uint8_t>(kFrames - 1);
        EXPECT_TRUE(shows(texture->texture, {last, last, last, last}));
        ASSERT_TRUE(block_on(source.deactivate()));
    }
}

// The renderer that draws a texture is told of each frame once the texture
// holds it, so that it can draw the frame at once; the renderer of a texture
// nobody shows any more is told nothing.
TEST_F(GlTextureSourceTest, TheRendererIsToldOfEachFrameOnceItsTextureHoldsIt) {
    constexpr std::size_t kBytes = 64 * 48 * 4;
    auto source = make(
        "appsrc name=frames is-live=true format=time caps=video/x-raw,format=RGBA,width=64,height=48,framerate=30/1",
        TextureSourceBehaviour::Static, settings_of(64, 48));
    auto drawn = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
    auto hidden = block_on(source.create_video_texture(key("preview"), device_, device_.queue()));
    ASSERT_TRUE(drawn && hidden);
    struct Told {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::uint64_t> versions;  // the drawn texture's, as each notice came
        int hidden = 0;
    };
    auto told = std::make_shared<Told>();
    const gpu::Texture texture = drawn->texture;
    drawn->demand->listen_for_frames(std::make_shared<const std::function<void()>>([told, texture] {
        std::lock_guard lock(told->mutex);
        told->versions.push_back(texture.content_version());
        told->changed.notify_all();
    }));
    hidden->demand->listen_for_frames(std::make_shared<const std::function<void()>>([told] {
        std::lock_guard lock(told->mutex);
        ++told->hidden;
    }));
    hidden->demand->release();
    ASSERT_TRUE(block_on(source.activate()));
    auto frames = gst_test::child((*source.pipeline())->element(), "frames");
    ASSERT_TRUE(frames);
    for (std::size_t i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        const auto before = drawn->texture.content_version();
        const auto value = static_cast<std::uint8_t>(60 * i);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kBytes, nullptr);
        gst_buffer_memset(buffer, 0, value, kBytes);
        // A frame interval apart, as a camera's: the source keeps to its rate.
        GST_BUFFER_PTS(buffer) = i * 34 * GST_MSECOND;
        GST_BUFFER_DURATION(buffer) = 34 * GST_MSECOND;
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(frames.get()), buffer), GST_FLOW_OK);
        std::unique_lock lock(told->mutex);
        ASSERT_TRUE(told->changed.wait_for(lock, shared_lib::utils::stretched(std::chrono::seconds(20)), [&] {
            return told->versions.size() >= i;
        })) << "the renderer was not told of the frame";
        EXPECT_GT(told->versions[i - 1], before) << "told before the texture held the frame";
        lock.unlock();
        // Read at once: the frame is there when the renderer is told.
        EXPECT_TRUE(pixel(drawn->texture, 0, 0) == (Bgra{value, value, value, value}));
    }
    {
        std::lock_guard lock(told->mutex);
        EXPECT_EQ(told->versions.size(), 4U) << "one notice a frame";
        EXPECT_EQ(told->hidden, 0) << "a texture nobody shows took frames";
    }
    ASSERT_TRUE(block_on(source.deactivate()));
}

TEST_F(GlTextureSourceTest, FourKMediaNegotiates) {
    auto caps = gst::video::bridge::texture_source_caps(settings_of(1920, 1080), TextureSourceBehaviour::MediaDriven);
    GstCaps* uhd =
        gst_caps_from_string("video/x-raw(memory:GLMemory),format=RGBA,width=3840,height=2160,framerate=25/1");
    EXPECT_TRUE(gst_caps_can_intersect(caps, uhd));
    gst_caps_unref(uhd);
    gst_caps_unref(caps);
}

TEST_F(GlTextureSourceTest, ChainsFollowTheBehaviour) {
    struct Case {
        TextureSourceBehaviour behaviour;
        std::vector<std::string> after_source;
        bool start_time_disabled;
    };
    const Case cases[] = {
        {TextureSourceBehaviour::Static,
         {"queue", "videorate", "glupload", "glcolorconvert", "capsfilter", "appsink"},
         false},
        {TextureSourceBehaviour::MediaDriven,
         {"queue", "videorate", "glupload", "glcolorconvert", "capsfilter", "appsink"},
         false},
        {TextureSourceBehaviour::GraphDriven,
         {"queue", "videoscale", "capsfilter", "glupload", "glcolorconvert", "capsfilter", "appsink"},
         true},
    };
    for (auto c : cases) {
        if (cpu_conversion()) c.after_source.insert(c.after_source.end() - 4, {"videoconvert", "capsfilter"});
        auto test_source = gst_element_factory_make("videotestsrc", nullptr);
        gst_object_ref_sink(test_source);
        auto source = GlTextureSource::from_gst_element("cam era", emitter_, test_source, settings_of(64, 48), runtime_,
                                                        c.behaviour, device_);
        gst_object_unref(test_source);
        ASSERT_TRUE(source) << source.error().message();
        GstElement* pipeline = (*source->pipeline())->element();
        EXPECT_EQ((*source->pipeline())->name(), "cam_era::gl-pipeline");
        auto names = factories(pipeline);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "videotestsrc");
        EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()), c.after_source)
            << gst::video::bridge::debug_name(c.behaviour);
        EXPECT_EQ(gst_element_get_start_time(pipeline) == GST_CLOCK_TIME_NONE, c.start_time_disabled);
        EXPECT_EQ(source->as_screen_capture_updatable(), nullptr);
    }
}

// Static and media-driven sources hold frames to the configured rate by
// dropping: a faster source loses the frames between two slots, a slower one
// keeps its own rate, and no frame reaches the texture twice.
TEST_F(GlTextureSourceTest, TheConfiguredRateDropsFramesAndNeverRepeatsThem) {
    struct Case {
        TextureSourceBehaviour behaviour;
        const char* source_rate;
        int source_frames;
        std::size_t frames_at_texture;
    };
    const Case cases[] = {
        {TextureSourceBehaviour::Static, "60/1", 30, 15},      {TextureSourceBehaviour::Static, "15/1", 10, 10},
        {TextureSourceBehaviour::Static, "30/1", 12, 12},      {TextureSourceBehaviour::MediaDriven, "60/1", 30, 15},
        {TextureSourceBehaviour::MediaDriven, "15/1", 10, 10},
    };
    for (const auto& c : cases) {
        auto source = make(fmt::format("videotestsrc num-buffers={} ! capsfilter caps=video/x-raw,width=64,height=48,"
                                       "framerate={}",
                                       c.source_frames, c.source_rate),
                           c.behaviour, settings_of(64, 48));
        auto texture = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
        ASSERT_TRUE(texture);
        g_object_set(source.app_sink(), "sync", FALSE, nullptr);
        SinkWatch watch(source.app_sink());
        logging::LogCapture logs;
        ASSERT_TRUE(block_on(source.activate()));
        auto timestamps = watch.wait_for_end();
        ASSERT_TRUE(timestamps) << "no end of stream";
        EXPECT_EQ(timestamps->size(), c.frames_at_texture) << c.source_rate;
        EXPECT_TRUE(std::adjacent_find(timestamps->begin(), timestamps->end(), [](auto a, auto b) { return a >= b; }) ==
                    timestamps->end())
            << "a frame was repeated";
        EXPECT_FALSE(logs.contains("Failed to synchronize texture"));
        ASSERT_TRUE(block_on(source.deactivate()));
    }
}

// On a software renderer frames reach the upload as RGBA whatever the source
// offers, so GL does no colour conversion; padded formats go up as RGBx (their
// padding would otherwise become alpha) and GL only makes them opaque.
// Choosing that format never asks the source to negotiate again: its caps
// query then crossed glupload while glupload took the new caps, which
// crashed it now and then.
TEST_F(GlTextureSourceTest, SoftwareRenderersUploadRgba) {
    if (!cpu_conversion()) GTEST_SKIP() << "the renderer converts on the GPU";
    struct Case {
        TextureSourceBehaviour behaviour;
        const char* source_format;
        const char* uploaded;
    };
    const Case cases[] = {
        {TextureSourceBehaviour::Static, "I420", "RGBA"},
        {TextureSourceBehaviour::GraphDriven, "I420", "RGBA"},
        {TextureSourceBehaviour::MediaDriven, "ARGB64", "RGBA"},
        {TextureSourceBehaviour::Static, "BGRx", "RGBx"},
    };
    for (const auto& [behaviour, source_format, uploaded] : cases) {
        auto source = make(fmt::format("videotestsrc name=camera num-buffers=2 pattern=red ! capsfilter "
                                       "caps=video/x-raw,format={}",
                                       source_format),
                           behaviour, settings_of(64, 48));
        auto texture = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
        ASSERT_TRUE(texture);
        SinkWatch watch(source.app_sink());
        auto camera = gst_test::child((*source.pipeline())->element(), "camera");
        ASSERT_TRUE(camera);
        UpstreamEvents asked(camera.get(), GST_EVENT_RECONFIGURE);
        ASSERT_TRUE(block_on(source.activate()));
        ASSERT_TRUE(watch.wait_for_end());
        EXPECT_EQ(asked.count(), 0) << source_format << ": the camera was asked to negotiate again";
        GstElement* upload = nullptr;
        GstIterator* it = gst_bin_iterate_elements(GST_BIN((*source.pipeline())->element()));
        GValue item = G_VALUE_INIT;
        while (upload == nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            if (std::string_view(GST_OBJECT_NAME(gst_element_get_factory(element))) == "glupload") upload = element;
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        ASSERT_NE(upload, nullptr);
        GstPad* pad = gst_element_get_static_pad(upload, "sink");
        GstCaps* caps = gst_pad_get_current_caps(pad);
        ASSERT_NE(caps, nullptr);
        EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "format"), uploaded) << source_format;
        EXPECT_TRUE(gst_caps_features_is_equal(gst_caps_get_features(caps, 0), GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY));
        gst_caps_unref(caps);
        gst_object_unref(pad);
        // Red through I420 and back: within the rounding of 8-bit YUV.
        auto near_red = [&] {
            auto p = pixel(texture->texture, 0, 0);
            return p && (*p)[0] <= 4 && (*p)[1] <= 4 && (*p)[2] >= 250 && (*p)[3] == 255;
        };
        EXPECT_TRUE(eventually(near_red))
            << "the converted frame is not red: " << testing::PrintToString(pixel(texture->texture, 0, 0));
        // The frame the texture shows is kept as it was in memory, for the
        // work that runs on the CPU beside it.
        ASSERT_NE(texture->frames, nullptr);
        const auto frame = texture->frames->latest();
        ASSERT_TRUE(frame) << source_format;
        EXPECT_GE(frame->sequence, 1U);
        // The media's own size where the source does not scale.
        const std::uint32_t w = behaviour == TextureSourceBehaviour::MediaDriven ? 320 : 64;
        const std::uint32_t h = behaviour == TextureSourceBehaviour::MediaDriven ? 240 : 48;
        EXPECT_EQ(frame->width, w) << source_format;
        EXPECT_EQ(frame->height, h) << source_format;
        EXPECT_GE(frame->stride, w * 4);
        EXPECT_FALSE(frame->blue_first);
        EXPECT_GE(frame->pixels[0], 250) << source_format;
        EXPECT_LE(frame->pixels[1], 4) << source_format;
        EXPECT_LE(frame->pixels[std::size_t{h - 1} * frame->stride + (w - 1) * 4 + 2], 4) << source_format;
        ASSERT_TRUE(block_on(source.deactivate()));
    }
}

TEST_F(GlTextureSourceTest, FileChannelSourceReadsTheInterChannel) {
    auto source = GlTextureSource::from_file_channel("file", emitter_, settings_of(64, 48), runtime_, "abc", device_);
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_EQ(source->behaviour(), TextureSourceBehaviour::MediaDriven);
    auto names = factories((*source->pipeline())->element());
    ASSERT_GE(names.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"intervideosrc", "queue", "videorate"}));
    GstIterator* it = gst_bin_iterate_sources(GST_BIN((*source->pipeline())->element()));
    GValue item = G_VALUE_INIT;
    ASSERT_EQ(gst_iterator_next(it, &item), GST_ITERATOR_OK);
    auto* src = GST_ELEMENT(g_value_get_object(&item));
    gchar* channel = nullptr;
    gboolean do_timestamp = FALSE;
    guint64 timeout = 0;
    g_object_get(src, "channel", &channel, "do-timestamp", &do_timestamp, "timeout", &timeout, nullptr);
    EXPECT_STREQ(channel, "abc");
    EXPECT_TRUE(do_timestamp);
    EXPECT_EQ(timeout, 18446744073709551615ULL);
    g_free(channel);
    g_value_unset(&item);
    gst_iterator_free(it);
}

TEST_F(GlTextureSourceTest, GraphDrivenSettingsResizeTheRunningChain) {
    auto source =
        make("videotestsrc is-live=true pattern=green", TextureSourceBehaviour::GraphDriven, settings_of(64, 48));
    // Shown somewhere: a source whose textures nobody shows uploads nothing.
    auto shown = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
    ASSERT_TRUE(shown);
    ASSERT_TRUE(block_on(source.activate()));
    auto last_size = [&]() -> std::pair<int, int> {
        GstSample* sample = nullptr;
        g_object_get(source.app_sink(), "last-sample", &sample, nullptr);
        if (sample == nullptr) return {0, 0};
        std::pair<int, int> size{gst_test::caps_int(sample, "width"), gst_test::caps_int(sample, "height")};
        gst_sample_unref(sample);
        return size;
    };
    ASSERT_TRUE(eventually([&] { return last_size() == std::pair(64, 48); }));
    logging::LogCapture logs;
    ASSERT_TRUE(block_on(source.set_video_settings(settings_of(32, 24))));
    EXPECT_TRUE(eventually([&] { return last_size() == std::pair(32, 24); })) << "a caps filter kept the old size";
    EXPECT_TRUE(logs.contains("Updated camera-1 video settings: VideoSettings {"));

    // Media-driven sources keep their settings.
    auto media = make("videotestsrc", TextureSourceBehaviour::MediaDriven, settings_of(64, 48));
    ASSERT_TRUE(block_on(media.set_video_settings(settings_of(32, 24))));
    EXPECT_EQ(stored_size(media), std::pair(64U, 48U));
}

TEST_F(GlTextureSourceTest, TexturesAreRefusedForAZeroSizeOrAnotherShareGroup) {
    auto zero = make("videotestsrc", TextureSourceBehaviour::MediaDriven, settings_of(0, 0));
    auto refused = block_on(zero.create_video_texture(key("main"), device_, device_.queue()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Cannot create a video texture of 0x0 for camera-1");

    auto other_instance = gpu::Instance::create();
    ASSERT_TRUE(other_instance);
    auto stranger = other_instance->request_adapter()->request_device({.label = "stranger"});
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(device_.attach());  // the stranger took the thread
    auto source = make("videotestsrc", TextureSourceBehaviour::MediaDriven, settings_of(64, 48));
    auto foreign = block_on(source.create_video_texture(key("main"), *stranger, stranger->queue()));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "The device does not share textures with the texture source camera-1");
    EXPECT_FALSE(block_on(source.create_video_texture(key("main"), gpu::Device(), device_.queue())));
}

TEST_F(GlTextureSourceTest, AnEqualKeyReplacesItsTextureAndCopiesShareTheSource) {
    auto source = make("videotestsrc is-live=true pattern=white", TextureSourceBehaviour::Static, settings_of(16, 16));
    auto copy = source.dyn_clone();
    auto old_texture = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
    auto new_texture = block_on(copy->create_video_texture(key("main"), device_, device_.queue()));
    ASSERT_TRUE(old_texture && new_texture);
    EXPECT_EQ(source.settings(), copy->settings());
    ASSERT_TRUE(block_on(copy->activate()));
    EXPECT_TRUE(shows(new_texture->texture, {255, 255, 255, 255}));
    EXPECT_TRUE(source.is_active()) << "one pipeline behind both copies";
    EXPECT_NE(pixel(old_texture->texture, 0, 0), (Bgra{255, 255, 255, 255})) << "the replaced texture is not updated";
}

// A texture the renderer stops showing takes no more frames while the
// others go on; with none shown nothing is converted or uploaded at all
// (the sink sees no frame while the camera makes them); a texture shown
// again takes the camera's next frames; one that is published elsewhere
// (pinned) takes every frame whether drawn or not.
TEST_F(GlTextureSourceTest, OnlyTexturesTheRendererShowsTakeFramesAndNothingIsUploadedForNone) {
    auto source =
        make("videotestsrc name=camera is-live=true pattern=ball ! capsfilter caps=video/x-raw,framerate=30/1",
             TextureSourceBehaviour::Static, settings_of(64, 48));
    auto drawn = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
    auto hidden = block_on(source.create_video_texture(key("preview"), device_, device_.queue()));
    ASSERT_TRUE(drawn && hidden);
    ASSERT_TRUE(drawn->demand && hidden->demand) << "the source asks which of its textures are shown";
    EXPECT_TRUE(source.any_shown()) << "a new texture is shown until a frame is drawn without it";
    auto made = gst_test::child((*source.pipeline())->element(), "camera");
    ASSERT_TRUE(made);
    auto sink_pad = gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(source.app_sink(), "sink"));
    gst_test::BufferCount uploaded(sink_pad.get());
    ASSERT_TRUE(block_on(source.activate()));
    const auto version = [](const auto& t) { return t->texture.content_version(); };
    ASSERT_TRUE(eventually([&] { return version(drawn) > 2 && version(hidden) > 2; }));

    // A frame drawn with the first texture only.
    drawn->demand->mark();
    drawn->demand->settle();
    EXPECT_TRUE(hidden->demand->settle()) << "the change is reported";
    const auto hidden_at = version(hidden);
    const auto drawn_at = version(drawn);
    ASSERT_TRUE(eventually([&] { return version(drawn) >= drawn_at + 10; }));
    // One frame may have been on its way when the texture was hidden.
    EXPECT_LE(version(hidden), hidden_at + 1);

    // Neither is shown: the frames stop before the upload.
    drawn->demand->settle();
    EXPECT_FALSE(source.any_shown());
    auto made_pad = gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(made.get(), "src"));
    gst_test::BufferCount counted(made_pad.get());
    const auto sink_at = uploaded.seen();
    ASSERT_TRUE(counted.wait_more(15)) << "the camera goes on making frames";
    EXPECT_LE(uploaded.seen(), sink_at + 2) << "frames nobody shows were uploaded";

    // Shown again: the next frames arrive.
    hidden->demand->mark();
    EXPECT_TRUE(hidden->demand->settle());
    const auto shown_at = version(hidden);
    EXPECT_TRUE(eventually([&] { return version(hidden) >= shown_at + 3; }));

    // Published: pinned shown, drawn or not.
    drawn->demand->pin();
    drawn->demand->settle();
    const auto pinned_at = version(drawn);
    EXPECT_TRUE(eventually([&] { return version(drawn) >= pinned_at + 3; }));
    ASSERT_TRUE(block_on(source.deactivate()));
}

// A texture whose frames the renderer reads only in memory (the virtual
// background's CPU path draws its own composite in the camera's place)
// takes no upload: the frames reach the tap, and the renderer is told of
// each, but the sink and the texture see none. A frame of a new size still
// goes through, so that the size is noted and told; once the texture is
// shown again its frames are uploaded again.
TEST_F(GlTextureSourceTest, FramesReadOnlyInMemoryAreNotUploaded) {
    if (!cpu_conversion()) GTEST_SKIP() << "the renderer converts on the GPU: no frames in memory";
    auto source = make("videotestsrc is-live=true pattern=ball ! capsfilter name=size caps=video/x-raw,framerate=30/1",
                       TextureSourceBehaviour::Static, settings_of(64, 48));
    auto camera = block_on(source.create_video_texture(key("main"), device_, device_.queue()));
    ASSERT_TRUE(camera);
    ASSERT_NE(camera->frames, nullptr);
    std::atomic<int> told = 0;
    camera->demand->listen_for_frames(std::make_shared<const std::function<void()>>([&told] { ++told; }));
    auto sink_pad = gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(source.app_sink(), "sink"));
    gst_test::BufferCount uploaded(sink_pad.get());
    ASSERT_TRUE(block_on(source.activate()));
    const auto tapped = [&] {
        const auto frame = camera->frames->latest();
        return frame ? frame->sequence : 0;
    };
    ASSERT_TRUE(eventually([&] { return camera->texture.content_version() > 2; }));

    // A frame drawn from the frames in memory alone.
    camera->demand->mark_read_in_memory();
    camera->demand->settle();
    EXPECT_FALSE(camera->demand->shown());
    ASSERT_TRUE(camera->demand->read_in_memory());
    const auto sink_at = uploaded.seen();
    const auto version_at = camera->texture.content_version();
    const auto tapped_at = tapped();
    const int told_at = told;
    ASSERT_TRUE(eventually([&] { return tapped() >= tapped_at + 10; })) << "the frames stopped reaching memory";
    // One frame may have been on its way to the sink.
    EXPECT_LE(uploaded.seen(), sink_at + 1) << "frames read only in memory were uploaded";
    EXPECT_LE(camera->texture.content_version(), version_at + 1) << "frames read only in memory were uploaded";
    EXPECT_GE(told - told_at, 9) << "the renderer is told of the frames in memory";
    const auto frame = camera->frames->latest();
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::pair(frame->width, frame->height), std::pair(64U, 48U));

    // The camera changes its size: the new size is noted and told.
    ASSERT_NO_FATAL_FAILURE(change_size(source, "video/x-raw,width=96,height=54,framerate=30/1"));
    auto updates = emitter_->wait_for(1);
    ASSERT_EQ(updates.size(), 1U) << "a new size read only in memory was not told";
    EXPECT_EQ(std::pair(updates[0].width, updates[0].height), std::pair(96U, 54U));
    EXPECT_EQ(stored_size(source), std::pair(96U, 54U));
    ASSERT_TRUE(eventually([&] {
        const auto resized = camera->frames->latest();
        return resized && resized->width == 96U;
    }));
    const auto resized_at = uploaded.seen();
    const auto resized_tapped = tapped();
    ASSERT_TRUE(eventually([&] { return tapped() >= resized_tapped + 5; }));
    EXPECT_LE(uploaded.seen(), resized_at + 1) << "only the first frame of the new size is uploaded";

    // Shown again: the frames are uploaded again.
    camera->demand->mark();
    camera->demand->settle();
    EXPECT_FALSE(camera->demand->read_in_memory());
    EXPECT_TRUE(uploaded.wait_more(5));
    ASSERT_TRUE(block_on(source.deactivate()));
}

TEST(EglContextTest, IsCurrentOnOneThreadAtATimeAndReleasedAfterUse) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
    auto instance = gpu::Instance::create();
    if (!instance) QUILLMOOR_MISSING(test_support::Component::Gpu, instance.error().message());
    auto device = instance->request_adapter()->request_device({.label = "renderer"});
    ASSERT_TRUE(device);
    auto context = gst::video::gl_interop::EglContext::create(*device, "shared");
    ASSERT_TRUE(context) << context.error().message();
    std::atomic<int> inside = 0;
    std::atomic<int> overlaps = 0;
    std::atomic<int> failures = 0;
    auto use = [&] {
        for (int i = 0; i < 50; ++i) {
            auto used = context->with_current([&](const gpu::Device& d) -> AppResult<void> {
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                if (d.owner_thread() != std::this_thread::get_id()) failures.fetch_add(1);
                inside.fetch_sub(1);
                return {};
            });
            if (!used) failures.fetch_add(1);
        }
    };
    std::thread a(use), b(use);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // A failing use still releases the context.
    auto failed = context->with_current([](const gpu::Device&) -> AppResult<void> {
        return std::unexpected(errors::application::create_graphics_error(ErrorCode::Error, "refused"));
    });
    EXPECT_FALSE(failed);
    std::thread([&] {
        EXPECT_TRUE(context->with_current([](const gpu::Device&) -> AppResult<void> { return {}; }));
    }).join();
}

}  // namespace
