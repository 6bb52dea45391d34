#include <gtest/gtest.h>

#include "shared_lib/system/screen_capture.hpp"

namespace {

using shared_lib::system::types::ScreenCaptureType;

TEST(ScreenCaptureType, TextRoundTrips) {
    for (const char* text : {"app", "display", "window", "Window", "", "monitor"}) {
        auto t = ScreenCaptureType::from_text(text);
        EXPECT_EQ(t.to_string(), text);
    }
    EXPECT_EQ(ScreenCaptureType::from_text("window").kind(), ScreenCaptureType::Kind::Window);
    EXPECT_EQ(ScreenCaptureType::from_text("Window").kind(), ScreenCaptureType::Kind::Unknown);
    EXPECT_EQ(ScreenCaptureType::from_text("monitor").debug_form().compact(), "Unknown(\"monitor\")");
    EXPECT_EQ(ScreenCaptureType::app().debug_form().compact(), "App");
}

}  // namespace
