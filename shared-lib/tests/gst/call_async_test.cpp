// Work handed to GStreamer's thread pool: it runs there, its results are seen
// by the coroutine that awaited it, and (under ThreadSanitizer) the hand-over
// and the frames the runtime's threads recycle through it raise no report.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gst/element_thread.hpp"
#include "gst_test_support.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "support/end_runtime.hpp"

namespace {

using namespace shared_lib::gst;

// Gives each test a fakesrc to make the calls on. The element stays in no pipeline, since the
// calls need just an element and not a running stream.
class CallAsyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        element_ = gst_element_factory_make("fakesrc", nullptr);
        ASSERT_TRUE(element_);
        // A new element carries a floating reference. Sinking it makes the reference this
        // fixture's own, to be paired with the unref in TearDown.
        gst_object_ref_sink(element_);
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp has failed, and the element is null then.
        if (element_) gst_object_unref(element_);
    }
    GstElement* element_ = nullptr;
};

// What one call saw, filled on the pool thread.
struct Seen {
    std::mutex mutex;
    std::condition_variable done;
    GstElement* element = nullptr;
    std::thread::id ran_on;
    std::thread::id destroyed_on;
    int value = 0;
    bool destroyed = false;
};

// Allocated for one call and deleted by its destroy function. The Seen it points to stays on the
// test's stack.
struct Payload {
    Seen* seen;
    int value;
};

TEST_F(CallAsyncTest, TheCallRunsOnAPoolThreadWithItsDataThenItsDestroyOnTheSameThread) {
    Seen seen;
    call_async(
        element_,
        [](GstElement* element, gpointer data) {
            auto* payload = static_cast<Payload*>(data);
            std::lock_guard lock(payload->seen->mutex);
            payload->seen->element = element;
            payload->seen->ran_on = std::this_thread::get_id();
            payload->seen->value = payload->value;
        },
        new Payload{&seen, 42},
        [](gpointer data) {
            auto* payload = static_cast<Payload*>(data);
            {
                std::lock_guard lock(payload->seen->mutex);
                payload->seen->destroyed_on = std::this_thread::get_id();
                payload->seen->destroyed = true;
                // Notifying under the lock keeps the waiting test from returning, and from
                // destroying the condition variable, while it is still being used. After the block
                // only the payload is touched.
                payload->seen->done.notify_all();
            }
            delete payload;
        });
    std::unique_lock lock(seen.mutex);
    // The wait is for the destroy function, not for the call, so by then both have filled in their
    // parts.
    ASSERT_TRUE(seen.done.wait_for(lock, std::chrono::seconds(10), [&] { return seen.destroyed; }));
    EXPECT_EQ(seen.element, element_);
    EXPECT_EQ(seen.value, 42);
    EXPECT_NE(seen.ran_on, std::this_thread::get_id());
    EXPECT_EQ(seen.destroyed_on, seen.ran_on);
}

TEST_F(CallAsyncTest, ACallWithoutDestroyRuns) {
    std::promise<int> ran;
    // Without a destroy function nothing frees the data, which suits a promise that lives on the
    // stack.
    call_async(
        element_, [](GstElement*, gpointer data) { static_cast<std::promise<int>*>(data)->set_value(7); }, &ran,
        nullptr);
    auto value = ran.get_future();
    ASSERT_EQ(value.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(value.get(), 7);
}

// Many rounds on a runtime of two threads: the coroutine resumes on either,
// and its frames are recycled between them through the pool thread.
TEST_F(CallAsyncTest, ElementThreadWorkIsSeenByTheCoroutineThatAwaitedIt) {
    auto runtime = shared_lib::async::Runtime::create(2);
    GstElement* element = element_;
    // The captured pointer lives in the lambda object, not in the coroutine's frame, so the lambda
    // is a named local that stays alive while the coroutine runs.
    auto rounds = [element]() -> boost::asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        for (int round = 0; round < 200; ++round) {
            std::optional<int> got;
            std::thread::id worker;
            // The work writes into locals of the suspended coroutine. That holds because the
            // coroutine resumes after the work is done, and the unsynchronized reads below depend
            // on the same order.
            co_await on_element_thread(element, [&got, &worker, round] {
                got = round;
                worker = std::this_thread::get_id();
            });
            if (worker == std::this_thread::get_id()) co_return std::vector<int>{-1};
            // A round whose work left no result is recorded as -2, so it stands out from the
            // expected numbers 0 to 199.
            seen.push_back(got.value_or(-2));
        }
        co_return seen;
    };
    auto future = boost::asio::co_spawn(runtime->executor(), rounds(), boost::asio::use_future);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto seen = future.get();
    std::vector<int> expected(200);
    for (int round = 0; round < 200; ++round) expected[round] = round;
    EXPECT_EQ(seen, expected)
        << "each round's result, read where the coroutine resumed (-1: resumed on the pool thread)";
    test_support::end_runtime(runtime);
}

}  // namespace
