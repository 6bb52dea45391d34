#pragma once

// One private X server per test process for the tests that show webviews,
// stopped after GDK has let go of it.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/xvfb_server.hpp"

namespace webview::testing {

class DisplayEnvironment : public ::testing::Environment {
public:
    // Starts the server on first use and points DISPLAY at it; false when
    // it could not be started.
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

inline ::testing::Environment* const kDisplayEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

}  // namespace webview::testing
