#include "shared_lib/async/wait_queue.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <list>
#include <unordered_map>
#include <vector>

namespace shared_lib::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

using Completion = std::move_only_function<void(error_code)>;

class ParkedWaits;

struct WaitQueue::Node {
    std::function<bool()> attempt;
    // Posts the coroutine's continuation to its own executor; holds that
    // executor's work counted until it has run.
    Completion complete;
    // While parked: the queue it is parked in and the registry of its
    // executor's execution context.
    std::weak_ptr<Core> core;
    ParkedWaits* parked_on = nullptr;
    // Under the queue's mutex: set once the wait was ended from outside (its
    // deadline, its coroutine's cancellation), which may come before it has
    // parked; it then ends with this instead of parking.
    error_code ended_with;
};

// The waits parked on one execution context. They sit in the queues of the
// primitives, outside the context, so the context alone cannot reach them;
// and each keeps its coroutine alive, which often keeps the primitive alive.
// When the context shuts down (its runtime or io_context goes), the registry
// takes every parked wait out of its queue and destroys its handler: the
// coroutine unwinds and its locals' destructors run.
//
// Lock order: a queue's mutex, then the registry's; shutdown takes them one
// at a time.
class ParkedWaits final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Handlers that arrived after shutdown are destroyed with the context's
    // services: by then nothing drains the context's queue concurrently.
    ~ParkedWaits() override { graveyard_.clear(); }

    // With the queue's mutex held: registers a node that is about to park.
    // False once the context has shut down: the wait would never resume, so
    // its handler is set aside instead.
    bool park(const std::shared_ptr<WaitQueue::Node>& node) {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            graveyard_.push_back(std::move(node->complete));
            node->complete = nullptr;
            return false;
        }
        node->parked_on = this;
        parked_.emplace(node.get(), node);
        return true;
    }

    // With the queue's mutex held: the node left its queue; its handler goes
    // to the executor, or is set aside when the context has shut down. Posts
    // under the registry's mutex so that nothing is posted while shutdown
    // destroys what the context holds.
    void finish(WaitQueue::Node& node, Completion complete, error_code ec) {
        std::lock_guard lock(mutex_);
        node.parked_on = nullptr;
        parked_.erase(&node);
        if (shut_down_) {
            graveyard_.push_back(std::move(complete));
        } else {
            complete(ec);
        }
    }

private:
    void shutdown() override;

    std::mutex mutex_;
    bool shut_down_ = false;
    std::unordered_map<WaitQueue::Node*, std::weak_ptr<WaitQueue::Node>> parked_;
    std::vector<Completion> graveyard_;
};

struct WaitQueue::Core {
    explicit Core(Order o) : order(o) {}
    Order order;
    std::mutex mutex;
    std::list<std::shared_ptr<Node>> nodes;
    bool closed = false;

    // With `mutex` held, once the node is out of `nodes` (or never entered
    // it): hands its handler to its executor.
    static void finish(Node& node, error_code ec) {
        auto complete = std::move(node.complete);
        node.complete = nullptr;
        if (!complete) return;
        if (node.parked_on) {
            node.parked_on->finish(node, std::move(complete), ec);
        } else {
            complete(ec);
        }
    }

    // Ends a wait from outside (its deadline, its coroutine's cancellation)
    // with `ec`: taken out when parked, whoever waited behind it may go on;
    // not parked yet, it will not park. Holds both weakly: it may come after
    // the wait ended and its frame went.
    static void end_from_outside(const std::weak_ptr<Core>& weak_core, const std::weak_ptr<Node>& weak_node,
                                 error_code ec) {
        auto core = weak_core.lock();
        auto node = weak_node.lock();
        if (!core || !node) return;
        std::lock_guard lock(core->mutex);
        node->ended_with = ec;
        const auto it = std::find(core->nodes.begin(), core->nodes.end(), node);
        if (it == core->nodes.end()) return;
        core->nodes.erase(it);
        finish(*node, ec);
        core->wake_locked();
    }

    void wake_locked() {
        for (auto it = nodes.begin(); it != nodes.end();) {
            if ((*it)->attempt()) {
                finish(**it, {});
                it = nodes.erase(it);
            } else if (order == Order::Fifo) {
                return;
            } else {
                ++it;
            }
        }
    }
};

void ParkedWaits::shutdown() {
    std::unordered_map<WaitQueue::Node*, std::weak_ptr<WaitQueue::Node>> parked;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        parked.swap(parked_);
    }
    for (auto& [raw, weak] : parked) {
        auto node = weak.lock();
        if (!node) continue;
        auto core = node->core.lock();
        if (!core) continue;
        Completion complete;
        std::function<bool()> attempt;
        {
            std::lock_guard lock(core->mutex);
            // Gone already when a wake or a cancellation took it first.
            auto it = std::find(core->nodes.begin(), core->nodes.end(), node);
            if (it == core->nodes.end()) continue;
            core->nodes.erase(it);
            node->parked_on = nullptr;
            complete = std::move(node->complete);
            node->complete = nullptr;
            // The attempt refers into the coroutine's frame, which goes now.
            attempt = std::move(node->attempt);
            node->attempt = nullptr;
        }
        // Both go here, outside the queue's mutex: what they own may own the
        // queue too. The handler hands the frame to the executor to be
        // unwound; the context's own shutdown, which follows, does that.
    }
}

WaitQueue::WaitQueue(Order order) : core_(std::make_shared<Core>(order)) {}

WaitQueue::~WaitQueue() {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    for (auto& node : core_->nodes) Core::finish(*node, asio::error::operation_aborted);
    core_->nodes.clear();
}

std::mutex& WaitQueue::mutex() { return core_->mutex; }

void WaitQueue::wake(std::unique_lock<std::mutex>& lock) { core_->wake_locked(); }

bool WaitQueue::has_waiters(const std::unique_lock<std::mutex>& lock) const { return !core_->nodes.empty(); }

// Parks `node` until its attempt succeeds (no error), its coroutine is
// cancelled or the queue goes (operation_aborted), or its deadline came
// (timed_out, set by `wait_until`'s timer).
static asio::awaitable<error_code> park(std::shared_ptr<WaitQueue::Core> core, std::shared_ptr<WaitQueue::Node> node) {
    auto initiation = [core = std::move(core), node](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        node->complete = [handler = std::move(handler), work = std::move(work)](error_code ec) mutable {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, asio::append(std::move(handler), ec));
        };

        std::lock_guard lock(core->mutex);
        bool first = core->nodes.empty() || core->order == WaitQueue::Order::All;
        if (core->closed) {
            WaitQueue::Core::finish(*node, asio::error::operation_aborted);
            return;
        }
        if (first && node->attempt()) {
            WaitQueue::Core::finish(*node, {});
            return;
        }
        if (node->ended_with) {
            WaitQueue::Core::finish(*node, node->ended_with);
            return;
        }
        node->core = core;
        auto& context = asio::query(ex, asio::execution::context);
        if (!asio::use_service<ParkedWaits>(context).park(node)) return;
        core->nodes.push_back(node);
        if (slot.is_connected()) {
            slot.assign([weak_core = std::weak_ptr(core), weak_node = std::weak_ptr(node)](asio::cancellation_type) {
                WaitQueue::Core::end_from_outside(weak_core, weak_node, asio::error::operation_aborted);
            });
        }
    };
    const auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>, void(error_code)>(
        std::move(initiation), asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<void> WaitQueue::wait(std::function<bool()> attempt) {
    auto node = std::make_shared<Node>();
    node->attempt = std::move(attempt);
    const error_code ec = co_await park(core_, std::move(node));
    if (ec) throw boost::system::system_error(ec);
}

// The deadline is a timer that takes the node out of the queue, under the
// queue's mutex like a wake, rather than a race of two operations: asio's
// wait-for-either can complete on one thread while it still registers its
// cancellation on another.
asio::awaitable<bool> WaitQueue::wait_until(std::function<bool()> attempt,
                                            std::chrono::steady_clock::time_point deadline) {
    bool succeeded = false;
    auto node = std::make_shared<Node>();
    node->attempt = [&succeeded, attempt = std::move(attempt)] {
        if (!attempt()) return false;
        succeeded = true;
        return true;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([weak_core = std::weak_ptr(core_), weak_node = std::weak_ptr(node)](error_code ec) {
        if (!ec) Core::end_from_outside(weak_core, weak_node, asio::error::timed_out);
    });
    const error_code ec = co_await park(core_, node);
    timer.cancel();
    if (ec && ec != asio::error::timed_out) throw boost::system::system_error(ec);
    co_return succeeded;
}

}  // namespace shared_lib::async::detail
