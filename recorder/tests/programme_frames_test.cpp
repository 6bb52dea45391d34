// The programme as the graphics engine hands it over: frames pushed into a
// fed texture stream with the times they were drawn, reaching the recorder
// through its video channel. Every frame drawn is in the file, however the
// frames bunch on the way, and a frame of the size before a resize is
// recorded at the recording's size instead of stopping it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "recorder_fixture.hpp"
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"

namespace {

using namespace recorder_test;
using shared_lib::gst::video::bridge::GstVideoTextureStream;
using Clock = std::chrono::steady_clock;

constexpr auto kFrame = std::chrono::nanoseconds(GST_SECOND / 30);

std::vector<std::byte> grey_frame(std::uint32_t width, std::uint32_t height, std::uint8_t level) {
    std::vector<std::byte> bytes(std::size_t{width} * height * 4, std::byte{level});
    for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = std::byte{255};
    return bytes;
}

// The first pixel's grey level of every picture in an MP4, and its size.
struct Pictures {
    std::vector<int> levels;
    int width = 0;
    int height = 0;
};

Pictures pictures_of(const fs::path& file) {
    Pictures out;
    auto pipeline = gst_test::launch("filesrc location=\"" + file.string() +
                                     "\" ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=GRAY8 "
                                     "! appsink name=out sync=false");
    auto sink = gst_test::child(pipeline.get(), "out");
    gst_test::play(pipeline.get());
    while (GstSample* sample = gst_test::pull(sink.get(), std::chrono::seconds(5))) {
        out.width = gst_test::caps_int(sample, "width");
        out.height = gst_test::caps_int(sample, "height");
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // The middle of the picture, away from the edges the scaler blends.
            out.levels.push_back(map.data[map.size / 2]);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_test::stop(pipeline.get());
    return out;
}

// The grey levels in the order they first appear (a run of copies is one).
std::vector<int> distinct_runs(const std::vector<int>& levels) {
    std::vector<int> runs;
    for (int level : levels)
        if (runs.empty() || std::abs(runs.back() - level) > 8) runs.push_back(level);
    return runs;
}

class ProgrammeFramesTest : public RecorderTest {
protected:
    // A fed programme stream in place of the fixture's test pattern, and a
    // recorder with a file output that has recorded the mix for a while,
    // so that frames drawn a little before now fall within the recording.
    void start(std::uint32_t width, std::uint32_t height) {
        feed_.reset();
        auto made = GstVideoTextureStream::create_fed(MediaTrackKey::for_recorder_video(), width, height);
        ASSERT_TRUE(made) << made.error().display();
        stream_ = std::move(*made);
        ASSERT_TRUE(run(stream_->activate()));
        // Its source plays at once; its sink waits for the first frame.
        GstState playing = GST_STATE_NULL;
        gst_element_get_state(stream_->app_src(), &playing, nullptr, 10 * GST_SECOND);
        ASSERT_EQ(playing, GST_STATE_PLAYING);
        Recorder& recorder = make_recorder();
        ASSERT_TRUE(run(recorder.add_file_output("programme.mp4", dir_.string())));
        auto shared = run(recorder.get_shared_data());
        {
            auto state = shared->try_read();
            auto pad = GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->video_input().encoder(), "sink"));
            arrivals_ = std::make_unique<BufferCount>(pad.get());
        }
        auto sound = count_audio_frames();
        ASSERT_TRUE(run(recorder.start_recording()));
        // Half a second of the mix (1024 samples a frame at 48 kHz): the
        // recording has run longer than the frames below were drawn ago.
        ASSERT_TRUE(sound->wait_more(24));
    }
    // Ends the recording once `frames` pictures have reached its encoder
    // (the rate hands a frame on when the next comes: the last one goes
    // with the copy the source sends when nothing more came).
    void finish(std::size_t frames) {
        ASSERT_TRUE(arrivals_->wait_more(frames > arrivals_->seen() ? frames - arrivals_->seen() : 0));
        ASSERT_TRUE(run(recorder_->stop_recording(true)));
        arrivals_.reset();
        stream_.reset();
        recorder_.reset();
    }

    std::unique_ptr<GstVideoTextureStream> stream_;
    std::unique_ptr<BufferCount> arrivals_;
};

// Eight frames drawn a frame apart reach the stream at once, as from the
// engine's read-back ring after a held-up moment: each is in the file, in
// order, none lost to another in its slot.
TEST_F(ProgrammeFramesTest, EveryFrameOfABunchIsInTheFileInOrder) {
    ASSERT_NO_FATAL_FAILURE(start(320, 180));
    constexpr int kFrames = 8;
    std::vector<int> drawn;
    const auto now = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        const auto frame = grey_frame(320, 180, static_cast<std::uint8_t>(30 + 25 * i));
        const auto at = now - (kFrames - 1 - i) * kFrame;
        EXPECT_TRUE(stream_->push_frame(std::as_bytes(std::span(frame)), 320, 180, at)) << "frame " << i;
    }
    ASSERT_NO_FATAL_FAILURE(finish(kFrames));

    const auto pictures = pictures_of(dir_ / "programme.mp4");
    ASSERT_FALSE(pictures.levels.empty());
    const auto runs = distinct_runs(pictures.levels);
    ASSERT_EQ(runs.size(), std::size_t{kFrames}) << ::testing::PrintToString(pictures.levels);
    EXPECT_TRUE(std::ranges::is_sorted(runs)) << "in the order drawn: " << ::testing::PrintToString(runs);
}

// A frame of the stream's old size after a resize was announced is dropped
// at the stream; one the recorder still gets in the old size (it left before
// the announcement) is recorded scaled to the recording's size, and the
// recording goes on with the new frames.
TEST_F(ProgrammeFramesTest, AFrameOfTheOldSizeNeitherStopsNorSpoilsTheRecording) {
    // The recorder records 640 × 360; the programme was 1280 × 720.
    ASSERT_NO_FATAL_FAILURE(start(1280, 720));
    const auto now = Clock::now();
    const auto old_light = grey_frame(1280, 720, 200);
    const auto old_mid = grey_frame(1280, 720, 120);
    const auto new_dark = grey_frame(640, 360, 60);
    EXPECT_TRUE(stream_->push_frame(std::as_bytes(std::span(old_light)), 1280, 720, now - 2 * kFrame));
    stream_->set_frame_size(640, 360);
    EXPECT_FALSE(stream_->push_frame(std::as_bytes(std::span(old_mid)), 1280, 720, now - kFrame))
        << "a frame drawn before the resize came after it";
    EXPECT_FALSE(stream_->push_frame(std::as_bytes(std::span(new_dark)).first(100), 640, 360, now))
        << "bytes that are not a whole frame";
    EXPECT_TRUE(stream_->push_frame(std::as_bytes(std::span(new_dark)), 640, 360, now));
    // Light, a copy of it in the slot between, dark.
    ASSERT_NO_FATAL_FAILURE(finish(3));

    for (const auto& line : bus_->lines()) EXPECT_NE(line.rfind("error", 0), 0u) << line;
    const auto pictures = pictures_of(dir_ / "programme.mp4");
    EXPECT_EQ(pictures.width, 640);
    EXPECT_EQ(pictures.height, 360);
    // The light frame scaled, then the dark one: the mid one never came.
    const auto runs = distinct_runs(pictures.levels);
    ASSERT_EQ(runs.size(), 2u) << ::testing::PrintToString(pictures.levels);
    EXPECT_GT(runs[0], 150);
    EXPECT_LT(runs[1], 100);
}

}  // namespace
