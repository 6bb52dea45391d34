// Which path segments, and the CPU path's worker: the masks it keeps are the
// network's masks of the frames handed over, the newest one per source.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "virtual_background/nn/cpu_segmentation.hpp"
#include "virtual_background/nn/portrait_network.hpp"

namespace virtual_background::nn::cpu_segmentation {
namespace {

TEST(SegmentationPathTest, FollowsTheRendererUnlessTheSettingForcesOne) {
    struct Case {
        const char* renderer;
        const char* setting;
        Path expected;
    };
    for (const auto& c : {
             Case{"llvmpipe (LLVM 15.0.6, 256 bits)", "", Path::Cpu},
             Case{"softpipe", "auto", Path::Cpu},
             Case{"Mesa swrast", "", Path::Cpu},
             Case{"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", "", Path::Gpu},
             Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "cpu", Path::Cpu},
             Case{"llvmpipe (LLVM 15.0.6, 256 bits)", "gpu", Path::Gpu},
         }) {
        EXPECT_EQ(choose_path(c.renderer, c.setting), c.expected) << c.renderer << " / " << c.setting;
    }
}

cpu_network::CpuNetwork portrait() {
    auto layers = parameters::parse_layer_parameters(portrait_network::layer_description());
    EXPECT_TRUE(layers);
    auto net = cpu_network::CpuNetwork::create(graph::portrait(), *layers, portrait_network::parameter_blob(), 0, 1);
    EXPECT_TRUE(net) << net.error().display();
    return std::move(*net);
}

// A frame of 320 × 180 whose left half is dark and right half bright.
std::shared_ptr<std::vector<std::uint8_t>> frame_pixels(std::uint8_t left, std::uint8_t right) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(320 * 180 * 4);
    for (std::uint32_t y = 0; y < 180; ++y)
        for (std::uint32_t x = 0; x < 320; ++x) std::fill_n(&(*pixels)[(y * 320 + x) * 4], 4, x < 160 ? left : right);
    return pixels;
}

std::shared_ptr<const Mask> wait_for(const CpuSegmentation& s, const std::string& source, std::uint64_t sequence) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto mask = s.latest(source);
        if (mask && mask->sequence >= sequence) return mask;
        std::this_thread::yield();
    }
    return nullptr;
}

TEST(CpuSegmentationTest, KeepsTheNetworksMaskOfTheNewestFrame) {
    auto started = CpuSegmentation::start(portrait(), {}, 256, 256);
    ASSERT_TRUE(started) << started.error().display();
    auto& worker = **started;
    EXPECT_EQ(worker.latest("cam"), nullptr);

    // What the network gives for each frame, run directly.
    auto reference = portrait();
    ASSERT_TRUE(reference.prepare(256, 256));
    auto expected_of = [&](const std::vector<std::uint8_t>& pixels) {
        cpu_network::frame_to_input({pixels.data(), 320, 180, 320 * 4, false}, {}, 256, 256, reference.input());
        auto weights = reference.run();
        EXPECT_TRUE(weights);
        return std::vector<float>(weights->begin(), weights->end());
    };

    const auto first = frame_pixels(20, 230);
    const auto second = frame_pixels(230, 20);
    for (auto [pixels, sequence] : {std::pair{first, 1U}, std::pair{second, 2U}}) {
        worker.submit("cam", {{pixels->data(), 320, 180, 320 * 4, false}, pixels, sequence});
        auto mask = wait_for(worker, "cam", sequence);
        ASSERT_NE(mask, nullptr) << "no mask of frame " << sequence;
        EXPECT_EQ(mask->sequence, sequence);
        ASSERT_EQ(mask->width, 256U);
        ASSERT_EQ(mask->bytes.size(), std::size_t{256} * 256 * 4);
        const auto expected = expected_of(*pixels);
        int worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const int want = static_cast<int>(std::lround(std::clamp(expected[i], 0.0F, 1.0F) * 255.0F));
            worst = std::max(worst, std::abs(want - static_cast<int>(mask->bytes[i * 4])));
            ASSERT_EQ(mask->bytes[i * 4], mask->bytes[i * 4 + 3]);
        }
        EXPECT_EQ(worst, 0);
    }

    // The frame already segmented is not taken again; a forgotten source
    // keeps no mask.
    const auto kept = worker.latest("cam");
    worker.submit("cam", {{second->data(), 320, 180, 320 * 4, false}, second, 2});
    EXPECT_EQ(worker.latest("cam"), kept);
    worker.forget("cam");
    EXPECT_EQ(worker.latest("cam"), nullptr);
    EXPECT_FALSE(worker.failure());
}

// A frame asks for blur or a picture; the same frame asked for the other
// is taken again, and a mask made for one is not handed out for the other.
TEST(CpuSegmentationTest, TheSameFrameOverAnotherBackgroundIsCompositedAgain) {
    auto started = CpuSegmentation::start(portrait(), {}, 256, 256);
    ASSERT_TRUE(started) << started.error().display();
    auto& worker = **started;
    const auto pixels = frame_pixels(20, 230);
    const cpu_network::FrameView view{pixels->data(), 320, 180, 320 * 4, false};
    worker.submit("cam", {view, pixels, 1, true});
    auto blurred = wait_for(worker, "cam", 1);
    ASSERT_NE(blurred, nullptr);
    EXPECT_TRUE(blurred->blur);
    EXPECT_FALSE(blurred->blurred.bgra.empty());
    EXPECT_EQ(blurred->composite.width, 320U);

    auto picture = std::make_shared<cpu_compositing::Picture>(
        cpu_compositing::Picture{std::vector<std::uint8_t>(4 * 4 * 4, 255), 4, 4});
    worker.submit("cam", {view, pixels, 1, false, picture});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::shared_ptr<const Mask> replaced;
    while (std::chrono::steady_clock::now() < deadline) {
        replaced = worker.latest("cam");
        if (replaced->picture == picture) break;
        std::this_thread::yield();
    }
    ASSERT_EQ(replaced->picture, picture) << "the frame was not composited over the picture";
    EXPECT_FALSE(replaced->blur);
    EXPECT_TRUE(replaced->blurred.bgra.empty());
    EXPECT_EQ(replaced->bytes, blurred->bytes) << "the same frame, the same mask";

    // Neither: the mask alone.
    worker.submit("cam", {view, pixels, 2});
    auto plain = wait_for(worker, "cam", 2);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->composite.bgra.empty());
}

// What the worker keeps goes with the source it is told to forget, also a
// source whose frame is being segmented as it is forgotten.
TEST(CpuSegmentationTest, ForgettingASourceLeavesNothingOfIt) {
    auto started = CpuSegmentation::start(portrait(), {}, 256, 256);
    ASSERT_TRUE(started) << started.error().display();
    auto& worker = **started;
    const auto pixels = frame_pixels(20, 230);
    const cpu_network::FrameView view{pixels->data(), 320, 180, 320 * 4, false};
    EXPECT_EQ(worker.sources_held(), 0U);
    worker.submit("a", {view, pixels, 1, true});
    worker.submit("b", {view, pixels, 1, true});
    ASSERT_NE(wait_for(worker, "a", 1), nullptr);
    ASSERT_NE(wait_for(worker, "b", 1), nullptr);
    EXPECT_EQ(worker.sources_held(), 2U);
    worker.forget("a");
    EXPECT_EQ(worker.sources_held(), 1U);
    EXPECT_EQ(worker.latest("a"), nullptr);
    ASSERT_NE(worker.latest("b"), nullptr);

    worker.submit("b", {view, pixels, 2, true});
    worker.forget("b");
    EXPECT_EQ(worker.sources_held(), 0U);
    // A later source is served: the worker did not stop over the one it dropped.
    worker.submit("c", {view, pixels, 1, true});
    ASSERT_NE(wait_for(worker, "c", 1), nullptr);
    EXPECT_EQ(worker.latest("b"), nullptr) << "a mask finished after its source was forgotten was kept";
    EXPECT_EQ(worker.sources_held(), 1U);
}

bool wait_for_made(const CpuSegmentation& s, std::uint64_t made) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.masks_made() < made && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return s.masks_made() >= made;
}

// One picture handed over as the frames of a camera's tap.
struct TapFrames {
    std::shared_ptr<std::vector<std::uint8_t>> pixels = frame_pixels(20, 230);
    Frame of(std::uint64_t sequence, std::uint64_t origin, bool blur = false) const {
        Frame made{{pixels->data(), 320, 180, 320 * 4, false}, pixels, sequence, blur};
        made.origin = origin;
        return made;
    }
};

// Frames of one origin (a camera's tap) count up: one older than a frame
// the worker has made or holds is not taken, so that a late hand-over from
// the render cannot put the camera back in time. Frames of unknown origin,
// or another, are taken as before.
TEST(CpuSegmentationTest, AnOlderFrameOfTheSameOriginIsNotTaken) {
    auto started = CpuSegmentation::start(portrait(), {}, 256, 256);
    ASSERT_TRUE(started) << started.error().display();
    auto& worker = **started;
    const auto frame = [frames = TapFrames{}](std::uint64_t sequence, std::uint64_t origin) {
        return frames.of(sequence, origin, true);
    };
    worker.submit("cam", frame(5, 7));
    ASSERT_NE(wait_for(worker, "cam", 5), nullptr);
    worker.submit("cam", frame(4, 7));
    // Another source's mask, made after anything the worker took for this one.
    worker.submit("other", frame(1, 9));
    ASSERT_TRUE(wait_for_made(worker, 2));
    ASSERT_NE(worker.latest("other"), nullptr);
    EXPECT_EQ(worker.masks_made(), 2U) << "frame 4 was segmented after frame 5";
    EXPECT_EQ(worker.latest("cam")->sequence, 5U);
    worker.submit("cam", frame(6, 7));
    auto mask = wait_for(worker, "cam", 6);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->sequence, 6U);
    EXPECT_EQ(mask->made, 3U);

    // A new tap counts from 1 again.
    worker.submit("cam", frame(1, 8));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && worker.latest("cam")->made < 4) std::this_thread::yield();
    EXPECT_EQ(worker.latest("cam")->sequence, 1U) << "the new tap's first frame was refused";
}

// A source's next frame waits until the render has taken its newest mask:
// a render slower than the camera would pass over the masks made between
// two of its frames, and the processor time they took is the render's.
// Other sources go on meanwhile; the mask made once it is taken is of the
// newest frame.
TEST(CpuSegmentationTest, ASourcesNextFrameWaitsUntilItsNewestMaskIsTaken) {
    auto started = CpuSegmentation::start(portrait(), {}, 256, 256);
    ASSERT_TRUE(started) << started.error().display();
    auto& worker = **started;
    const TapFrames frames;
    worker.submit("cam", frames.of(1, 0, true));
    ASSERT_TRUE(wait_for_made(worker, 1));
    worker.submit("cam", frames.of(2, 0, true));
    worker.submit("other", frames.of(1, 0, true));
    ASSERT_TRUE(wait_for_made(worker, 2));
    ASSERT_NE(worker.latest("other"), nullptr) << "another source waited too";
    EXPECT_EQ(worker.masks_made(), 2U) << "a mask the render had not asked for was made over";
    worker.submit("cam", frames.of(3, 0, true));
    EXPECT_EQ(worker.latest("cam")->sequence, 1U);
    ASSERT_TRUE(wait_for_made(worker, 3));
    EXPECT_EQ(worker.latest("cam")->sequence, 3U) << "not the newest frame";
    EXPECT_EQ(worker.masks_made(), 3U);
}

// Frames fed as the camera makes them take the look the render set for
// their tap; a frame of another tap, of a source without a look or of one
// forgotten is not taken.
TEST(CpuSegmentationTest, FedFramesTakeTheLookSetForTheirTap) {
    auto started = CpuSegmentation::start(portrait(), {}, 256, 256);
    ASSERT_TRUE(started) << started.error().display();
    auto& worker = **started;
    const auto frame = [frames = TapFrames{}](std::uint64_t sequence, std::uint64_t origin) {
        return frames.of(sequence, origin);
    };
    worker.feed("cam", frame(1, 3));
    EXPECT_EQ(worker.sources_held(), 0U) << "a frame without a look was taken";

    auto picture = std::make_shared<cpu_compositing::Picture>(
        cpu_compositing::Picture{std::vector<std::uint8_t>(4 * 4 * 4, 255), 4, 4});
    worker.set_look("cam", 3, false, picture);
    worker.feed("cam", frame(1, 3));
    auto mask = wait_for(worker, "cam", 1);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->picture, picture);
    EXPECT_FALSE(mask->blur);
    EXPECT_EQ(mask->composite.width, 320U);

    // Another tap's frame (one left behind) is not taken; the look's tap
    // goes on, now blurred.
    worker.feed("cam", frame(2, 4));
    worker.set_look("cam", 3, true, nullptr);
    worker.feed("cam", frame(3, 3));
    mask = wait_for(worker, "cam", 3);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->sequence, 3U);
    EXPECT_EQ(mask->made, 2U) << "the other tap's frame was segmented";
    EXPECT_TRUE(mask->blur);
    EXPECT_FALSE(mask->blurred.bgra.empty());

    worker.forget("cam");
    worker.feed("cam", frame(4, 3));
    EXPECT_EQ(worker.sources_held(), 0U) << "a forgotten camera's frame was taken";
}

}  // namespace
}  // namespace virtual_background::nn::cpu_segmentation
