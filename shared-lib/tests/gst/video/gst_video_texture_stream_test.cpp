#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"

#include <gst/app/app.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "gpu/solid_draw.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/logging/log.hpp"
#include "video_test_support.hpp"

namespace {

using namespace video_test;
using gst::video::bridge::GstVideoTextureStream;
using media_stream::MediaStreamKind;
using media_stream::MediaTrackKey;
using test_support::block_on;

MediaTrackKey track(std::string name) {
    return {.name = std::move(name), .client_id = "client", .kind = MediaStreamKind::Video};
}

class TextureStreamTest : public VideoTest {
protected:
    // A texture filled with one B, G, R, A colour by the renderer.
    gpu::Texture filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> bgra) {
        auto texture = device_.create_texture({.label = "programme",
                                               .size = {width, height, 1},
                                               .format = gpu::TextureFormat::Bgra8Unorm,
                                               .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst |
                                                        gpu::TextureUsage::RenderAttachment});
        EXPECT_TRUE(texture);
        fill(*texture, bgra);
        return *texture;
    }
    // Writes the colour over the whole texture and waits until it is there.
    void fill(const gpu::Texture& texture, std::array<std::uint8_t, 4> bgra) {
        const auto width = texture.width();
        const auto height = texture.height();
        std::vector<std::uint8_t> pixels;
        for (std::uint32_t i = 0; i < width * height; ++i) pixels.insert(pixels.end(), bgra.begin(), bgra.end());
        EXPECT_TRUE(device_.queue().write_texture({.texture = texture}, std::as_bytes(std::span(pixels)),
                                                  {.bytes_per_row = width * 4, .rows_per_image = height},
                                                  {width, height, 1}));
        EXPECT_TRUE(device_.queue().wait_idle());
    }
    // A stream of `texture` read on the frames `frames` tells of, playing
    // into the appsink `out` of `consumer`, its first frame (read at once)
    // pulled into `first`.
    struct ToldStream {
        std::unique_ptr<GstVideoTextureStream> stream;
        gst::GstRef<GstElement> consumer;
        gst::GstRef<GstElement> out;
        std::array<std::uint8_t, 4> first{};
    };
    std::optional<ToldStream> told_stream(const std::string& name, const gpu::Texture& texture,
                                          const std::shared_ptr<gst::video::bridge::TextureDemand>& frames,
                                          std::chrono::nanoseconds limit) {
        auto stream = GstVideoTextureStream::create(track(name), texture, device_, frames, limit);
        if (!stream) {
            ADD_FAILURE() << stream.error().message();
            return std::nullopt;
        }
        ToldStream told{std::move(*stream),
                        gst_test::launch("quillmoorintersrc producer-name=\"" + track(name).to_string() +
                                         "\" ! appsink name=out sync=false")};
        told.out = gst_test::child(told.consumer.get(), "out");
        if (!gst_test::play(told.consumer.get()) || !block_on(told.stream->activate())) {
            ADD_FAILURE() << "the stream " << name << " did not start";
            return std::nullopt;
        }
        GstSample* first = gst_test::pull(told.out.get());
        if (first == nullptr) {
            ADD_FAILURE() << "no first frame of " << name;
            return std::nullopt;
        }
        told.first = first_pixel(first);
        gst_sample_unref(first);
        return told;
    }
    static std::array<std::uint8_t, 4> first_pixel(GstSample* sample) {
        GstMapInfo info;
        std::array<std::uint8_t, 4> pixel{};
        if (gst_buffer_map(gst_sample_get_buffer(sample), &info, GST_MAP_READ)) {
            std::copy_n(info.data, 4, pixel.begin());
            gst_buffer_unmap(gst_sample_get_buffer(sample), &info);
        }
        return pixel;
    }
};

TEST_F(TextureStreamTest, FramesReachAnIntersrcWithPixelsAndRunningTimes) {
    auto stream = GstVideoTextureStream::create(track("programme"), filled(32, 16, {10, 20, 30, 255}), device_);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ((*stream)->pipeline()->name(), "video_texture_stream::" + track("programme").to_string());
    auto consumer = gst_test::launch("quillmoorintersrc producer-name=\"" + track("programme").to_string() +
                                     "\" ! appsink name=out sync=false");
    auto out = gst_test::child(consumer.get(), "out");
    auto clock = gst::shared_clock();
    ASSERT_TRUE(clock);
    const GstClockTime started = gst_clock_get_time(clock.get());
    ASSERT_TRUE(gst_test::play(consumer.get()));
    ASSERT_TRUE(block_on((*stream)->activate()));

    GstClockTime previous = 0;
    for (int i = 0; i < 3; ++i) {
        GstSample* sample = gst_test::pull(out.get());
        ASSERT_NE(sample, nullptr) << "no frame " << i;
        const GstClockTime pulled = gst_clock_get_time(clock.get());
        EXPECT_EQ(gst_test::caps_int(sample, "width"), 32);
        EXPECT_EQ(gst_test::caps_int(sample, "height"), 16);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo info;
        ASSERT_TRUE(gst_buffer_map(buffer, &info, GST_MAP_READ));
        ASSERT_EQ(info.size, 32U * 16U * 4U);
        EXPECT_EQ(std::vector<std::uint8_t>(info.data, info.data + 4), (std::vector<std::uint8_t>{10, 20, 30, 255}));
        EXPECT_EQ(std::vector<std::uint8_t>(info.data + info.size - 4, info.data + info.size),
                  (std::vector<std::uint8_t>{10, 20, 30, 255}));
        gst_buffer_unmap(buffer, &info);
        // Running time on the shared clock: the clock's time at the push
        // minus the base time, so between the start and the pull.
        const GstClockTime base = gst_element_get_base_time((*stream)->app_src());
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
        EXPECT_GE(pts + base, started);
        EXPECT_LE(pts + base, pulled);
        EXPECT_GT(pts, previous);
        // One frame of the stream's 30 a second apart: the read-back keeps
        // to the stream's rate however fast the consumer takes frames.
        if (i > 0) {
            EXPECT_GE(pts - previous, GST_SECOND / 30 - 1);
        }
        previous = pts;
        gst_sample_unref(sample);
    }
    gst_test::stop(consumer.get());
}

// The memory of each buffer that reaches an element's sink pad.
class BufferMemories {
public:
    explicit BufferMemories(GstElement* element) : pad_(gst_element_get_static_pad(element, "sink")) {
        id_ = gst_pad_add_probe(
            pad_, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto& self = *static_cast<BufferMemories*>(data);
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                std::lock_guard lock(self.mutex_);
                self.memories_.push_back(gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr);
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
    }
    ~BufferMemories() {
        gst_pad_remove_probe(pad_, id_);
        gst_object_unref(pad_);
    }
    BufferMemories(const BufferMemories&) = delete;
    BufferMemories& operator=(const BufferMemories&) = delete;
    std::vector<const void*> seen() const {
        std::lock_guard lock(mutex_);
        return memories_;
    }

private:
    GstPad* pad_;
    gulong id_ = 0;
    mutable std::mutex mutex_;
    std::vector<const void*> memories_;
};

// While no consumer takes the stream, its texture is not read back: the
// stream keeps its pace with the last frame read (the same memory each
// time). A consumer that then plays receives the texture as it is now.
TEST_F(TextureStreamTest, NothingIsReadBackWhileNoConsumerTakesTheStream) {
    auto texture = filled(32, 16, {10, 20, 30, 255});
    auto stream = GstVideoTextureStream::create(track("unwatched"), texture, device_);
    ASSERT_TRUE(stream) << stream.error().message();
    BufferMemories pushed((*stream)->inter_sink());
    ASSERT_TRUE(block_on((*stream)->activate()));
    ASSERT_TRUE(test_support::eventually([&] { return pushed.seen().size() >= 10; })) << "the stream keeps its pace";
    const auto seen = pushed.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.front()), static_cast<long>(seen.size()))
        << "a frame nobody takes was read back";

    std::vector<std::uint8_t> green;
    for (int i = 0; i < 32 * 16; ++i) green.insert(green.end(), {0, 200, 0, 255});
    ASSERT_TRUE(device_.queue().write_texture({.texture = texture}, std::as_bytes(std::span(green)),
                                              {.bytes_per_row = 32 * 4, .rows_per_image = 16}, {32, 16, 1}));
    ASSERT_TRUE(device_.queue().submit({}));
    ASSERT_TRUE(device_.queue().wait_idle());
    auto consumer = gst_test::launch("quillmoorintersrc producer-name=\"" + track("unwatched").to_string() +
                                     "\" ! appsink name=out sync=false");
    auto out = gst_test::child(consumer.get(), "out");
    ASSERT_TRUE(gst_test::play(consumer.get()));
    bool fresh = false;
    // The frames queued ahead when the consumer started (up to a second's
    // worth of these small ones) are the old picture.
    for (int i = 0; i < 60 && !fresh; ++i) {
        GstSample* sample = gst_test::pull(out.get());
        ASSERT_NE(sample, nullptr) << "no frame " << i;
        GstMapInfo info;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        ASSERT_TRUE(gst_buffer_map(buffer, &info, GST_MAP_READ));
        fresh = std::vector<std::uint8_t>(info.data, info.data + 4) == std::vector<std::uint8_t>{0, 200, 0, 255};
        gst_buffer_unmap(buffer, &info);
        gst_sample_unref(sample);
    }
    EXPECT_TRUE(fresh) << "the consumer got the texture as it was before it played";
    gst_test::stop(consumer.get());
    ASSERT_TRUE(block_on((*stream)->deactivate()));
}

// A frame is read from the texture when it is due, and stamped with that
// time: a frame stamped after a draw shows the draw. (Read as soon as the
// slot before had left, a frame showed what the texture held up to a frame
// interval before its time.)
TEST_F(TextureStreamTest, AFrameShowsWhatTheTextureHeldAtItsTime) {
    const std::array<std::uint8_t, 4> before{10, 20, 30, 255};
    const std::array<std::uint8_t, 4> after{200, 100, 50, 255};
    auto texture = filled(32, 16, before);
    auto stream = GstVideoTextureStream::create(track("programme"), texture, device_);
    ASSERT_TRUE(stream) << stream.error().message();
    auto consumer = gst_test::launch("quillmoorintersrc producer-name=\"" + track("programme").to_string() +
                                     "\" ! appsink name=out sync=false");
    auto out = gst_test::child(consumer.get(), "out");
    auto clock = gst::shared_clock();
    ASSERT_TRUE(clock);
    ASSERT_TRUE(gst_test::play(consumer.get()));
    ASSERT_TRUE(block_on((*stream)->activate()));
    for (int i = 0; i < 2; ++i) {
        GstSample* sample = gst_test::pull(out.get());
        ASSERT_NE(sample, nullptr) << "no frame " << i;
        gst_sample_unref(sample);
    }
    fill(texture, after);
    const GstClockTime drawn = gst_clock_get_time(clock.get());
    int stamped_after = 0;
    for (int i = 0; i < 4; ++i) {
        GstSample* sample = gst_test::pull(out.get());
        ASSERT_NE(sample, nullptr) << "no frame after the draw " << i;
        const GstClockTime base = gst_element_get_base_time((*stream)->app_src());
        const GstClockTime time = GST_BUFFER_PTS(gst_sample_get_buffer(sample)) + base;
        if (time >= drawn) {
            ++stamped_after;
            EXPECT_EQ(first_pixel(sample), after)
                << "frame " << i << " stamped " << (time - drawn) / GST_MSECOND << " ms after the draw";
        }
        gst_sample_unref(sample);
    }
    EXPECT_GT(stamped_after, 0);
    gst_test::stop(consumer.get());
}

// A texture whose source tells of its frames is read as each one arrives,
// not on the stream's own schedule: after the first frame, every frame the
// consumer gets is the one it was told of last, never an older read that
// waited in the stream.
TEST_F(TextureStreamTest, ATextureThatTellsOfItsFramesIsReadAsEachArrives) {
    auto texture = filled(32, 16, {0, 0, 0, 255});
    auto frames = std::make_shared<gst::video::bridge::TextureDemand>();
    // Told of no frame, the stream would read the texture again only after an hour.
    auto told = told_stream("told", texture, frames, std::chrono::hours(1));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->first, (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
    auto& out = told->out;
    auto& consumer = told->consumer;
    for (std::uint8_t i = 1; i <= 6; ++i) {
        const std::array<std::uint8_t, 4> colour{static_cast<std::uint8_t>(i * 40), 0, 0, 255};
        fill(texture, colour);
        gst::video::bridge::tell_frame_arrived({frames});
        GstSample* sample = gst_test::pull(out.get());
        ASSERT_NE(sample, nullptr) << "no frame after frame " << int(i) << " arrived";
        EXPECT_EQ(first_pixel(sample), colour) << "frame " << int(i);
        gst_sample_unref(sample);
    }
    gst_test::stop(consumer.get());
}

// Told of no new frame, the stream reads the unchanged texture again after
// its limit: a still picture keeps flowing to the encoder and to whoever
// joins later.
TEST_F(TextureStreamTest, ATextureLeftUnchangedIsReadAgainAfterTheLimit) {
    auto frames = std::make_shared<gst::video::bridge::TextureDemand>();
    auto told = told_stream("still", filled(32, 16, {7, 8, 9, 255}), frames, std::chrono::milliseconds(1));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->first, (std::array<std::uint8_t, 4>{7, 8, 9, 255}));
    auto& out = told->out;
    auto& consumer = told->consumer;
    for (int i = 1; i < 4; ++i) {
        GstSample* sample = gst_test::pull(out.get());
        ASSERT_NE(sample, nullptr) << "no frame " << i;
        EXPECT_EQ(first_pixel(sample), (std::array<std::uint8_t, 4>{7, 8, 9, 255}));
        gst_sample_unref(sample);
    }
    gst_test::stop(consumer.get());
}

// A stream waiting for its texture's next frame lets go of its streaming
// thread as soon as its pipeline stops or a flush starts, long before its
// limit would end the wait; after a flush it reads the next frame again.
TEST_F(TextureStreamTest, AStopOrAFlushEndsTheWaitForAFrameAtOnce) {
    constexpr auto kLimit = std::chrono::seconds(30);
    constexpr auto kAtOnce = std::chrono::seconds(5);
    for (const bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flush" : "stop");
        auto texture = filled(32, 16, {1, 2, 3, 255});
        auto frames = std::make_shared<gst::video::bridge::TextureDemand>();
        // The first read comes at once; the next waits for a frame.
        auto told = told_stream("waiting", texture, frames, kLimit);
        ASSERT_TRUE(told);
        auto& stream = told->stream;
        auto& out = told->out;
        GstElement* src = stream->app_src();
        const auto started = std::chrono::steady_clock::now();
        if (flush) {
            ASSERT_TRUE(gst_element_send_event(src, gst_event_new_flush_start()));
            // Taken once the streaming thread has left the wait.
            GstPad* pad = GST_BASE_SRC_PAD(GST_BASE_SRC(src));
            GST_PAD_STREAM_LOCK(pad);
            GST_PAD_STREAM_UNLOCK(pad);
        } else {
            ASSERT_TRUE(block_on(stream->deactivate()));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, kAtOnce);
        if (flush) {
            ASSERT_TRUE(gst_element_send_event(src, gst_event_new_flush_stop(FALSE)));
            fill(texture, {4, 5, 6, 255});
            gst::video::bridge::tell_frame_arrived({frames});
            GstSample* after = gst_test::pull(out.get());
            ASSERT_NE(after, nullptr) << "no frame after the flush";
            EXPECT_EQ(first_pixel(after), (std::array<std::uint8_t, 4>{4, 5, 6, 255}));
            gst_sample_unref(after);
            const auto stopping = std::chrono::steady_clock::now();
            ASSERT_TRUE(block_on(stream->deactivate()));
            EXPECT_LT(std::chrono::steady_clock::now() - stopping, kAtOnce);
        }
        gst_test::stop(told->consumer.get());
    }
}

TEST_F(TextureStreamTest, AStreamStartedAgainStampsItsFramesFromItsNewStart) {
    auto stream = GstVideoTextureStream::create(track("programme"), filled(32, 16, {10, 20, 30, 255}), device_);
    ASSERT_TRUE(stream) << stream.error().message();
    auto clock = gst::shared_clock();
    ASSERT_TRUE(clock);
    // The second run's pipeline counts from a new base time: its frames are
    // due from its own start, not after everything the first run stamped.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto consumer = gst_test::launch("quillmoorintersrc producer-name=\"" + track("programme").to_string() +
                                         "\" ! appsink name=out sync=false");
        auto out = gst_test::child(consumer.get(), "out");
        ASSERT_TRUE(gst_test::play(consumer.get()));
        const GstClockTime started = gst_clock_get_time(clock.get());
        ASSERT_TRUE(block_on((*stream)->activate()));
        for (int i = 0; i < 30; ++i) {
            GstSample* sample = gst_test::pull(out.get(), std::chrono::seconds(2));
            ASSERT_NE(sample, nullptr) << "no frame " << i << " within two seconds";
            const GstClockTime pulled = gst_clock_get_time(clock.get());
            const GstClockTime base = gst_element_get_base_time((*stream)->app_src());
            const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
            gst_sample_unref(sample);
            ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
            EXPECT_GE(pts + base, started) << "frame " << i;
            EXPECT_LE(pts + base, pulled) << "frame " << i;
        }
        ASSERT_TRUE(block_on((*stream)->deactivate()));
        gst_test::stop(consumer.get());
    }
}

TEST_F(TextureStreamTest, UpdatedResourcesChangeCapsAndOnlyANewKeyRenamesTheProducer) {
    auto stream = GstVideoTextureStream::create(track("programme"), filled(32, 16, {1, 2, 3, 255}), device_);
    ASSERT_TRUE(stream) << stream.error().message();
    auto producer_name = [&] {
        gchar* name = nullptr;
        g_object_get((*stream)->inter_sink(), "producer-name", &name, nullptr);
        std::string text = name != nullptr ? name : "";
        g_free(name);
        return text;
    };
    {
        logging::LogCapture logs;
        ASSERT_TRUE((*stream)->update_resources(filled(16, 8, {4, 5, 6, 255}), device_, track("programme")));
        EXPECT_EQ(logs.count("Updating resources for video texture stream: " + track("programme").to_string()), 1U);
        EXPECT_FALSE(logs.contains("Updating key for video texture stream"));
        GstCaps* caps = gst_app_src_get_caps(GST_APP_SRC((*stream)->app_src()));
        ASSERT_NE(caps, nullptr);
        int width = 0;
        int height = 0;
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &height);
        EXPECT_EQ(std::pair(width, height), std::pair(16, 8));
        gst_caps_unref(caps);
        EXPECT_EQ(producer_name(), track("programme").to_string());
    }
    logging::LogCapture logs;
    ASSERT_TRUE((*stream)->update_resources(filled(16, 8, {7, 8, 9, 255}), device_, track("preview")));
    EXPECT_EQ(logs.count("Updating key for video texture stream: " + track("preview").to_string()), 1U);
    EXPECT_EQ(producer_name(), track("preview").to_string());

    // The new texture and key flow.
    auto consumer = gst_test::launch("quillmoorintersrc producer-name=\"" + track("preview").to_string() +
                                     "\" ! appsink name=out sync=false");
    auto out = gst_test::child(consumer.get(), "out");
    ASSERT_TRUE(gst_test::play(consumer.get()));
    ASSERT_TRUE(block_on((*stream)->activate()));
    GstSample* sample = gst_test::pull(out.get());
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(gst_test::caps_int(sample, "width"), 16);
    GstMapInfo info;
    ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(sample), &info, GST_MAP_READ));
    EXPECT_EQ(std::vector<std::uint8_t>(info.data, info.data + 4), (std::vector<std::uint8_t>{7, 8, 9, 255}));
    gst_buffer_unmap(gst_sample_get_buffer(sample), &info);
    gst_sample_unref(sample);
    gst_test::stop(consumer.get());
}

// A fed stream carries the frames it is handed at the times they were drawn
// (a frame apart at least, when they were drawn closer), each with the
// clock time that stands for; it takes nothing while it does not play, and
// no frame of another size than its current one.
TEST_F(TextureStreamTest, AFedStreamStampsFramesWithTheirDrawTimesAndKeepsToItsSize) {
    auto stream = GstVideoTextureStream::create_fed(track("programme"), 4, 2);
    ASSERT_TRUE(stream) << stream.error().message();
    const auto frame = [](std::uint32_t w, std::uint32_t h, std::uint8_t level) {
        return std::vector<std::byte>(std::size_t{w} * h * 4, std::byte{level});
    };
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE((*stream)->push_frame(frame(4, 2, 1), 4, 2, now)) << "not playing yet";
    auto consumer = gst_test::launch("quillmoorintersrc producer-name=\"" + track("programme").to_string() +
                                     "\" ! appsink name=out sync=false");
    auto out = gst_test::child(consumer.get(), "out");
    ASSERT_TRUE(gst_test::play(consumer.get()));
    ASSERT_TRUE(block_on((*stream)->activate()));
    GstState playing = GST_STATE_NULL;
    gst_element_get_state((*stream)->app_src(), &playing, nullptr, 10 * GST_SECOND);
    ASSERT_EQ(playing, GST_STATE_PLAYING);

    // Three drawn in one moment and handed over at once; then one of the
    // old size after the size changed, and one of the new.
    const auto drawn = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE((*stream)->push_frame(frame(4, 2, 10 + i), 4, 2, drawn));
    (*stream)->set_frame_size(2, 2);
    EXPECT_FALSE((*stream)->push_frame(frame(4, 2, 13), 4, 2, drawn));
    EXPECT_FALSE((*stream)->push_frame(frame(4, 2, 14), 2, 2, drawn)) << "bytes of another size than it says";
    EXPECT_TRUE((*stream)->push_frame(frame(2, 2, 15), 2, 2, drawn));

    const GstClockTime frame_time = GST_SECOND / 30;
    std::vector<GstClockTime> stamps;
    for (int level : {10, 11, 12, 15}) {
        SCOPED_TRACE(level);
        GstSample* sample = gst_test::pull(out.get());
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(gst_test::caps_int(sample, "width"), level == 15 ? 2 : 4);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo info;
        ASSERT_TRUE(gst_buffer_map(buffer, &info, GST_MAP_READ));
        EXPECT_EQ(info.data[0], level);
        gst_buffer_unmap(buffer, &info);
        const auto clock_time = gst::inter::clock_time_of(buffer);
        ASSERT_TRUE(clock_time);
        EXPECT_EQ(*clock_time, GST_BUFFER_PTS(buffer) + gst_element_get_base_time((*stream)->app_src()));
        stamps.push_back(GST_BUFFER_PTS(buffer));
        gst_sample_unref(sample);
    }
    // Each a frame after the one before.
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_NEAR(double(stamps[i] - stamps[i - 1]), frame_time, 2.0);
    gst_test::stop(consumer.get());
}

// The renderer draws into the streamed texture and submits without waiting:
// the read-back on the stream's own context waits for the draw's fence and
// reads its pixels.
TEST_F(TextureStreamTest, ReadBackAfterADrawReadsTheDrawnPixels) {
    auto target =
        device_.create_texture({.label = "programme",
                                .size = {24, 12, 1},
                                .format = gpu::TextureFormat::Bgra8Unorm,
                                .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding});
    ASSERT_TRUE(target);
    auto stream = GstVideoTextureStream::create(track("drawn"), *target, device_);
    ASSERT_TRUE(stream) << stream.error().message();
    auto consumer = gst_test::launch("quillmoorintersrc producer-name=\"" + track("drawn").to_string() +
                                     "\" ! appsink name=out sync=false");
    auto out = gst_test::child(consumer.get(), "out");
    ASSERT_TRUE(gst_test::play(consumer.get()));
    auto drawn = gpu::testing::draw_solid(device_, *target);
    ASSERT_TRUE(drawn) << drawn.error().message();
    ASSERT_TRUE(block_on((*stream)->activate()));

    GstSample* sample = gst_test::pull(out.get());
    ASSERT_NE(sample, nullptr);
    GstMapInfo info;
    ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(sample), &info, GST_MAP_READ));
    ASSERT_EQ(info.size, 24U * 12U * 4U);
    const std::vector<std::uint8_t> expected(gpu::testing::kSolidBgra.begin(), gpu::testing::kSolidBgra.end());
    for (std::size_t offset : {std::size_t{0}, std::size_t{(12U * 24U / 2U + 7U) * 4U}, info.size - 4}) {
        EXPECT_EQ(std::vector<std::uint8_t>(info.data + offset, info.data + offset + 4), expected) << offset;
    }
    gst_buffer_unmap(gst_sample_get_buffer(sample), &info);
    gst_sample_unref(sample);
    gst_test::stop(consumer.get());
}

class TeeInput : public gst::video::traits::RecorderBinExt {
public:
    TeeInput()
        : tee_(gst::GstRef<GstElement>::adopt(
              GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("tee", nullptr))))) {}
    GstElement* tee() const override { return tee_.get(); }
    const utils::entity_map::EntityMap<gst::GstRef<GstPad>>& pads() const override { return pads_; }

private:
    gst::GstRef<GstElement> tee_;
    utils::entity_map::EntityMap<gst::GstRef<GstPad>> pads_;
};

TEST(RecorderBinExtTest, EachRequestBranchesTheTeeOnceMore) {
    gst_test::ensure_gstreamer();
    TeeInput input;
    logging::LogCapture logs;
    auto first = block_on(input.request_source_pad("file"));
    auto second = block_on(input.request_source_pad("rtmp"));
    ASSERT_TRUE(first && second);
    EXPECT_STREQ(GST_PAD_NAME(first->get()), "src_0");
    EXPECT_STREQ(GST_PAD_NAME(second->get()), "src_1");
    auto kept = [](const TeeInput& in) -> boost::asio::awaitable<std::map<std::string, GstPad*>> {
        auto map = co_await in.pads().lock();
        std::map<std::string, GstPad*> out;
        for (const auto& [id, pad] : *map) out[id] = pad.get();
        co_return out;
    };
    EXPECT_EQ(block_on(kept(input)), (std::map<std::string, GstPad*>{{"file", first->get()}, {"rtmp", second->get()}}));
    EXPECT_EQ(logs.count("New source pad requested: file"), 1U);
}

}  // namespace
