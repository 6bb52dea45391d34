#include <gtest/gtest.h>

#include <glib.h>

#include <memory>

#include "main_queue.hpp"

namespace webview {
namespace {

// A main context of the test's own, made the thread's default while the
// queue is created so that the queue's sources land there.
class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        queue_ = MainQueue::create();
    }
    void TearDown() override {
        queue_->close();
        while (g_main_context_iteration(context_, FALSE)) {}
        queue_.reset();
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    bool iterate() { return g_main_context_iteration(context_, FALSE); }

    GMainContext* context_ = nullptr;
    std::shared_ptr<MainQueue> queue_;
};

// Work posted while the queue runs waits for the loop's next turn: a poster
// as fast as the tasks (here a task that posts itself again) must not keep
// the main loop from drawing, handling input or checking its own conditions.
TEST_F(MainQueueTest, WorkPostedWhileTheQueueRunsWaitsForTheLoopsNextTurn) {
    int again_runs = 0;
    int other_runs = 0;
    std::function<void()> again = [&] {
        if (++again_runs < 1000) queue_->post(again);
    };
    ASSERT_TRUE(queue_->post(again));
    ASSERT_TRUE(queue_->post([&] { ++other_runs; }));
    EXPECT_TRUE(iterate());
    EXPECT_EQ(again_runs, 1) << "one turn of the loop ran work posted during that turn";
    EXPECT_EQ(other_runs, 1);
    EXPECT_TRUE(iterate());
    EXPECT_EQ(again_runs, 2);
    while (again_runs < 1000 && iterate()) {}
    EXPECT_EQ(again_runs, 1000);
}

TEST_F(MainQueueTest, ATaskThatClosesTheQueueStopsTheRestAndLaterPostsAreRefused) {
    int runs = 0;
    ASSERT_TRUE(queue_->post([&] { ++runs; }));
    ASSERT_TRUE(queue_->post([&] {
        ++runs;
        queue_->close();
    }));
    ASSERT_TRUE(queue_->post([&] { ++runs; }));
    while (iterate()) {}
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(queue_->post([&] { ++runs; }));
    while (iterate()) {}
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace webview
