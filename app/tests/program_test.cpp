#include <gtest/gtest.h>

#include <csignal>

#include "http/scripted_server.hpp"
#include "support/program.hpp"
#include "support/requirements.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;

// Starts are slow only the first time, while GStreamer builds its registry
// in the (shared) configuration folder.
constexpr auto kStartLimit = 60s;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (xvfb.display().empty()) QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
    }

    std::map<std::string, std::string> environment(bool with_display = true) const {
        std::map<std::string, std::string> env{
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"QUILLMOOR_NETWORK_CHECK_HOST", "127.0.0.1:" + std::to_string(shared_lib::http::testing::closed_port())},
        };
        if (with_display) env["DISPLAY"] = xvfb.display();
        return env;
    }

    test_support::XvfbServer xvfb{"1024x768x24"};
    app_test::TempDir home;
};

TEST_F(ProgramTest, EachShutdownSignalEndsItInOrderWithStatusZero) {
    const std::pair<int, const char*> signals[] = {
        {SIGTERM, "Received SIGTERM"}, {SIGINT, "Received SIGINT"}, {SIGQUIT, "Received SIGQUIT"}, {SIGHUP, "Received SIGHUP"}};
    for (const auto& [number, line] : signals) {
        app_test::Program program(QUILLMOOR_EXECUTABLE, environment());
        ASSERT_TRUE(program.wait_for("App state initialized in ", kStartLimit)) << program.output();
        ::kill(program.pid(), number);
        EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
        const auto& out = program.output();
        const auto received = out.find(line);
        const auto exiting = out.find("Exiting app");
        const auto destroyed = out.find("App state destroyed");
        ASSERT_NE(received, std::string::npos) << out;
        ASSERT_NE(exiting, std::string::npos) << out;
        ASSERT_NE(destroyed, std::string::npos) << out;
        EXPECT_LT(received, exiting);
        EXPECT_LT(exiting, destroyed);
    }
}

TEST_F(ProgramTest, ASecondInstanceSaysSoAndLeavesTheFirstAlone) {
    app_test::Program first(QUILLMOOR_EXECUTABLE, environment());
    ASSERT_TRUE(first.wait_for("App state initialized in ", kStartLimit)) << first.output();
    app_test::Program second(QUILLMOOR_EXECUTABLE, environment());
    EXPECT_EQ(second.wait_exit(20s), 1);
    EXPECT_NE(second.output().find("Quillmoor is already running"), std::string::npos) << second.output();
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(20s), 0) << first.output();
}

TEST_F(ProgramTest, WithoutADisplayTheStartFailsAndSaysHowToRunIt) {
    app_test::Program program(QUILLMOOR_EXECUTABLE, environment(false));
    EXPECT_EQ(program.wait_exit(20s), 101);
    EXPECT_NE(program.output().find("xvfb-run"), std::string::npos) << program.output();
}

}  // namespace
