#include "shared_lib/gst/video/bridge/capture_texture_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "../gst_test_support.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/requirements.hpp"
#include "support/test_windows.hpp"
#include "support/xvfb_server.hpp"
#include "video_test_support.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace {

using namespace video_test;
using gst::video::bridge::CaptureTextureSource;
using gst::video::bridge::ScreenCaptureTarget;
using gst::video::bridge::VideoTextureKey;
using test_support::block_on;
using test_support::eventually;

media_stream::MediaTrackKey screen_track() {
    return {.name = "screen",
            .client_id = "client",
            .source_type = media_stream::MediaStreamSourceType::Screen,
            .kind = media_stream::MediaStreamKind::Video};
}

const VideoTextureKey kKey{.canvas_key = {.canvas_id = "main"}, .source_id = "screen-source", .device_id = 0};
// A card's preview of the same source, asked for after the programme's.
const VideoTextureKey kPreviewKey{
    .canvas_key = {.canvas_id = "sourcesPanel", .source_id = "screen-source", .node_id = "screen-node"},
    .source_id = "screen-source",
    .device_id = 0};

class CaptureTextureSourceTest : public VideoTest {
protected:
    // A private X screen of 128 x 96 and a connection to it (null after a
    // failure, which is reported).
    void open_screen(std::optional<test_support::XvfbServer>& server, Display*& x) {
        // Servers started at the same moment by other tests can race for one
        // display number; the loser exits, and a new one is started.
        for (int attempt = 0; attempt < 5 && x == nullptr; ++attempt) {
            server.emplace("128x96x24");
            if (server->display().empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
            x = XOpenDisplay(server->display().c_str());
        }
        ASSERT_NE(x, nullptr) << "display " << server->display();
    }
    // A 64 × 48 window of one blue, mapped and drawn.
    static Window one_colour_window(Display* x) {
        Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 8, 8, 64, 48, 0, 0, 0x3366CC);
        XMapWindow(x, window);
        XClearWindow(x, window);
        XSync(x, False);
        return window;
    }
};

TEST_F(CaptureTextureSourceTest, AWindowOfOneColourIsCapturedAndItsSizeAnnounced) {
    std::optional<test_support::XvfbServer> server;
    Display* x = nullptr;
    open_screen(server, x);
    if (x == nullptr) return;
    const Window window = one_colour_window(x);

    auto source = CaptureTextureSource::from_screen_share(runtime_, screen_track(),
                                                          {std::to_string(window), "window", false, server->display()},
                                                          32, 32, emitter_, device_);
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_TRUE(source->is_active()) << "a screen capture counts as active";
    ASSERT_NE(source->as_screen_capture_updatable(), nullptr);
    auto first = block_on(source->create_video_texture(kKey, device_, device_.queue()));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(std::pair(first->width, first->height), std::pair(32U, 32U));
    auto preview = block_on(source->create_video_texture(kPreviewKey, device_, device_.queue()));
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->texture, first->texture) << "one texture for every canvas";
    // Asked for again by the programme: still one notice a canvas.
    ASSERT_TRUE(block_on(source->create_video_texture(kKey, device_, device_.queue())));
    ASSERT_TRUE(block_on(source->activate()));

    // The window's size differs from the start size: a new texture, announced
    // once to each canvas that holds the old one.
    auto updates = emitter_->wait_for(2);
    ASSERT_EQ(updates.size(), 2U);
    const auto announced = [&](const VideoTextureKey& key) {
        return std::ranges::count_if(updates, [&](const auto& update) { return update.id == key; });
    };
    EXPECT_EQ(announced(kKey), 1);
    EXPECT_EQ(announced(kPreviewKey), 1);
    for (const auto& update : updates) EXPECT_EQ(std::pair(update.width, update.height), std::pair(64U, 48U));
    EXPECT_NE(updates[1].key, updates[0].key);
    auto resized = block_on(source->create_video_texture(kKey, device_, device_.queue()));
    ASSERT_TRUE(resized);
    EXPECT_EQ(std::pair(resized->width, resized->height), std::pair(64U, 48U));
    EXPECT_NE(resized->texture, first->texture);
    EXPECT_TRUE(eventually([&] {
        return pixel(resized->texture, 40, 30) == std::array<std::uint8_t, 4>{0xCC, 0x66, 0x33, 255};
    }));

    // Retargeted to the whole screen without a rebuild: the screen's size follows.
    logging::LogCapture logs;
    ASSERT_TRUE(block_on(source->update_screen_capture("0", "display", false, false, false)));
    EXPECT_TRUE(logs.contains("[MetalTextureSource] Seamless screen capture update completed successfully"));
    updates = emitter_->wait_for(4);
    ASSERT_EQ(updates.size(), 4U);
    EXPECT_EQ(std::pair(updates[2].width, updates[2].height), std::pair(128U, 96U));
    EXPECT_EQ(std::pair(updates[3].width, updates[3].height), std::pair(128U, 96U));
    EXPECT_NE(updates[2].key, updates[0].key);

    EXPECT_FALSE(block_on(source->update_screen_capture("0", "app", false, false, false)))
        << "an application id that names no process is refused";
    ASSERT_TRUE(block_on(source->deactivate()));
    { auto dropped = std::move(*source); }
    XDestroyWindow(x, window);
    XCloseDisplay(x);
}

// A screen that no canvas shows takes no frames: its captures stop before
// the conversion and upload, and the texture keeps its picture. Shown again,
// the first frames uploaded are the screen as it is then.
TEST_F(CaptureTextureSourceTest, AScreenNobodyShowsIsNotUploadedAndIsCurrentAtOnceWhenShown) {
    std::optional<test_support::XvfbServer> server;
    Display* x = nullptr;
    open_screen(server, x);
    if (x == nullptr) return;
    const Window window = one_colour_window(x);

    auto source = CaptureTextureSource::from_screen_share(runtime_, screen_track(),
                                                          {std::to_string(window), "window", false, server->display()},
                                                          64, 48, emitter_, device_);
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_FALSE(source->any_shown()) << "no canvas has asked for it yet";
    auto programme = block_on(source->create_video_texture(kKey, device_, device_.queue()));
    auto preview = block_on(source->create_video_texture(kPreviewKey, device_, device_.queue()));
    ASSERT_TRUE(programme && preview);
    ASSERT_TRUE(programme->demand && preview->demand) << "the source asks whether each canvas shows it";
    ASSERT_NE(programme->demand, preview->demand);
    EXPECT_TRUE(source->any_shown()) << "a new texture is shown until a frame is drawn without it";
    ASSERT_TRUE(block_on(source->activate()));
    const std::array<std::uint8_t, 4> blue{0xCC, 0x66, 0x33, 255};
    const std::array<std::uint8_t, 4> green{0x22, 0xAA, 0x11, 255};
    const auto& texture = programme->texture;
    ASSERT_TRUE(eventually([&] { return pixel(texture, 32, 24) == blue; }));

    // A frame drawn without either canvas showing it.
    EXPECT_TRUE(programme->demand->settle());
    EXPECT_TRUE(preview->demand->settle());
    EXPECT_FALSE(source->any_shown());
    auto capture_pad = gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(source->capturing_element(), "src"));
    gst_test::BufferCount captured(capture_pad.get());
    const auto hidden_at = texture.content_version();
    XSetWindowBackground(x, window, 0x11AA22);
    XClearWindow(x, window);
    XSync(x, False);
    ASSERT_TRUE(captured.wait_more(15)) << "the screen goes on being captured";
    // The frames already past the drop (the chain holds two) may still arrive.
    EXPECT_LE(texture.content_version(), hidden_at + 2) << "frames nobody shows were uploaded";
    EXPECT_EQ(pixel(texture, 32, 24), blue) << "the texture took the screen's new picture while hidden";

    // The preview shows it again: the screen as it is now, within a frame or two.
    preview->demand->mark();
    EXPECT_TRUE(preview->demand->settle());
    EXPECT_TRUE(source->any_shown());
    const auto shown_at = texture.content_version();
    ASSERT_TRUE(eventually([&] { return pixel(texture, 32, 24) == green; }));
    EXPECT_LE(texture.content_version(), shown_at + 2) << "frames from before it was shown came first";
    ASSERT_TRUE(block_on(source->deactivate()));
    { auto dropped = std::move(*source); }
    XDestroyWindow(x, window);
    XCloseDisplay(x);
}

// An application is what its windows show: two windows of one process are
// captured as one picture of the screen, at their places, and a third
// program's window is not, even where it covers one of them; the capture
// follows the windows as they move, close and open.
TEST_F(CaptureTextureSourceTest, AnApplicationIsCapturedByItsWindowsAndFollowsThem) {
    std::optional<test_support::XvfbServer> server;
    server.emplace("200x120x24");
    if (server->display().empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
    test_support::TestWindows app(server->display());
    test_support::TestWindows other(server->display());
    ASSERT_TRUE(app("open 1 10 10 40 30 ff0000"));
    ASSERT_TRUE(app("open 2 60 10 40 30 00ff00"));
    ASSERT_TRUE(other("open 1 110 10 40 30 0000ff"));

    EXPECT_FALSE(CaptureTextureSource::from_screen_share(runtime_, screen_track(),
                                                         {std::to_string(getpid()), "app", false, server->display()},
                                                         32, 32, emitter_, device_))
        << "a process without windows there is refused";
    auto source = CaptureTextureSource::from_screen_share(runtime_, screen_track(),
                                                          {std::to_string(app.pid()), "app", false, server->display()},
                                                          32, 32, emitter_, device_);
    ASSERT_TRUE(source) << source.error().message();
    ASSERT_TRUE(block_on(source->create_video_texture(kKey, device_, device_.queue())));
    ASSERT_TRUE(block_on(source->activate()));
    // The screen's size, whatever the windows do.
    auto updates = emitter_->wait_for(1);
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(std::pair(updates[0].width, updates[0].height), std::pair(200U, 120U));
    auto texture = block_on(source->create_video_texture(kKey, device_, device_.queue()));
    ASSERT_TRUE(texture);

    using Rgb = std::array<std::uint8_t, 3>;
    const Rgb red{0xff, 0, 0}, green{0, 0xff, 0}, yellow{0xff, 0xff, 0}, black{0, 0, 0};
    const auto rgb_at = [&](std::uint32_t x, std::uint32_t y) -> std::optional<Rgb> {
        auto p = pixel(texture->texture, x, y);
        if (!p) return std::nullopt;
        return Rgb{(*p)[2], (*p)[1], (*p)[0]};
    };
    struct Point {
        std::uint32_t x, y;
        Rgb colour;
    };
    const auto shows = [&](std::initializer_list<Point> points) {
        return eventually(
            [&] { return std::ranges::all_of(points, [&](const Point& p) { return rgb_at(p.x, p.y) == p.colour; }); });
    };
    const auto explain = [&](std::initializer_list<Point> points) {
        std::string out;
        for (const auto& p : points) {
            auto c = rgb_at(p.x, p.y);
            out += fmt::format("({},{}): {} ", p.x, p.y,
                               c ? fmt::format("{:02x}{:02x}{:02x}", (*c)[0], (*c)[1], (*c)[2]) : "?");
        }
        return out;
    };
    const auto expect_shows = [&](std::initializer_list<Point> points, const char* what) {
        EXPECT_TRUE(shows(points)) << what << ": " << explain(points);
    };

    // Both windows of the application; the other program's and the root's background are not captured.
    expect_shows({{30, 25, red}, {80, 25, green}, {130, 25, black}, {5, 5, black}, {30, 80, black}}, "two windows");
    // A window moved is followed.
    ASSERT_TRUE(app("move 2 60 70"));
    expect_shows({{80, 85, green}, {80, 25, black}}, "moved");
    // Another program's window over one of the application's hides that part: black, never its pixels.
    ASSERT_TRUE(other("move 1 70 60"));
    expect_shows({{65, 75, green}, {90, 85, black}, {130, 25, black}}, "covered");
    // A window closed goes; one opened comes.
    ASSERT_TRUE(app("close 1"));
    ASSERT_TRUE(app("open 3 150 80 40 30 ffff00"));
    expect_shows({{30, 25, black}, {170, 95, yellow}, {65, 75, green}}, "closed and opened");

    ASSERT_TRUE(block_on(source->deactivate()));
}

TEST_F(CaptureTextureSourceTest, ACameraThatCannotOpenIsAnErrorNotACrash) {
    gst::video::bridge::VideoSettings settings{.width = 64, .height = 48, .framerate = 30.0};
    auto camera =
        CaptureTextureSource::from_camera(runtime_, screen_track(), "/dev/quillmoor-no-such-camera", settings, device_);
    EXPECT_FALSE(camera);
}

}  // namespace
