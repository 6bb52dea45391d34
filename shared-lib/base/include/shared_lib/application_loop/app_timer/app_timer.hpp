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
// Thread contract: one timer belongs to one thread at a time.

#include <chrono>
#include <cstdint>

namespace shared_lib::application_loop::app_timer {

class AppTimer {
public:
    // The first tick ends one period after this.
    AppTimer(std::chrono::nanoseconds period, bool precise);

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
};

}  // namespace shared_lib::application_loop::app_timer
