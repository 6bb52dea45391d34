/*
 * Paces a loop: each tick blocks until the period has passed or another thread wakes it, then
 * returns the time since the previous tick. A precise timer waits for absolute deadlines on the
 * monotonic clock, while the other kind waits one period from the moment it is called. With a
 * Wakeup, the kind of wake also decides where the next deadline goes.
 */
#include "shared_lib/application_loop/app_timer/app_timer.hpp"

#include <cerrno>
#include <ctime>
#include <utility>

namespace shared_lib::application_loop::app_timer {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

std::uint64_t monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t to_units(std::chrono::nanoseconds d) { return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0; }

timespec to_timespec(std::uint64_t nanos) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
    ts.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
    return ts;
}

void wait_until(std::uint64_t deadline) {
    timespec ts = to_timespec(deadline);
    // An absolute wait is simply repeated after a signal.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

void sleep_for(std::uint64_t nanos) {
    timespec request = to_timespec(nanos);
    timespec remaining{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
}

}  // namespace

void Wakeup::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
        // A plain wake overrides a pending frame wake, so the waiter sees Woken::Yes.
        for_frame_ = false;
    }
    woken_cv_.notify_one();
}

void Wakeup::wake_for_frame() {
    {
        std::lock_guard lock(mutex_);
        // Another wake already pending keeps its own kind.
        if (!woken_) for_frame_ = true;
        woken_ = true;
    }
    woken_cv_.notify_one();
}

Wakeup::Woken Wakeup::wait_until(std::uint64_t deadline) {
    // The steady clock is CLOCK_MONOTONIC; a signal does not end the wait.
    const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(deadline)};
    std::unique_lock lock(mutex_);
    woken_cv_.wait_until(lock, until, [&] { return woken_; });
    // Taking the flag under the lock uses the wake up: one that came before the wait ends it at
    // once, and several before it count as one.
    if (!std::exchange(woken_, false)) return Woken::No;
    return std::exchange(for_frame_, false) ? Woken::ForFrame : Woken::Yes;
}

AppTimer::AppTimer(std::chrono::nanoseconds period, bool precise, std::shared_ptr<Wakeup> wakeup)
    : period_(period),
      last_tick_(std::chrono::steady_clock::now()),
      next_deadline_(monotonic_now() + to_units(period)),
      precise_(precise),
      wakeup_(std::move(wakeup)) {}

std::chrono::nanoseconds AppTimer::tick() {
    auto woken = Wakeup::Woken::No;
    if (wakeup_) {
        woken = wakeup_->wait_until(precise_ ? next_deadline_ : monotonic_now() + to_units(period_));
    } else if (precise_) {
        wait_until(next_deadline_);
    } else {
        sleep_for(to_units(period_));
    }
    auto now = std::chrono::steady_clock::now();
    auto delta = now > last_tick_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_tick_)
                                  : std::chrono::nanoseconds::zero();
    last_tick_ = now;
    // Stepping from the old deadline, not from now, keeps a late tick from delaying all later
    // ones.
    next_deadline_ += to_units(period_);
    auto current = monotonic_now();
    if (woken == Wakeup::Woken::ForFrame) {
        // The extra quarter lets the next frame's wake come before the timer: with a 16 ms period
        // the deadline is 20 ms away.
        next_deadline_ = current + to_units(period_) + to_units(period_) / 4;
    } else if (woken == Wakeup::Woken::Yes || next_deadline_ < current) {
        // After a plain wake or an overrun the schedule restarts from now, so missed ticks are
        // skipped instead of fired in a burst.
        next_deadline_ = current + to_units(period_);
    }
    return delta;
}

void AppTimer::set_period(std::chrono::nanoseconds period) {
    period_ = period;
    // The old deadline was built on the old period; last_tick_ stays, so the next delta still
    // covers the whole gap.
    next_deadline_ = monotonic_now() + to_units(period);
}

}  // namespace shared_lib::application_loop::app_timer
