/*
 * Exercises the one-shot reply paths, in which one side sends a single value and the other awaits
 * it, and the failures that end a wait without one. Here notify_channel yields separate sending
 * and receiving ends, while copies of a OneShotWaiterSync share one signal. The remaining tests
 * cover shared ownership in EntityMap and read access through RLock. The test's thread is usually
 * the waiting side, parked in block_on, with a std::thread as the sender. A LogCapture is set up
 * before the send it observes.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/entity_map/entity_map.hpp"
#include "shared_lib/utils/one_shot/one_shot_waiter_sync.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"
#include "shared_lib/utils/sync/rlock.hpp"
#include "support/block_on.hpp"
#include "support/thread_state.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using shared_lib::AppError;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_device_error;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;
using shared_lib::utils::entity_map::EntityMap;
using shared_lib::utils::one_shot::OneShotWaiterSync;
using shared_lib::utils::sync::notify_channel;
using test_support::block_on;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOneShotTarget = "shared_lib::utils::one_shot";

TEST(NotifyChannel, ValueOrErrorCrossesUnchanged) {
    {
        auto [tx, rx] = notify_channel<std::string>();
        // The lambda is mutable because send is called on an rvalue sender, and a const capture
        // could not be moved from.
        std::thread engine([tx = std::move(tx)]() mutable { std::move(tx).send(std::string("done")); });
        EXPECT_EQ(block_on(rx.receive()), AppResult<std::string>("done"));
        // Joined before the scope ends, since destroying a joinable std::thread terminates the
        // process. The check above is an EXPECT so that a mismatch still reaches this line.
        engine.join();
    }
    {
        auto [tx, rx] = notify_channel<void>();
        AppError sent = create_device_error(ErrorCode::NotFound, "Device not found", "cam-1");
        // Sent before anyone receives, so the channel has to hold the error until receive is
        // awaited.
        std::move(tx).send(std::unexpected(sent));
        auto got = block_on(rx.receive());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), sent);  // the engine's error itself, not wrapped
    }
}

TEST(NotifyChannel, DroppedSenderResolvesWithChannelClosedError) {
    auto [tx, rx] = notify_channel<int>();
    { auto gone = std::move(tx); }
    // The sender died in the scope above without sending. The receive must resolve with the
    // channel's own error instead of waiting forever.
    auto got = block_on(rx.receive());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Failed to receive notification, channel closed");
    EXPECT_EQ(got.error().code(), ErrorCode::Error);
    EXPECT_EQ(got.error().kind(), shared_lib::errors::ErrorKind::Generic);
    EXPECT_FALSE(got.error().id().has_value());
}

TEST(NotifyChannel, SendingToADroppedReceiverIsSilent) {
    LogCapture capture;
    auto [tx, rx] = notify_channel<int>();
    { auto gone = std::move(rx); }
    std::move(tx).send(5);
    EXPECT_TRUE(capture.records().empty());
}

TEST(OneShotWaiterSync, SignalBeforeWaitReturnsAtOnce) {
    LogCapture capture;
    OneShotWaiterSync<bool> waiter;
    auto callback = waiter;
    callback.send(true);
    callback.send(false);  // ignored, without a record
    auto start = Clock::now();
    EXPECT_EQ(block_on(waiter.wait()), AppResult<bool>(true));
    // Half of the waiter's one-second timeout, so a wait that ran into the timeout could not pass.
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_TRUE(capture.records(std::string(kOneShotTarget)).empty());
}

TEST(OneShotWaiterSync, SignalFromAnotherThreadWhileWaiting) {
    OneShotWaiterSync<bool> waiter;
    // The capture runs gettid() on the test's thread, before the new thread starts, so owner names
    // the thread that will block in wait.
    std::thread pad_added([callback = waiter, owner = gettid()] {
        // Signalling only once the owner sleeps exercises the wake-up, not the path where the
        // value is already there.
        EXPECT_TRUE(test_support::await_thread_asleep(owner));
        callback.send(true);
    });
    EXPECT_EQ(block_on(waiter.wait()), AppResult<bool>(true));
    pad_added.join();
}

TEST(OneShotWaiterSync, NoSignalTimesOutAfterOneSecond) {
    OneShotWaiterSync<bool> waiter;
    auto callback = waiter;  // kept alive: a sender still exists
    auto start = Clock::now();
    auto got = block_on(waiter.wait());
    auto waited = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Timeout waiting for oneshot channel");
    EXPECT_EQ(got.error().code(), ErrorCode::Timeout);
    EXPECT_EQ(got.error().id(), std::optional<std::string>("OneShotWaiter"));
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 5s);

    // The waiting side is gone now: a late signal is reported.
    LogCapture capture;
    callback.send(true);
    auto records = capture.records(std::string(kOneShotTarget), Level::err);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Failed to send value on oneshot channel");
}

TEST(OneShotWaiterSync, SecondWaitFails) {
    OneShotWaiterSync<bool> waiter;
    waiter.send(true);
    // The first wait uses up the receiver, so the second fails for want of one, not by timeout.
    ASSERT_TRUE(block_on(waiter.wait()));
    auto again = block_on(waiter.wait());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Failed to get receiver from oneshot channel");
    EXPECT_EQ(again.error().code(), ErrorCode::Error);
    EXPECT_EQ(again.error().id(), std::optional<std::string>("OneShotWaiter"));
}

TEST(OneShotWaiterSync, DroppedSenderIsDisconnectedNotTimeout) {
    // The callback's copy goes while the owner waits...
    {
        OneShotWaiterSync<bool> waiter;
        std::thread element([callback = waiter, owner = gettid()]() mutable {
            EXPECT_TRUE(test_support::await_thread_asleep(owner));
            // Destroys the callback's copy as the lambda ends, with the owner asleep. The waiter
            // itself is still alive, so its own handle must not keep the channel open.
            auto gone = std::move(callback);
        });
        auto start = Clock::now();
        auto got = block_on(waiter.wait());
        element.join();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), ErrorCode::Disconnected);
        // Below the one-second timeout, so the wait ended because of the drop.
        EXPECT_LT(Clock::now() - start, 900ms);
    }
    // ...or before the owner starts waiting.
    {
        OneShotWaiterSync<bool> waiter;
        { auto callback = waiter; }
        auto got = block_on(waiter.wait());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), ErrorCode::Disconnected);
    }
}

TEST(EntityMap, InsertReplacesAndReleasesTheOldValue) {
    EntityMap<std::shared_ptr<int>> map;
    auto copy = map;  // copies share the map
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> first_watch = first;
    // Moving first in leaves the map with the only strong reference, so first_watch expires only
    // if the replacement really frees the old value.
    block_on(map.insert("src_0", std::move(first)));
    block_on(copy.insert(std::string("src_0"), std::make_shared<int>(2)));
    EXPECT_TRUE(first_watch.expired());
    block_on([&]() -> asio::awaitable<void> {
        auto guard = co_await map.lock();
        EXPECT_EQ(guard->size(), 1u);
        EXPECT_EQ(*guard->at("src_0"), 2);
    }());
}

TEST(RLock, HandsOutReadAccessThatWaitsForAWriter) {
    auto lock = std::make_shared<shared_lib::async::RwLock<int>>(1);
    std::shared_ptr<shared_lib::utils::sync::RLock<int>> reader = lock;
    auto writing = lock->try_write();
    ASSERT_TRUE(writing);
    // The reader needs a thread of its own, because this one holds the write guard.
    asio::thread_pool pool(1);
    auto read = asio::co_spawn(
        pool,
        [reader]() -> asio::awaitable<int> {
            auto guard = co_await reader->read();
            co_return *guard;
        },
        asio::use_future);
    EXPECT_EQ(read.wait_for(30ms), std::future_status::timeout);
    **writing = 2;
    // Releases the write guard. Without this, read.get() would block for good, as the reader is
    // still queued behind the writer.
    writing.reset();
    EXPECT_EQ(read.get(), 2);
}

}  // namespace
