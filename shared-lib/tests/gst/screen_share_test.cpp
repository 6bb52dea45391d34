#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>
#include "support/xvfb_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "gst_test_support.hpp"
#include "shared_lib/gst/capture/capture.hpp"
#include "shared_lib/gst/capture/screen_share.hpp"

#include "support/requirements.hpp"
#include "support/test_windows.hpp"
#include "support/x11_clients.hpp"

namespace {

using namespace shared_lib::gst::capture;
using namespace std::chrono_literals;

std::vector<RawScreenCaptureInfo> enumerate(std::optional<std::string> filter,
                                            std::shared_ptr<ScreenShareEnumerator> enumerator,
                                            std::chrono::milliseconds timeout = kEnumerationTimeout) {
    boost::asio::io_context io;
    std::vector<RawScreenCaptureInfo> out;
    boost::asio::co_spawn(io, enumerate_screen_capture_sources_filtered_async(std::move(filter), enumerator, timeout),
                          [&](std::exception_ptr, std::vector<RawScreenCaptureInfo> r) { out = std::move(r); });
    io.run();
    return out;
}

RawScreenCaptureInfo entry(const std::string& id) { return {id, "window", "w" + id, "", 0, false}; }

// Answers as told: never, with nothing, twice, or late.
class ScriptedEnumerator : public ScreenShareEnumerator {
public:
    enum class Mode { Never, Nothing, Twice, Late };
    explicit ScriptedEnumerator(Mode mode) : mode_(mode) {}
    void enumerate_sources(std::optional<std::string> filter, Completion completion) override {
        seen_filter = filter;
        switch (mode_) {
            case Mode::Never: kept_ = std::move(completion); break;
            case Mode::Nothing: completion(std::nullopt); break;
            case Mode::Twice:
                completion(std::vector{entry("2"), entry("1"), entry("3")});
                completion(std::vector{entry("9")});
                break;
            case Mode::Late:
                std::this_thread::sleep_for(400ms);  // the scripted lateness itself
                completion(std::vector{entry("1")});
                break;
        }
    }
    std::optional<std::string> seen_filter;

private:
    Mode mode_;
    Completion kept_;
};

TEST(ScreenShareEnumeration, FirstAnswerCountsAndSilenceGivesAnEmptyList) {
    EXPECT_EQ(kEnumerationTimeout, 5s);
    using Mode = ScriptedEnumerator::Mode;
    auto twice = std::make_shared<ScriptedEnumerator>(Mode::Twice);
    auto list = enumerate(std::string("window"), twice);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].identifier, "2");
    EXPECT_EQ(list[1].identifier, "1");
    EXPECT_EQ(list[2].identifier, "3");
    EXPECT_EQ(twice->seen_filter, "window");

    EXPECT_TRUE(enumerate(std::nullopt, std::make_shared<ScriptedEnumerator>(Mode::Nothing)).empty());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(enumerate(std::nullopt, std::make_shared<ScriptedEnumerator>(Mode::Never), 100ms).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_TRUE(enumerate(std::nullopt, std::make_shared<ScriptedEnumerator>(Mode::Late), 100ms).empty());
}

TEST(ScreenShareEnumeration, ThumbnailsArePngInBase64) {
    std::vector<std::uint8_t> red(4 * 2 * 3, 0);
    for (std::size_t i = 0; i < red.size(); i += 3) red[i] = 255;
    const std::string text = png_base64(red, 4, 2);
    EXPECT_TRUE(text.starts_with("iVBORw0KGgo")) << text;  // the PNG signature
    EXPECT_EQ(text.size() % 4, 0u);
}

// Plays the window manager's part on the virtual display: two client
// windows of this process, the second one active.
class ScreenShareX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a display, a private Xvfb serves as one for this test.
        if (!std::getenv("DISPLAY")) {
            xvfb_ = std::make_unique<test_support::XvfbServer>("1280x720x24");
            ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb could not be started";
            setenv("DISPLAY", xvfb_->display().c_str(), 1);
            own_display_ = true;
        }
        clients_ = std::make_unique<test_support::X11Clients>("", std::vector<std::string>{"Editor", "Café ☕"}, 200,
                                                              120, 0xff8800);
        ASSERT_NE(clients_->display(), nullptr);
        windows_ = clients_->windows();
    }
    void TearDown() override {
        clients_.reset();
        if (own_display_) unsetenv("DISPLAY");
    }

    std::unique_ptr<test_support::XvfbServer> xvfb_;
    bool own_display_ = false;
    std::unique_ptr<test_support::X11Clients> clients_;
    std::vector<Window> windows_;
};

TEST_F(ScreenShareX11, ListsDisplaysWindowsAndApplicationsWithThumbnails) {
    auto all = enumerate(std::nullopt, x11_screen_share_enumerator());
    std::vector<RawScreenCaptureInfo> displays, windows, apps;
    for (const auto& e : all) {
        (e.capture_type == "display" ? displays : e.capture_type == "window" ? windows : apps).push_back(e);
    }
    ASSERT_FALSE(displays.empty());
    EXPECT_TRUE(displays[0].thumbnail.starts_with("iVBORw0KGgo"));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].name, "Editor");
    EXPECT_EQ(windows[1].name, "Café ☕");
    EXPECT_EQ(windows[0].identifier, std::to_string(windows_[0]));
    EXPECT_FALSE(windows[0].is_active);
    EXPECT_TRUE(windows[1].is_active);
    EXPECT_TRUE(windows[0].thumbnail.starts_with("iVBORw0KGgo"));
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].identifier, std::to_string(getpid()));
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    EXPECT_EQ(apps[0].name, comm);
    EXPECT_TRUE(apps[0].is_active);

    auto only_windows = enumerate(std::string("window"), x11_screen_share_enumerator());
    ASSERT_EQ(only_windows.size(), 2u);
    EXPECT_EQ(only_windows[0].capture_type, "window");
}

// No window manager lists the clients: the mapped windows that name their
// process are listed all the same, and grouped into their application.
TEST(ScreenShareWithoutWindowManager, ListsTheMappedWindowsThatNameAProcess) {
    test_support::XvfbServer server("320x200x24");
    if (server.display().empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
    test_support::TestWindows app(server.display());
    ASSERT_TRUE(app("open 1 10 10 40 30 ff0000"));
    ASSERT_TRUE(app("open 2 60 10 40 30 00ff00"));
    const char* before = std::getenv("DISPLAY");
    const std::string kept = before ? before : "";
    setenv("DISPLAY", server.display().c_str(), 1);
    auto windows = enumerate(std::string("window"), x11_screen_share_enumerator());
    auto apps = enumerate(std::string("app"), x11_screen_share_enumerator());
    if (before)
        setenv("DISPLAY", kept.c_str(), 1);
    else
        unsetenv("DISPLAY");
    EXPECT_EQ(windows.size(), 2u);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].identifier, std::to_string(app.pid()));
    EXPECT_TRUE(apps[0].thumbnail.starts_with("iVBORw0KGgo"));
}

// A caller may take the display away as soon as it has its answer (a test
// stops its X server): the enumeration must be done with the server by then.
TEST_F(ScreenShareX11, TheEnumerationIsDoneWithTheServerWhenItAnswers) {
    if (!xvfb_) GTEST_SKIP() << "runs on an X server of its own, and DISPLAY names another";
    bool answered = false;
    x11_screen_share_enumerator()->enumerate_sources(std::nullopt,
                                                     [&](std::optional<std::vector<RawScreenCaptureInfo>> list) {
                                                         answered = list.has_value() && !list->empty();
                                                         clients_.reset();
                                                         xvfb_.reset();
                                                     });
    EXPECT_TRUE(answered);
}

TEST_F(ScreenShareX11, OnlyAWindowThatIsThereCountsAsOne) {
    const std::string display = std::getenv("DISPLAY");
    EXPECT_TRUE(x11_window_exists(display, windows_[0]));
    Display* dpy = clients_->display();
    EXPECT_TRUE(x11_window_exists("", DefaultRootWindow(dpy)));
    clients_->destroy(0);
    // BadWindow from the server: trapped, and the process goes on.
    EXPECT_FALSE(x11_window_exists(display, windows_[0]));
    EXPECT_FALSE(x11_window_exists(":4095", DefaultRootWindow(dpy)));
}

// The size of the frames a capture delivers, once `count` have come.
class FrameWaiter {
public:
    FrameCallback callback() {
        return [this](GstSample* sample) {
            std::lock_guard lock(mutex_);
            const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
            gst_structure_get_int(s, "width", &width_);
            gst_structure_get_int(s, "height", &height_);
            format_ = gst_structure_get_string(s, "format");
            ++frames_;
            cv_.notify_all();
        };
    }
    bool wait(int count) {
        std::unique_lock lock(mutex_);
        const int target = frames_ + count;
        return cv_.wait_for(lock, 10s, [&] { return frames_ >= target; });
    }
    std::tuple<int, int, std::string> size() {
        std::lock_guard lock(mutex_);
        return {width_, height_, format_};
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int frames_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::string format_;
};

TEST_F(ScreenShareX11, WindowAndDisplayCapturesDeliverBgraFramesAndRetarget) {
    gst_test::ensure_gstreamer();
    auto capture = x11_screen_capture_manager();
    FrameWaiter frames;
    capture->set_on_frame(frames.callback());
    ASSERT_TRUE(capture->start_capture(std::to_string(windows_[0]), "window", true, true, false));
    ASSERT_TRUE(frames.wait(2));
    EXPECT_EQ(frames.size(), std::make_tuple(200, 120, std::string("BGRA")));

    ASSERT_TRUE(capture->update_capture("", "display", false, true, false));
    ASSERT_TRUE(frames.wait(2));
    EXPECT_EQ(frames.size(), std::make_tuple(1280, 720, std::string("BGRA")));
    capture->stop_sharing();

    auto refused = capture->start_capture("not-a-window", "window", false, false, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Invalid window identifier");
    EXPECT_FALSE(capture->start_capture("1", "app", false, false, false).has_value());
}

// How many sockets this process has open.
int open_sockets() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        count += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:");
    }
    return count;
}

// ximagesrc grabs the server for every frame and then, inside the grab, calls
// into Xlib where it takes Xlib's process-wide lock (finding its extension's
// state). A listing that waits for the grabbed server to answer it must not
// hold that lock meanwhile, or the capture waits for the listing and the
// listing for the capture's grab to end: the capture, the listing and every
// Xlib user of the process (the window) stop for good.
TEST_F(ScreenShareX11, AListingThatWaitsForAGrabbedServerHoldsNoLockOfXlib) {
    Display* capture = XOpenDisplay(nullptr);
    ASSERT_NE(capture, nullptr);
    XGrabServer(capture);
    XSync(capture, False);
    const int before = open_sockets();
    std::promise<std::vector<RawScreenCaptureInfo>> listed;
    std::thread lister(
        [&] { listed.set_value(enumerate(std::string("display"), x11_screen_share_enumerator(), 60s)); });
    // Its connection is made and waits for the server, unanswered while the
    // grab lasts.
    while (open_sockets() == before) std::this_thread::yield();
    // What the capture does next, and the window's toolkit does on every X
    // error trap: a call that takes Xlib's process lock.
    auto locked = std::async(std::launch::async, [] { XSetErrorHandler(XSetErrorHandler(nullptr)); });
    const bool free = locked.wait_for(10s) == std::future_status::ready;
    XUngrabServer(capture);
    XFlush(capture);
    EXPECT_TRUE(free) << "the listing held Xlib's lock while the server was grabbed";
    lister.join();
    locked.wait();
    EXPECT_FALSE(listed.get_future().get().empty());
    XCloseDisplay(capture);
}

// ximagesrc grabs the server for every frame it takes. The page lists the
// targets while a screen is shared, and a source checks a window before it
// is aimed at: neither may hang, nor stop the capture, however often they
// meet a grab. Checks run back to back on a few threads so that grabs begin
// while one of them is connecting.
TEST_F(ScreenShareX11, ListingWhileTheScreenIsCapturedNeitherHangsNorStopsTheCapture) {
    gst_test::ensure_gstreamer();
    auto capture = x11_screen_capture_manager();
    FrameWaiter frames;
    capture->set_on_frame(frames.callback());
    ASSERT_TRUE(capture->start_capture("", "display", true, false, false));
    ASSERT_TRUE(frames.wait(1));
    std::atomic<bool> checking = true;
    std::atomic<int> checks = 0;
    std::vector<std::thread> checkers;
    for (int i = 0; i < 4; ++i) {
        checkers.emplace_back([&] {
            while (checking) {
                if (!x11_window_exists("", windows_[0])) ADD_FAILURE() << "check " << checks << " found no window";
                ++checks;
            }
        });
    }
    const std::optional<std::string> filters[] = {std::string("display"), std::string("window"), std::nullopt};
    for (int i = 0; i < 30; ++i) {
        auto listed = enumerate(filters[i % 3], x11_screen_share_enumerator(), 20s);
        EXPECT_FALSE(listed.empty()) << "listing " << i << " never answered";
        if (!frames.wait(1)) {
            ADD_FAILURE() << "the capture stopped after listing " << i << " and " << checks << " checks";
            break;
        }
    }
    checking = false;
    for (auto& checker : checkers) checker.join();
    capture->stop_sharing();
}

TEST(CameraCapture, ADeviceThatIsNotThereFailsToStart) {
    gst_test::ensure_gstreamer();
    auto camera = v4l2_camera_capturer();
    auto started = camera->start_with_device("/dev/quillmoor-no-camera", 640, 480);
    ASSERT_FALSE(started.has_value());
    EXPECT_FALSE(camera->is_running());
    EXPECT_FALSE(camera->set_resolution(320, 240).has_value() && camera->is_running());
}

}  // namespace
