#pragma once

// The fixed-period tick loop that drives an engine. An owner derives from
// `ApplicationLoopExt<Owner, S>` (S: the loop's shared state), gives it a name
// and a period, registers its tickable objects and calls `run`; `stop` tears
// the loop down.
//
// It is the tick loop of tick_loop.hpp with the objects' operations sharing
// their object (the objects are collected once per iteration), failures
// dropped unseen, a period the owner may replace, and a wakeup. An owner that
// passes `WaitForWork` gets a loop that sleeps while none of its objects
// needs a tick (`next_tick_within`): the period is then its fastest rate, and
// whatever brings work (a request, a bus message, new pixels) wakes it.
//
// Threads: the loop task runs on a thread of its own (its timer blocks that
// thread between iterations); the objects' operations of one stage run
// interleaved on it. Each loop also owns a runtime of 10 worker threads that
// objects receive at registration for work of their own. `run`, `stop`,
// `register_tickable` and `get_shared_data` may be awaited on any executor.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/application_loop/app_timer/app_timer.hpp"
#include "shared_lib/application_loop/tick_loop.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::application_loop {

inline constexpr std::string_view kLogTarget = "shared_lib::application_loop";

// An object that a loop runs. Every operation has shared (read-only) access
// to the object: one that changes its own data keeps it behind its own locks.
// The state handle and the runtime handle are passed by value so that an
// operation may keep them across its suspensions.
template <typename S, typename E = AppError>
class TickableObject {
public:
    using Result = boost::asio::awaitable<std::expected<void, E>>;

    virtual ~TickableObject() = default;
    virtual Result pre_tick(Duration delta, SharedData<S> state) const = 0;
    virtual Result tick(Duration delta, SharedData<S> state) const = 0;
    virtual Result post_tick(Duration delta, SharedData<S> state) const = 0;
    virtual Result on_tick_start(SharedData<S> state) const = 0;
    virtual Result on_tick_end(SharedData<S> state) const = 0;
    // `runtime`: the loop's own runtime, for work of the object's own.
    virtual Result on_register(SharedData<S> state, RuntimeHandle runtime) const = 0;
    virtual Result on_unregister(SharedData<S> state) const = 0;
    // The identifier under which the object is registered.
    virtual std::string id() const = 0;
    // Read after each iteration by a loop that waits for work: the longest
    // wait before the object needs the next one (zero: one period), none
    // while it waits for a wake. Other loops tick every period regardless.
    virtual std::optional<Duration> next_tick_within() const { return Duration::zero(); }
    // Recovers the concrete type (null when the object is not a T).
    template <typename T>
    const T* as_any() const {
        return dynamic_cast<const T*>(this);
    }
};

// The loop's resources: its state handle, its objects and its own runtime.
template <typename S, typename E = AppError>
using InnerApplicationTicker = LoopResources<S, TickableObject<S, E>>;

template <typename Owner, typename S, typename E = AppError, bool WaitForWork = false>
class ApplicationLoopExt {
public:
    using Tickable = TickableObject<S, E>;
    using Ticker = InnerApplicationTicker<S, E>;

    ApplicationLoopExt(std::string name, Duration tick_period, S state = S{})
        : loop_(std::move(name), kLogTarget, SharedPeriod(tick_period), std::make_shared<Ticker>(std::move(state)),
                &Owner::process_messages, std::make_shared<app_timer::Wakeup>()) {}

    ApplicationLoopExt(const ApplicationLoopExt&) = delete;
    ApplicationLoopExt& operator=(const ApplicationLoopExt&) = delete;

    const std::string& name() const { return loop_.name(); }
    // The owner may replace the period at any time; the loop picks it up after
    // its current iteration.
    const std::shared_ptr<async::RwLock<Duration>>& tick_period() const { return loop_.period().value(); }
    const std::shared_ptr<async::RwLock<bool>>& running() const { return loop_.running(); }
    // Woken from any thread, it starts the loop's next iteration at once
    // (work that came in need not wait out the period).
    const std::shared_ptr<app_timer::Wakeup>& wakeup() const { return loop_.wakeup(); }

    // The owner's message hook, run with exclusive access to the state once
    // per iteration before the stages. Owners replace it by declaring their
    // own static `process_messages(S&)`.
    static boost::asio::awaitable<void> process_messages(S& state) { co_return; }

    boost::asio::awaitable<void> run(bool precise) { (void)co_await loop_.run(precise); }
    // Ends the loop: every object receives `on_tick_end`, the runtime ends.
    // A stage that does not end within `kStopTimeout` is left behind.
    boost::asio::awaitable<void> stop() { return loop_.stop(); }
    // (`register` in other words; the word is reserved in C++.)
    boost::asio::awaitable<void> register_tickable(std::unique_ptr<Tickable> object) {
        return loop_.register_tickable(std::move(object));
    }
    boost::asio::awaitable<SharedData<S>> get_shared_data() { return loop_.get_shared_data(); }
    // The loop's iterations so far (its wake-ups), for those who watch its cost.
    std::uint64_t iterations() const { return loop_.resources()->iterations->load(std::memory_order_relaxed); }

private:
    TickLoop<S, Tickable, SharedPeriod, LoopOptions{StageAccess::Shared, StageFailures::Dropped, WaitForWork}> loop_;
};

}  // namespace shared_lib::application_loop
