/*
 * Drives the second application loop with fake objects and checks in which order, how often and
 * after what delay it calls them. A test builds a manager, registers fakes, starts the loop and
 * then waits on a journal, into which the fakes write their stages and the shared state writes its
 * message handling, so one list shows how the two interleave. Registering and starting are
 * coroutines that run on a separate pool while the test thread blocks for their result. The
 * manager is ended by leaving its scope, so counts that must no longer change are read after that
 * scope.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>

#include "shared_lib/application_loop/app_loop_v2/app_loop_v2.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "support/journal.hpp"
#include "support/parked_task.hpp"

// Named so that its stand-ins (a loop, a manager, tickables) stay apart from
// those of the first loop's test wherever the two are compiled together.
namespace app_loop_v2_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace shared_lib::application_loop::app_loop_v2;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;
using test_support::Journal;

// Widens an upper bound alone: a loaded machine may wake the loop late but not early, so lower
// bounds stay close to the period.
constexpr auto kSlack = shared_lib::utils::stretched(400ms);

// The ticker gets its own StreamState, made from a temporary, so the journal is held by pointer:
// entries written through that state still land in the test's journal, which must outlive the
// loop.
struct StreamState {
    Journal* journal = nullptr;
    int commands_drained = 0;
    // Leaves an entry in the same journal as the objects' stages, which is what lets a test place
    // the draining of commands before pre_tick.
    asio::awaitable<void> process_messages() {
        ++commands_drained;
        journal->add("state", "process_messages");
        co_return;
    }
};

class MediaStreamManager : public ApplicationLoopExtV2<StreamState> {
public:
    // The rate goes to the ticker unchecked, so a test can hand the loop 0 and see how the loop
    // itself treats it. The fixed name is part of the log messages the tests look for.
    MediaStreamManager(Journal& journal, std::uint16_t fps)
        : ApplicationLoopExtV2("media-stream-manager",
                               std::make_shared<InnerApplicationTickerV2<StreamState>>(StreamState{&journal}, fps)) {}
};

struct FakeOptions {
    bool fail_tick = false;
    bool fail_register = false;
};

// Writes an entry for each call it receives, and can be told to fail its tick or its registration.
// It refers to the journal without owning it, so the journal has to live until the loop has
// released the object.
class FakeTickable : public TickableObjectV2<StreamState> {
public:
    FakeTickable(std::string id, Journal& journal, FakeOptions options = {})
        : id_(std::move(id)), journal_(journal), options_(options) {}
    // Shows when the loop, or a refused registration, lets go of the object.
    ~FakeTickable() override { journal_.add(id_, "destroyed"); }

    Result pre_tick(Duration delta, SharedData<StreamState>) override { return note("pre_tick", delta); }
    Result tick(Duration delta, SharedData<StreamState>) override {
        // Written before the failure below, so that failed ticks are counted too and can be
        // compared with the number of logged errors.
        journal_.add(id_, "tick", delta);
        if (options_.fail_tick)
            co_return std::unexpected(
                shared_lib::errors::application::create_device_error(ErrorCode::NotFound, "gone"));
        co_return AppResult<void>{};
    }
    Result post_tick(Duration delta, SharedData<StreamState>) override { return note("post_tick", delta); }
    Result on_tick_start(SharedData<StreamState>) override { return note("on_tick_start"); }
    Result on_register(SharedData<StreamState>, RuntimeHandle runtime) override {
        // Kept before the possible failure, so the handle is there whether or not registration
        // succeeds.
        runtime_ = runtime;
        journal_.add(id_, "on_register");
        if (options_.fail_register)
            co_return std::unexpected(shared_lib::errors::application::create_generic_error(ErrorCode::Error, "no"));
        co_return AppResult<void>{};
    }
    std::string id() const override { return id_; }

    // Public so that a test can copy the handle and look at the runtime after the manager has
    // gone.
    RuntimeHandle runtime_;

private:
    // The name is taken by value because an asio awaitable starts when it is awaited, not when it
    // is called: by then the caller's temporary string is gone, and the coroutine frame must own
    // its copy. For the same reason the entry marks the moment the loop awaits the stage.
    Result note(std::string op, Duration delta = {}) {
        journal_.add(id_, std::move(op), delta);
        co_return AppResult<void>{};
    }

    std::string id_;
    Journal& journal_;
    FakeOptions options_;
};

// Keeps only the default operations: it is ticked without doing anything.
class DefaultTickable : public TickableObjectV2<StreamState> {
public:
    std::string id() const override { return "defaults"; }
};

// Managers are locals of the test bodies, so they are destroyed before the pool and the journal
// they use.
class LoopV2Test : public ::testing::Test {
protected:
    // Blocks the test thread until the coroutine has finished on the pool; an exception thrown in
    // it comes out of get(). What a call has done, such as storing the runtime handle, is
    // therefore visible on the next line of the test.
    template <typename T>
    T call(asio::awaitable<T> op) {
        return asio::co_spawn(app_, std::move(op), asio::use_future).get();
    }
    std::unique_ptr<FakeTickable> fake(std::string id, FakeOptions options = {}) {
        return std::make_unique<FakeTickable>(std::move(id), journal_, options);
    }

    asio::thread_pool app_{2};
    Journal journal_;
};

// The rate is first brought into 1 to 1000, then 1000 ms is divided by it and the fraction
// dropped: 120 gives 8 ms (from 8.33) and 60 gives 16 ms, while 0 counts as 1 and gives 1 s, and
// 65535 counts as 1000 and gives 1 ms.
TEST(AppLoopV2Period, WholeMillisecondsOfTheFrameRateClampedToOneThousand) {
    struct Case {
        std::uint16_t fps;
        Duration period;
    };
    for (auto [fps, period] : std::initializer_list<Case>{
             {120, 8ms}, {60, 16ms}, {1, 1s}, {1000, 1ms}, {0, 1s}, {1001, 1ms}, {65535, 1ms}}) {
        EXPECT_EQ(period_for_fps(fps), period) << fps;
    }
}

TEST_F(LoopV2Test, ObjectsAreTickedStageByStageAfterTheStateDrainsItsCommands) {
    LogCapture capture;
    {
        MediaStreamManager manager(journal_, 50);
        call(manager.register_tickable(fake("device-monitor")));
        call(manager.register_tickable(std::make_unique<DefaultTickable>()));
        call(manager.run(false));
        // Registered while the loop runs: it gets on_register and joins the stages, but
        // on_tick_start belongs to the start of the loop and has passed.
        call(manager.register_tickable(fake("late")));
        ASSERT_TRUE(journal_.wait_for("late", "post_tick", 2));
        auto first = journal_.of("device-monitor", "pre_tick").front().delta;
        // 50 frames a second make a period of 20 ms; the bound leaves one millisecond of play.
        EXPECT_GE(first, 19ms);  // one full period after the start
        EXPECT_LT(first, 20ms + kSlack);
    }
    EXPECT_EQ(journal_.count("device-monitor", "on_tick_start"), 1u);
    EXPECT_EQ(journal_.count("late", "on_tick_start"), 0u);
    EXPECT_EQ(journal_.count("late", "on_register"), 1u);
    // Counted without waiting, so the object must already be gone when the manager's destructor
    // returns.
    EXPECT_EQ(journal_.count("device-monitor", "destroyed"), 1u);

    // Per iteration: the state's commands, then pre-tick, tick and post-tick,
    // each over every object before the next.
    std::vector<std::string> sequence;
    // Neighbouring entries of one stage collapse into one, whatever the number of objects:
    // pre_tick, pre_tick, tick, tick becomes pre_tick, tick. An object that returned to an earlier
    // stage too soon would show up as a wrong neighbour below.
    for (const auto& e : journal_.entries())
        if (e.op == "process_messages" || e.op == "pre_tick" || e.op == "tick" || e.op == "post_tick")
            if (sequence.empty() || sequence.back() != e.op) sequence.push_back(e.op);
    // Compares neighbours only, so the list may begin or end at any stage of an iteration.
    for (std::size_t i = 0; i + 1 < sequence.size(); ++i) {
        static const std::map<std::string, std::string> next{{"process_messages", "pre_tick"},
                                                             {"pre_tick", "tick"},
                                                             {"tick", "post_tick"},
                                                             {"post_tick", "process_messages"}};
        EXPECT_EQ(sequence[i + 1], next.at(sequence[i])) << i;
    }

    EXPECT_EQ(capture.count("Registering tickable with ID: device-monitor"), 1u);
    EXPECT_EQ(capture.count("Registered tickable with ID: defaults"), 1u);
    EXPECT_EQ(capture.count("Starting application loop: media-stream-manager"), 1u);
    EXPECT_EQ(capture.count("Application loop media-stream-manager started"), 1u);
    EXPECT_TRUE(capture.records(std::string(kLogTarget), Level::err).empty());
}

TEST_F(LoopV2Test, DuplicateAndFailedRegistrationsAreOnlyLogged) {
    LogCapture capture;
    MediaStreamManager manager(journal_, 100);
    call(manager.register_tickable(fake("webrtc")));
    // A journal of its own tells the second object's entries from those of the first, which has
    // the same id.
    Journal second;
    call(manager.register_tickable(std::make_unique<FakeTickable>("webrtc", second)));
    EXPECT_EQ(capture.count("Tickable with ID: webrtc already registered"), 1u);
    // Not waited for: the refused object is destroyed by the time the registration returns.
    EXPECT_EQ(second.count("webrtc", "destroyed"), 1u);
    EXPECT_EQ(second.count("webrtc", "on_register"), 0u);

    call(manager.register_tickable(fake("cam", {.fail_tick = false, .fail_register = true})));
    auto records = capture.records(std::string(kLogTarget));
    auto failed = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.message.starts_with("Error registering tickable with ID: cam: ");
    });
    // Must hold before the iterator is dereferenced.
    ASSERT_NE(failed, records.end());
    EXPECT_EQ(failed->level, Level::err);
    EXPECT_EQ(failed->message,
              "Error registering tickable with ID: cam: Error: Error(InnerError { error_code: Error, error_type: "
              "Application, message: \"no\", error: None, id: None })");
    // The very next record reports the object as registered: a failing on_register is logged but
    // does not undo the registration, and the object is ticked further down.
    ASSERT_NE(failed + 1, records.end());
    EXPECT_EQ((failed + 1)->message, "Registered tickable with ID: cam");

    call(manager.run(false));
    EXPECT_TRUE(journal_.wait_for("cam", "tick", 2));
    EXPECT_TRUE(journal_.wait_for("webrtc", "tick", 2));
}

TEST_F(LoopV2Test, FailingTickIsLoggedEveryIterationAndNothingElseStops) {
    LogCapture capture;
    {
        MediaStreamManager manager(journal_, 50);
        call(manager.register_tickable(fake("bad", {.fail_tick = true, .fail_register = false})));
        call(manager.register_tickable(fake("good")));
        call(manager.run(false));
        ASSERT_TRUE(journal_.wait_for("bad", "post_tick", 3));
        ASSERT_TRUE(journal_.wait_for("good", "post_tick", 3));
    }
    auto errors = capture.records(std::string(kLogTarget), Level::err);
    // Both numbers are read after the manager has gone, so no tick can fall between them.
    EXPECT_EQ(errors.size(), journal_.count("bad", "tick"));
    for (const auto& r : errors)
        EXPECT_EQ(r.message,
                  "Error in tick: Device(NotFound(InnerError { error_code: NotFound, error_type: Device, "
                  "message: \"gone\", error: None, id: None }))");
}

TEST_F(LoopV2Test, SecondRunIsRefused) {
    LogCapture capture;
    MediaStreamManager manager(journal_, 100);
    call(manager.register_tickable(fake("A")));
    call(manager.run(false));
    call(manager.run(false));
    EXPECT_EQ(capture.count("Application loop media-stream-manager is already running"), 1u);
    EXPECT_EQ(capture.count("Application loop media-stream-manager started"), 1u);
    // The refused second run must not start the objects again.
    EXPECT_EQ(journal_.count("A", "on_tick_start"), 1u);
}

TEST_F(LoopV2Test, ChangedFrameRateTakesEffectFromTheNextIteration) {
    MediaStreamManager manager(journal_, 50);
    call(manager.register_tickable(fake("A")));
    call(manager.run(false));
    ASSERT_TRUE(journal_.wait_for("A", "post_tick", 2));
    manager.ticker()->fps->store(4);  // 250 ms
    // The wait under way may still end on the old 20 ms. With 5 entries before, the sixth may
    // carry the old period, but the seventh and eighth must show the new one, hence three more
    // entries and a check of the last two.
    auto before = journal_.count("A", "pre_tick");
    ASSERT_TRUE(journal_.wait_for("A", "pre_tick", before + 3));
    auto pre = journal_.of("A", "pre_tick");
    EXPECT_GE(pre.back().delta, 240ms);
    EXPECT_GE(pre[pre.size() - 2].delta, 240ms);
}

TEST_F(LoopV2Test, OutOfRangeFrameRateIsClampedNotABusyLoop) {
    LogCapture capture;
    MediaStreamManager manager(journal_, 0);
    call(manager.register_tickable(fake("A")));
    call(manager.run(false));
    EXPECT_EQ(capture.count(
                  "Application loop media-stream-manager: frame rate 0 is outside 1..=1000; using a period of 1000 ms"),
              1u);
    ASSERT_TRUE(journal_.wait_for("A", "pre_tick", 1));
    EXPECT_GE(journal_.of("A", "pre_tick").front().delta, 950ms);

    manager.ticker()->fps->store(5000);
    auto before = journal_.count("A", "pre_tick");
    // Five further iterations run at the clamped rate, yet the message is expected once: it comes
    // with the change of rate, not with each iteration.
    ASSERT_TRUE(journal_.wait_for("A", "pre_tick", before + 5));
    EXPECT_EQ(capture.count(
                  "Application loop media-stream-manager: frame rate 5000 is outside 1..=1000; using a period of 1 ms"),
              1u);
    auto pre = journal_.of("A", "pre_tick");
    EXPECT_GE(pre.back().delta, 1ms);
}

// What an object left waiting on the loop's runtime (a client's reconnect
// wait) goes with the owner, though someone still holds the runtime: nothing
// of it wakes after the tear-down.
TEST_F(LoopV2Test, ReleasingTheOwnerEndsTheLoopAndItsRuntimeWithWhatWaitsThere) {
    auto object = fake("A");
    // Ownership moves to the manager below, so this pointer is used only inside the manager's
    // scope.
    auto* object_ptr = object.get();
    RuntimeHandle runtime;
    std::weak_ptr<const void> parked;
    {
        MediaStreamManager manager(journal_, 50);
        call(manager.register_tickable(std::move(object)));
        // The test's own reference keeps the runtime object alive, so it can be asked afterwards
        // whether it was shut down.
        runtime = object_ptr->runtime_;
        parked = test_support::park_task(*runtime);
        call(manager.run(false));
        ASSERT_TRUE(journal_.wait_for("A", "tick", 1));
    }
    EXPECT_TRUE(runtime->is_shut_down());
    // The weak pointer expires when what the parked task held is destroyed, which shows that the
    // task was removed and not merely left asleep.
    EXPECT_TRUE(parked.expired()) << "the task waiting on the runtime outlived its owner";
    EXPECT_TRUE(journal_.wait_for("A", "destroyed", 1));
}

}  // namespace
}  // namespace app_loop_v2_test
