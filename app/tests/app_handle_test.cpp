#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_handle.hpp"

namespace app {
namespace {

TEST(AppHandleEvents, WhatTheProgramEmitsReachesItsOwnListenersOfThatEventUntilTheyLeave) {
    std::vector<std::string> windows;
    AppHandle app(AppOptions{.event_sink = [&](std::string_view event, std::string_view payload) {
        windows.push_back(std::string(event) + " " + std::string(payload));
    }});
    std::vector<std::string> heard;
    const auto id = app.listen("studio_event", [&](std::string_view payload) { heard.emplace_back(payload); });
    app.listen("other", [&](std::string_view) { heard.emplace_back("wrong event"); });
    ASSERT_TRUE(app.emit("studio_event", R"({"a":1})"));
    app.unlisten(id);
    ASSERT_TRUE(app.emit("studio_event", R"({"a":2})"));
    EXPECT_EQ(heard, (std::vector<std::string>{R"({"a":1})"}));
    EXPECT_EQ(windows, (std::vector<std::string>{R"(studio_event {"a":1})", R"(studio_event {"a":2})"}));
}

}  // namespace
}  // namespace app
