// Compiled with the release flags whatever this build's type, beside the
// program's configuration and the window commands compiled the same way:
// what a release build leaves out.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/context/configuration.hpp"
#include "webview/assets/content_security_policy.hpp"
#include "window_commands.hpp"

namespace app_test {
namespace {

TEST(ReleaseBuild, HasNoDeveloperToolsCommand) {
    const webview::WindowRegistry windows{.find = [](std::string_view) -> webview::Window* { return nullptr; },
                                          .labels = [] { return std::vector<std::string>{}; },
                                          .open_webview_window = {}};
    // Whether the window commands take the call, and how they answered it.
    const auto run = [&](const std::string& command) {
        std::string reply;
        bool taken = false;
        {
            webview::Responder responder(command, nullptr, [&](std::string text) { reply = std::move(text); });
            taken = webview::run_window_command(windows, {.command = command, .args = "{}", .window_label = "main"},
                                                responder);
            if (!taken) return std::pair{false, std::string()};
        }
        return std::pair{taken, reply};
    };
    EXPECT_FALSE(run("plugin:webview|internal_toggle_devtools").first) << "a release build has no such command";
    // The same table still answers its other commands.
    const auto [taken, reply] = run("plugin:window|is_visible");
    EXPECT_TRUE(taken);
    EXPECT_NE(reply.find("Window `main` not found"), std::string::npos) << reply;
}

TEST(ReleaseBuild, PagesReachNoDevelopmentAddress) {
    EXPECT_TRUE(app::context::development_origins().empty());
    const auto policy = webview::assets::ContentSecurityPolicy::parse(app::context::content_security_policy());
    const auto* sources = policy.find("default-src");
    ASSERT_NE(sources, nullptr);
    for (const auto& source : *sources) {
        EXPECT_EQ(source.find("localhost:8097"), std::string::npos) << source;
        EXPECT_EQ(source.find("localhost:1420"), std::string::npos) << source;
    }
    // The service stand-in's address stays: release builds reach it too.
    EXPECT_NE(std::ranges::find(*sources, "http://localhost:3040"), sources->end());
}

}  // namespace
}  // namespace app_test
