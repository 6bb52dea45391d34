#include "shared_lib/async/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <future>
#include <thread>

namespace shared_lib::async {

// The pool, with a way to end its services (destroy every handler it holds)
// before it goes: boost keeps that for the pool's own destructor.
class Runtime::Pool : public boost::asio::thread_pool {
public:
    using boost::asio::thread_pool::thread_pool;
    void end_services() { shutdown(); }
};

Runtime::Runtime(std::size_t worker_threads) : pool_(std::make_unique<Pool>(worker_threads)) {}

std::shared_ptr<Runtime> Runtime::create(std::size_t worker_threads) {
    return std::shared_ptr<Runtime>(new Runtime(worker_threads));
}

Runtime::~Runtime() {
    pool_->stop();
    if (pool_->get_executor().running_in_this_thread()) {
        // The last handle went on one of our own workers: it cannot join
        // itself, so the pool is joined and freed by a thread of its own.
        std::thread([pool = std::move(pool_)] { pool->join(); }).detach();
    } else {
        pool_->join();
    }
}

boost::asio::any_io_executor Runtime::executor() const { return pool_->get_executor(); }

bool Runtime::running_in_this_thread() const { return pool_->get_executor().running_in_this_thread(); }

void Runtime::shutdown_background() {
    if (shut_down_.exchange(true)) return;
    pool_->stop();
    std::thread([self = shared_from_this()] { self->pool_->join(); }).detach();
}

bool Runtime::shutdown(std::chrono::nanoseconds limit) {
    if (running_in_this_thread()) {
        shutdown_background();
        return false;
    }
    if (shut_down_.exchange(true)) return false;
    pool_->stop();
    // The joiner keeps the runtime alive should the wait end first; once
    // joined, it is joined in turn, so it no longer holds the runtime.
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    std::thread joiner([self = shared_from_this(), joined] {
        self->pool_->join();
        joined->set_value();
    });
    if (done.wait_for(limit) != std::future_status::ready) {
        joiner.detach();
        return false;
    }
    joiner.join();
    // Nothing runs any more: what the runtime still holds goes now, on this
    // thread. A task that owns a handle of this runtime would otherwise keep
    // it, and so itself, alive for good.
    pool_->end_services();
    return true;
}

}  // namespace shared_lib::async
