#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "shared_lib/application_loop/app_timer/app_timer.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "support/thread_state.hpp"

namespace {

using namespace std::chrono_literals;
using shared_lib::application_loop::app_timer::AppTimer;
using shared_lib::application_loop::app_timer::Wakeup;
using Clock = std::chrono::steady_clock;

// Generous upper slack: the machine is shared and loaded.
constexpr auto kSlack = shared_lib::utils::stretched(250ms);

std::chrono::nanoseconds timed_tick(AppTimer& timer, std::chrono::nanoseconds* delta = nullptr) {
    auto start = Clock::now();
    auto d = timer.tick();
    if (delta) *delta = d;
    return Clock::now() - start;
}

TEST(AppTimer, FirstTickIsAboutOnePeriodAfterCreation) {
    for (bool precise : {true, false}) {
        SCOPED_TRACE(precise);
        AppTimer timer(50ms, precise);
        auto delta = timer.tick();
        EXPECT_GE(delta, 50ms);
        EXPECT_LT(delta, 50ms + kSlack);
    }
}

TEST(AppTimer, PreciseLateIterationIsFollowedAtOnceThenOnePeriodLater) {
    AppTimer timer(40ms, true);
    timer.tick();
    std::this_thread::sleep_for(100ms);  // work of 2.5 periods
    std::chrono::nanoseconds delta;
    auto waited = timed_tick(timer, &delta);
    EXPECT_LT(waited, 20ms);
    EXPECT_GE(delta, 100ms);
    // The grid restarted after the late tick: one full period, no burst.
    waited = timed_tick(timer, &delta);
    EXPECT_GE(waited, 35ms);
    EXPECT_LT(waited, 40ms + kSlack);
    EXPECT_GE(delta, 35ms);
}

TEST(AppTimer, PreciseGridAbsorbsShortWork) {
    AppTimer timer(60ms, true);
    timer.tick();
    std::this_thread::sleep_for(20ms);  // work of a third of a period
    auto waited = timed_tick(timer);
    EXPECT_LT(waited, 60ms);  // the deadline was one period after the last, not after the work
}

TEST(AppTimer, NotPreciseSleepsAFullPeriodAfterTheWork) {
    AppTimer timer(40ms, false);
    timer.tick();
    std::this_thread::sleep_for(30ms);  // work of three quarters of a period
    std::chrono::nanoseconds delta;
    auto waited = timed_tick(timer, &delta);
    EXPECT_GE(waited, 40ms);
    EXPECT_GE(delta, 70ms);
    EXPECT_LT(delta, 70ms + kSlack);
}

TEST(AppTimer, ChangedPeriodCountsFromTheChange) {
    for (bool precise : {true, false}) {
        SCOPED_TRACE(precise);
        AppTimer timer(20ms, precise);
        timer.tick();
        timer.set_period(120ms);
        EXPECT_EQ(timer.period(), 120ms);
        auto waited = timed_tick(timer);
        EXPECT_GE(waited, 115ms);
        EXPECT_LT(waited, 120ms + kSlack);
    }
}

TEST(AppTimer, AWakeEndsTheWaitAtOnceAndTheNextWaitIsAFullPeriod) {
    for (bool precise : {true, false}) {
        SCOPED_TRACE(precise);
        auto wakeup = std::make_shared<Wakeup>();
        std::promise<pid_t> started;
        std::chrono::nanoseconds waited{};
        std::chrono::nanoseconds delta{};
        std::thread sleeper([&] {
            AppTimer timer(30s, precise, wakeup);
            started.set_value(gettid());
            waited = timed_tick(timer, &delta);
        });
        EXPECT_TRUE(test_support::await_thread_asleep(started.get_future().get()));
        wakeup->wake();
        sleeper.join();
        EXPECT_LT(waited, 10s) << "the wake ended a wait of 30 s";
        EXPECT_LT(delta, 10s);

        // One wake ends one wait: the next lasts its period again.
        AppTimer timer(400ms, precise, wakeup);
        wakeup->wake();
        EXPECT_LT(timed_tick(timer), 200ms) << "a wake before the wait ends it at once";
        const auto next = timed_tick(timer);
        EXPECT_GE(next, 390ms);
        EXPECT_LT(next, 400ms + kSlack);
    }
}

// A frame's wake starts the tick at once and puts the grid's next point a
// quarter period further on, so that frames at the timer's rate lead the
// ticks; any other wake pending with it keeps the plain period.
TEST(AppTimer, AFramesWakePutsTheNextGridPointAQuarterPeriodLater) {
    struct Case {
        const char* name;
        bool plain_wake_too;
        std::chrono::milliseconds next;
    };
    for (const auto& c : {Case{"a frame", false, 500ms}, Case{"a frame and a request", true, 400ms}}) {
        SCOPED_TRACE(c.name);
        auto wakeup = std::make_shared<Wakeup>();
        AppTimer timer(400ms, true, wakeup);
        if (c.plain_wake_too) wakeup->wake();
        wakeup->wake_for_frame();
        EXPECT_LT(timed_tick(timer), 200ms) << "the wake ended the wait at once";
        const auto next = timed_tick(timer);
        EXPECT_GE(next, c.next - 10ms);
        EXPECT_LT(next, c.next + kSlack);
    }
}

std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

TEST(AppTimer, SignalDoesNotShortenTheWait) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the sleep really is interrupted
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    for (bool precise : {false, true}) {
        SCOPED_TRACE(precise);
        g_signals = 0;
        std::promise<pid_t> started;
        std::chrono::nanoseconds waited{};
        std::thread sleeper([&] {
            AppTimer timer(300ms, precise);
            started.set_value(gettid());
            waited = timed_tick(timer);
        });
        // The signal must come while the timer is asleep.
        EXPECT_TRUE(test_support::await_thread_asleep(started.get_future().get()));
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        sleeper.join();
        EXPECT_EQ(g_signals.load(), 1);
        EXPECT_GE(waited, 240ms);  // the timer was made just before `started`
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
