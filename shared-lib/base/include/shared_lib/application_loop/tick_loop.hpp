#pragma once

// The one fixed-period tick loop behind both loop versions: a task on a
// thread of its own that, every period, lets the owner drain its messages
// with exclusive access to the state, then runs pre-tick, tick and post-tick
// over every registered object, each stage over all objects before the next.
// `ApplicationLoopExt` (application_loop.hpp) and `ApplicationLoopExtV2`
// (app_loop_v2.hpp) are the two faces the engines see.
//
// What differs between the versions is chosen, not copied:
// - `LoopOptions::access`: `Shared` collects the objects once per iteration
//   under the registry's read lock and holds it over the three stages (the
//   objects' operations share their object); `Exclusive` holds the
//   registry's write lock over each stage on its own.
// - `LoopOptions::failures`: an object's failure is `Dropped` unseen (it was
//   logged where it was built) or `Logged` as "Error in <stage>: ...", an
//   exception counting as a failure.
// - The period source: a duration the owner replaces (`SharedPeriod`) or one
//   derived from a frame rate (app_loop_v2.hpp). It is read at the start and
//   after every iteration.
// - A wakeup (optional) starts the next iteration at once when woken.
// - `LoopOptions::wait_for_work`: after each iteration the loop asks its
//   objects how soon they need the next one (`next_tick_within`: none, or a
//   longest wait); it waits for a wake or the soonest of those, never less
//   than one period, and only `kIdleWait` when no object needs a tick. The
//   period is then the loop's fastest rate, not its rate (a wake waits for
//   the rest of it, `kLongestWakeDelay` at most).
//
// Threads: the loop task runs on a thread of its own (its timer blocks that
// thread between iterations); the objects' operations of one stage run
// interleaved on it. The loop's resources hold a runtime of 10 worker
// threads that objects receive at registration for work of their own.
// `run`, `stop`, `register_tickable` and `get_shared_data` may be awaited on
// any executor; `run` and `stop` never overlap.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared_lib/application_loop/app_timer/app_timer.hpp"
#include "shared_lib/application_loop/loop_runtime.hpp"
#include "shared_lib/async/cancellation_token.hpp"
#include "shared_lib/async/join_all.hpp"
#include "shared_lib/async/loop_thread.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::application_loop {

inline constexpr std::size_t kRuntimeWorkerThreads = 10;
// How long `stop` waits for the loop to confirm, and then for a stage that is
// still running to end, before it tears down without it; and how much longer
// than one period a dropped loop's thread is waited for.
inline constexpr std::chrono::seconds kStopTimeout{2};
// How long a loop that waits for work sleeps when none of its objects needs
// a tick and nothing wakes it: the one tick a second of an idle loop, a
// guard for a change that reached its objects without a wake.
inline constexpr std::chrono::seconds kIdleWait{1};
// The longest a wake that came sooner than one period after the last
// iteration waits for the rest of it: a loop of a slow rate still answers a
// request at once, and a stream of wakes runs any loop at most at 60 Hz.
inline constexpr std::chrono::nanoseconds kLongestWakeDelay{16'666'667};

using Duration = std::chrono::nanoseconds;
using async::RuntimeHandle;

// The state handle: shared, behind an async read-write lock.
template <typename S>
using SharedData = std::shared_ptr<async::RwLock<S>>;

enum class StageAccess { Shared, Exclusive };
enum class StageFailures { Dropped, Logged };

struct LoopOptions {
    StageAccess access = StageAccess::Shared;
    StageFailures failures = StageFailures::Dropped;
    bool wait_for_work = false;
};

enum class LoopStage { OnTickStart, PreTick, Tick, PostTick, OnTickEnd };

constexpr std::string_view stage_name(LoopStage stage) {
    switch (stage) {
        case LoopStage::OnTickStart: return "on_tick_start";
        case LoopStage::PreTick: return "pre_tick";
        case LoopStage::Tick: return "tick";
        case LoopStage::PostTick: return "post_tick";
        case LoopStage::OnTickEnd: return "on_tick_end";
    }
    return "tick";
}

// Where a loop's period comes from: `read` at the start and after every
// iteration (the loop task keeps a copy of its own), `peek` without waiting.
template <typename P>
concept PeriodSource = std::copy_constructible<P> && requires(P& period, const P& seen) {
    { period.read() } -> std::same_as<boost::asio::awaitable<Duration>>;
    { seen.peek() } -> std::same_as<Duration>;
};

// A period the owner may replace at any time.
class SharedPeriod {
public:
    explicit SharedPeriod(Duration period) : value_(std::make_shared<async::RwLock<Duration>>(period)) {}

    const std::shared_ptr<async::RwLock<Duration>>& value() const { return value_; }
    boost::asio::awaitable<Duration> read() const { co_return *(co_await value_->read()); }
    // Zero while someone holds the write lock.
    Duration peek() const {
        auto held = value_->try_read();
        return held ? **held : Duration::zero();
    }

private:
    std::shared_ptr<async::RwLock<Duration>> value_;
};

// What a loop runs on: its state, its objects, its own runtime and the slots
// through which `stop` reaches the loop task. Objects stay registered until
// the resources go.
template <typename State, typename Tickable>
struct LoopResources {
    using Tickables = std::unordered_map<std::string, std::unique_ptr<Tickable>>;
    using TokenSlot = async::RwLock<std::optional<async::CancellationToken>>;
    using StopSlot = async::Mutex<std::optional<async::OneShotReceiver<bool>>>;

    explicit LoopResources(State state)
        : runtime(async::Runtime::create(kRuntimeWorkerThreads)),
          runtime_handle(runtime),
          shared_data(std::make_shared<async::RwLock<State>>(std::move(state))) {}

    std::shared_ptr<async::Runtime> runtime;  // taken out and ended (its workers waited for) by `stop`
    RuntimeHandle runtime_handle;
    SharedData<State> shared_data;
    std::shared_ptr<async::RwLock<Tickables>> tickables = std::make_shared<async::RwLock<Tickables>>();
    std::shared_ptr<TokenSlot> cancellation_token = std::make_shared<TokenSlot>();
    std::shared_ptr<StopSlot> stop_receiver = std::make_shared<StopSlot>();
    // Counts the loop's iterations (its wake-ups), for those who watch its cost.
    std::shared_ptr<std::atomic<std::uint64_t>> iterations = std::make_shared<std::atomic<std::uint64_t>>(0);
};

template <typename State, typename Tickable, PeriodSource Period, LoopOptions Options>
class TickLoop {
public:
    using Resources = LoopResources<State, Tickable>;
    using Tickables = typename Resources::Tickables;
    using MessageHook = boost::asio::awaitable<void> (*)(State&);

    // `log_target`: a static text, the target of every record of the loop.
    TickLoop(std::string name, std::string_view log_target, Period period, std::shared_ptr<Resources> resources,
             MessageHook process_messages, std::shared_ptr<app_timer::Wakeup> wakeup = nullptr)
        : name_(std::move(name)),
          target_(log_target),
          period_(std::move(period)),
          resources_(std::move(resources)),
          process_messages_(process_messages),
          wakeup_(std::move(wakeup)) {}

    // A loop that is dropped without `stop` ends: the loop sees its token
    // cancelled at its next iteration; the thread is waited for up to one
    // period plus `kStopTimeout`, then left to end on its own.
    ~TickLoop() {
        if (auto slot = resources_->cancellation_token->try_read(); slot && **slot) (**slot)->cancel();
        // A loop waiting for work may be asleep for `kIdleWait`.
        if (wakeup_) wakeup_->wake();
        if (loop_thread_) loop_thread_->finish_blocking(period_.peek() + kStopTimeout);
    }

    TickLoop(const TickLoop&) = delete;
    TickLoop& operator=(const TickLoop&) = delete;

    const std::string& name() const { return name_; }
    const Period& period() const { return period_; }
    const std::shared_ptr<Resources>& resources() const { return resources_; }
    const std::shared_ptr<async::RwLock<bool>>& running() const { return running_; }
    const std::shared_ptr<app_timer::Wakeup>& wakeup() const { return wakeup_; }

    // True when this call started the loop.
    boost::asio::awaitable<bool> run(bool precise);
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<void> register_tickable(std::unique_ptr<Tickable> object);
    boost::asio::awaitable<SharedData<State>> get_shared_data() {
        auto held = co_await resources_->tickables->read();
        co_return resources_->shared_data;
    }
    // One stage over every registered object, as the loop runs it.
    boost::asio::awaitable<void> run_stage(LoopStage stage, Duration delta) {
        if constexpr (Options.access == StageAccess::Exclusive) {
            co_await exclusive_stage(stage, resources_->tickables, resources_->shared_data, delta, target_);
        } else {
            auto held = co_await resources_->tickables->read();
            auto list = collect(*held);
            co_await run_over(stage, list, delta, resources_->shared_data, target_);
        }
    }

private:
    using Result = typename Tickable::Result;
    using Error = typename Result::value_type::error_type;
    using TokenSlot = typename Resources::TokenSlot;
    using Registry = async::RwLock<Tickables>;

    static std::vector<Tickable*> collect(const Tickables& map) {
        std::vector<Tickable*> list;
        list.reserve(map.size());
        for (const auto& [id, object] : map) list.push_back(object.get());
        return list;
    }

    static Result start(LoopStage stage, Tickable& object, Duration delta, const SharedData<State>& state) {
        switch (stage) {
            case LoopStage::OnTickStart: return object.on_tick_start(state);
            case LoopStage::PreTick: return object.pre_tick(delta, state);
            case LoopStage::Tick: break;
            case LoopStage::PostTick: return object.post_tick(delta, state);
            case LoopStage::OnTickEnd: return object.on_tick_end(state);
        }
        return object.tick(delta, state);
    }

    static boost::asio::awaitable<void> drop_result(Result op) { (void)co_await std::move(op); }

    static boost::asio::awaitable<void> keep_failure(Result op, std::optional<Error>& failure) {
        try {
            auto result = co_await std::move(op);
            if (!result) failure.emplace(std::move(result.error()));
        } catch (const std::exception& e) {
            failure.emplace(errors::application::create_generic_error(ErrorCode::Error, e.what()));
        }
    }

    // Starts the stage's operation on every object of `list` and waits for
    // all of them together.
    static boost::asio::awaitable<void> run_over(LoopStage stage, const std::vector<Tickable*>& list, Duration delta,
                                                 SharedData<State> state, std::string_view target) {
        std::vector<boost::asio::awaitable<void>> ops;
        ops.reserve(list.size());
        if constexpr (Options.failures == StageFailures::Dropped) {
            for (auto* object : list) ops.push_back(drop_result(start(stage, *object, delta, state)));
            co_await async::join_all(std::move(ops));
        } else {
            std::vector<std::optional<Error>> failures(list.size());
            for (std::size_t i = 0; i < list.size(); ++i)
                ops.push_back(keep_failure(start(stage, *list[i], delta, state), failures[i]));
            co_await async::join_all(std::move(ops));
            for (const auto& failure : failures)
                if (failure)
                    logging::error(target, "Error in {}: {}", stage_name(stage), failure->debug_form().compact());
        }
    }

    static boost::asio::awaitable<void> exclusive_stage(LoopStage stage, std::shared_ptr<Registry> tickables,
                                                        SharedData<State> state, Duration delta,
                                                        std::string_view target) {
        auto map = co_await tickables->write();
        auto list = collect(*map);
        co_await run_over(stage, list, delta, std::move(state), target);
    }

    static boost::asio::awaitable<void> loop_task(std::string_view target, app_timer::AppTimer timer,
                                                  async::OneShotSender<bool> done, Period period,
                                                  MessageHook process_messages, std::shared_ptr<TokenSlot> token_slot,
                                                  std::shared_ptr<Registry> tickables, SharedData<State> state,
                                                  std::shared_ptr<std::atomic<bool>> abandoned,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> iterations);

    // The longest wait before the next iteration: one period while an
    // object needs ticks that often, `kIdleWait` while none needs any.
    static boost::asio::awaitable<Duration> wait_for_work(const std::shared_ptr<Registry>& tickables, Duration period) {
        auto held = co_await tickables->read();
        std::optional<Duration> soonest;
        for (const auto& [id, object] : *held)
            if (auto within = object->next_tick_within(); within && (!soonest || *within < *soonest)) soonest = within;
        if (!soonest) co_return std::max<Duration>(period, kIdleWait);
        co_return std::max(period, *soonest);
    }

    std::string name_;
    std::string_view target_;
    Period period_;
    std::shared_ptr<Resources> resources_;
    MessageHook process_messages_;
    std::shared_ptr<app_timer::Wakeup> wakeup_;
    std::shared_ptr<async::RwLock<bool>> running_ = std::make_shared<async::RwLock<bool>>(false);

    // Guarded by the write lock of `running`: the loop thread and the runtime
    // as `stop` must reach them even while a hung stage holds the registry,
    // and whether the loop has been stopped (it never runs again).
    std::shared_ptr<async::LoopThread> loop_thread_;
    std::shared_ptr<async::Runtime> runtime_;
    bool stopped_ = false;
    // Set when `stop` gave up waiting for a stage: the loop runs no further
    // stage if that one ever ends.
    std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
};

template <typename State, typename Tickable, PeriodSource Period, LoopOptions Options>
boost::asio::awaitable<bool> TickLoop<State, Tickable, Period, Options>::run(bool precise) {
    auto running = co_await running_->write();
    if (*running) {
        logging::error(target_, "Application loop {} is already running", name_);
        co_return false;
    }
    if (stopped_) {
        // Its runtime has been shut down; the owner builds a new loop instead.
        logging::error(target_, "Application loop {} was stopped and cannot run again", name_);
        co_return false;
    }
    Resources& r = *resources_;
    auto map = co_await r.tickables->write();
    Duration period = co_await period_.read();
    // Quality-of-service classes for `precise` have no counterpart here.
    app_timer::AppTimer timer(period, precise, wakeup_);
    // A loop that logs its objects' failures announces itself first, so that
    // the failures of the start stage follow the announcement.
    if constexpr (Options.failures == StageFailures::Logged)
        logging::debug(target_, "Starting application loop: {}", name_);
    *(co_await r.cancellation_token->write()) = async::CancellationToken{};
    auto [done_tx, done_rx] = async::oneshot_channel<bool>();
    *(co_await r.stop_receiver->lock()) = std::move(done_rx);

    auto list = collect(*map);
    co_await run_over(LoopStage::OnTickStart, list, Duration::zero(), r.shared_data, target_);
    if constexpr (Options.failures == StageFailures::Dropped)
        logging::debug(target_, "Starting application loop: {}", name_);

    loop_thread_ = async::LoopThread::start(
        name_, loop_task(target_, timer, std::move(done_tx), period_, process_messages_, r.cancellation_token,
                         r.tickables, r.shared_data, abandoned_, r.iterations));
    runtime_ = r.runtime;

    *running = true;
    logging::debug(target_, "Application loop {} started", name_);
    co_return true;
}

template <typename State, typename Tickable, PeriodSource Period, LoopOptions Options>
boost::asio::awaitable<void> TickLoop<State, Tickable, Period, Options>::loop_task(
    std::string_view target, app_timer::AppTimer timer, async::OneShotSender<bool> done, Period period,
    MessageHook process_messages, std::shared_ptr<TokenSlot> token_slot, std::shared_ptr<Registry> tickables,
    SharedData<State> state, std::shared_ptr<std::atomic<bool>> abandoned,
    std::shared_ptr<std::atomic<std::uint64_t>> iterations) {
    for (;;) {
        Duration delta = timer.tick();
        if constexpr (Options.wait_for_work) {
            // Woken sooner than one period after the last iteration: the rest
            // of the period first (up to `kLongestWakeDelay`), so that a
            // stream of wakes (bus messages of every frame) runs the loop no
            // faster than its rate. The time slept counts in the next
            // iteration's delta.
            const Duration fastest = std::min<Duration>(period.peek(), kLongestWakeDelay);
            if (delta < fastest) std::this_thread::sleep_for(fastest - delta);
        }
        iterations->fetch_add(1, std::memory_order_relaxed);
        {
            auto slot = co_await token_slot->read();
            if (!*slot || (*slot)->is_cancelled()) {
                // When `stop` stopped waiting the send finds nobody; the task
                // ends all the same.
                (void)std::move(done).send(true);
                co_return;
            }
        }
        if constexpr (Options.access == StageAccess::Shared) {
            auto held = co_await tickables->read();
            auto guard = co_await state->write();
            co_await process_messages(*guard);
        } else {
            auto guard = co_await state->write();
            co_await process_messages(*guard);
        }
        if constexpr (Options.access == StageAccess::Shared) {
            auto held = co_await tickables->read();
            auto list = collect(*held);
            for (LoopStage stage : {LoopStage::PreTick, LoopStage::Tick, LoopStage::PostTick}) {
                if (abandoned->load()) break;
                co_await run_over(stage, list, delta, state, target);
            }
        } else {
            for (LoopStage stage : {LoopStage::PreTick, LoopStage::Tick, LoopStage::PostTick}) {
                if (abandoned->load()) break;
                co_await exclusive_stage(stage, tickables, state, delta, target);
            }
        }
        Duration next = co_await period.read();
        if constexpr (Options.wait_for_work) next = co_await wait_for_work(tickables, next);
        if (next != timer.period()) timer.set_period(next);
    }
}

template <typename State, typename Tickable, PeriodSource Period, LoopOptions Options>
boost::asio::awaitable<void> TickLoop<State, Tickable, Period, Options>::stop() {
    auto running = co_await running_->write();
    if (!*running) co_return;
    logging::debug(target_, "Stopping application loop: {}", name_);
    Resources& r = *resources_;
    auto receiver_slot = co_await r.stop_receiver->lock();
    if (!*receiver_slot) {
        logging::error(target_, "Cancellation receiver not found");
        co_return;
    }
    auto receiver = std::move(**receiver_slot);
    receiver_slot->reset();
    {
        auto slot = co_await r.cancellation_token->read();
        if (*slot) (*slot)->cancel();
    }
    // The loop sees the cancellation without waiting out its period.
    if (wakeup_) wakeup_->wake();
    auto confirmed = co_await receiver.receive_until(std::chrono::steady_clock::now() + kStopTimeout);
    if (confirmed || confirmed.error() == async::RecvError::Closed) {
        logging::debug(target_, "Application loop {} stopped", name_);
    } else {
        logging::debug(target_, "Application loop {} timed out", name_);
    }
    { auto gone = std::move(receiver); }

    // A stage that never ends holds the registry: wait for it a bounded time
    // only, so that tear-down always completes.
    auto map = co_await r.tickables->write_until(std::chrono::steady_clock::now() + kStopTimeout);
    {
        auto token = co_await r.cancellation_token->write();
        token->reset();
        if (map) {
            auto list = collect(**map);
            co_await run_over(LoopStage::OnTickEnd, list, Duration::zero(), r.shared_data, target_);
            r.runtime.reset();
        } else {
            abandoned_->store(true);
            logging::error(target_, "Application loop {} did not finish its stage; tearing down without it", name_);
        }
        if (runtime_) end_loop_runtime(*std::exchange(runtime_, nullptr), name_, target_);
    }
    map.reset();

    // The loop thread ends within one period of its confirmation; one that
    // is still in a stage is left behind (it owns everything it touches).
    if (auto thread = std::exchange(loop_thread_, nullptr)) {
        Duration limit = Duration::zero();
        if (!abandoned_->load()) limit = (co_await period_.read()) + kStopTimeout;
        (void)co_await thread->finish(limit);
    }
    stopped_ = true;
    *running = false;
}

template <typename State, typename Tickable, PeriodSource Period, LoopOptions Options>
boost::asio::awaitable<void> TickLoop<State, Tickable, Period, Options>::register_tickable(
    std::unique_ptr<Tickable> object) {
    std::string id = object->id();
    logging::debug(target_, "Registering tickable with ID: {}", id);
    auto map = co_await resources_->tickables->write();
    if (map->contains(id)) {
        logging::error(target_, "Tickable with ID: {} already registered", id);
        map.release();
        object.reset();
        co_return;
    }
    Tickable& inserted = *((*map)[id] = std::move(object));
    auto registered = co_await inserted.on_register(resources_->shared_data, resources_->runtime_handle);
    // The object stays registered either way.
    if (!registered)
        logging::error(target_, "Error registering tickable with ID: {}: {}", id, registered.error().display());
    logging::debug(target_, "Registered tickable with ID: {}", id);
}

}  // namespace shared_lib::application_loop
