#pragma once

// The clock of the tick loops. Each loop task owns one timer and calls `tick`
// at the top of every iteration; `tick` blocks the calling thread (it is not
// a timer of the async runtime) and returns the time since the previous tick.
//
// Precise: waits for absolute deadlines on CLOCK_MONOTONIC, one period apart;
// a late iteration is followed at once by the next, and when even the
// following grid point has passed the grid restarts one period after now
// (missed ticks are not made up). Not precise: sleeps one full period after
// each iteration's work. Either wait resumes after a signal interrupts it.
//
// A timer made with a `Wakeup` also ends its wait when the wakeup is woken:
// at once when the wake came before the wait. A woken precise timer starts
// its grid afresh one period after the woken tick; woken for a frame, a
// period and a quarter after it, so that a source whose frames come at the
// timer's own rate drives the ticks, each frame's wake ending the wait just
// before the grid would, and the grid no longer ticks just before each
// frame (which would draw twice a frame and hold every frame for one tick).
//
// Thread contract: one timer belongs to one thread at a time; a wakeup may be
// woken from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace shared_lib::application_loop::app_timer {

class Wakeup {
public:
    // Ends the timer's current wait, or its next one when none is running.
    void wake();
    // The same for a live frame that came (see above).
    void wake_for_frame();

private:
    friend class AppTimer;
    enum class Woken : std::uint8_t { No, Yes, ForFrame };
    // Until `deadline` (nanoseconds of CLOCK_MONOTONIC) or a wake, which it
    // takes.
    Woken wait_until(std::uint64_t deadline);

    std::mutex mutex_;
    std::condition_variable woken_cv_;
    bool woken_ = false;
    bool for_frame_ = false;  // only frames woke it
};

class AppTimer {
public:
    // The first tick ends one period after this.
    AppTimer(std::chrono::nanoseconds period, bool precise, std::shared_ptr<Wakeup> wakeup = nullptr);

    std::chrono::nanoseconds tick();

    // The next wait lasts one new period counted from now; the time of the
    // last tick does not change.
    void set_period(std::chrono::nanoseconds period);

    std::chrono::nanoseconds period() const { return period_; }
    bool precise() const { return precise_; }

private:
    std::chrono::nanoseconds period_;
    std::chrono::steady_clock::time_point last_tick_;
    std::uint64_t next_deadline_;  // nanoseconds of CLOCK_MONOTONIC
    bool precise_;
    std::shared_ptr<Wakeup> wakeup_;
};

}  // namespace shared_lib::application_loop::app_timer
