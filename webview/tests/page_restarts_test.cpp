#include <gtest/gtest.h>

#include "page_restarts.hpp"

namespace webview {
namespace {

using namespace std::chrono_literals;

TEST(PageRestarts, AllowsAFewReloadsWithinTheWindowAndMoreOnceTheOldOnesAge) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        std::chrono::seconds at;
        bool allowed;
    };
    const Case cases[] = {
        {0s, true},
        {1s, true},
        {2s, true},
        // A fourth within the minute: the page keeps killing its process.
        {3s, false},
        {59s, false},
        // The first has aged out, leaving room for one.
        {60s, true},
        {61s, true},
        {62s, true},
        {63s, false},
        // All old: the window starts afresh.
        {200s, true},
    };
    PageRestarts restarts;
    for (const auto& c : cases) EXPECT_EQ(restarts.allow(t0 + c.at), c.allowed) << c.at.count() << " s";
}

}  // namespace
}  // namespace webview
