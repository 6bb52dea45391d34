#pragma once

// A multi-threaded runtime: a pool of worker threads that runs coroutines,
// timers and I/O. Shared by reference count; the handle keeps the pool object
// alive (so its executor stays valid) even after it has been shut down, when
// nothing runs on it any more.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace shared_lib::async {

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    static std::shared_ptr<Runtime> create(std::size_t worker_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() const;

    // Tells the workers to stop without waiting for the work in progress:
    // each ends after the handler it runs; queued work never runs. The
    // workers are joined in the background.
    void shutdown_background();
    bool is_shut_down() const { return shut_down_.load(); }

private:
    explicit Runtime(std::size_t worker_threads);

    std::unique_ptr<boost::asio::thread_pool> pool_;
    std::atomic<bool> shut_down_ = false;
};

using RuntimeHandle = std::shared_ptr<Runtime>;

}  // namespace shared_lib::async
