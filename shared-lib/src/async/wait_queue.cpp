/*
 * Lets coroutines wait until a condition on shared state holds. The owner guards that state with
 * the queue's own mutex and calls wake() after changing it; waiting coroutines leave an attempt
 * function that tests the state and takes what it needs. Testing and queueing happen under one
 * lock, so a change cannot slip in between unnoticed. A waiter finishes by a successful attempt,
 * by cancellation or by the end of the queue, and its continuation is posted to its own executor.
 */
#include "shared_lib/async/wait_queue.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>

namespace shared_lib::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitQueue::Node {
    // Called with the queue's mutex held, so it must not lock it again. Returning true completes
    // the waiter, so whatever it takes must be taken by then.
    std::function<bool()> attempt;
    // Posts the coroutine's continuation to its own executor; holds that
    // executor's work counted until it has run.
    std::move_only_function<void(error_code)> complete;
};

struct WaitQueue::Core {
    explicit Core(Order o) : order(o) {}
    Order order;
    std::mutex mutex;
    std::list<std::shared_ptr<Node>> nodes;
    bool closed = false;

    // With `mutex` held: takes the node out and hands back its completion, to
    // be run once the caller is ready (running it under the mutex is safe as
    // well: it only posts).
    static void finish(Node& node, error_code ec) {
        // Moved out and cleared, so a node completes at most once and a second call does nothing.
        auto complete = std::move(node.complete);
        node.complete = nullptr;
        if (complete) complete(ec);
    }

    void wake_locked() {
        for (auto it = nodes.begin(); it != nodes.end();) {
            if ((*it)->attempt()) {
                finish(**it, {});
                it = nodes.erase(it);
            } else if (order == Order::Fifo) {
                // Nobody overtakes in Fifo order. If three waiters would answer true, false, true,
                // the first completes and the third is not asked; in the other order the third
                // completes as well.
                return;
            } else {
                ++it;
            }
        }
    }
};

WaitQueue::WaitQueue(Order order) : core_(std::make_shared<Core>(order)) {}

WaitQueue::~WaitQueue() {
    std::lock_guard lock(core_->mutex);
    // The initiation in wait() holds its own reference to the core and checks this flag, so it
    // aborts instead of joining a list nobody wakes.
    core_->closed = true;
    for (auto& node : core_->nodes) Core::finish(*node, asio::error::operation_aborted);
    core_->nodes.clear();
}

std::mutex& WaitQueue::mutex() { return core_->mutex; }

// The lock must be held on mutex(); it is taken as an argument to show this and is not checked.
void WaitQueue::wake(std::unique_lock<std::mutex>& lock) { core_->wake_locked(); }

bool WaitQueue::has_waiters(const std::unique_lock<std::mutex>& lock) const { return !core_->nodes.empty(); }

asio::awaitable<void> WaitQueue::wait(std::function<bool()> attempt) {
    auto node = std::make_shared<Node>();
    node->attempt = std::move(attempt);
    auto initiation = [core = core_, node](auto handler) {
        // Slot and executor are read before the handler is moved into the completion.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        node->complete = [handler = std::move(handler), work = std::move(work)](error_code ec) mutable {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, asio::append(std::move(handler), ec));
        };

        std::lock_guard lock(core->mutex);
        // A newcomer in Fifo order goes to the back without trying when others already wait.
        bool first = core->nodes.empty() || core->order == Order::All;
        if (core->closed) {
            Core::finish(*node, asio::error::operation_aborted);
            return;
        }
        if (first && node->attempt()) {
            Core::finish(*node, {});
            return;
        }
        core->nodes.push_back(node);
        if (slot.is_connected()) {
            // Weak references keep the slot from prolonging the life of the queue or the node. A
            // node that has already completed is no longer in the list, so a late cancellation
            // changes nothing.
            slot.assign([weak_core = std::weak_ptr<Core>(core), weak_node = std::weak_ptr<Node>(node)](
                            asio::cancellation_type) {
                auto core = weak_core.lock();
                auto node = weak_node.lock();
                if (!core || !node) return;
                std::lock_guard lock(core->mutex);
                for (auto it = core->nodes.begin(); it != core->nodes.end(); ++it) {
                    if (*it != node) continue;
                    core->nodes.erase(it);
                    Core::finish(*node, asio::error::operation_aborted);
                    // Whoever waited behind a cancelled waiter may go on now.
                    core->wake_locked();
                    return;
                }
            });
        }
    };
    // With use_awaitable an error code is thrown as a system_error, so cancellation and the end of
    // the queue reach the caller as an exception.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(std::move(initiation),
                                                                                  asio::use_awaitable);
}

asio::awaitable<bool> WaitQueue::wait_until(std::function<bool()> attempt,
                                            std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    // Tells the result apart from which side finished first: if the timer fires just as the
    // attempt succeeds, what was taken is still reported as true.
    bool succeeded = false;
    auto tracked = [&succeeded, attempt = std::move(attempt)] {
        if (!attempt()) return false;
        succeeded = true;
        return true;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The operator cancels the loser and waits for both sides, so the reference to succeeded stays
    // valid. An aborted wait does not count as success, so the timer then runs on to the deadline
    // and the result is false.
    co_await (wait(std::move(tracked)) || timer.async_wait(asio::use_awaitable));
    co_return succeeded;
}

}  // namespace shared_lib::async::detail
