/*
 * Checks the life cycle of an application loop with fake objects: registration, start, the stages
 * of an iteration, a change of period, and the ways of ending, by stop or by dropping the engine.
 * Control goes from the test thread through call(), which runs the engine's coroutines on a pool
 * and waits for them, to the loop, which calls the fakes; these write to a journal that the test
 * waits on and reads back. Log messages are captured separately, since refused calls and failed
 * registrations show there and not in a returned error. A stopped engine cannot be run again, so
 * each test makes its own.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>
#include <set>

#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "support/block_on.hpp"
#include "support/journal.hpp"
#include "support/parked_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace shared_lib::application_loop;
using shared_lib::AppError;
using shared_lib::ErrorCode;
using shared_lib::async::CancellationToken;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;
using test_support::Journal;
using Clock = std::chrono::steady_clock;

constexpr auto kLoopSlack = shared_lib::utils::stretched(400ms);  // shared, loaded machine

struct EngineState {
    // Raised once for each call of the message hook, so it counts iterations even in a loop
    // without objects.
    int messages_handled = 0;
};

// Names itself as the base's template argument, which is how the base can reach the static hook
// below without a virtual call.
class Engine : public ApplicationLoopExt<Engine, EngineState> {
public:
    Engine(std::string name, Duration period) : ApplicationLoopExt(std::move(name), period) {}
    // Being static, it sees nothing of the engine but the state it is handed.
    static asio::awaitable<void> process_messages(EngineState& state) {
        ++state.messages_handled;
        co_return;
    }
};

// An engine that keeps the default (empty) message hook.
class QuietEngine : public ApplicationLoopExt<QuietEngine, EngineState> {
public:
    using ApplicationLoopExt::ApplicationLoopExt;
};

struct FakeOptions {
    bool fail_tick = false;
    bool fail_register = false;
    // While set and not cancelled, `tick` waits for it (a stage that hangs).
    std::optional<CancellationToken> hang_tick;
};

// Records the calls it gets and can fail or hang on request. The interface's methods are const, so
// what it notes goes into a journal held by reference, which must outlive the object: the
// destructor writes there too.
class FakeTickable : public TickableObject<EngineState> {
public:
    FakeTickable(std::string id, Journal& journal, FakeOptions options = {})
        : id_(std::move(id)), journal_(journal), options_(std::move(options)) {}
    ~FakeTickable() override { journal_.add(id_, "destroyed"); }

    Result pre_tick(Duration delta, SharedData<EngineState>) const override { return note("pre_tick", delta); }
    Result tick(Duration delta, SharedData<EngineState>) const override {
        // Written before the tick may hang, so a test that waits for this entry knows that the
        // stage has been entered.
        journal_.add(id_, "tick", delta);
        // With no token set the tick goes straight on; with one it stays here until the test
        // cancels the token.
        if (options_.hang_tick) co_await options_.hang_tick->cancelled();
        if (options_.fail_tick)
            co_return std::unexpected(
                shared_lib::errors::application::create_generic_error(ErrorCode::Error, "tick failed"));
        co_return std::expected<void, AppError>{};
    }
    Result post_tick(Duration delta, SharedData<EngineState>) const override { return note("post_tick", delta); }
    Result on_tick_start(SharedData<EngineState>) const override { return note("on_tick_start"); }
    Result on_tick_end(SharedData<EngineState>) const override { return note("on_tick_end"); }
    Result on_register(SharedData<EngineState>, RuntimeHandle runtime) const override {
        // Stored before the failure path, so a test can read it as soon as the registration has
        // returned.
        runtime_ = runtime;
        journal_.add(id_, "on_register");
        if (options_.fail_register)
            co_return std::unexpected(
                shared_lib::errors::application::create_generic_error(ErrorCode::Error, "no device"));
        co_return std::expected<void, AppError>{};
    }
    Result on_unregister(SharedData<EngineState>) const override { return note("on_unregister"); }
    std::string id() const override { return id_; }

    // Mutable because on_register, which fills it, is const.
    mutable RuntimeHandle runtime_;

private:
    // Takes the name by value: the coroutine body runs when the loop awaits it, after the caller's
    // temporary string has gone.
    Result note(std::string op, Duration delta = {}) const {
        journal_.add(id_, std::move(op), delta);
        co_return std::expected<void, AppError>{};
    }

    std::string id_;
    Journal& journal_;
    FakeOptions options_;
};

// The async runtime that builds the application state and calls the loop's
// operations.
class LoopTest : public ::testing::Test {
protected:
    // Waits on the test thread while one of the pool's two threads runs the coroutine; a failure
    // by exception is rethrown here.
    template <typename T>
    T call(asio::awaitable<T> op) {
        return asio::co_spawn(app_, std::move(op), asio::use_future).get();
    }
    std::unique_ptr<FakeTickable> fake(std::string id, FakeOptions options = {}) {
        return std::make_unique<FakeTickable>(std::move(id), journal_, std::move(options));
    }
    // The first star unwraps the result of try_read, the second the guard inside it. No writer may
    // hold the lock at that moment, so it is used after run or stop has returned.
    bool running(Engine& engine) { return **engine.running()->try_read(); }

    asio::thread_pool app_{2};
    Journal journal_;
};

// Drops ids and deltas, so that sequences compare as plain lists of names.
std::vector<std::string> ops_of(const std::vector<test_support::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.op);
    return out;
}

TEST_F(LoopTest, ObjectsGoThroughTheirLifecycleStageByStage) {
    LogCapture capture;
    Engine engine("graphics", 30ms);
    call(engine.register_tickable(fake("A")));
    call(engine.run(false));
    call(engine.register_tickable(fake("B")));
    // Three iterations seen by the later object are also the ground for the minimum of three
    // handled messages below.
    ASSERT_TRUE(journal_.wait_for("B", "post_tick", 3));
    call(engine.stop());
    EXPECT_FALSE(running(engine));

    auto a = ops_of(journal_.of("A"));
    auto b = ops_of(journal_.of("B"));
    // Guards the iterator range of three entries taken next.
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(a.begin(), a.begin() + 3)),
              (std::vector<std::string>{"on_register", "on_tick_start", "pre_tick"}));
    EXPECT_EQ(b.front(), "on_register");
    EXPECT_EQ(journal_.count("B", "on_tick_start"), 0u);  // registered after `run`
    // The last entry after a stop: no on_unregister and no destruction follows while the engine is
    // still in scope.
    EXPECT_EQ(a.back(), "on_tick_end");
    EXPECT_EQ(b.back(), "on_tick_end");

    // Within an iteration every object finishes a stage before the next
    // stage begins.
    auto all = journal_.entries();
    std::vector<std::string> stages;
    for (const auto& e : all)
        if (e.op == "pre_tick" || e.op == "tick" || e.op == "post_tick") stages.push_back(e.op);
    // Starting from the end of an imagined earlier iteration makes pre_tick the one stage accepted
    // first.
    std::string previous = "post_tick";
    std::set<std::string> seen_in_stage;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        // Further entries of the current stage come from other objects and are passed over; the
        // order is checked where the stage changes. For pre_tick, pre_tick, tick the check runs at
        // the first and the third entry.
        if (stages[i] != previous) {
            static const std::map<std::string, std::string> next{
                {"post_tick", "pre_tick"}, {"pre_tick", "tick"}, {"tick", "post_tick"}};
            EXPECT_EQ(stages[i], next.at(previous)) << "at stage entry " << i;
            previous = stages[i];
        }
    }
    // The loop has stopped, so nothing competes for the lock and try_read is expected to succeed;
    // value() would throw otherwise.
    EXPECT_GE(call(engine.get_shared_data())->try_read().value()->messages_handled, 3);

    const std::string target(kLogTarget);
    EXPECT_EQ(capture.count("Starting application loop: graphics"), 1u);
    EXPECT_EQ(capture.count("Application loop graphics started"), 1u);
    EXPECT_EQ(capture.count("Stopping application loop: graphics"), 1u);
    EXPECT_EQ(capture.count("Application loop graphics stopped"), 1u);
    EXPECT_EQ(capture.count("Registering tickable with ID: A"), 1u);
    EXPECT_EQ(capture.count("Registered tickable with ID: B"), 1u);
    EXPECT_TRUE(capture.records(target, Level::err).empty());
}

TEST_F(LoopTest, FirstDeltaIsAboutOnePeriodAndAnEmptyLoopStillHandlesMessages) {
    Engine engine("audio-engine", 100ms);
    call(engine.register_tickable(fake("A")));
    call(engine.run(true));
    ASSERT_TRUE(journal_.wait_for("A", "pre_tick", 1));
    auto first = journal_.of("A", "pre_tick").front().delta;
    EXPECT_GE(first, 95ms);
    EXPECT_LT(first, 100ms + kLoopSlack);
    call(engine.stop());

    // No object is registered here, so the counter in the shared state is the one sign that
    // iterations happen.
    Engine empty("empty", 20ms);
    call(empty.run(false));
    auto data = call(empty.get_shared_data());
    // Awaits the read lock instead of trying it, because the running loop may be changing the
    // state at that moment. The data is a parameter by value, so the coroutine frame holds its own
    // copy.
    auto handled = [&] {
        return call(
            [](auto data) -> asio::awaitable<int> { co_return (co_await data->read())->messages_handled; }(data));
    };
    // The loop announces no iteration: its counter is polled.
    EXPECT_TRUE(test_support::eventually([&] { return handled() >= 3; }));
    call(empty.stop());
}

TEST_F(LoopTest, ChangedPeriodTakesEffectAfterTheCurrentIteration) {
    Engine engine("recorder", 20ms);
    call(engine.register_tickable(fake("A")));
    call(engine.run(false));
    ASSERT_TRUE(journal_.wait_for("A", "post_tick", 2));
    // The guard from write() is a temporary of this one statement, so the lock is not kept while
    // the test waits for further iterations.
    call([](auto period) -> asio::awaitable<void> { *(co_await period->write()) = 250ms; }(engine.tick_period()));
    // Counted after the change. If 4 entries exist now, the fifth may still carry 20 ms, while the
    // sixth and seventh must carry 250 ms; three more entries are therefore awaited and the last
    // two checked.
    std::size_t before = journal_.count("A", "pre_tick");
    ASSERT_TRUE(journal_.wait_for("A", "pre_tick", before + 3));
    auto pre = journal_.of("A", "pre_tick");
    // At most one iteration still ran with the old period.
    EXPECT_GE(pre.back().delta, 240ms);
    EXPECT_GE(pre[pre.size() - 2].delta, 240ms);
    call(engine.stop());
}

TEST_F(LoopTest, DuplicateIdentifierKeepsTheFirstObject) {
    LogCapture capture;
    Engine engine("dup", 20ms);
    call(engine.register_tickable(fake("A")));
    // Both objects have the id A, so separate journals are needed to see which of them was called.
    Journal second_journal;
    call(engine.register_tickable(std::make_unique<FakeTickable>("A", second_journal)));
    EXPECT_EQ(capture.count("Tickable with ID: A already registered"), 1u);
    // Read without a wait: the refused object is gone once the registration has returned.
    EXPECT_EQ(second_journal.count("A", "destroyed"), 1u);
    EXPECT_EQ(second_journal.count("A", "on_register"), 0u);
    call(engine.run(false));
    EXPECT_TRUE(journal_.wait_for("A", "tick", 2));
    call(engine.stop());
}

// A failed tick does not even cost the object its own post_tick in that iteration, and this loop
// leaves no error in the log, whereas the second loop's test expects one for each failure.
TEST_F(LoopTest, FailingTickNeitherStopsTheLoopNorTheOthersNorLogs) {
    LogCapture capture;
    Engine engine("fails", 20ms);
    call(engine.register_tickable(fake("bad", {.fail_tick = true, .hang_tick = {}})));
    call(engine.register_tickable(fake("good")));
    call(engine.run(false));
    ASSERT_TRUE(journal_.wait_for("bad", "post_tick", 3));
    ASSERT_TRUE(journal_.wait_for("good", "tick", 3));
    call(engine.stop());
    EXPECT_TRUE(capture.records(std::string(kLogTarget), Level::err).empty());
}

TEST_F(LoopTest, StopDuringTheWaitOfAOneSecondLoop) {
    LogCapture capture;
    Engine engine("slow", 1s);
    auto object = fake("A");
    // Valid as long as the engine keeps the object; stopping does not destroy it, so it may still
    // be read after the stop.
    auto* object_ptr = object.get();
    call(engine.register_tickable(std::move(object)));
    // Left waiting there by the object, as a client waits to reconnect.
    const auto parked = test_support::park_task(*object_ptr->runtime_);
    call(engine.run(false));
    auto start = Clock::now();
    // Comes right after the start, well inside the first wait of one second.
    call(engine.stop());
    auto took = Clock::now() - start;
    // A stop may have to sit out the rest of the current wait. Before stretching, the limit is 1 s
    // + 400 ms + 500 ms = 1.9 s, below the two seconds a stop takes at least when a stage hangs.
    EXPECT_LT(took, 1s + kLoopSlack + 500ms);
    EXPECT_EQ(capture.count("Application loop slow stopped"), 1u);
    EXPECT_EQ(capture.count("Application loop slow timed out"), 0u);
    // The closing call is made even if the loop was stopped before its first tick.
    EXPECT_EQ(journal_.count("A", "on_tick_end"), 1u);
    EXPECT_FALSE(running(engine));
    // The runtime handed to the object has ended, though the object still
    // holds it: what waited there has gone and wakes no more.
    EXPECT_TRUE(object_ptr->runtime_->is_shut_down());
    EXPECT_TRUE(parked.expired()) << "the task waiting on the loop's runtime outlived the stop";
    EXPECT_TRUE(capture.records(std::string(kLogTarget), Level::err).empty());
}

TEST_F(LoopTest, StopDoesNotHangOnAStageThatNeverEnds) {
    LogCapture capture;
    CancellationToken release;
    // The fake gets a copy of the token; cancelling the local one at the end of the test reaches
    // it, since copies share their state.
    auto hung = fake("hung", {.fail_tick = false, .fail_register = false, .hang_tick = release});
    auto* hung_ptr = hung.get();
    {
        Engine engine("stuck", 20ms);
        call(engine.register_tickable(std::move(hung)));
        call(engine.run(false));
        // Stopping before the tick has begun would test an ordinary stop, so the hang has to be
        // seen first.
        ASSERT_TRUE(journal_.wait_for("hung", "tick", 1));
        auto start = Clock::now();
        call(engine.stop());
        auto took = Clock::now() - start;
        // The stop gives the stage at least two seconds before it tears the loop down; the upper
        // limit shows that this patience ends.
        EXPECT_GE(took, 2s);
        EXPECT_LT(took, 4s + kLoopSlack);
        EXPECT_EQ(capture.count("Application loop stuck timed out"), 1u);
        EXPECT_EQ(capture.count("Application loop stuck did not finish its stage; tearing down without it"), 1u);
        EXPECT_FALSE(running(engine));
        // The runtime is shut down although the tick has not returned, and the object is still
        // alive to be asked.
        EXPECT_TRUE(hung_ptr->runtime_->is_shut_down());
        EXPECT_EQ(journal_.count("hung", "on_tick_end"), 0u);  // a stage still runs on it
    }
    // The stage ends late: the loop runs nothing further and goes away with
    // its objects.
    release.cancel();
    // The hung tick keeps the object alive past the engine's scope, so its destruction is awaited
    // after the release.
    EXPECT_TRUE(journal_.wait_for("hung", "destroyed", 1));
    EXPECT_EQ(journal_.count("hung", "post_tick"), 0u);
}

TEST_F(LoopTest, SecondRunAndIdleStopChangeNothing) {
    LogCapture capture;
    Engine engine("twice", 20ms);
    call(engine.stop());  // not running: nothing
    // Looks at records of all levels, so an idle stop must not log even a notice.
    EXPECT_TRUE(capture.records(std::string(kLogTarget)).empty());
    call(engine.register_tickable(fake("A")));
    call(engine.run(false));
    call(engine.run(false));
    EXPECT_EQ(capture.count("Application loop twice is already running"), 1u);
    EXPECT_EQ(capture.count("Application loop twice started"), 1u);
    EXPECT_EQ(journal_.count("A", "on_tick_start"), 1u);
    call(engine.stop());
    call(engine.stop());
    // Two stops of a running engine leave one message: the second finds nothing to stop.
    EXPECT_EQ(capture.count("Stopping application loop: twice"), 1u);
    // A stopped loop's runtime is gone: it does not start again.
    call(engine.run(false));
    EXPECT_EQ(capture.count("Application loop twice was stopped and cannot run again"), 1u);
    // The refused run must not leave the flag set.
    EXPECT_FALSE(running(engine));
}

TEST_F(LoopTest, FailedRegistrationIsLoggedAndTheObjectStays) {
    LogCapture capture;
    Engine engine("reg", 20ms);
    call(engine.register_tickable(fake("cam", {.fail_register = true, .hang_tick = {}})));
    auto records = capture.records(std::string(kLogTarget), Level::err);
    // Must hold before the first record is read; it also shows that the failure is logged once.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].message.starts_with("Error registering tickable with ID: cam: Error: "));
    EXPECT_EQ(capture.count("Registered tickable with ID: cam"), 1u);
    call(engine.run(false));
    // The object whose registration failed is kept and ticked like the others.
    EXPECT_TRUE(journal_.wait_for("cam", "tick", 1));
    call(engine.stop());
}

TEST_F(LoopTest, OwnerDroppedWithoutStopEndsItsLoop) {
    {
        // Besides the missing stop, this runs the loop with the default message hook.
        QuietEngine engine("browser-process-manager", 20ms);
        call(engine.register_tickable(fake("A")));
        call(engine.run(false));
        ASSERT_TRUE(journal_.wait_for("A", "tick", 1));
    }
    EXPECT_TRUE(journal_.wait_for("A", "destroyed", 1));
    // Taken after the object's destruction was seen, so a tick still under way when the scope
    // ended is already included.
    auto ticks = journal_.count("A", "tick");
    std::this_thread::sleep_for(100ms);  // absence cannot be awaited: five periods
    EXPECT_EQ(journal_.count("A", "tick"), ticks);
}

}  // namespace
