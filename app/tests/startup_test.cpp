/*
 * Exercises the start of the program: the default for the log filter variable, a thread started
 * with a given stack size, the lock on a data directory and the log line each window event leaves.
 * The first three tests call their functions directly. The window events run on the app fixture,
 * with or without a managed state, and are judged by the captured log alone. The filter test
 * changes the environment of the whole process, so it puts back what it found.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "app/dialog_answers.hpp"
#include "app/startup.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/app_fixture.hpp"
#include "webview/application.hpp"

namespace app {
namespace {

using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;
using Kind = webview::WindowEvent::Kind;

TEST(LogFilter, KeptWhenValidReplacedWhenAbsentOrNotUtf8) {
    const std::string name(shared_lib::logging::kFilterEnv);
    const char* saved = std::getenv(name.c_str());
    // Copied before the first setenv, which may invalidate the pointer getenv returned; afterwards
    // `saved` only tells whether the variable was set.
    const std::string kept = saved ? saved : "";
    setenv(name.c_str(), "info,webview=debug", 1);
    EXPECT_FALSE(apply_log_filter_default());
    EXPECT_STREQ(std::getenv(name.c_str()), "info,webview=debug");
    // The byte 0xff occurs in no UTF-8 text, so the whole value is replaced, its readable "info"
    // included.
    setenv(name.c_str(), "info\xff", 1);
    EXPECT_TRUE(apply_log_filter_default());
    EXPECT_EQ(std::string_view(std::getenv(name.c_str())), shared_lib::logging::kDefaultFilter);
    unsetenv(name.c_str());
    EXPECT_TRUE(apply_log_filter_default());
    if (saved)
        setenv(name.c_str(), kept.c_str(), 1);
    else
        unsetenv(name.c_str());
}

TEST(ContextThread, HasTheStackItAskedFor) {
    std::size_t stack = 0;
    // The lambda writes to a local of this test, so the call has to return only after the thread
    // has finished.
    ASSERT_TRUE(run_on_thread_with_stack(kContextStackBytes, [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }));
    EXPECT_GE(stack, kContextStackBytes);
}

TEST(InstanceLock, OnePerDataDirectory) {
    test_support::TempDir dir;
    auto first = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(first);
    // `first` is still alive here and holds the directory; the refusal applies within one process
    // too.
    auto second = InstanceLock::acquire(dir.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message().starts_with("Quillmoor is already running"));
}

struct EventCase {
    const char* name;
    webview::WindowEvent event;
    // Whether the app state is managed before the event arrives; the fixture alone starts without
    // one.
    bool with_state;
    Level level;
    const char* line;
};

class WindowEvents : public app_test::AppFixture, public ::testing::WithParamInterface<EventCase> {};

TEST_P(WindowEvents, AreLoggedAsTheirKindAndWindowSay) {
    const auto& c = GetParam();
    if (c.with_state) manage_state();
    // Started after the state is built, so that records from building it cannot count as the
    // event's.
    LogCapture log;
    on_window_event(*app, c.event);
    const auto records = log.records(kUtilsLogTarget);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.line);
}

// The first two cases send the same resize of "panel-1": without a state it is a warning, with one
// an error about an unknown window. "Main" differs from "main" only in case and still counts as
// another window.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowEvents,
    ::testing::Values(EventCase{"ResizeBeforeState",
                                {.kind = Kind::Resized, .label = "panel-1", .width = 10, .height = 10},
                                false,
                                Level::warn,
                                "Main window resize before app state is ready"},
                      EventCase{"ResizeOfAnotherWindow",
                                {.kind = Kind::Resized, .label = "panel-1", .width = 10, .height = 10},
                                true,
                                Level::err,
                                "Unknown window panel-1 resize requested"},
                      EventCase{"CloseOfAnotherWindow",
                                {.kind = Kind::CloseRequested, .label = "Main"},
                                true,
                                Level::err,
                                "Unknown window Main close requested"},
                      EventCase{"CloseOfMain",
                                {.kind = Kind::CloseRequested, .label = "main"},
                                true,
                                Level::info,
                                "Main window close requested, exiting app"},
                      EventCase{"FocusLost",
                                {.kind = Kind::FocusChanged, .label = "main", .focused = false},
                                false,
                                Level::debug,
                                "Window main focus changed: false"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app
