// Managed windows and GPU windows on the real webview layer, under a private
// X server: events sent by real pages, answers heard by a real page.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <limits>
#include <thread>

#include "app_support.hpp"
#include "brotli.hpp"
#include "gst/gst_test_support.hpp"
#include "support/requirements.hpp"
#include "webview/application.hpp"
#include "windowing/window/managed_app_window.hpp"

namespace {

using namespace shared_lib::windowing::window;
using nlohmann::json;

// Checks clamping, truncation and NaN for single coordinates, then the same rules through a whole
// rectangle.
TEST(WindowTransformTest, RectanglesBecomeSaturatedWholePixels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        std::int32_t expected;
    };
    // The lowest value is written as -2147483647 - 1 because 2147483648 alone does not fit an int.
    // Truncation goes toward zero, so -10.9 gives -10 and not -11.
    for (const auto& c : std::vector<Case>{{1e12, 2147483647},
                                           {-1e12, -2147483647 - 1},
                                           {nan, 0},
                                           {10.9, 10},
                                           {-10.9, -10},
                                           {2147483647.5, 2147483647},
                                           {0.0, 0}}) {
        EXPECT_EQ(types::to_window_coordinate(c.value), c.expected) << c.value;
    }
    // The edges top, right, bottom and left are not set here; the conversion reads only x, y,
    // width and height.
    auto transform = types::to_window_transform({.x = 1.5, .y = -2.5, .width = 300.9, .height = nan}, true);
    EXPECT_EQ(transform, (types::WindowTransform{std::pair{1, -2}, std::pair{300, 0}, true}));
}

using webview::testing::DisplayEnvironment;

constexpr std::string_view kMainPage = "<!doctype html><html><body>main</body></html>";
// The main page hears every announcement.
constexpr std::string_view kHearAnnouncements = R"js(
window.heard = [];
await window.__QUILLMOOR__.listen("wodal-outbound-event", (e) => window.heard.push(["wodal", e.payload]));
await window.__QUILLMOOR__.listen("gpu-outbound-event", (e) => window.heard.push(["gpu", e.payload]));
return null;)js";
constexpr std::string_view kPanelPage = "<!doctype html><html><body>panel</body></html>";

// Runs a real application with a main window whose page records each announcement it hears. Tests
// open a panel, emit events from either page and read the answers back from that record. Work goes
// through the event loop, so results are waited for with spin_until rather than checked at once.
class ManagedWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DisplayEnvironment::ensure()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
        // The environment is set before the application exists, so that WebKit, its child
        // processes and the GL library find these values when they start.
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 1);
        for (auto [key, page] : {std::pair{"/index.html", kMainPage}, std::pair{"/panel.html", kPanelPage}}) {
            // A deque does not move its elements on push_back, so a table entry that points into
            // an earlier stream stays valid. A vector could reallocate and leave it dangling.
            streams_.push_back(webview::testing::brotli(page));
            table_.push_back({key, streams_.back()});
        }
        assets_.emplace(table_, std::vector<webview::assets::CspHash>{},
                        std::map<std::string, std::vector<webview::assets::CspHash>, std::less<>>{});
        // Event commands are granted by window label. The panel's page, "wodal-settings", matches
        // the second pattern; the host windows match neither and load no page of their own.
        const webview::acl::CommandGrant grant{.windows = {webview::acl::Glob("main"), webview::acl::Glob("wodal-*")}};
        for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit"})
            tables_.allowed[key] = {grant};
        // The application is given pointers to assets_ and tables_, so both members have to
        // outlive it.
        auto app = webview::Application::create(
            {.assets = &*assets_,
             .access = &tables_,
             .serving = {.content_security_policy = "default-src 'self' 'unsafe-inline' quillmoor:"},
             .commands = [](webview::Invocation, webview::Responder&) { return false; }});
        ASSERT_TRUE(app) << app.error().message();
        app_ = std::move(*app);
        // Registered before the first window opens; otherwise the load of the main page could go
        // by unrecorded and wait_for_load would time out.
        app_->on_page_loaded([this](std::string_view label, std::string_view) { loaded_.emplace_back(label); });

        auto instance = shared_lib::gpu::Instance::create(
            {.platform = shared_lib::gpu::Platform::X11, .x11_display = DisplayEnvironment::display()});
        if (!instance) QUILLMOOR_MISSING(test_support::Component::Gpu, instance.error().message());
        gpu_.instance = std::make_shared<shared_lib::gpu::Instance>(std::move(*instance));

        ASSERT_TRUE(app_->open_window({.label = "main", .url = "index.html", .width = 800, .height = 600}));
        wait_for_load("main");
        // The listeners are in place before a test can open a panel, so the first announcement is
        // already recorded.
        script("main", kHearAnnouncements);
        // A position away from the origin lets the placement test tell coordinates relative to the
        // parent from absolute ones.
        ASSERT_TRUE(app_->place_window("main", std::pair{100, 50}, std::nullopt));
    }

    // The panel's shared state refers to the application, so the panel goes first.
    void TearDown() override {
        panel_.reset();
        app_.reset();
    }

    // A fatal assertion returns only from this helper. After a timeout the test is marked as
    // failed, but its body goes on with the next line.
    void spin_until(const std::function<bool()>& done) {
        ASSERT_TRUE(webview::testing::spin_until(done)) << "timed out";
    }

    // Labels stay in loaded_ once added, so this waits for the first load of a label and returns
    // at once for later ones.
    void wait_for_load(const std::string& label) {
        spin_until([&] { return std::ranges::find(loaded_, label) != loaded_.end(); });
    }

    json script(const std::string& label, std::string_view body) {
        return webview::testing::script(*app_, label, body);
    }

    // A page emits an event to the program.
    void emit(const std::string& from, const std::string& event, const json& payload) {
        // Dumping the name and the payload as JSON yields valid JavaScript literals, quotes and
        // escapes included. The script awaits the emit before it returns.
        script(from,
               "await window.__QUILLMOOR__.emit(" + json(event).dump() + ", " + payload.dump() + "); return null;");
    }

    // Waits until the main page has heard `count` answers; returns them all.
    json heard(std::size_t count) {
        json all;
        // The page's list is not cleared, so count is the total since the start of the test. More
        // answers than asked for also end the wait, and the caller sees them.
        spin_until([&] {
            all = script("main", "return window.heard;");
            return all.is_array() && all.size() >= count;
        });
        return all;
    }

    // The assertion here leaves only this helper, which is why tests check panel_ again before
    // using it. The wait ensures that the panel's page can run scripts and emit events.
    void open_panel() {
        auto panel =
            ManagedAppWindow::create(*app_, std::nullopt, {.label = "settings", .url = "panel.html", .center = true},
                                     webview::Theme::Dark, gpu_);
        ASSERT_TRUE(panel) << panel.error().display();
        panel_ = std::move(*panel);
        wait_for_load("wodal-settings");
    }

    // Builds all eight fields, since the event reader rejects a rectangle with one missing. The
    // edges follow from the position and size: x 5 and width 64 give right 69.
    static json rect(double x, double y, double width, double height) {
        return {{"x", x},
                {"y", y},
                {"width", width},
                {"height", height},
                {"top", y},
                {"right", x + width},
                {"bottom", y + height},
                {"left", x}};
    }

    // Members are destroyed in reverse order, so the application goes before the tables and assets
    // declared above it that it points to.
    std::deque<std::vector<std::uint8_t>> streams_;
    std::vector<webview::assets::EmbeddedAsset> table_;
    std::optional<webview::assets::EmbeddedAssets> assets_;
    webview::acl::AccessTables tables_;
    std::unique_ptr<webview::Application> app_;
    std::vector<std::string> loaded_;
    GpuHandles gpu_;
    std::unique_ptr<ManagedAppWindow> panel_;
};

// Checks the labels, the chain of parents, the theme and the page address of a new panel, then two
// ways in which creation fails.
TEST_F(ManagedWindowTest, APanelIsAHostWindowOverItsParentWithItsPageAttached) {
    open_panel();
    ASSERT_TRUE(panel_);
    EXPECT_EQ(panel_->id().size(), 36U);
    // Eight digits, a hyphen, four digits and another hyphen fill positions 0 to 13, so position
    // 14 holds the version digit.
    EXPECT_EQ(panel_->id()[14], '4') << "a version-4 UUID: " << panel_->id();
    EXPECT_EQ(panel_->parent_window(), "main");
    EXPECT_EQ(panel_->window(), "window-settings-ui");
    EXPECT_EQ(panel_->webview_window(), "wodal-settings");
    EXPECT_EQ(app_->window_parent("window-settings-ui").value(), "main");
    EXPECT_EQ(app_->window_parent("wodal-settings").value(), "window-settings-ui");
    EXPECT_EQ(app_->window_theme("window-settings-ui").value(), webview::Theme::Dark);
    EXPECT_EQ(app_->page_uri("wodal-settings").value(), "quillmoor://localhost/panel.html");
    // A loaded page does not make the panel visible in its state; that takes a show event.
    EXPECT_FALSE(panel_->visible());

    // The error carries the label of the host that was about to be opened, with both the "window-"
    // prefix and the "-ui" suffix.
    auto missing =
        ManagedAppWindow::create(*app_, "absent", {.label = "other", .url = "panel.html"}, std::nullopt, gpu_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to get parent window handle");
    EXPECT_EQ(missing.error().id(), "window-other-ui");
    // The parent defaults to "main", which exists, so the parent check passes and the label with a
    // space is refused when the window is opened.
    auto bad_label =
        ManagedAppWindow::create(*app_, std::nullopt, {.label = "bad label", .url = "panel.html"}, std::nullopt, gpu_);
    ASSERT_FALSE(bad_label);
    EXPECT_EQ(bad_label.error().message(), "Failed to create empty window");
}

// Follows one panel through show, hide, a stale message and reloads. The expected number of
// answers grows by one per step, so a message that should have been dropped would show up as an
// extra or different answer.
TEST_F(ManagedWindowTest, ShowHideAndReloadAnnounceThePanelsStateInOrder) {
    open_panel();
    ASSERT_TRUE(panel_);
    emit("wodal-settings", "wodal-inbound-event", {{"type", "show"}, {"wodalId", "a"}, {"index", 1}});
    auto answers = heard(1);
    EXPECT_EQ(answers[0], json::parse(R"(["wodal", {"wodalId":"a","visible":true}])"));
    EXPECT_TRUE(panel_->visible());
    EXPECT_EQ(panel_->wodal_id(), "a");
    EXPECT_TRUE(app_->is_window_visible("window-settings-ui").value());

    // From the main window, on the panel's own event: the listeners count apart.
    emit("main", panel_->id(), {{"type", "hide"}, {"index", 1}});
    // The index 1 is accepted although the page has already used 1, because each listener keeps
    // its own last index.
    answers = heard(2);
    EXPECT_EQ(answers[1], json::parse(R"(["wodal", {"visible":false}])"));
    EXPECT_FALSE(app_->is_window_visible("window-settings-ui").value());

    // Out of order on the page's listener (1 <= 1): dropped; then a reload
    // repeats the last announcement.
    emit("wodal-settings", "wodal-inbound-event", {{"type", "show"}, {"wodalId", "b"}, {"index", 1}});
    emit("wodal-settings", "wodal-inbound-event", {{"type", "webviewReady"}});
    answers = heard(3);
    // The hide before it cleared the id, so the repeated state is a plain hide. Had the stale show
    // been taken, "b" would appear here.
    EXPECT_EQ(answers[2], json::parse(R"(["wodal", {"visible":false}])"));
    EXPECT_FALSE(panel_->visible());
    // After webviewReady (no index) any index is taken again.
    emit("wodal-settings", "wodal-inbound-event", {{"type", "show"}, {"wodalId", "c"}, {"index", 0}});
    answers = heard(4);
    EXPECT_EQ(answers[3], json::parse(R"(["wodal", {"wodalId":"c","visible":true}])"));

    // Unreadable payloads and events from another window's page change nothing.
    emit("wodal-settings", "wodal-inbound-event", {{"type", "hide"}});
    emit("main", "wodal-inbound-event", {{"type", "hide"}, {"index", 50}});
    // This reload is the probe: the two messages before it should cause no answer, so the fifth
    // one has to report "c" as still visible.
    emit("wodal-settings", "wodal-inbound-event", {{"type", "webviewReady"}});
    answers = heard(5);
    // The wait ends at five or more, so the exact count is checked to catch an unwanted answer.
    EXPECT_EQ(answers.size(), 5U);
    EXPECT_EQ(answers[4], json::parse(R"(["wodal", {"wodalId":"c","visible":true}])"));
}

// A transform from the parent's page moves the host, with fractions dropped and the position
// counted from the parent.
TEST_F(ManagedWindowTest, ThePanelIsPlacedAtTheRectangleOverItsParent) {
    open_panel();
    ASSERT_TRUE(panel_);
    emit("main", panel_->id(), {{"type", "transform"}, {"transform", rect(10.9, 20.2, 300, 200)}, {"index", 1}});
    // The window system applies the new size with a delay, so the test polls for it before reading
    // the position.
    spin_until([&] {
        auto geometry = app_->window_geometry("window-settings-ui");
        return geometry && geometry->width == 300 && geometry->height == 200;
    });
    auto geometry = app_->window_geometry("window-settings-ui").value();
    auto main = app_->window_geometry("main").value();
    // The sent x of 10.9 becomes 10 and is added to the parent's own position; likewise 20.2
    // becomes 20.
    EXPECT_EQ(geometry.x, main.x + 10);
    EXPECT_EQ(geometry.y, main.y + 20);
}

// Sends the same resource id twice and then destroys it twice. The first event creates a window,
// the second resizes it, and both get the same ready answer.
TEST_F(ManagedWindowTest, AGpuEventMakesMovesAndDestroysASurfaceWindowAndIsAlwaysAnswered) {
    open_panel();
    ASSERT_TRUE(panel_);
    emit("wodal-settings", "wodal-inbound-event",
         {{"type", "gpu"}, {"resourceId", "cam"}, {"transform", rect(5, 6, 64, 48)}, {"index", 1}, {"visible", true}});
    auto answers = heard(1);
    EXPECT_EQ(answers[0], json::parse(R"(["gpu", {"type":"gpuReady","resourceId":"cam"}])"));
    EXPECT_EQ(panel_->gpu_window_ids(), std::vector<std::string>{"cam"});
    // The parent is the panel's host, not its page window, and the theme checked next is taken
    // over from that host.
    EXPECT_EQ(app_->window_parent("window-gpu_window-cam").value(), "window-settings-ui");
    EXPECT_EQ(app_->window_theme("window-gpu_window-cam").value(), webview::Theme::Dark);
    spin_until([&] { return app_->window_geometry("window-gpu_window-cam")->width == 64; });

    emit("wodal-settings", "wodal-inbound-event",
         {{"type", "gpu"}, {"resourceId", "cam"}, {"transform", rect(5, 6, 32, 24)}, {"index", 2}, {"visible", true}});
    answers = heard(2);
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(panel_->gpu_window_ids(), std::vector<std::string>{"cam"}) << "moved, not made again";
    spin_until([&] { return app_->window_geometry("window-gpu_window-cam")->width == 32; });

    emit("wodal-settings", "wodal-inbound-event", {{"type", "gpuDestroy"}, {"resourceId", "cam"}});
    // Destroying sends no answer, and the closing is only posted, so the test waits for the window
    // to vanish.
    spin_until([&] { return !app_->window_geometry("window-gpu_window-cam"); });
    EXPECT_TRUE(panel_->gpu_window_ids().empty());
    // The id is no longer in the map, so the second request returns early and changes nothing.
    emit("wodal-settings", "wodal-inbound-event", {{"type", "gpuDestroy"}, {"resourceId", "cam"}});
    EXPECT_TRUE(panel_->gpu_window_ids().empty());
}

// The page gets its ready answer even when creation fails, while the id is not recorded.
TEST_F(ManagedWindowTest, AGpuWindowThatCannotBeMadeIsStillAnswered) {
    // The instance has to be dropped before the panel opens, because the panel takes its own copy
    // of the handles.
    gpu_.instance.reset();  // no GPU: the surface cannot be made
    open_panel();
    ASSERT_TRUE(panel_);
    emit("wodal-settings", "wodal-inbound-event",
         {{"type", "gpu"}, {"resourceId", "cam"}, {"transform", rect(0, 0, 8, 8)}, {"index", 1}, {"visible", true}});
    auto answers = heard(1);
    EXPECT_EQ(answers[0], json::parse(R"(["gpu", {"type":"gpuReady","resourceId":"cam"}])"));
    EXPECT_TRUE(panel_->gpu_window_ids().empty());
    // The window is opened before the missing instance is noticed, so the failure path has to
    // close it again.
    spin_until([&] { return !app_->window_geometry("window-gpu_window-cam"); });
}

}  // namespace

namespace {

// Uses GpuWindow directly, without a panel, to check the order of its destruction and the refusal
// of incomplete placements.
TEST_F(ManagedWindowTest, DroppingAGpuWindowStopsItsPipelineAndClosesTheWindow) {
    gst_test::ensure_gstreamer();
    ASSERT_TRUE(app_->open_empty_window({.label = "window-host", .parent = "main"}));
    auto window = GpuWindow::create(*app_, "window-host", "cam", gpu_,
                                    types::to_window_transform({.x = 4, .y = 4, .width = 16, .height = 16}, false));
    ASSERT_TRUE(window) << window.error().display();
    EXPECT_EQ((*window)->window(), "window-gpu_window-cam");
    EXPECT_EQ(app_->window_parent("window-gpu_window-cam").value(), "window-host");
    auto pipeline = shared_lib::gst::pipeline::GstreamerPipeline::create({.name = "gpu-window-test"});
    ASSERT_TRUE(pipeline);
    GstElement* source = gst_element_factory_make("fakesrc", nullptr);
    ASSERT_TRUE((*pipeline)->add_element(source));
    // Paused is a state other than Null, so the later check proves that the destructor changed it.
    ASSERT_TRUE((*pipeline)->set_state(shared_lib::gst::pipeline::PipelineState::Paused));
    (*window)->set_pipeline(*pipeline);

    // Destroys the GPU window inside the result. The test still holds the pipeline and can ask for
    // its state afterwards.
    window->reset();
    EXPECT_EQ((*pipeline)->current_state(), shared_lib::gst::pipeline::PipelineState::Null)
        << "the pipeline stops before the window is asked to close";
    // The event loop has not run since the reset, so the posted close is still waiting and the
    // window still exists.
    EXPECT_TRUE(app_->window_geometry("window-gpu_window-cam")) << "the close request is only posted";
    spin_until([&] { return !app_->window_geometry("window-gpu_window-cam"); });

    // Placements without a position or a size are refused before any window is made.
    auto unplaced = GpuWindow::create(*app_, "window-host", "x", gpu_, types::WindowTransform{});
    ASSERT_FALSE(unplaced);
    EXPECT_EQ(unplaced.error().message(), "Failed to get gpu window position");
    EXPECT_EQ(unplaced.error().id(), "x");
    // A position is given this time because it is checked first; without it the size check would
    // not be reached.
    auto unsized =
        GpuWindow::create(*app_, "window-host", "x", gpu_, types::WindowTransform{.position = std::pair{0, 0}});
    ASSERT_FALSE(unsized);
    EXPECT_EQ(unsized.error().message(), "Failed to get gpu window size");
    EXPECT_FALSE(app_->window_geometry("window-gpu_window-x"));
}

}  // namespace

namespace {

// Calls the static show and hide with no panel open, since they need only the application and
// window labels.
TEST_F(ManagedWindowTest, ShowFromAnotherThreadIsHandedToTheMainThread) {
    // The window starts hidden so that a successful show is a visible change.
    ASSERT_TRUE(app_->open_empty_window({.label = "window-other", .visible = false}));
    // The main thread sits in join while the other thread calls show. If show waited for its
    // posted work, neither thread could go on, so returning here proves that it does not wait.
    std::thread([&] { (void)ManagedAppWindow::show(*app_, {"window-other"}, "z"); }).join();
    spin_until([&] { return app_->is_window_visible("window-other").value_or(false); });
    auto answers = heard(1);
    EXPECT_EQ(answers[0], json::parse(R"(["wodal", {"wodalId":"z","visible":true}])"));
    std::thread([&] { (void)ManagedAppWindow::hide(*app_, {"window-other"}); }).join();
    // A failed lookup counts as still visible here and as still hidden in the wait for show, so an
    // error cannot pass for success.
    spin_until([&] { return !app_->is_window_visible("window-other").value_or(true); });
}

}  // namespace
