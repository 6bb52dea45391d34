#include "shared_lib/async/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <thread>

namespace shared_lib::async {

Runtime::Runtime(std::size_t worker_threads) : pool_(std::make_unique<boost::asio::thread_pool>(worker_threads)) {}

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

void Runtime::shutdown_background() {
    if (shut_down_.exchange(true)) return;
    pool_->stop();
    std::thread([self = shared_from_this()] { self->pool_->join(); }).detach();
}

}  // namespace shared_lib::async
