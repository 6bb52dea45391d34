/*
 * Runs one coroutine on an io_context with a thread of its own and lets the owner wait a limited
 * time for that thread to end. The thread runs the context until it is out of work, then signals
 * over a one-shot channel. finish() waits for that signal and joins the thread, or detaches it
 * when the limit passes. The thread shares ownership of Impl, so a detached one keeps its context
 * until it is done.
 */
#include "shared_lib/async/loop_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>

#include <exception>
#include <thread>

#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::async {

namespace asio = boost::asio;

struct LoopThread::Impl {
    asio::io_context ctx{1};
    std::thread thread;
    std::mutex mutex;  // guards `exited` hand-over and the thread object
    std::optional<OneShotReceiver<bool>> exited;
};

LoopThread::~LoopThread() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->thread.joinable()) return;
    // Dropped without `finish` (or on the thread itself): the thread goes on
    // until its context runs out of work and then frees what it owns.
    impl_->thread.detach();
}

std::shared_ptr<LoopThread> LoopThread::start(std::string name, asio::awaitable<void> task) {
    auto impl = std::make_shared<Impl>();
    auto [exit_tx, exit_rx] = oneshot_channel<bool>();
    impl->exited.emplace(std::move(exit_rx));
    // Spawned before the thread starts, because run() returns at once on a context without work.
    asio::co_spawn(impl->ctx, std::move(task), [name](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            logging::error("shared_lib::async", "Loop {} ended with an exception: {}", name, e.what());
        } catch (...) {
            logging::error("shared_lib::async", "Loop {} ended with an exception", name);
        }
    });
    std::lock_guard lock(impl->mutex);
    impl->thread = std::thread([impl, name, exit_tx = std::move(exit_tx)]() mutable {
        // Linux allows 16 bytes for a thread name including the terminator and refuses longer
        // ones, hence 15.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        impl->ctx.run();
        std::move(exit_tx).send(true);
    });
    return std::shared_ptr<LoopThread>(new LoopThread(std::move(impl)));
}

asio::awaitable<bool> LoopThread::finish(std::chrono::nanoseconds limit) {
    auto impl = impl_;
    std::optional<OneShotReceiver<bool>> exited;
    {
        std::lock_guard lock(impl->mutex);
        // On the loop thread itself nothing can be waited for.
        if (impl->thread.get_id() == std::this_thread::get_id()) limit = std::chrono::nanoseconds::zero();
        exited = std::move(impl->exited);
        // A moved-from optional still counts as filled; the reset makes a second finish() find no
        // receiver and skip the wait.
        impl->exited.reset();
    }
    bool ended = false;
    if (exited) {
        auto got = co_await exited->receive_until(std::chrono::steady_clock::now() + limit);
        // A closed channel also counts as ended: the sender lives in the thread's function and
        // went without sending.
        ended = got.has_value() || got.error() == RecvError::Closed;
    }
    std::lock_guard lock(impl->mutex);
    if (!impl->thread.joinable()) co_return ended;
    // A thread cannot join itself, so on the loop thread it is detached instead.
    if (ended && impl->thread.get_id() != std::this_thread::get_id()) {
        // The thread has signalled its last step: the join is immediate.
        impl->thread.join();
        co_return true;
    }
    impl->thread.detach();
    co_return false;
}

bool LoopThread::finish_blocking(std::chrono::nanoseconds limit) {
    // A private context driven by the calling thread, which is blocked until finish() completes.
    asio::io_context ctx;
    auto joined = asio::co_spawn(ctx, finish(limit), asio::use_future);
    ctx.run();
    return joined.get();
}

asio::any_io_executor LoopThread::executor() const { return impl_->ctx.get_executor(); }

}  // namespace shared_lib::async
