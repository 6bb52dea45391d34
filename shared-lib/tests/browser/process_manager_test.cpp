/*
 * Checks how the browser helper binary is located and vetted, and when the manager may start. The
 * fixture gives each test a fresh directory with a small script as the helper, and the tests
 * change its mode bits to steer check_helper and initialize. The last test walks one manager
 * through its states in order: not started, refused, started, refused a second start.
 */
#include "shared_lib/browser/process_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using shared_lib::browser::BrowserProcessManager;
namespace process_manager = shared_lib::browser::process_manager;
namespace fs = std::filesystem;

class HelperFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process reuse the path, so TearDown has to clear it.
        dir_ = fs::temp_directory_path() / ("helper-file-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        helper_ = dir_ / "quillmoor-helper";
        std::ofstream(helper_) << "#!/bin/sh\n";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    fs::path helper_;
};

TEST_F(HelperFileTest, TheHelperMustBeExecutableByEveryone) {
    struct Case {
        fs::perms perms;
        std::optional<std::string> error;
    };
    // The owner's execute bit is not enough: 0700 is refused although the owner could run the
    // file. 0711 passes, so others need no read permission, while 0754 fails on its last digit, 4,
    // which is read without execute.
    const std::vector<Case> cases = {
        {fs::perms(0755), std::nullopt},
        {fs::perms(0711), std::nullopt},
        {fs::perms(0700), "Subprocess binary is not executable: " + helper_.string()},
        {fs::perms(0754), "Subprocess binary is not executable: " + helper_.string()},
        {fs::perms(0644), "Subprocess binary is not executable: " + helper_.string()},
    };
    for (const auto& c : cases) {
        fs::permissions(helper_, c.perms);
        auto checked = process_manager::check_helper(helper_);
        if (c.error) {
            ASSERT_FALSE(checked) << std::oct << static_cast<int>(c.perms);
            EXPECT_EQ(checked.error().message(), *c.error);
        } else {
            EXPECT_TRUE(checked) << std::oct << static_cast<int>(c.perms) << ": " << checked.error().message();
        }
    }
    // An existing directory is reported like an absent path, since only a file can be the helper.
    for (const auto& missing : {dir_ / "absent", dir_}) {
        auto checked = process_manager::check_helper(missing);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), "Subprocess binary not found at path: " + missing.string());
    }
}

TEST_F(HelperFileTest, TheHelperLivesBesideTheExecutable) {
    EXPECT_EQ(process_manager::helper_beside("/opt/quillmoor/bin/quillmoor"), "/opt/quillmoor/bin/quillmoor-helper");
    auto self = process_manager::current_executable();
    ASSERT_TRUE(self);
    EXPECT_TRUE(fs::equivalent(*self, "/proc/self/exe"));
}

TEST_F(HelperFileTest, StartUpHappensOnceAndOnlyWithAUsableHelper) {
    BrowserProcessManager manager;
    EXPECT_FALSE(manager.is_initialized());
    auto early = manager.create_browser(nullptr, "page", {"https://example.com/", 10, 10, 30, false}, {}, nullptr);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "CEF is not initialized");

    fs::permissions(helper_, fs::perms(0700));
    auto refused = manager.initialize({helper_, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(manager.is_initialized()) << "a failed start-up leaves the manager as it was";

    // The refused attempt must not use up the one start-up: the same manager succeeds as soon as
    // the mode is 0755.
    fs::permissions(helper_, fs::perms(0755));
    ASSERT_TRUE(manager.initialize({helper_, std::nullopt}));
    EXPECT_TRUE(manager.is_initialized());
    auto again = manager.initialize({helper_, std::nullopt});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "CEF is already initialized");
}

}  // namespace
