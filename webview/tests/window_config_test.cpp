/*
 * Checks, over a table of texts, which title bar style each one parses to.
 */
#include <gtest/gtest.h>

#include "webview/window_config.hpp"

namespace webview {
namespace {

TEST(TitleBarStyle, ParsedWithoutRegardToCaseFallingBackToTheStandardBar) {
    struct Case {
        const char* text;
        TitleBarStyle style;
    };
    // Only letter case is forgiven: "overlay " keeps its trailing space and so counts as unknown,
    // like "unified" and the empty text.
    const Case cases[] = {
        {"overlay", TitleBarStyle::Overlay},         {"OVERLAY", TitleBarStyle::Overlay},
        {"Transparent", TitleBarStyle::Transparent}, {"visible", TitleBarStyle::Visible},
        {"overlay ", TitleBarStyle::Visible},        {"", TitleBarStyle::Visible},
        {"unified", TitleBarStyle::Visible},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_title_bar_style(c.text), c.style) << c.text;
}

}  // namespace
}  // namespace webview
