// Real pages in the real helper: local files made by the test, frames checked
// in the GPU texture, sound in the audio bridge, a helper killed mid-run.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>

#include "browser/test_pages.hpp"
#include "gst/video/video_test_support.hpp"
#include "shared_lib/browser/process_manager.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace {

using namespace video_test;
using shared_lib::browser::BrowserController;
using shared_lib::browser::BrowserProcessManager;
using shared_lib::browser::BrowserSettings;
using shared_lib::gst::video::bridge::VideoTextureKey;
using test_pages::kAnimatedPage;
using test_pages::kTonePage;
using test_pages::solid_page;
using test_support::block_on;
using test_support::eventually;
namespace fs = std::filesystem;

using Bgra = std::array<std::uint8_t, 4>;
constexpr auto kPageLimit = std::chrono::seconds(30);

class PageTest : public VideoTest {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        pages_ = fs::temp_directory_path() / ("pages-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(pages_);
        ASSERT_TRUE(manager_.initialize({QUILLMOOR_TEST_HELPER, pages_}));
    }
    void TearDown() override {
        VideoTest::TearDown();
        if (!pages_.empty()) fs::remove_all(pages_);
    }

    std::string write_page(const std::string& name, const std::string& html) {
        std::ofstream(pages_ / name) << html;
        return "file://" + (pages_ / name).string();
    }

    std::unique_ptr<BrowserController> open(const std::string& url, std::uint32_t width, std::uint32_t height,
                                            bool audio = false) {
        auto controller = manager_.create_browser(runtime_, "page-" + std::to_string(++opened_),
                                                  BrowserSettings{url, width, height, 30, audio}, device_, emitter_);
        EXPECT_TRUE(controller) << controller.error().display();
        return controller ? std::move(*controller) : nullptr;
    }

    shared_lib::gst::video::bridge::VideoTexture texture_of(BrowserController& page) {
        auto texture = block_on(page.texture_source().create_video_texture(
            VideoTextureKey{.canvas_key = {.canvas_id = "main"}, .source_id = page.id()}, device_, device_.queue()));
        EXPECT_TRUE(texture) << texture.error().display();
        return std::move(*texture);
    }

    // Every pixel of the texture has the colour (the page is repeated, so a
    // texture made after the page painted receives it too).
    bool filled_with(const gpu::Texture& texture, Bgra colour) {
        return eventually([&] { return filled_now(texture, colour); }, kPageLimit);
    }

    bool filled_now(const gpu::Texture& texture, Bgra colour) {
        auto pixels = device_.read_texture(texture);
        if (!pixels) return false;
        for (std::size_t i = 0; i < pixels->size(); i += 4) {
            if (std::memcmp(pixels->data() + i, colour.data(), 4) != 0) return false;
        }
        return true;
    }

    BrowserProcessManager manager_;
    fs::path pages_;
    int opened_ = 0;
};

TEST_F(PageTest, ASolidColourPageFillsItsTexturePixelForPixel) {
    auto page = open(write_page("red.html", solid_page("rgb(255,0,0)")), 64, 48);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->wait_for_frames(1, kPageLimit));
    auto texture = texture_of(*page);
    EXPECT_EQ(texture.width, 64U);
    EXPECT_EQ(texture.height, 48U);
    EXPECT_TRUE(filled_with(texture.texture, {0, 0, 255, 255}));
}

TEST_F(PageTest, AScriptRecoloursThePage) {
    auto page = open(write_page("red.html", solid_page("rgb(255,0,0)")), 32, 32);
    ASSERT_TRUE(page);
    auto texture = texture_of(*page);
    ASSERT_TRUE(filled_with(texture.texture, {0, 0, 255, 255}));
    ASSERT_TRUE(page->execute_javascript("document.body.style.background = 'rgb(0, 0, 255)';"));
    EXPECT_TRUE(filled_with(texture.texture, {255, 0, 0, 255}));

    auto too_long = page->execute_javascript(std::string(200 * 1024, ' '));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "Script too long");
}

TEST_F(PageTest, AResizeReachesTheFramesAndTheTextures) {
    auto page = open(write_page("green.html", solid_page("rgb(0,255,0)")), 40, 30);
    ASSERT_TRUE(page);
    auto texture = texture_of(*page);
    ASSERT_TRUE(filled_with(texture.texture, {0, 255, 0, 255}));
    auto settings = page->settings();
    settings.width = 80;
    settings.height = 20;
    ASSERT_TRUE(page->update_settings(settings));
    auto updates = emitter_->wait_for(1, kPageLimit);
    ASSERT_FALSE(updates.empty()) << "the texture source announces the new size";
    EXPECT_EQ(updates.back().width, 80U);
    EXPECT_EQ(updates.back().height, 20U);
    EXPECT_EQ(page->settings(), settings);
}

TEST_F(PageTest, TwoPagesRenderAtOnceEachIntoItsOwnTexture) {
    auto red = open(write_page("red.html", solid_page("rgb(255,0,0)")), 16, 16);
    auto blue = open(write_page("blue.html", solid_page("rgb(0,0,255)")), 24, 8);
    ASSERT_TRUE(red && blue);
    EXPECT_NE(red->helper_pid(), blue->helper_pid());
    auto red_texture = texture_of(*red);
    auto blue_texture = texture_of(*blue);
    EXPECT_TRUE(filled_with(red_texture.texture, {0, 0, 255, 255}));
    EXPECT_TRUE(filled_with(blue_texture.texture, {255, 0, 0, 255}));
}

// When the n-th frame from the helper arrived.
std::chrono::steady_clock::time_point frame_at(const BrowserController& page, std::uint64_t n) {
    EXPECT_TRUE(page.wait_for_frames(n, kPageLimit)) << "frame " << n << " never came";
    return std::chrono::steady_clock::now();
}

// A page whose texture nobody shows goes on running but paints a frame a
// second at most; shown again it paints at its full rate from its next
// frame on.
TEST_F(PageTest, APageNobodyShowsPaintsAFrameASecondAndIsBackAtFullRateWhenShown) {
    using namespace std::chrono_literals;
    auto page = open(write_page("animated.html", kAnimatedPage), 32, 24);
    ASSERT_TRUE(page);
    auto texture = texture_of(*page);
    ASSERT_TRUE(texture.demand);
    const auto full_rate = [&] {
        const auto n = page->frames_received();
        const auto start = frame_at(*page, n + 1);
        return frame_at(*page, n + 21) - start;
    };
    // 20 frames well under the hidden pace (20 s), and no faster than the
    // page's rate (60 a second at least: a third of a second).
    const auto shown_time = full_rate();
    EXPECT_LT(shown_time, 5s) << "the shown page paints at its full rate";
    EXPECT_GE(shown_time, 300ms) << "the page paints faster than its frame rate";

    texture.demand->settle();  // a frame drawn without it
    // The frames on their way until the helper has been told come at the
    // full rate; the first gap of the hidden pace shows it has been.
    auto n = page->frames_received();
    auto last = frame_at(*page, ++n);
    for (int i = 0; i < 60; ++i) {
        const auto next = frame_at(*page, ++n);
        const auto gap = next - last;
        last = next;
        if (gap >= 800ms) break;
    }
    for (int i = 0; i < 3; ++i) {
        const auto next = frame_at(*page, ++n);
        EXPECT_GE(next - last, 800ms) << "hidden frame " << n;
        last = next;
    }

    texture.demand->mark();
    texture.demand->settle();
    EXPECT_LT(full_rate(), 5s) << "shown again, the page is back at its full rate";
}

// The frame a hidden page painted last is what its texture shows the moment
// it is shown again, also when the page then paints nothing new.
TEST_F(PageTest, AHiddenPageShownAgainShowsItsNewestPictureAtOnce) {
    auto page = open(write_page("red.html", solid_page("rgb(255,0,0)")), 16, 16);
    ASSERT_TRUE(page);
    auto texture = texture_of(*page);
    ASSERT_TRUE(filled_with(texture.texture, {0, 0, 255, 255}));
    texture.demand->settle();
    ASSERT_TRUE(eventually([&] { return !page->texture_source().any_shown(); }));
    const auto before = page->frames_received();
    ASSERT_TRUE(page->execute_javascript("document.body.style.background = 'rgb(0, 0, 255)';"));
    ASSERT_TRUE(page->wait_for_frames(before + 1, kPageLimit)) << "the hidden page still paints its change";
    EXPECT_TRUE(filled_now(texture.texture, {0, 0, 255, 255})) << "a hidden texture takes no frames";
    texture.demand->mark();
    texture.demand->settle();
    EXPECT_TRUE(filled_with(texture.texture, {255, 0, 0, 255}));
}

TEST_F(PageTest, AKilledHelperIsReplacedAndThePageComesBack) {
    auto page = open(write_page("red.html", solid_page("rgb(255,0,0)")), 32, 32);
    ASSERT_TRUE(page);
    auto texture = texture_of(*page);
    ASSERT_TRUE(filled_with(texture.texture, {0, 0, 255, 255}));
    // What the page was told last is what the new helper shows.
    ASSERT_TRUE(page->update_settings({write_page("yellow.html", solid_page("rgb(255,255,0)")), 32, 32, 30, false}));
    ASSERT_TRUE(filled_with(texture.texture, {0, 255, 255, 255}));
    const auto first = page->helper_pid();
    const auto frames = page->frames_received();
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    ASSERT_TRUE(page->wait_for_page(2, kPageLimit)) << "a new helper made the page";
    EXPECT_EQ(page->helper_launches(), 2U);
    EXPECT_NE(page->helper_pid(), first);
    EXPECT_TRUE(page->wait_for_frames(frames + 1, kPageLimit)) << "the new helper paints";
    // A script sent while the new helper is still loading the page is
    // undone by the load, so it is sent again until the colour shows.
    EXPECT_TRUE(eventually(
        [&] {
            if (!page->execute_javascript("document.body.style.background = 'rgb(0, 255, 0)';")) return false;
            return filled_now(texture.texture, {0, 255, 0, 255});
        },
        kPageLimit))
        << "the new helper takes commands";
}

TEST_F(PageTest, AddressesOutsideTheAllowedSchemesAndFolderAreRefused) {
    fs::path outside = fs::temp_directory_path() / ("outside-" + std::to_string(::getpid()) + ".html");
    std::ofstream(outside) << solid_page("red");
    for (const std::string& url :
         std::vector<std::string>{"data:text/html,<p>x</p>", "ftp://example.com/", "file://" + outside.string(),
                                  "file://" + pages_.string() + "/../" + outside.filename().string()}) {
        auto refused = manager_.create_browser(runtime_, "refused", {url, 10, 10, 30, false}, device_, emitter_);
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().message(), "Page address not allowed") << url;
    }
    auto page = open(write_page("red.html", solid_page("rgb(255,0,0)")), 8, 8);
    ASSERT_TRUE(page);
    auto before = page->settings();
    auto changed = before;
    changed.url = "file://" + outside.string();
    changed.width = 99;
    auto refused = page->update_settings(changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Page address not allowed");
    EXPECT_EQ(page->settings(), before) << "a refused update changes nothing";
    fs::remove(outside);
}

TEST_F(PageTest, AHelperThatCannotMakeThePageIsAnErrorNotACrash) {
    BrowserProcessManager broken;
    ASSERT_TRUE(broken.initialize({"/bin/true", pages_}));
    auto page = broken.create_browser(
        runtime_, "broken", {this->write_page("red.html", solid_page("red")), 8, 8, 30, false}, device_, emitter_);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "Failed to create browser");
}

// What reaches the application source of an audio bridge.
class AudioTap {
public:
    explicit AudioTap(GstElement* source) {
        GstPad* pad = gst_element_get_static_pad(source, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
        gst_object_unref(pad);
    }
    bool wait_for(std::size_t buffers, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return buffers_ >= buffers; });
    }
    std::size_t buffers() {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    float peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    std::string caps() {
        std::lock_guard lock(mutex_);
        return caps_;
    }

private:
    static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        auto& self = *static_cast<AudioTap*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        std::lock_guard lock(self.mutex_);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto* samples = reinterpret_cast<const float*>(map.data);
            for (std::size_t i = 0; i < map.size / sizeof(float); ++i)
                self.peak_ = std::max(self.peak_, std::fabs(samples[i]));
            self.bytes_ = map.size;
            gst_buffer_unmap(buffer, &map);
        }
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            gchar* text = gst_caps_to_string(caps);
            self.caps_ = text;
            g_free(text);
            gst_caps_unref(caps);
        }
        ++self.buffers_;
        self.changed_.notify_all();
        return GST_PAD_PROBE_OK;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t buffers_ = 0;
    std::size_t bytes_ = 0;
    float peak_ = 0;
    std::string caps_;
};

TEST_F(PageTest, AWebAudioToneArrivesAsStereoF32At48kHzAndTheSwitchReallyStopsIt) {
    auto page = open(write_page("tone.html", kTonePage), 16, 16, /*audio=*/true);
    ASSERT_TRUE(page);
    auto bridge = page->audio_bridge();
    ASSERT_TRUE(bridge);
    AudioTap tap(bridge->source());
    ASSERT_TRUE(bridge->pipeline()->set_state(shared_lib::gst::pipeline::PipelineState::Playing));
    ASSERT_TRUE(tap.wait_for(20, kPageLimit)) << "page audio arrives";
    EXPECT_GT(tap.peak(), 0.5f) << "the tone is heard";
    const auto caps = tap.caps();
    EXPECT_NE(caps.find("format=(string)F32LE"), std::string::npos) << caps;
    EXPECT_NE(caps.find("rate=(int)48000"), std::string::npos) << caps;
    EXPECT_NE(caps.find("channels=(int)2"), std::string::npos) << caps;

    // Commands run in order: once a later script has painted, capture is off.
    auto texture = texture_of(*page);
    auto settings = page->settings();
    settings.enable_audio = false;
    ASSERT_TRUE(page->update_settings(settings));
    ASSERT_TRUE(page->execute_javascript("document.body.style.background = 'rgb(255, 0, 0)';"));
    ASSERT_TRUE(filled_with(texture.texture, {0, 0, 255, 255}));
    const auto stopped_at = tap.buffers();
    ASSERT_TRUE(page->execute_javascript("document.body.style.background = 'rgb(0, 0, 255)';"));
    ASSERT_TRUE(filled_with(texture.texture, {255, 0, 0, 255}));
    EXPECT_EQ(tap.buffers(), stopped_at) << "no sound after capture was switched off";

    settings.enable_audio = true;
    ASSERT_TRUE(page->update_settings(settings));
    EXPECT_TRUE(tap.wait_for(stopped_at + 5, kPageLimit)) << "switched on again, the sound comes back";
    (void)bridge->pipeline()->set_state(shared_lib::gst::pipeline::PipelineState::Null);
}

}  // namespace
