#pragma once

// The second tick loop (the media stream manager's): its period comes from a
// shared frame rate (1000 / fps whole milliseconds), the loop state drains its
// own commands once per iteration, and every failure of a registered object
// is logged and never ends the loop. There is no stop: the loop ends with its
// owner.
//
// Threads: as the first loop, the loop task runs on a thread of its own and
// the objects of one stage run interleaved on it; each object has exclusive
// access to itself in every operation (the loop holds the registry's write
// lock for a whole stage).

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
#include <unordered_map>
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

namespace shared_lib::application_loop::app_loop_v2 {

inline constexpr std::string_view kLogTarget = "shared_lib::application_loop::app_loop_v2";
inline constexpr std::size_t kRuntimeWorkerThreads = 10;
inline constexpr std::uint16_t kMinFps = 1;
inline constexpr std::uint16_t kMaxFps = 1000;

using Duration = std::chrono::nanoseconds;
using async::RuntimeHandle;

template <typename State>
using SharedData = std::shared_ptr<async::RwLock<State>>;

// The period of a frame rate: 1000 / fps whole milliseconds (120 → 8 ms).
// A rate outside 1..=1000 is clamped into it, so the period is never a
// division by zero nor zero.
Duration period_for_fps(std::uint16_t fps);
bool fps_in_range(std::uint16_t fps);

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
    // Recovers the concrete type (null when the object is not a T).
    template <typename T>
    T* as_any() {
        return dynamic_cast<T*>(this);
    }
};

template <ApplicationLoopStateExt State>
struct InnerApplicationTickerV2 {
    using Tickables = std::unordered_map<std::string, std::unique_ptr<TickableObjectV2<State>>>;

    InnerApplicationTickerV2(State state, std::uint16_t initial_fps)
        : runtime(async::Runtime::create(kRuntimeWorkerThreads)),
          runtime_handle(runtime),
          shared_data(std::make_shared<async::RwLock<State>>(std::move(state))),
          fps(std::make_shared<std::atomic<std::uint16_t>>(initial_fps)) {}
    // Its runtime ends with it: what the loop's objects started there does
    // not run on behind their owner.
    ~InnerApplicationTickerV2() {
        if (runtime) end_loop_runtime(*runtime, {}, kLogTarget);
    }
    InnerApplicationTickerV2(const InnerApplicationTickerV2&) = delete;
    InnerApplicationTickerV2& operator=(const InnerApplicationTickerV2&) = delete;

    std::shared_ptr<async::Runtime> runtime;
    RuntimeHandle runtime_handle;
    SharedData<State> shared_data;
    std::shared_ptr<async::RwLock<Tickables>> tickables = std::make_shared<async::RwLock<Tickables>>();
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint16_t>> fps;
    std::shared_ptr<async::RwLock<std::optional<async::CancellationToken>>> cancellation_token =
        std::make_shared<async::RwLock<std::optional<async::CancellationToken>>>();
    std::shared_ptr<async::Mutex<std::optional<async::OneShotReceiver<bool>>>> stop_receiver =
        std::make_shared<async::Mutex<std::optional<async::OneShotReceiver<bool>>>>();
};

template <ApplicationLoopStateExt State>
class ApplicationLoopExtV2 {
public:
    using Ticker = InnerApplicationTickerV2<State>;
    using Tickable = TickableObjectV2<State>;

    ApplicationLoopExtV2(std::string name, std::shared_ptr<Ticker> ticker)
        : name_(std::move(name)), ticker_(std::move(ticker)) {}

    // The loop ends with its owner: its token is cancelled and its thread is
    // waited for up to one period plus two seconds, then left to end alone.
    ~ApplicationLoopExtV2() {
        if (auto slot = ticker_->cancellation_token->try_read(); slot && **slot) (**slot)->cancel();
        if (loop_thread_) loop_thread_->finish_blocking(period_for_fps(ticker_->fps->load()) + std::chrono::seconds(2));
    }
    ApplicationLoopExtV2(const ApplicationLoopExtV2&) = delete;
    ApplicationLoopExtV2& operator=(const ApplicationLoopExtV2&) = delete;

    const std::string& name() const { return name_; }
    const std::shared_ptr<Ticker>& ticker() const { return ticker_; }

    boost::asio::awaitable<void> run(bool precise);
    // (`register` in other words; the word is reserved in C++.)
    boost::asio::awaitable<void> register_tickable(std::unique_ptr<Tickable> object);

    boost::asio::awaitable<void> on_tick_start() {
        co_await run_stage(StageKind::OnTickStart, ticker_->tickables, ticker_->shared_data, {});
    }
    boost::asio::awaitable<void> pre_tick(Duration delta) {
        co_await run_stage(StageKind::PreTick, ticker_->tickables, ticker_->shared_data, delta);
    }
    boost::asio::awaitable<void> tick(Duration delta) {
        co_await run_stage(StageKind::Tick, ticker_->tickables, ticker_->shared_data, delta);
    }
    boost::asio::awaitable<void> post_tick(Duration delta) {
        co_await run_stage(StageKind::PostTick, ticker_->tickables, ticker_->shared_data, delta);
    }

private:
    enum class StageKind { OnTickStart, PreTick, Tick, PostTick };

    static std::string_view stage_name(StageKind kind) {
        switch (kind) {
            case StageKind::OnTickStart: return "on_tick_start";
            case StageKind::PreTick: return "pre_tick";
            case StageKind::Tick: return "tick";
            case StageKind::PostTick: return "post_tick";
        }
        return "tick";
    }

    static void warn_if_clamped(const std::string& name, std::uint16_t fps) {
        if (!fps_in_range(fps))
            logging::warn(kLogTarget, "Application loop {}: frame rate {} is outside {}..={}; using a period of {} ms",
                          name, fps, kMinFps, kMaxFps,
                          std::chrono::duration_cast<std::chrono::milliseconds>(period_for_fps(fps)).count());
    }

    // Keeps the operation's failure (an exception counts as one) for the
    // stage's records.
    static boost::asio::awaitable<void> keep_failure(typename Tickable::Result op, std::optional<AppError>& failure) {
        try {
            auto result = co_await std::move(op);
            if (!result) failure.emplace(std::move(result.error()));
        } catch (const std::exception& e) {
            failure.emplace(errors::application::create_generic_error(ErrorCode::Error, e.what()));
        }
    }

    static boost::asio::awaitable<void> run_stage(StageKind kind,
                                                  std::shared_ptr<async::RwLock<typename Ticker::Tickables>> tickables,
                                                  SharedData<State> state, Duration delta) {
        auto map = co_await tickables->write();
        std::vector<std::optional<AppError>> failures(map->size());
        std::vector<boost::asio::awaitable<void>> ops;
        std::size_t i = 0;
        for (auto& [id, object] : *map) {
            switch (kind) {
                case StageKind::OnTickStart:
                    ops.push_back(keep_failure(object->on_tick_start(state), failures[i]));
                    break;
                case StageKind::PreTick:
                    ops.push_back(keep_failure(object->pre_tick(delta, state), failures[i]));
                    break;
                case StageKind::Tick: ops.push_back(keep_failure(object->tick(delta, state), failures[i])); break;
                case StageKind::PostTick:
                    ops.push_back(keep_failure(object->post_tick(delta, state), failures[i]));
                    break;
            }
            ++i;
        }
        co_await async::join_all(std::move(ops));
        for (const auto& failure : failures)
            if (failure)
                logging::error(kLogTarget, "Error in {}: {}", stage_name(kind), failure->debug_form().compact());
    }

    static boost::asio::awaitable<void> loop_task(
        std::string name, app_timer::AppTimer timer, async::OneShotSender<bool> done,
        std::shared_ptr<async::RwLock<std::optional<async::CancellationToken>>> token_slot,
        SharedData<State> shared_data, std::shared_ptr<async::RwLock<typename Ticker::Tickables>> tickables,
        std::shared_ptr<std::atomic<std::uint16_t>> fps);

    std::string name_;
    std::shared_ptr<Ticker> ticker_;
    std::shared_ptr<async::LoopThread> loop_thread_;
};

template <ApplicationLoopStateExt State>
boost::asio::awaitable<void> ApplicationLoopExtV2<State>::register_tickable(std::unique_ptr<Tickable> object) {
    std::string id = object->id();
    logging::debug(kLogTarget, "Registering tickable with ID: {}", id);
    auto map = co_await ticker_->tickables->write();
    if (map->contains(id)) {
        logging::error(kLogTarget, "Tickable with ID: {} already registered", id);
        map.release();
        object.reset();
        co_return;
    }
    Tickable& inserted = *((*map)[id] = std::move(object));
    auto registered = co_await inserted.on_register(ticker_->shared_data, ticker_->runtime_handle);
    if (!registered)
        logging::error(kLogTarget, "Error registering tickable with ID: {}: {}", id, registered.error().display());
    logging::debug(kLogTarget, "Registered tickable with ID: {}", id);
}

template <ApplicationLoopStateExt State>
boost::asio::awaitable<void> ApplicationLoopExtV2<State>::run(bool precise) {
    auto& t = *ticker_;
    if (t.running->load()) {
        logging::error(kLogTarget, "Application loop {} is already running", name_);
        co_return;
    }
    std::uint16_t fps = t.fps->load();
    warn_if_clamped(name_, fps);
    // Quality-of-service classes for `precise` have no counterpart here.
    app_timer::AppTimer timer(period_for_fps(fps), precise);
    logging::debug(kLogTarget, "Starting application loop: {}", name_);

    auto [done_tx, done_rx] = async::oneshot_channel<bool>();
    *(co_await t.cancellation_token->write()) = async::CancellationToken{};
    *(co_await t.stop_receiver->lock()) = std::move(done_rx);

    co_await on_tick_start();
    loop_thread_ = async::LoopThread::start(
        name_, loop_task(name_, timer, std::move(done_tx), t.cancellation_token, t.shared_data, t.tickables, t.fps));
    t.running->exchange(true);
    logging::debug(kLogTarget, "Application loop {} started", name_);
}

template <ApplicationLoopStateExt State>
boost::asio::awaitable<void> ApplicationLoopExtV2<State>::loop_task(
    std::string name, app_timer::AppTimer timer, async::OneShotSender<bool> done,
    std::shared_ptr<async::RwLock<std::optional<async::CancellationToken>>> token_slot, SharedData<State> shared_data,
    std::shared_ptr<async::RwLock<typename Ticker::Tickables>> tickables,
    std::shared_ptr<std::atomic<std::uint16_t>> fps) {
    std::uint16_t seen_fps = fps->load();
    for (;;) {
        Duration delta = timer.tick();
        {
            auto slot = co_await token_slot->read();
            if (!*slot || (*slot)->is_cancelled()) {
                (void)std::move(done).send(true);
                co_return;
            }
        }
        {
            auto state = co_await shared_data->write();
            co_await state->process_messages();
        }
        co_await run_stage(StageKind::PreTick, tickables, shared_data, delta);
        co_await run_stage(StageKind::Tick, tickables, shared_data, delta);
        co_await run_stage(StageKind::PostTick, tickables, shared_data, delta);

        std::uint16_t now_fps = fps->load();
        if (now_fps != seen_fps) {
            seen_fps = now_fps;
            warn_if_clamped(name, now_fps);
        }
        Duration period = period_for_fps(now_fps);
        if (period != timer.period()) timer.set_period(period);
    }
}

}  // namespace shared_lib::application_loop::app_loop_v2
