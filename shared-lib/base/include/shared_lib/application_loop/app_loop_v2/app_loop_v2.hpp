#pragma once

// The second tick loop (the media stream manager's): its period comes from a
// shared frame rate (1000 / fps whole milliseconds), the loop state drains its
// own commands once per iteration, and every failure of a registered object
// is logged and never ends the loop. There is no stop: the loop ends with its
// owner.
//
// It is the tick loop of tick_loop.hpp with each stage holding the registry's
// write lock (every operation has its object to itself), failures logged, and
// the period read from the frame rate.
//
// It waits for work: the period is its fastest rate. After each iteration it
// sleeps until its wakeup is woken (`wakeup()`: whatever hands its objects
// work wakes it) or until the soonest time an object asked to be ticked by
// (`next_tick_within`; every period unless the object says otherwise), and a
// second when none asks (`kIdleWait`). An object that only reacts to what
// wakes the loop returns none.
//
// Threads: as the first loop, the loop task runs on a thread of its own and
// the objects of one stage run interleaved on it; each object has exclusive
// access to itself in every operation (the loop holds the registry's write
// lock for a whole stage).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/application_loop/loop_runtime.hpp"
#include "shared_lib/application_loop/tick_loop.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::application_loop::app_loop_v2 {

inline constexpr std::string_view kLogTarget = "shared_lib::application_loop::app_loop_v2";
inline constexpr std::uint16_t kMinFps = 1;
inline constexpr std::uint16_t kMaxFps = 1000;

using application_loop::Duration;
using application_loop::RuntimeHandle;
using application_loop::SharedData;

// The period of a frame rate: 1000 / fps whole milliseconds (120 → 8 ms).
// A rate outside 1..=1000 is clamped into it, so the period is never a
// division by zero nor zero.
Duration period_for_fps(std::uint16_t fps);
bool fps_in_range(std::uint16_t fps);

// The period of a shared frame rate, read at the start and after every
// iteration; a rate outside the range is reported when the loop starts with
// it or changes to it.
class FrameRatePeriod {
public:
    FrameRatePeriod(std::shared_ptr<std::atomic<std::uint16_t>> fps, std::string loop_name)
        : fps_(std::move(fps)), loop_name_(std::move(loop_name)) {}

    boost::asio::awaitable<Duration> read() { co_return now(); }
    Duration peek() const { return period_for_fps(fps_->load()); }

private:
    Duration now();

    std::shared_ptr<std::atomic<std::uint16_t>> fps_;
    std::string loop_name_;
    std::optional<std::uint16_t> seen_;
};

// The loop state drains its commands here, given the state for writing.
template <typename State>
concept ApplicationLoopStateExt = requires(State& state) {
    { state.process_messages() } -> std::same_as<boost::asio::awaitable<void>>;
};

template <typename State>
class TickableObjectV2 {
public:
    using Result = boost::asio::awaitable<AppResult<void>>;

    virtual ~TickableObjectV2() = default;
    virtual Result pre_tick(Duration delta, SharedData<State> state) { co_return AppResult<void>{}; }
    virtual Result tick(Duration delta, SharedData<State> state) { co_return AppResult<void>{}; }
    virtual Result post_tick(Duration delta, SharedData<State> state) { co_return AppResult<void>{}; }
    virtual Result on_tick_start(SharedData<State> state) { co_return AppResult<void>{}; }
    // Never called by this loop; here so that objects share one interface.
    virtual Result on_tick_end(SharedData<State> state) { co_return AppResult<void>{}; }
    virtual Result on_register(SharedData<State> state, RuntimeHandle runtime) { co_return AppResult<void>{}; }
    virtual Result on_unregister(SharedData<State> state) { co_return AppResult<void>{}; }
    virtual std::string id() const = 0;
    // How long this object may go without a tick while nothing wakes the
    // loop: zero (the default) for every period, none when only a wake
    // brings it work. Read on the loop's thread after every iteration.
    virtual std::optional<Duration> next_tick_within() const { return Duration::zero(); }
    // Recovers the concrete type (null when the object is not a T).
    template <typename T>
    T* as_any() {
        return dynamic_cast<T*>(this);
    }
};

// The loop's resources, with the frame rate and whether it was started.
template <ApplicationLoopStateExt State>
struct InnerApplicationTickerV2 : LoopResources<State, TickableObjectV2<State>> {
    // `wakeup`: given when what wakes the loop is made before the loop.
    InnerApplicationTickerV2(State state, std::uint16_t initial_fps,
                             std::shared_ptr<app_timer::Wakeup> wakeup = nullptr)
        : LoopResources<State, TickableObjectV2<State>>(std::move(state)),
          fps(std::make_shared<std::atomic<std::uint16_t>>(initial_fps)),
          wakeup(wakeup ? std::move(wakeup) : std::make_shared<app_timer::Wakeup>()) {}
    // Its runtime ends with it: what the loop's objects started there does
    // not run on behind their owner.
    ~InnerApplicationTickerV2() {
        if (this->runtime) end_loop_runtime(*this->runtime, {}, kLogTarget);
    }
    InnerApplicationTickerV2(const InnerApplicationTickerV2&) = delete;
    InnerApplicationTickerV2& operator=(const InnerApplicationTickerV2&) = delete;

    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint16_t>> fps;
    std::shared_ptr<app_timer::Wakeup> wakeup;
};

template <ApplicationLoopStateExt State>
class ApplicationLoopExtV2 {
public:
    using Ticker = InnerApplicationTickerV2<State>;
    using Tickable = TickableObjectV2<State>;

    // The loop ends with its owner: its token is cancelled and its thread is
    // waited for up to one period plus two seconds, then left to end alone.
    ApplicationLoopExtV2(std::string name, std::shared_ptr<Ticker> ticker)
        : ticker_(ticker),
          loop_(name, kLogTarget, FrameRatePeriod(ticker->fps, name), ticker, &drain, ticker->wakeup) {}
    ApplicationLoopExtV2(const ApplicationLoopExtV2&) = delete;
    ApplicationLoopExtV2& operator=(const ApplicationLoopExtV2&) = delete;

    const std::string& name() const { return loop_.name(); }
    const std::shared_ptr<Ticker>& ticker() const { return ticker_; }

    boost::asio::awaitable<void> run(bool precise) {
        // Named: g++ 12 loses `this` when the co_await is the condition.
        const bool started = co_await loop_.run(precise);
        if (started) ticker_->running->exchange(true);
    }
    // (`register` in other words; the word is reserved in C++.)
    boost::asio::awaitable<void> register_tickable(std::unique_ptr<Tickable> object) {
        return loop_.register_tickable(std::move(object));
    }

    boost::asio::awaitable<void> on_tick_start() { return loop_.run_stage(LoopStage::OnTickStart, {}); }
    boost::asio::awaitable<void> pre_tick(Duration delta) { return loop_.run_stage(LoopStage::PreTick, delta); }
    boost::asio::awaitable<void> tick(Duration delta) { return loop_.run_stage(LoopStage::Tick, delta); }
    boost::asio::awaitable<void> post_tick(Duration delta) { return loop_.run_stage(LoopStage::PostTick, delta); }

private:
    static boost::asio::awaitable<void> drain(State& state) { return state.process_messages(); }

    std::shared_ptr<Ticker> ticker_;
    TickLoop<State, Tickable, FrameRatePeriod, LoopOptions{StageAccess::Exclusive, StageFailures::Logged, true}> loop_;
};

}  // namespace shared_lib::application_loop::app_loop_v2
