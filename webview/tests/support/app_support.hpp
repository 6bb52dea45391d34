#pragma once

// Shared by the tests that run a webview application: one private X server
// per test process (stopped after GDK has let go of it), a bounded spin of
// the main loop, and scripts run in a window's page.

#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/xvfb_server.hpp"
#include "webview/application.hpp"

namespace webview::testing {

class DisplayEnvironment : public ::testing::Environment {
public:
    static bool ensure() {
        if (!server_) {
            server_ = new test_support::XvfbServer("1024x768x24");
            if (!server_->display().empty()) setenv("DISPLAY", server_->display().c_str(), 1);
        }
        return !server_->display().empty();
    }
    static std::string display() { return server_ ? server_->display() : ""; }
    void TearDown() override {
        if (!server_) return;
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
        delete server_;
        server_ = nullptr;
    }

private:
    static inline test_support::XvfbServer* server_ = nullptr;
};

// Runs the main loop until `done` holds, failing after a generous limit.
inline void spin_until(const std::function<bool()>& done) {
    bool expired = false;
    const guint timer = g_timeout_add_seconds(60, [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    ASSERT_FALSE(expired) << "timed out";
}

// The awaited result of `body` in the window's page, as JSON.
inline nlohmann::json script(Application& app, const std::string& label, std::string_view body) {
    // Shared with the callback, which may still come after a time-out.
    auto result = std::make_shared<std::optional<shared_lib::AppResult<std::string>>>();
    app.run_script(label, body, [result](shared_lib::AppResult<std::string> r) { *result = std::move(r); });
    spin_until([&] { return result->has_value(); });
    if (!result->has_value() || !**result) {
        ADD_FAILURE() << (result->has_value() ? (*result)->error().message() : "no result");
        return nullptr;
    }
    return nlohmann::json::parse(***result);
}

}  // namespace webview::testing
