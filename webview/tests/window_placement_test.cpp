// Where a new window opens: sized to the monitor it opens on, and brought
// back onto a monitor when the position it asks for lies off the screens.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/display.hpp"
#include "support/main_loop.hpp"
#include "support/requirements.hpp"
#include "webview/application.hpp"
#include "window_placement.hpp"

namespace webview {
namespace {

using testing::DisplayEnvironment;

// The main window's entry: 1400 × 900, at least 800 × 600, centred.
WindowConfig main_entry() {
    // No x or y is set, so a placement made from this entry alone is expected to have a size and
    // an empty position.
    return {.label = "main",
            .title = "Main",
            .width = 1400,
            .height = 900,
            .min_width = 800,
            .min_height = 600,
            .center = true};
}

// `center` stays true from the main entry, so the cases built with this also show that a requested
// position wins over centring: (100, 50) is expected back as (100, 50).
WindowConfig at(double x, double y) {
    WindowConfig config = main_entry();
    config.x = x;
    config.y = y;
    return config;
}

const ScreenRect kSmall{.x = 0, .y = 0, .width = 1024, .height = 768};
// A small screen with a 32-pixel panel along its top.
const ScreenRect kSmallUnderPanel{.x = 0, .y = 32, .width = 1024, .height = 736};
const ScreenRect kLarge{.x = 0, .y = 0, .width = 2560, .height = 1440};
// A tiny screen, below the window's minimum.
const ScreenRect kTiny{.x = 0, .y = 0, .width = 640, .height = 480};

// Each side is handled by itself: cut to the monitor's area, then raised to the minimum. On the
// 640 × 480 screen 1400 × 900 is cut to 640 × 480 and raised to 800 × 600, larger than the screen;
// on 1920 × 800 only the height changes.
TEST(WindowPlacement, FitsTheFirstSizeToTheMonitorKeepingItWhereItFitsAndTheMinimumAlways) {
    struct Case {
        const char* what;
        std::vector<ScreenRect> areas;
        // An index into `areas`; with no areas it is 0 and refers to nothing.
        std::size_t primary;
        WindowPlacement placed;
    };
    const Case cases[] = {
        {"a large screen keeps the entry's size", {kLarge}, 0, {.width = 1400, .height = 900}},
        {"a 1024 × 768 screen", {kSmall}, 0, {.width = 1024, .height = 768}},
        {"the work area, not the whole screen", {kSmallUnderPanel}, 0, {.width = 1024, .height = 736}},
        {"never below the minimum", {kTiny}, 0, {.width = 800, .height = 600}},
        {"only one side too long", {{.x = 0, .y = 0, .width = 1920, .height = 800}}, 0, {.width = 1400, .height = 800}},
        {"the primary monitor, not the first",
         {kLarge, {.x = 2560, .y = 0, .width = 1024, .height = 768}},
         1,
         {.width = 1024, .height = 768}},
        {"no monitor known: the entry as it is", {}, 0, {.width = 1400, .height = 900}},
    };
    // The whole placement is compared, so these cases also require that no position is filled in.
    for (const auto& c : cases) EXPECT_EQ(place_window(main_entry(), c.areas, c.primary), c.placed) << c.what;
}

// The size is fitted to the chosen monitor first, because the room left for the position depends
// on it. For (300, 2000) the window stays 1400 × 900 on the 1920 × 1080 monitor, so y may reach
// 1080 - 900 = 180 and x, at most 520, stays 300.
TEST(WindowPlacement, APositionOffTheScreensComesBackOntoTheNearestOne) {
    // Two monitors side by side: 1920 × 1080, then 1024 × 768 on its right.
    const std::vector<ScreenRect> two{{.x = 0, .y = 0, .width = 1920, .height = 1080},
                                      {.x = 1920, .y = 0, .width = 1024, .height = 768}};
    struct Case {
        const char* what;
        WindowConfig config;
        std::vector<ScreenRect> areas;
        WindowPlacement placed;
    };
    // Takes the size before the position, whereas `at` takes only x and y.
    const auto placed_at = [](int w, int h, int x, int y) {
        return WindowPlacement{.width = w, .height = h, .position = std::pair{x, y}};
    };
    // A window that fills its area has one possible position, the area's corner: under the panel y
    // goes from 0 to 32. One larger than its area also goes to the corner, keeping its top left
    // visible. Infinite and huge coordinates end at an edge, while NaN becomes 0 and leaves the
    // other coordinate alone.
    const Case cases[] = {
        {"inside its monitor: kept", at(100, 50), two, placed_at(1400, 900, 100, 50)},
        {"mostly on the second monitor: fitted to it", at(2000, 10), two, placed_at(1024, 768, 1920, 0)},
        {"on a monitor now gone, right of the others", at(4000, 200), two, placed_at(1024, 768, 1920, 0)},
        {"far above and left of everything", at(-5000, -3000), two, placed_at(1400, 900, 0, 0)},
        {"below the first monitor", at(300, 2000), two, placed_at(1400, 900, 300, 180)},
        {"hanging over the right edge of a single screen", at(900, 100), {kSmall}, placed_at(1024, 768, 0, 0)},
        {"under the panel", at(10, 0), {kSmallUnderPanel}, placed_at(1024, 736, 0, 32)},
        {"larger than its monitor even at the minimum", at(-200, -200), {kTiny}, placed_at(800, 600, 0, 0)},
        {"coordinates no screen can hold",
         at(1e300, -std::numeric_limits<double>::infinity()),
         {kSmall},
         placed_at(1024, 768, 0, 0)},
        {"not a number", at(std::nan(""), 40), {kLarge}, placed_at(1400, 900, 0, 40)},
    };
    // The primary is index 0 throughout, so the cases that land on the second monitor get there by
    // the position alone.
    for (const auto& c : cases) EXPECT_EQ(place_window(c.config, c.areas, 0), c.placed) << c.what;
}

// The same rules on a real X server: Xvfb with one 1024 × 768 screen.
class WindowPlacementOnX : public ::testing::Test {
protected:
    // A failed assertion here is fatal, so the test body does not run with an empty `app_`.
    void SetUp() override {
        if (!DisplayEnvironment::ensure()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
        auto app = Application::create({.assets = &assets_, .access = &tables_});
        ASSERT_TRUE(app) << app.error().message();
        app_ = std::move(*app);
    }

    // The window's size and position as the X server has them once it is
    // mapped (no window manager: the placement asked for is the one shown).
    Application::Geometry shown(const WindowConfig& config) {
        // EXPECT is used because the fatal ASSERT forms can only return from a function without a
        // result, and this one returns the geometry.
        EXPECT_TRUE(app_->open_empty_window(config));
        EXPECT_TRUE(app_->show_window(config.label));
        GdkWindow* window = nullptr;
        // Mapping completes through X events, which are handled only while the main loop turns.
        EXPECT_TRUE(testing::spin_until([&] {
            window = mapped(config.title);
            return window != nullptr;
        }));
        Application::Geometry geometry{};
        // After a timeout the geometry stays all zero, so the caller's size checks fail without
        // GDK being given a null window.
        if (!window) return geometry;
        // The position from this call is relative to the parent window, so it is left out; the
        // origin call below gives root window coordinates.
        gdk_window_get_geometry(window, nullptr, nullptr, &geometry.width, &geometry.height);
        gdk_window_get_origin(window, &geometry.x, &geometry.y);
        return geometry;
    }

    // Windows are told apart by title alone, so each window a test opens needs a title of its own.
    static GdkWindow* mapped(const std::string& title) {
        GList* toplevels = gtk_window_list_toplevels();
        GdkWindow* found = nullptr;
        for (GList* l = toplevels; l; l = l->next) {
            GtkWindow* gtk = GTK_WINDOW(l->data);
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
            // A widget has no GdkWindow until it is realized, and viewable means that it and its
            // ancestors are mapped.
            if (gdk && gdk_window_is_viewable(gdk) && title == gtk_window_get_title(gtk)) found = gdk;
        }
        // Frees the list only; the windows in it still belong to GTK.
        g_list_free(toplevels);
        return found;
    }

    // The application is given the addresses of these two members, so they are declared before
    // `app_` and destroyed after it.
    const assets::EmbeddedAssets assets_{{}, {}, {}};
    const acl::AccessTables tables_;
    std::unique_ptr<Application> app_;
};

// The fitted window fills the screen exactly, so centring leaves it at (0, 0).
TEST_F(WindowPlacementOnX, TheMainWindowFitsASmallScreen) {
    const auto geometry = shown(main_entry());
    EXPECT_EQ(geometry.width, 1024);
    EXPECT_EQ(geometry.height, 768);
    EXPECT_EQ(geometry.x, 0);
    EXPECT_EQ(geometry.y, 0);
}

// x = 3000 comes back to 1024 - 400 = 624 and y = 2000 to 768 - 300 = 468, the bottom right
// corner.
TEST_F(WindowPlacementOnX, AWindowAskedForOffTheScreenOpensOnIt) {
    WindowConfig config = at(3000, 2000);
    config.label = "far";
    config.title = "Far";
    config.center = false;
    config.width = 400;
    config.height = 300;
    // With the 800 × 600 minimum still set, the 400 × 300 size would be raised to it.
    config.min_width.reset();
    config.min_height.reset();
    const auto geometry = shown(config);
    EXPECT_EQ(geometry.width, 400);
    EXPECT_EQ(geometry.height, 300);
    EXPECT_EQ(geometry.x, 1024 - 400);
    EXPECT_EQ(geometry.y, 768 - 300);
}

}  // namespace
}  // namespace webview
