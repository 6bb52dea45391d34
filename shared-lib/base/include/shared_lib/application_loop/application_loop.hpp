#pragma once

// The fixed-period tick loop that drives an engine. An owner derives from
// `ApplicationLoopExt<Owner, S>` (S: the loop's shared state), gives it a name
// and a period, registers its tickable objects and calls `run`; `stop` tears
// the loop down.
//
// Threads: the loop task runs on a thread of its own (its timer blocks that
// thread between iterations); the objects' operations of one stage run
// interleaved on it. Each loop also owns a runtime of 10 worker threads that
// objects receive at registration for work of their own. `run`, `stop`,
// `register_tickable` and `get_shared_data` may be awaited on any executor.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

inline constexpr std::string_view kLogTarget = "shared_lib::application_loop";
inline constexpr std::size_t kRuntimeWorkerThreads = 10;
// How long `stop` waits for the loop to confirm, and then for a stage that is
// still running to end, before it tears down without it.
inline constexpr std::chrono::seconds kStopTimeout{2};

using Duration = std::chrono::nanoseconds;
using async::RuntimeHandle;

// The state handle: shared, behind an async read-write lock.
template <typename S>
using SharedData = std::shared_ptr<async::RwLock<S>>;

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
    // Recovers the concrete type (null when the object is not a T).
    template <typename T>
    const T* as_any() const {
        return dynamic_cast<const T*>(this);
    }
};

enum class Stage { PreTick, Tick, PostTick };

template <typename S, typename E = AppError>
struct InnerApplicationTicker {
    explicit InnerApplicationTicker(S state)
        : runtime(async::Runtime::create(kRuntimeWorkerThreads)),
          runtime_handle(runtime),
          shared_data(std::make_shared<async::RwLock<S>>(std::move(state))) {}

    std::shared_ptr<async::Runtime> runtime;  // taken out and ended (its workers waited for) by `stop`
    RuntimeHandle runtime_handle;
    SharedData<S> shared_data;
    std::unordered_map<std::string, std::unique_ptr<TickableObject<S, E>>> tickables;
    std::shared_ptr<async::LoopThread> loop_handle;
};

template <typename Owner, typename S, typename E = AppError>
class ApplicationLoopExt {
public:
    using Tickable = TickableObject<S, E>;
    using Ticker = InnerApplicationTicker<S, E>;

    ApplicationLoopExt(std::string name, Duration tick_period, S state = S{})
        : name_(std::move(name)),
          tick_period_(std::make_shared<async::RwLock<Duration>>(tick_period)),
          ticker_(std::make_shared<async::RwLock<Ticker>>(std::move(state))) {}

    // An owner that is dropped without `stop` ends its loop: the loop sees its
    // token cancelled at its next iteration; the thread is waited for up to
    // one period plus `kStopTimeout`, then left to end on its own.
    ~ApplicationLoopExt() {
        if (auto slot = cancellation_token_->try_read(); slot && **slot) (**slot)->cancel();
        if (loop_thread_) {
            auto period = tick_period_->try_read();
            Duration limit = (period ? **period : Duration::zero()) + kStopTimeout;
            loop_thread_->finish_blocking(limit);
        }
    }

    ApplicationLoopExt(const ApplicationLoopExt&) = delete;
    ApplicationLoopExt& operator=(const ApplicationLoopExt&) = delete;

    const std::string& name() const { return name_; }
    // The owner may replace the period at any time; the loop picks it up after
    // its current iteration.
    const std::shared_ptr<async::RwLock<Duration>>& tick_period() const { return tick_period_; }
    const std::shared_ptr<async::RwLock<bool>>& running() const { return running_; }
    // Woken from any thread, it starts the loop's next iteration at once
    // (work that came in need not wait out the period).
    const std::shared_ptr<app_timer::Wakeup>& wakeup() const { return wakeup_; }

    // The owner's message hook, run with exclusive access to the state once
    // per iteration before the stages. Owners replace it by declaring their
    // own static `process_messages(S&)`.
    static boost::asio::awaitable<void> process_messages(S& state) { co_return; }

    boost::asio::awaitable<void> run(bool precise);
    boost::asio::awaitable<void> stop();
    // (`register` in other words; the word is reserved in C++.)
    boost::asio::awaitable<void> register_tickable(std::unique_ptr<Tickable> object);
    boost::asio::awaitable<SharedData<S>> get_shared_data() {
        auto ticker = co_await ticker_->read();
        co_return ticker->shared_data;
    }

private:
    using TokenSlot = async::RwLock<std::optional<async::CancellationToken>>;

    static std::vector<const Tickable*> collect(const Ticker& ticker) {
        std::vector<const Tickable*> list;
        list.reserve(ticker.tickables.size());
        for (const auto& [id, object] : ticker.tickables) list.push_back(object.get());
        return list;
    }

    // Failures are dropped without a record: every error was logged where it
    // was built.
    static boost::asio::awaitable<void> drop_result(typename Tickable::Result op) { (void)co_await std::move(op); }

    static boost::asio::awaitable<void> exec_start_tick(std::vector<const Tickable*> list, SharedData<S> state) {
        std::vector<boost::asio::awaitable<void>> ops;
        for (auto* object : list) ops.push_back(drop_result(object->on_tick_start(state)));
        co_await async::join_all(std::move(ops));
    }
    static boost::asio::awaitable<void> exec_stop_tick(std::vector<const Tickable*> list, SharedData<S> state) {
        std::vector<boost::asio::awaitable<void>> ops;
        for (auto* object : list) ops.push_back(drop_result(object->on_tick_end(state)));
        co_await async::join_all(std::move(ops));
    }
    static boost::asio::awaitable<void> exec_tick(Stage stage, const std::vector<const Tickable*>& list, Duration delta,
                                                  SharedData<S> state) {
        std::vector<boost::asio::awaitable<void>> ops;
        for (auto* object : list) {
            switch (stage) {
                case Stage::PreTick: ops.push_back(drop_result(object->pre_tick(delta, state))); break;
                case Stage::Tick: ops.push_back(drop_result(object->tick(delta, state))); break;
                case Stage::PostTick: ops.push_back(drop_result(object->post_tick(delta, state))); break;
            }
        }
        co_await async::join_all(std::move(ops));
    }

    static boost::asio::awaitable<void> loop_task(app_timer::AppTimer timer, async::OneShotSender<bool> done,
                                                  std::shared_ptr<async::RwLock<Duration>> tick_period,
                                                  std::shared_ptr<TokenSlot> token_slot,
                                                  std::shared_ptr<async::RwLock<Ticker>> ticker,
                                                  std::shared_ptr<std::atomic<bool>> abandoned);

    std::string name_;
    std::shared_ptr<async::RwLock<Duration>> tick_period_;
    std::shared_ptr<async::RwLock<bool>> running_ = std::make_shared<async::RwLock<bool>>(false);
    std::shared_ptr<async::Mutex<std::optional<async::OneShotReceiver<bool>>>> stop_receiver_ =
        std::make_shared<async::Mutex<std::optional<async::OneShotReceiver<bool>>>>();
    std::shared_ptr<TokenSlot> cancellation_token_ = std::make_shared<TokenSlot>();
    std::shared_ptr<async::RwLock<Ticker>> ticker_;
    std::shared_ptr<app_timer::Wakeup> wakeup_ = std::make_shared<app_timer::Wakeup>();

    // Guarded by the write lock of `running`: the loop thread and the runtime
    // as `stop` must reach them even while a hung stage holds the ticker, and
    // whether the loop has been stopped (it never runs again).
    std::shared_ptr<async::LoopThread> loop_thread_;
    std::shared_ptr<async::Runtime> runtime_;
    bool stopped_ = false;
    // Set when `stop` gave up waiting for a stage: the loop runs no further
    // stage if that one ever ends.
    std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
};

template <typename Owner, typename S, typename E>
boost::asio::awaitable<void> ApplicationLoopExt<Owner, S, E>::run(bool precise) {
    auto running = co_await running_->write();
    if (*running) {
        logging::error(kLogTarget, "Application loop {} is already running", name_);
        co_return;
    }
    if (stopped_) {
        // Its runtime has been shut down; the owner builds a new loop instead.
        logging::error(kLogTarget, "Application loop {} was stopped and cannot run again", name_);
        co_return;
    }
    auto ticker = co_await ticker_->write();
    Duration period = *(co_await tick_period_->read());
    // Quality-of-service classes for `precise` have no counterpart here.
    app_timer::AppTimer timer(period, precise, wakeup_);
    async::CancellationToken token;
    *(co_await cancellation_token_->write()) = token;
    auto [done_tx, done_rx] = async::oneshot_channel<bool>();
    *(co_await stop_receiver_->lock()) = std::move(done_rx);

    co_await exec_start_tick(collect(*ticker), ticker->shared_data);
    logging::debug(kLogTarget, "Starting application loop: {}", name_);

    loop_thread_ = async::LoopThread::start(
        name_, loop_task(timer, std::move(done_tx), tick_period_, cancellation_token_, ticker_, abandoned_));
    ticker->loop_handle = loop_thread_;
    runtime_ = ticker->runtime;

    *running = true;
    logging::debug(kLogTarget, "Application loop {} started", name_);
}

template <typename Owner, typename S, typename E>
boost::asio::awaitable<void> ApplicationLoopExt<Owner, S, E>::loop_task(
    app_timer::AppTimer timer, async::OneShotSender<bool> done, std::shared_ptr<async::RwLock<Duration>> tick_period,
    std::shared_ptr<TokenSlot> token_slot, std::shared_ptr<async::RwLock<Ticker>> ticker,
    std::shared_ptr<std::atomic<bool>> abandoned) {
    for (;;) {
        Duration delta = timer.tick();
        {
            auto slot = co_await token_slot->read();
            if (!*slot || (*slot)->is_cancelled()) {
                // When `stop` stopped waiting the send finds nobody; the task
                // ends all the same.
                (void)std::move(done).send(true);
                co_return;
            }
        }
        {
            auto held = co_await ticker->read();
            auto state = co_await held->shared_data->write();
            co_await Owner::process_messages(*state);
        }
        {
            auto held = co_await ticker->read();
            auto list = collect(*held);
            for (Stage stage : {Stage::PreTick, Stage::Tick, Stage::PostTick}) {
                if (abandoned->load()) break;
                co_await exec_tick(stage, list, delta, held->shared_data);
            }
        }
        Duration period = *(co_await tick_period->read());
        if (period != timer.period()) timer.set_period(period);
    }
}

template <typename Owner, typename S, typename E>
boost::asio::awaitable<void> ApplicationLoopExt<Owner, S, E>::stop() {
    auto running = co_await running_->write();
    if (!*running) co_return;
    logging::debug(kLogTarget, "Stopping application loop: {}", name_);
    auto receiver_slot = co_await stop_receiver_->lock();
    if (!*receiver_slot) {
        logging::error(kLogTarget, "Cancellation receiver not found");
        co_return;
    }
    auto receiver = std::move(**receiver_slot);
    receiver_slot->reset();
    {
        auto slot = co_await cancellation_token_->read();
        if (*slot) (*slot)->cancel();
    }
    // The loop sees the cancellation without waiting out its period.
    wakeup_->wake();
    auto confirmed = co_await receiver.receive_until(std::chrono::steady_clock::now() + kStopTimeout);
    if (confirmed || confirmed.error() == async::RecvError::Closed) {
        logging::debug(kLogTarget, "Application loop {} stopped", name_);
    } else {
        logging::debug(kLogTarget, "Application loop {} timed out", name_);
    }
    { auto gone = std::move(receiver); }

    // A stage that never ends holds the ticker: wait for it a bounded time
    // only, so that tear-down always completes.
    auto ticker = co_await ticker_->write_until(std::chrono::steady_clock::now() + kStopTimeout);
    {
        auto token = co_await cancellation_token_->write();
        token->reset();
        if (ticker) {
            (*ticker)->loop_handle.reset();
            co_await exec_stop_tick(collect(**ticker), (*ticker)->shared_data);
            (*ticker)->runtime.reset();
        } else {
            abandoned_->store(true);
            logging::error(kLogTarget, "Application loop {} did not finish its stage; tearing down without it", name_);
        }
        if (runtime_) end_loop_runtime(*std::exchange(runtime_, nullptr), name_, kLogTarget);
    }
    ticker.reset();

    // The loop thread ends within one period of its confirmation; one that
    // is still in a stage is left behind (it owns everything it touches).
    if (auto thread = std::exchange(loop_thread_, nullptr)) {
        Duration limit = abandoned_->load() ? Duration::zero() : *(co_await tick_period_->read()) + kStopTimeout;
        (void)co_await thread->finish(limit);
    }
    stopped_ = true;
    *running = false;
}

template <typename Owner, typename S, typename E>
boost::asio::awaitable<void> ApplicationLoopExt<Owner, S, E>::register_tickable(std::unique_ptr<Tickable> object) {
    if (logging::enabled(kLogTarget, logging::Level::debug))
        logging::debug(kLogTarget, "Registering tickable with ID: {}", object->id());
    std::string id = object->id();
    auto ticker = co_await ticker_->write();
    if (ticker->tickables.contains(id)) {
        logging::error(kLogTarget, "Tickable with ID: {} already registered", id);
        ticker.release();
        object.reset();
        co_return;
    }
    const Tickable& inserted = *(ticker->tickables[id] = std::move(object));
    auto registered = co_await inserted.on_register(ticker->shared_data, ticker->runtime_handle);
    // The object stays registered either way.
    if (!registered)
        logging::error(kLogTarget, "Error registering tickable with ID: {}: {}", id, registered.error().display());
    logging::debug(kLogTarget, "Registered tickable with ID: {}", id);
}

}  // namespace shared_lib::application_loop
