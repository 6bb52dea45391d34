/*
 * Checks the labels built from an identifier, and which labels validation accepts, down to the
 * exact wording of its error.
 */
#include <gtest/gtest.h>

#include "webview/window_label.hpp"

namespace webview {
namespace {

TEST(WindowLabel, ManagedWindowLabelsCarryTheirIdentifier) {
    EXPECT_EQ(wodal_label("abc123"), "wodal-abc123");
    EXPECT_EQ(window_label("abc123"), "window-abc123");
}

TEST(WindowLabel, AcceptsOnlyLabelsThatNeedNoQuoting) {
    struct Case {
        std::string label;
        bool valid;
    };
    // Both ends of the length range are pinned: empty fails, 128 characters pass, 129 fail. "é"
    // fails because accented letters lie outside the allowed set.
    const Case cases[] = {
        {"main", true},
        {"wodal-6650a1f2", true},
        {"window-x_y:z/1", true},
        {"", false},
        {"ma in", false},
        {"main'", false},
        {"a\"b", false},
        {"é", false},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_label(c.label).has_value(), c.valid) << c.label;
    }
    EXPECT_EQ(validate_label("a b").error().message(),
              "Invalid window label `a b`: expected 1 to 128 of a-z A-Z 0-9 - / : _");
}

}  // namespace
}  // namespace webview
