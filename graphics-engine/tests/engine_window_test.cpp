// The main engine window under a private Xvfb: the engine's frames under a
// transparent page. What the X server shows is the proof: the canvas's
// colour through the page's transparent region, the page's colour where it
// paints.

#include "graphics_engine/window/engine_window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "studio/graph/graph_fixture.hpp"
#include "support/block_on.hpp"
#include "support/brotli.hpp"
#include "support/child_processes.hpp"
#include "support/display.hpp"
#include "support/main_loop.hpp"
#include "support/requirements.hpp"

namespace {

namespace ge = graphics_engine;
namespace studio = shared_lib::studio;
using webview::testing::DisplayEnvironment;
using webview::testing::spin_until;

// The page: its left half painted green, its right half left transparent,
// and one canvas element over the whole page, reported as the main canvas.
constexpr std::string_view kPage =
    R"(<!doctype html><html><head><link rel="stylesheet" href="/page.css"></head><body><div id="programme"></div><div id="panel"></div><script src="/page.js"></script></body></html>)";

constexpr std::string_view kStyle = R"(
html, body { margin: 0; background: transparent; width: 100%; height: 100%; overflow: hidden; }
#panel { position: absolute; left: 0; top: 0; width: 50%; height: 100%; background: rgb(0, 200, 0); }
#programme { position: absolute; left: 0; top: 0; width: 100%; height: 100%; }
)";

constexpr std::string_view kScript = R"js(
const report = () => {
  const r = document.getElementById("programme").getBoundingClientRect();
  window.__QUILLMOOR__.emit("graphics-input", {
    type: "elementResized",
    key: { canvasId: "main-canvas" },
    coords: { viewport: { width: window.innerWidth, height: window.innerHeight },
              canvasBox: { x: r.x, y: r.y, width: r.width, height: r.height,
                           top: r.top, right: r.right, bottom: r.bottom, left: r.left } },
  });
};
report();
setInterval(report, 200);
)js";

struct WindowRgb {
    int r, g, b;
    bool operator==(const WindowRgb&) const = default;
};

void PrintTo(const WindowRgb& c, std::ostream* out) { *out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")"; }

// The X window of the program's visible toplevel (the main window).
GdkWindow* main_window() {
    GList* toplevels = gtk_window_list_toplevels();
    GdkWindow* found = nullptr;
    for (GList* l = toplevels; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = gtk_widget_get_window(GTK_WIDGET(l->data));
    g_list_free(toplevels);
    return found;
}

// What the X server shows at (x, y) of the main window.
WindowRgb screen_pixel(int x, int y) {
    GdkWindow* window = main_window();
    if (!window) return {-1, -1, -1};
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, x, y, 1, 1);
    if (!shot) return {-1, -1, -1};
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    WindowRgb out{p[0], p[1], p[2]};
    g_object_unref(shot);
    return out;
}

constexpr WindowRgb kPageGreen{0, 200, 0};
constexpr WindowRgb kCanvasRed{255, 0, 0};

// The page's green left half over the canvas, the red canvas through its
// transparent right half.
bool red_under_green_half() { return screen_pixel(100, 100) == kPageGreen && screen_pixel(300, 100) == kCanvasRed; }

std::string halves_seen() {
    const auto left = screen_pixel(100, 100);
    const auto right = screen_pixel(300, 100);
    return fmt::format("left (100, 100): {},{},{}; right (300, 100): {},{},{}", left.r, left.g, left.b, right.r,
                       right.g, right.b);
}

// The program's main window: 400 x 200 at the origin, undecorated, its page
// transparent where it lets the engine's frames through.
std::vector<webview::WindowConfig> transparent_main_window() {
    return {{.label = "main",
             .create = false,
             .url = "index.html",
             .width = 400,
             .height = 200,
             .x = 0.0,
             .y = 0.0,
             .transparent = true,
             .decorations = false}};
}

class EngineWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DisplayEnvironment::ensure()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        // WebKit's compositing mode keeps the page's background transparent;
        // without it the page paints its clear background opaque.
        unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 1);
        streams_.push_back(webview::testing::brotli(kPage));
        table_.push_back({"/index.html", streams_.back()});
        streams_.push_back(webview::testing::brotli(kStyle));
        table_.push_back({"/page.css", streams_.back()});
        streams_.push_back(webview::testing::brotli(kScript));
        table_.push_back({"/page.js", streams_.back()});
        streams_.push_back(webview::testing::brotli("<!doctype html><html><body>panel</body></html>"));
        table_.push_back({"/panel.html", streams_.back()});
        assets_.emplace(table_, std::vector<webview::assets::CspHash>{},
                        std::map<std::string, std::vector<webview::assets::CspHash>, std::less<>>{});
        const webview::acl::CommandGrant grant{.windows = {webview::acl::Glob("main")}};
        for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit"})
            tables_.allowed[key] = {grant};
        auto app = webview::Application::create(
            {.assets = &*assets_,
             .access = &tables_,
             .serving = {.content_security_policy = "default-src 'self' 'unsafe-inline' quillmoor:"}});
        ASSERT_TRUE(app) << app.error().message();
        app_ = std::move(*app);
    }
    void TearDown() override {
        if (engine_) engine_->stop();
        engine_.reset();
        app_.reset();
    }

    // The engine drawing the scene "main" of `graph` into the window, the
    // window's surface of 400 x 200 and the output of the given size; the
    // window follows its size. Skips or fails the test when it cannot start.
    void start_engine(ge::window::EngineWindow& window, const studio::graph::SourceGraph& graph,
                      std::uint32_t output_width, std::uint32_t output_height) {
        studio::state::StudioState s;
        s.graph = graph;
        s.settings.active_scene_id = "main";
        auto studio = std::make_shared<shared_lib::async::RwLock<studio::state::StudioState>>(std::move(s));
        auto options = window.engine_options(studio);
        if (!options) QUILLMOOR_MISSING(test_support::Component::Gpu, options.error().message());
        options->surface_width = 400;
        options->surface_height = 200;
        options->output_width = output_width;
        options->output_height = output_height;
        auto engine = ge::GraphicsEngine::start(std::move(*options));
        ASSERT_TRUE(engine) << engine.error().message();
        engine_ = *engine;
        window.follow_size(engine_);
    }
    // The engine drawing one red shape over the whole of the window's canvas.
    void start_red_canvas(ge::window::EngineWindow& window) {
        graph_test::GraphFixture f;
        f.scene("main");
        f.shape("red", 1920, 1080).as<studio::source::ShapeSource>()->color = {1, 0, 0, 1};
        f.place("n", "red").in("main");
        start_engine(window, f.graph, 400, 200);
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(sync(*f.graph.source("red").value()));
    }
    // Has the engine take up a source that is new or changed.
    bool sync(const studio::source::Source& changed) {
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<void>();
        auto synced = engine_->send<void>(
            ge::messages::SyncResources{.reply = std::move(tx),
                                        .changed_sources = std::make_shared<const std::vector<studio::source::Source>>(
                                            std::vector<studio::source::Source>{changed})},
            std::move(rx));
        return test_support::block_on(synced.receive()).has_value();
    }

    std::vector<std::vector<std::uint8_t>> streams_;
    std::vector<webview::assets::EmbeddedAsset> table_;
    std::optional<webview::assets::EmbeddedAssets> assets_;
    webview::acl::AccessTables tables_;
    std::unique_ptr<webview::Application> app_;
    std::shared_ptr<ge::GraphicsEngine> engine_;
};

TEST_F(EngineWindowTest, TheCanvasShowsThroughTheTransparentPageAndThePageCoversItElsewhere) {
    const auto entries = transparent_main_window();
    auto window = ge::window::EngineWindow::create(*app_, entries, {.label = "main", .theme = 1});
    ASSERT_TRUE(window) << window.error().message();
    start_red_canvas(*window);
    if (HasFatalFailure() || IsSkipped()) return;

    EXPECT_TRUE(spin_until(red_under_green_half)) << halves_seen();
    EXPECT_EQ(screen_pixel(100, 100), kPageGreen) << "the page paints its own pixels over the canvas";
    EXPECT_EQ(screen_pixel(300, 100), kCanvasRed) << "the canvas shows where the page is transparent";
    EXPECT_GT(window->render_view()->painted_frames(), 0u);
}

// A page whose web process dies, as a crash ends it, is loaded again: the
// canvas shows again where the reloaded page leaves it through, and the page
// paints its own pixels over it elsewhere.
TEST_F(EngineWindowTest, AfterItsWebProcessDiesTheReloadedPageShowsTheCanvasAgain) {
    const auto entries = transparent_main_window();
    auto window = ge::window::EngineWindow::create(*app_, entries, {.label = "main", .theme = 1});
    ASSERT_TRUE(window) << window.error().message();
    start_red_canvas(*window);
    if (HasFatalFailure() || IsSkipped()) return;

    ASSERT_TRUE(spin_until(red_under_green_half)) << "before the crash: " << halves_seen();
    auto loads = std::make_shared<int>(0);
    app_->on_page_loaded([loads](std::string_view label, std::string_view) { *loads += label == "main"; });

    for (const int round : {1, 2}) {
        SCOPED_TRACE(round);
        const auto killed = test_support::running_children("WebKitWebProces");
        ASSERT_FALSE(killed.empty());
        for (const pid_t pid : killed) kill(pid, SIGKILL);
        ASSERT_TRUE(spin_until([&] { return *loads >= round; })) << "the page was not loaded again";
        EXPECT_TRUE(spin_until(red_under_green_half)) << halves_seen();
    }
}

// A frame that changes only part of the canvas has the window repaint that
// part alone: the X server shows the new colour over the whole of it, up to
// its edges, and the old picture around it.
TEST_F(EngineWindowTest, APictureThatChangesInOnePartShowsThereUpToItsEdges) {
    const auto entries = transparent_main_window();
    auto window = ge::window::EngineWindow::create(*app_, entries, {.label = "main", .theme = 1});
    ASSERT_TRUE(window) << window.error().message();

    // The canvas stretched over the 400 x 200 window: the patch covers its
    // x 300-349, y 50-99, in the page's transparent right half.
    graph_test::GraphFixture f;
    f.scene("main");
    f.shape("red", 1920, 1080).as<studio::source::ShapeSource>()->color = {1, 0, 0, 1};
    f.shape("patch", 240, 270).as<studio::source::ShapeSource>()->color = {0, 0, 1, 1};
    f.place("n", "red").in("main").order(2);
    f.place("p", "patch").in("main").at(1440, 270).order(1);
    start_engine(*window, f.graph, 1920, 1080);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(sync(*f.graph.source("red").value()));
    ASSERT_TRUE(sync(*f.graph.source("patch").value()));

    const WindowRgb red{255, 0, 0};
    const WindowRgb blue{0, 0, 255};
    const WindowRgb yellow{255, 255, 0};
    // Inside the patch, near each of its corners and at its middle; around it.
    const std::vector<std::pair<int, int>> inside = {{302, 52}, {347, 52}, {302, 97}, {347, 97}, {325, 75}};
    const std::vector<std::pair<int, int>> around = {{296, 75}, {353, 75}, {325, 46}, {325, 103}, {380, 180}};
    const auto shows = [&](const WindowRgb& patch) {
        return std::ranges::all_of(inside, [&](auto p) { return screen_pixel(p.first, p.second) == patch; }) &&
               std::ranges::all_of(around, [&](auto p) { return screen_pixel(p.first, p.second) == red; });
    };
    ASSERT_TRUE(spin_until([&] { return shows(blue); })) << "the first picture: " << [&] {
        std::string seen;
        for (const auto& [x, y] : inside) {
            const auto p = screen_pixel(x, y);
            seen += fmt::format("({},{})={},{},{} ", x, y, p.r, p.g, p.b);
        }
        for (const auto& [x, y] : around) {
            const auto p = screen_pixel(x, y);
            seen += fmt::format("({},{})={},{},{} ", x, y, p.r, p.g, p.b);
        }
        return seen;
    }();
    const auto painted = window->render_view()->painted_frames();
    auto& patch = *f.graph.source_mut("patch").value();
    patch.as<studio::source::ShapeSource>()->color = {1, 1, 0, 1};
    ASSERT_TRUE(sync(patch));
    const bool changed = spin_until([&] { return shows(yellow); });
    for (const auto& [x, y] : inside) {
        const auto seen = screen_pixel(x, y);
        EXPECT_EQ(seen, yellow) << "inside at " << x << "," << y << ": " << seen.r << "," << seen.g << "," << seen.b;
    }
    for (const auto& [x, y] : around) {
        const auto seen = screen_pixel(x, y);
        EXPECT_EQ(seen, red) << "around at " << x << "," << y << ": " << seen.r << "," << seen.g << "," << seen.b;
    }
    EXPECT_TRUE(changed);
    EXPECT_GT(window->render_view()->painted_frames(), painted);
}

// Before the engine's first frame the window is not black where the page
// lets the frames through: it shows the plain colour of the page's loading
// screen for its theme.
TEST_F(EngineWindowTest, BeforeTheFirstFrameTheWindowShowsTheLoadingColourOfItsTheme) {
    const auto entries = transparent_main_window();
    auto window = ge::window::EngineWindow::create(*app_, entries, {.label = "main", .theme = 1});
    ASSERT_TRUE(window) << window.error().message();
    const WindowRgb green{0, 200, 0};
    const WindowRgb dark{0x1a, 0x1a, 0x1a};
    const bool shown = spin_until([&] { return screen_pixel(100, 100) == green && screen_pixel(300, 100) == dark; });
    const auto right = screen_pixel(300, 100);
    EXPECT_TRUE(shown) << "right (300, 100): " << right.r << "," << right.g << "," << right.b;
    EXPECT_EQ(window->render_view()->painted_frames(), 0u);

    // A light theme, set while the window shows, lights it.
    ASSERT_TRUE(app_->set_theme("main", webview::Theme::Light));
    EXPECT_TRUE(spin_until([&] { return screen_pixel(300, 100) == WindowRgb{255, 255, 255}; }));
}

// The X server itself fills the window with that colour when it maps it,
// before the program has painted anything there (a busy main loop paints a
// freshly mapped window late), and again at the next map after the theme
// changed. The main loop does not run here, so nothing of ours is drawn.
TEST_F(EngineWindowTest, TheXServerMapsTheWindowInTheLoadingColourOfItsTheme) {
    const auto entries = transparent_main_window();
    auto window = ge::window::EngineWindow::create(*app_, entries, {.label = "main", .theme = 1});
    ASSERT_TRUE(window) << window.error().message();
    const struct {
        const char* name;
        std::optional<webview::Theme> theme;
        WindowRgb shown;
    } cases[] = {{"dark, as created", std::nullopt, {0x1a, 0x1a, 0x1a}},
                 {"light, set while hidden", webview::Theme::Light, {255, 255, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.theme) ASSERT_TRUE(app_->set_theme("main", *c.theme));
        ASSERT_TRUE(app_->hide_window("main"));
        ASSERT_TRUE(app_->show_window("main"));
        gdk_display_sync(gdk_display_get_default());
        for (const auto [x, y] : {std::pair{100, 100}, std::pair{300, 100}, std::pair{399, 199}}) {
            EXPECT_EQ(screen_pixel(x, y), c.shown) << "at (" << x << ", " << y << ")";
        }
    }
    EXPECT_EQ(window->render_view()->painted_frames(), 0u);
}

TEST_F(EngineWindowTest, AConfigurationWithoutTheLabelStopsBeforeAnyWindow) {
    const std::vector<webview::WindowConfig> entries{{.label = "other"}};
    auto window = ge::window::EngineWindow::create(*app_, entries, {.label = "main"});
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().message(), "Window config not found");
    EXPECT_TRUE(app_->window_labels().empty());
}

TEST_F(EngineWindowTest, APanelWindowOpensOnceForItsLabelOverTheMainWindow) {
    const std::vector<webview::WindowConfig> entries{
        {.label = "main", .url = "index.html", .width = 400, .height = 200}};
    auto window = ge::window::EngineWindow::create(*app_, entries, {.label = "main"});
    ASSERT_TRUE(window) << window.error().message();
    auto studio = std::make_shared<shared_lib::async::RwLock<studio::state::StudioState>>();
    auto options = window->engine_options(studio);
    if (!options) QUILLMOOR_MISSING(test_support::Component::Gpu, options.error().message());
    auto engine = ge::GraphicsEngine::start(std::move(*options));
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;

    auto request = [&] {
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<std::string>();
        return engine_->send<std::string>(
            ge::messages::CreateManagedWindow{.reply = std::move(tx),
                                              .theme = ge::messages::ThemeMode::Dark,
                                              .config = {.label = "settings", .url = "panel.html", .center = true}},
            std::move(rx));
    };
    // The windows open on this thread, the application's main thread: its
    // loop runs while the engine waits for them.
    auto answers = std::async(std::launch::async, [first = request(), second = request()]() mutable {
        auto a = test_support::block_on(first.receive());
        auto b = test_support::block_on(second.receive());
        return std::pair{std::move(a), std::move(b)};
    });
    ASSERT_TRUE(spin_until([&] { return answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto [first, second] = answers.get();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(first->size(), 36u) << "a version-4 UUID";
    EXPECT_EQ(*second, *first) << "the second request finds the open panel";
    const auto labels = app_->window_labels();
    EXPECT_EQ(std::ranges::count(labels, "window-settings-ui"), 1);
    EXPECT_EQ(std::ranges::count(labels, "wodal-settings"), 1);
    auto parent = app_->window_parent("window-settings-ui");
    ASSERT_TRUE(parent);
    EXPECT_EQ(*parent, std::optional<std::string>("main"));
}

}  // namespace
