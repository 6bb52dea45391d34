/*
 * Exercises the coroutine primitives and the runtime they wait on: one-shot, queue and broadcast
 * channels, work on its own thread, locks, cancellation and joining. Single awaits go through
 * `block_on`; tests that need interleaving spawn coroutines on an `io_context`, whose steps they
 * control, or on a pool for real parallelism. The shutdown tests at the end park tasks in the
 * primitives and count, through probes in their coroutine frames, that each frame is destroyed
 * when its runtime or context goes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared_lib/async/broadcast.hpp"
#include "shared_lib/async/cancellation_token.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/async/join_all.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/async/own_thread.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "support/block_on.hpp"
#include "support/end_runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_state.hpp"

namespace {

namespace asio = boost::asio;
using namespace shared_lib::async;
using namespace std::chrono_literals;
using test_support::block_on;
using Clock = std::chrono::steady_clock;

// Three separate channels: a value sent to a parked receiver, a sender dropped without sending,
// and a receiver dropped before the send.
TEST(OneShot, ValueCrossesThreadsAndDropsAreSeen) {
    {
        auto [tx, rx] = oneshot_channel<std::string>();
        // Sent while the receiver is parked.
        std::thread sender([tx = std::move(tx), receiver = gettid()]() mutable {
            // `gettid()` in the capture list runs on the test's thread, so this waits for the
            // receiver to sleep and not for the sender itself.
            EXPECT_TRUE(test_support::await_thread_asleep(receiver));
            EXPECT_TRUE(std::move(tx).send("hello"));
        });
        EXPECT_EQ(block_on(rx.receive()), "hello");
        sender.join();
    }
    {
        auto [tx, rx] = oneshot_channel<int>();
        std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        EXPECT_EQ(block_on(rx.receive()), std::unexpected(RecvError::Closed));
        dropper.join();
    }
    {
        auto [tx, rx] = oneshot_channel<int>();
        { auto gone = std::move(rx); }
        // The sender can see that the receiver is gone before it spends itself on a send, and the
        // send then reports failure.
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(std::move(tx).send(1));
    }
}

TEST(OneShot, ReceiveUntilTimesOutOrDelivers) {
    auto [tx, rx] = oneshot_channel<int>();
    auto start = Clock::now();
    // A timeout does not use up the receiver: the same one finds the channel empty, then takes the
    // 7 sent later.
    EXPECT_EQ(block_on(rx.receive_until(Clock::now() + 50ms)), std::unexpected(RecvError::Timeout));
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Empty));
    EXPECT_TRUE(std::move(tx).send(7));
    EXPECT_EQ(block_on(rx.receive_until(Clock::now() + 10s)), 7);
    // The value is taken and the sender spent, so the answer is `Closed` and no longer `Empty`.
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Closed));
}

// Work that blocks in the kernel (an open of a FIFO without a writer) holds
// its own thread only: the awaiting side hears `Timeout` at its deadline, a
// second call answers meanwhile, and the first thread ends once a writer
// comes, its value dropped there.
TEST(OwnThread, BlockedWorkTimesOutAndHoldsNoOtherCall) {
    test_support::TempDir dir;
    const auto fifo = dir.path() / "never-written";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Shared with the work, because its thread can still be running after the awaiting side has
    // given up.
    auto finished = std::make_shared<std::promise<void>>();
    auto ended = finished->get_future();
    auto blocked = [fifo, finished] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        // Set after the open returns, so a ready future means the thread got past the blocking
        // call.
        finished->set_value();
        return std::string("opened");
    };
    asio::io_context io;
    auto waited = asio::co_spawn(io, on_own_thread(std::move(blocked), Clock::now() + 200ms), asio::use_future);
    auto quick = asio::co_spawn(io, on_own_thread([] { return 7; }, Clock::now() + 30s), asio::use_future);
    // Returns once both coroutines have ended, although the first one's thread still sits in
    // `open`.
    io.run();
    EXPECT_EQ(quick.get(), 7);
    EXPECT_EQ(waited.get(), std::unexpected(RecvError::Timeout));
    // A zero wait only looks: the opener must still be blocked here, or the timeout above was not
    // caused by the FIFO.
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
    // A writer lets the opener go.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    // On Linux a FIFO opened with `O_RDWR` needs no peer. `O_WRONLY | O_NONBLOCK` would fail if no
    // reader were there.
    ASSERT_GE(writer, 0);
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
    ::close(writer);
}

// Timed waits on a pool's threads, with no strand, whose values come at about
// their deadline: each wait ends once, and a value is either taken by the
// wait or still there after it timed out, never lost. A deadline already past
// still tries once.
TEST(OneShot, TimedWaitsRacingTheirValuesEndOnceAndLoseNothing) {
    auto runtime = Runtime::create(4);
    constexpr int kWaits = 400;
    std::vector<std::pair<OneShotSender<int>, OneShotReceiver<int>>> ends;
    // All pairs exist before the first coroutine starts, since a growing vector would move the
    // ends under coroutines that refer to them.
    for (int i = 0; i < kWaits; ++i) ends.push_back(oneshot_channel<int>());
    std::atomic<int> taken{0}, timed_out{0}, ended{0};
    std::promise<void> all_ended;
    for (int i = 0; i < kWaits; ++i) {
        asio::co_spawn(
            runtime->executor(),
            [&, i]() -> asio::awaitable<void> {
                // Deadlines run from 0 to 950 microseconds in steps of 50; for i = 27 it is 50 * 7
                // = 350. Some have passed before the send below and others come after it.
                auto got =
                    co_await ends[i].second.receive_until(Clock::now() + std::chrono::microseconds(50 * (i % 20)));
                if (got) {
                    EXPECT_EQ(*got, i);
                    ++taken;
                } else {
                    EXPECT_EQ(got.error(), RecvError::Timeout);
                    ++timed_out;
                }
                // The atomic increment gives each coroutine a different number, so exactly one of
                // them sees 400 and sets the promise, which may be set only once.
                if (++ended == kWaits) all_ended.set_value();
            },
            asio::detached);
        // Succeeds even after the wait has timed out, because the receiver still lives in `ends`.
        EXPECT_TRUE(std::move(ends[i].first).send(i));
    }
    ASSERT_EQ(all_ended.get_future().wait_for(20s), std::future_status::ready);
    int left = 0;
    for (int i = 0; i < kWaits; ++i) {
        // All waits have ended by now, so what is found here was not taken by any of them.
        if (auto rest = ends[i].second.try_receive()) {
            EXPECT_EQ(*rest, i);
            ++left;
        }
    }
    // Each value has to be in one of two places. If 390 were taken, 10 must be left, and the next
    // check wants 10 timeouts to match them.
    EXPECT_EQ(taken + left, kWaits) << "a value sent at the deadline was lost";
    EXPECT_EQ(left, timed_out.load());

    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_TRUE(std::move(tx).send(3));
    EXPECT_EQ(block_on(rx.receive_until(Clock::now() - 1s)), 3);
    auto [tx2, rx2] = oneshot_channel<int>();
    // With a past deadline and no value the single try finds nothing and reports `Timeout`, not
    // `Empty`.
    EXPECT_EQ(block_on(rx2.receive_until(Clock::now() - 1s)), std::unexpected(RecvError::Timeout));
    test_support::end_runtime(runtime);
}

TEST(Channel, ProducersOnManyThreadsKeepTheirOrderAndCloseEndsTheStream) {
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([p, tx = tx] {
            // Each thread sends through its own copy of the sender. The original is dropped below,
            // so the channel closes when the last thread lets go of its copy.
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
        });
    { auto last = std::move(tx); }
    // The consumer runs on a pool while the producers send from plain threads.
    asio::thread_pool pool(2);
    auto seen = asio::co_spawn(
                    pool,
                    [&rx = rx]() -> asio::awaitable<std::vector<int>> {
                        // `next[p]` is the number expected next from producer p. Items of
                        // different producers may mix freely, but those of one must come as 0, 1,
                        // 2 and so on.
                        std::vector<int> next(kProducers, 0);
                        // Ends when the channel is closed and empty; a sender left alive would
                        // keep this waiting for good.
                        while (auto item = co_await rx.receive()) {
                            EXPECT_EQ(item->second, next[item->first]);
                            next[item->first] = item->second + 1;
                        }
                        co_return next;
                    },
                    asio::use_future)
                    .get();
    for (auto& t : producers) t.join();
    // Every counter at 2000 shows that nothing was lost at the tail either, which the order check
    // alone would miss.
    EXPECT_EQ(seen, std::vector<int>(kProducers, kEach));
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Closed));
}

TEST(Channel, TryReceiveDrainsAndReceiverCloseRefusesSends) {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Empty));
    tx.send(1);
    tx.send(2);
    // Closing from the receiving side refuses new sends but keeps the 1 and 2 already queued; they
    // are still handed out before the end is reported.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(3));
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(block_on(rx.receive()), std::optional<int>(2));
    EXPECT_EQ(block_on(rx.receive()), std::nullopt);
}

// The channel keeps the last two values. After 0 to 4 are sent it holds 3 and 4, so `slow`, which
// read nothing, missed 0, 1 and 2, and `fast`, which read 0, missed 1 and 2. The lag is reported
// once, and reading then goes on at the oldest value kept, 3.
TEST(Broadcast, SlowReceiverLearnsHowManyItMissed) {
    BroadcastSender<int> tx(2);
    EXPECT_EQ(tx.send(-1), 0u);  // nobody listens yet: dropped
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    EXPECT_EQ(tx.send(0), 2u);
    EXPECT_EQ(fast.try_receive(), 0);
    for (int i = 1; i < 5; ++i) tx.send(i);
    EXPECT_EQ(block_on(slow.receive()), std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, 3}));
    EXPECT_EQ(block_on(slow.receive()), 3);
    EXPECT_EQ(block_on(slow.receive()), 4);
    EXPECT_EQ(fast.try_receive(), std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, 2}));
    EXPECT_EQ(fast.try_receive(), 3);
    EXPECT_EQ(slow.try_receive(), std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Empty}));
    { auto gone = std::move(tx); }
    // A value still in the buffer outlives the sender; `Closed` comes after it.
    EXPECT_EQ(fast.try_receive(), 4);
    EXPECT_EQ(block_on(fast.receive()), std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed}));
}

TEST(Broadcast, WaitingReceiversAllWake) {
    BroadcastSender<std::string> tx(8);
    auto a = tx.subscribe();
    auto b = a.resubscribe();
    asio::io_context ctx;
    auto fa = asio::co_spawn(ctx, a.receive(), asio::use_future);
    auto fb = asio::co_spawn(ctx, b.receive(), asio::use_future);
    // Gives both receivers time to start and park before the value is sent.
    ctx.run_for(20ms);
    // Joined while nobody runs the context, so both wake-ups have to wait for the `run` below.
    std::thread([&] { tx.send("x"); }).join();
    // A context that has stopped returns from `run` at once until it is restarted.
    ctx.restart();
    ctx.run();
    EXPECT_EQ(fa.get(), "x");
    EXPECT_EQ(fb.get(), "x");
}

// Records the order in which lock requests were granted. A holder either
// lets go at once or keeps its guard until the test opens the gate, so the
// order does not depend on how fast the machine is.
struct LockOrder {
    RwLock<int> lock{0};
    // Needs no lock of its own, as the coroutines that append to it all run on the one thread that
    // drives `ctx`.
    std::vector<std::string> granted;
    asio::io_context ctx;
    // Never expires by itself; cancelling it is what opens the gate.
    asio::steady_timer gate{ctx, asio::steady_timer::time_point::max()};

    asio::awaitable<void> hold(bool until_opened) {
        // Cancelling completes the wait with an error, which `as_tuple` returns as a value;
        // otherwise it would be thrown and end the holder by exception.
        if (until_opened) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    void reader(std::string name, bool until_opened) {
        asio::co_spawn(
            ctx,
            [this, name, until_opened]() -> asio::awaitable<void> {
                // The guard lives in the coroutine frame, so the lock is released when the
                // coroutine ends, after `hold`.
                auto guard = co_await lock.read();
                granted.push_back(name);
                co_await hold(until_opened);
            },
            asio::detached);
    }
    void writer(std::string name, bool until_opened) {
        asio::co_spawn(
            ctx,
            [this, name, until_opened]() -> asio::awaitable<void> {
                auto guard = co_await lock.write();
                // Leaves a trace in the value, so a test can tell how many writers got in.
                ++*guard;
                granted.push_back(name);
                co_await hold(until_opened);
            },
            asio::detached);
    }
    // Runs every ready step, so the requests made so far reach the lock
    // before the next ones are made.
    void settle() {
        // A step may make others ready, so polling goes on until a pass runs nothing. `poll` can
        // leave the context stopped, hence the restart.
        while (ctx.poll() > 0) {}
        ctx.restart();
    }
    // Wakes the holders waiting at this moment; a later `hold(true)` would wait again.
    void open_gate() { gate.cancel(); }
};

TEST(RwLock, WaitersAreServedInArrivalOrderAndReadersBehindAWriterWait) {
    LockOrder t;
    t.reader("r1", true);
    t.settle();
    t.reader("r2", false);  // shares with r1: nobody waits yet
    t.settle();
    t.writer("w1", false);
    t.settle();
    t.reader("r3", false);  // a writer waits: r3 queues behind it
    t.settle();
    t.writer("w2", false);
    t.settle();
    // r2 has come and gone beside r1. w1 waits for r1, and r3 and w2 wait behind w1.
    EXPECT_EQ(t.granted, (std::vector<std::string>{"r1", "r2"}));
    // Refused although only a reader holds the lock: a try may not overtake the waiting writer
    // either.
    EXPECT_FALSE(t.lock.try_read().has_value());
    t.open_gate();
    t.ctx.run();
    EXPECT_EQ(t.granted, (std::vector<std::string>{"r1", "r2", "w1", "r3", "w2"}));
    // Succeeds only if every guard has been given back.
    EXPECT_TRUE(t.lock.try_write().has_value());
}

TEST(RwLock, ADowngradedWriterSharesWithReadersAndKeepsWritersOut) {
    LockOrder t;
    // Lives outside the coroutine, so the downgraded guard keeps its share of the lock after the
    // coroutine that took it has ended.
    std::optional<ReadGuard<int>> shared;
    asio::co_spawn(
        t.ctx,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await t.lock.write();
            *guard = 7;
            t.granted.push_back("w1");
            co_await t.hold(true);
            // Uses up the write guard and turns it into a read guard without a gap in which w2
            // could get in.
            shared.emplace(std::move(guard).downgrade());
            t.granted.push_back("w1 downgraded");
        },
        asio::detached);
    t.settle();
    t.reader("r1", false);
    t.settle();
    t.reader("r2", false);
    t.settle();
    t.writer("w2", false);
    t.settle();
    t.reader("r3", false);  // behind the waiting writer
    t.settle();
    EXPECT_EQ(t.granted, (std::vector<std::string>{"w1"}));
    t.open_gate();
    t.settle();
    // The downgrade admits the readers at the head of the queue, r1 and r2, and stops at w2. r3
    // could share too, but stays behind the writer.
    EXPECT_EQ(t.granted, (std::vector<std::string>{"w1", "w1 downgraded", "r1", "r2"}));
    ASSERT_TRUE(shared);
    EXPECT_EQ(**shared, 7);
    // r1 and r2 are done by now, so it is `shared` that keeps writers out, and w2 with them.
    EXPECT_FALSE(t.lock.try_write().has_value());
    shared.reset();
    t.ctx.run();
    EXPECT_EQ(t.granted, (std::vector<std::string>{"w1", "w1 downgraded", "r1", "r2", "w2", "r3"}));
    // w1 stored 7 and w2 added 1.
    EXPECT_EQ(*t.lock.try_read().value(), 8);
}

TEST(RwLock, CancelledWriterLetsTheReadersBehindItIn) {
    using namespace asio::experimental::awaitable_operators;
    RwLock<int> lock(5);
    // Held to the end of the test, so the writer cannot get the lock and has to lose to the timer.
    auto held = lock.try_read();
    ASSERT_TRUE(held);
    asio::io_context ctx;
    auto writer = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<bool> {
            asio::steady_timer timer(ctx, 30ms);
            // `||` cancels the side that loses. After 30 ms that is the lock request, which has to
            // leave the queue. Index 0 would mean the lock was won.
            auto r = co_await (lock.write() || timer.async_wait(asio::use_awaitable));
            co_return r.index() == 0;
        },
        asio::use_future);
    auto reader = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<int> {
            // Spawned after the writer, so it queues behind it even though the lock is held only
            // for reading. If the cancelled request stayed in the queue, this would wait forever
            // and `ctx.run()` would not return.
            auto guard = co_await lock.read();
            co_return *guard;
        },
        asio::use_future);
    ctx.run();
    EXPECT_FALSE(writer.get());
    EXPECT_EQ(reader.get(), 5);
}

TEST(Mutex, ExclusiveAcrossPoolThreads) {
    Mutex<int> counter(0);
    asio::thread_pool pool(4);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i)
        done.push_back(asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                for (int k = 0; k < 500; ++k) {
                    auto guard = co_await counter.lock();
                    // Read, yield and write are kept apart on purpose: two holders at once would
                    // read the same number, and one increment would be lost.
                    int v = *guard;
                    std::this_thread::yield();
                    *guard = v + 1;
                }
            },
            asio::use_future));
    // `get` waits for each task and passes on an exception, so the count is read after all have
    // finished.
    for (auto& f : done) f.get();
    // 8 tasks of 500 increments each.
    EXPECT_EQ(**counter.try_lock(), 4000);
}

TEST(CancellationToken, WaitersWakeOnCancelFromAnotherThread) {
    CancellationToken token;
    EXPECT_FALSE(token.is_cancelled());
    asio::thread_pool pool(2);
    auto waited = asio::co_spawn(pool, token.cancelled(), asio::use_future);
    // Copies share one state, so cancelling the copy wakes the wait on the original. The wait may
    // start before or after the cancel and must end in both cases.
    std::thread([copy = token] { copy.cancel(); }).join();
    waited.get();
    EXPECT_TRUE(token.is_cancelled());
    block_on(token.cancelled());  // already cancelled: at once
}

TEST(JoinAll, InterleavesOperationsAndWaitsForTheLast) {
    std::vector<int> order;
    block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<asio::awaitable<void>> ops;
        // The delays are 30, 10 and 20 ms. Run together, the operations finish as 1, 2, 3; one
        // after another they would give 3, 1, 2.
        for (int i : {3, 1, 2})
            ops.push_back([](auto ex, int i, std::vector<int>& order) -> asio::awaitable<void> {
                // The lambda captures nothing and takes its values as parameters, which live in
                // the coroutine frame; captures would be gone with the temporary lambda. The
                // temporary timer lasts until the whole awaiting expression is done.
                co_await asio::steady_timer(ex, i * 10ms).async_wait(asio::use_awaitable);
                order.push_back(i);
            }(ex, i, order));
        // Returning before the slowest one would leave the 3 out of `order`.
        co_await join_all(std::move(ops));
    }());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace

namespace {

TEST(Runtime, NothingRunsAfterShutdown) {
    auto runtime = shared_lib::async::Runtime::create(3);
    std::promise<void> ran_before;
    asio::post(runtime->executor(), [&] { ran_before.set_value(); });
    // Shows that the executor runs work at all, so the silence after the shutdown means something.
    ran_before.get_future().get();
    runtime->shutdown_background();
    EXPECT_TRUE(runtime->is_shut_down());
    std::atomic<bool> ran_after = false;
    asio::post(runtime->executor(), [&] { ran_after = true; });
    std::this_thread::sleep_for(100ms);  // absence cannot be awaited
    EXPECT_FALSE(ran_after.load());
}

}  // namespace

namespace {

// Counts the tasks that reached their wait and the coroutine frames unwound
// since, from any thread.
class FrameCount {
public:
    void started() {
        change([&] { ++started_; });
    }
    void unwound() {
        change([&] { ++unwound_; });
    }
    // Gives up after ten seconds and returns false, so a task that hangs fails the test instead of
    // blocking it.
    bool await_started(int n) {
        return await([&] { return started_ >= n; });
    }
    bool await_unwound(int n) {
        return await([&] { return unwound_ >= n; });
    }
    // Looks without waiting, for the case where the unwinding must already be done.
    int unwound_now() {
        std::lock_guard lock(mutex_);
        return unwound_;
    }

private:
    // Changes the counter under the mutex, so a waiter cannot miss a change between its check and
    // its sleep. The notification comes after the unlock, so a woken thread finds the mutex free.
    template <typename F>
    void change(F f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        changed_.notify_all();
    }
    template <typename F>
    bool await(F done) {
        std::unique_lock lock(mutex_);
        // Returns the condition's last result: true as soon as it holds, false if it still does
        // not at the timeout.
        return changed_.wait_for(lock, 10s, done);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    int unwound_ = 0;
};

// Lives in a task's coroutine frame: counts the frame once it is unwound.
struct FrameProbe {
    // Shared, because a frame may be destroyed on another thread after the test has let go of its
    // own pointer.
    std::shared_ptr<FrameCount> count;
    ~FrameProbe() { count->unwound(); }
};

// A wait that only the runtime can end: the task owns both ends of the
// primitive it waits on, so left parked, the task and the primitive would keep
// each other alive.
using Wait = std::move_only_function<asio::awaitable<void>()>;

// `wait` is a parameter and so part of the frame: destroying the frame destroys the primitive's
// ends with it. The probe counts however the frame ends.
asio::awaitable<void> parked_task(std::shared_ptr<FrameCount> count, Wait wait) {
    FrameProbe probe{count};
    count->started();
    co_await wait();
    // Destroying a suspended frame does not run this line; it is reached only if the wait returns.
    ADD_FAILURE() << "a wait nobody can end has ended";
}

// One wait for each way of parking: queue, token, one-shot, one-shot with a deadline, and
// broadcast. The closures own what they wait on, and are move-only where the channel ends are.
std::vector<Wait> waits_nobody_ends() {
    std::vector<Wait> waits;
    waits.push_back(
        [ends = unbounded_channel<int>()]() mutable -> asio::awaitable<void> { co_await ends.second.receive(); });
    waits.push_back([token = CancellationToken()]() -> asio::awaitable<void> { co_await token.cancelled(); });
    waits.push_back(
        [ends = oneshot_channel<int>()]() mutable -> asio::awaitable<void> { co_await ends.second.receive(); });
    waits.push_back([ends = oneshot_channel<int>()]() mutable -> asio::awaitable<void> {
        // An hour is far beyond the ten seconds the tests wait, so the timer is still pending at
        // shutdown.
        co_await ends.second.receive_until(Clock::now() + 1h);
    });
    waits.push_back([tx = BroadcastSender<int>(4)]() -> asio::awaitable<void> {
        // The receiver sits in the coroutine frame while its sender sits in the closure, so the
        // broadcast stays open.
        auto rx = tx.subscribe();
        co_await rx.receive();
    });
    return waits;
}

// Two tasks: the first takes the lock and waits on a token nobody cancels,
// the second queues for the lock behind it.
asio::awaitable<void> hold_lock(std::shared_ptr<RwLock<int>> lock, std::shared_ptr<FrameCount> count) {
    FrameProbe probe{count};
    auto guard = co_await lock->write();
    CancellationToken never;
    // Reported after the lock is taken, so a test that has seen it knows the next writer will have
    // to queue.
    count->started();
    co_await never.cancelled();
}

// The ways a runtime can end: a shutdown that returns at once, one that waits for the workers, or
// just the release of the last handle.
enum class Stop { ShutdownThenLastHandle, ShutdownWaitingThenLastHandle, LastHandle };

struct ParkedCase {
    const char* name;
    Stop stop;
};

class RuntimeShutdownTest : public ::testing::TestWithParam<ParkedCase> {};

// Fills a runtime with parked tasks, ends it in the way the parameter names, and expects as many
// unwound frames as tasks were started.
TEST_P(RuntimeShutdownTest, UnwindsEveryTaskParkedInAPrimitive) {
    auto count = std::make_shared<FrameCount>();
    auto runtime = Runtime::create(2);
    auto ex = runtime->executor();
    auto lock = std::make_shared<RwLock<int>>(0);
    asio::co_spawn(ex, hold_lock(lock, count), asio::detached);
    // The second writer may be spawned only when the first holds the lock; otherwise it could win
    // it, and its wait would end.
    ASSERT_TRUE(count->await_started(1));
    // The test's own pointer to the lock moves into the task, so from here on only the two tasks
    // keep the lock alive.
    asio::co_spawn(ex,
                   parked_task(count, [lock = std::move(lock)]() -> asio::awaitable<void> { co_await lock->write(); }),
                   asio::detached);
    auto waits = waits_nobody_ends();
    // A task that keeps a handle of its own runtime, as one holding the
    // application's handle does: only a shutdown that waits can end it.
    if (GetParam().stop == Stop::ShutdownWaitingThenLastHandle)
        waits.push_back(
            [keep = runtime, token = CancellationToken()]() -> asio::awaitable<void> { co_await token.cancelled(); });
    // The two are the lock's holder and the writer queued behind it: 5 + 2 = 7, or 8 with the task
    // that keeps a runtime handle.
    const int tasks = static_cast<int>(waits.size()) + 2;
    for (auto& wait : waits) asio::co_spawn(ex, parked_task(count, std::move(wait)), asio::detached);
    ASSERT_TRUE(count->await_started(tasks));

    // After `shutdown_background` the runtime goes in the background, once
    // its workers are joined.
    if (GetParam().stop == Stop::ShutdownThenLastHandle) runtime->shutdown_background();
    if (GetParam().stop == Stop::ShutdownWaitingThenLastHandle) {
        // Once the workers have ended, the tasks are unwound on the caller's
        // thread before the shutdown returns.
        const std::weak_ptr<Runtime> watched = runtime;
        // True means the workers ended within the ten seconds.
        ASSERT_TRUE(runtime->shutdown(10s));
        EXPECT_EQ(count->unwound_now(), tasks);
        EXPECT_FALSE(runtime->shutdown(10s)) << "a second shutdown has nothing to wait for";
        runtime.reset();
        // The task's copy of the handle died with its frame, so the test's was the last one.
        EXPECT_TRUE(watched.expired()) << "a task's handle still keeps the runtime";
        return;
    }
    runtime.reset();
    // Here the frames may be unwound on another thread, so the count is awaited instead of read at
    // once.
    EXPECT_TRUE(count->await_unwound(tasks));
}

INSTANTIATE_TEST_SUITE_P(Stops, RuntimeShutdownTest,
                         ::testing::Values(ParkedCase{"ShutdownThenLastHandle", Stop::ShutdownThenLastHandle},
                                           ParkedCase{"ShutdownWaitingThenLastHandle",
                                                      Stop::ShutdownWaitingThenLastHandle},
                                           ParkedCase{"LastHandle", Stop::LastHandle}),
                         [](const auto& info) { return std::string(info.param.name); });

// An io_context going away is a shutdown as well.
TEST(RuntimeShutdown, AnIoContextGoingUnwindsItsParkedTasks) {
    auto count = std::make_shared<FrameCount>();
    auto waits = waits_nobody_ends();
    // Taken before the closures are moved out; two fewer than above, as no lock tasks are spawned
    // here.
    const int tasks = static_cast<int>(waits.size());
    {
        asio::io_context io;
        for (auto& wait : waits) asio::co_spawn(io, parked_task(count, std::move(wait)), asio::detached);
        io.poll();  // runs each until it parks
        ASSERT_TRUE(count->await_started(tasks));
    }
    // The context was destroyed at the end of the block, and the suspended frames had to go with
    // it.
    EXPECT_TRUE(count->await_unwound(tasks));
}

}  // namespace
