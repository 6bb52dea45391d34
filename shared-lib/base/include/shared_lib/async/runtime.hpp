#pragma once

// A multi-threaded runtime: a pool of worker threads that runs coroutines,
// timers and I/O. Shared by reference count; the handle keeps the pool object
// alive (so its executor stays valid) even after it has been shut down, when
// nothing runs on it any more.
//
// When the runtime goes (its last handle, whether `shutdown_background` came
// first or not), its workers stop and every handler it still holds is
// destroyed without running: queued work, pending timer and socket
// operations, and coroutines parked in the async kit's primitives (channels,
// one-shots, locks, cancellation tokens; see wait_queue.hpp). Their coroutine
// frames unwind there, so their locals' destructors run, sockets close and no
// reference cycle between a task and the primitive it waited on outlives the
// runtime. `shutdown` (waiting) does that as soon as the workers have ended;
// otherwise it happens when the last handle goes, so a task that owns a
// handle of its own runtime keeps the runtime, and so itself, alive until a
// waiting shutdown.
//
// Thread contract: every member may be called from any thread. Once the
// runtime is going, other threads may still wake or cancel its tasks through
// the async kit (a wake then finds nothing to resume), but must not start new
// operations on its executor.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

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
    // workers are joined in the background. Until the last handle goes, the
    // stopped runtime keeps its tasks as they are.
    void shutdown_background();
    // The same, then waits up to `limit` for the workers to end; true when
    // they did, and then what the runtime still held (queued work, pending
    // operations, parked tasks) has been destroyed on this thread before it
    // returns (a process about to end must not leave that to a thread of its
    // own). When the wait runs out, whoever lets the last handle go does
    // that. Called on a worker, or after an earlier shutdown, it waits for
    // nothing: false. The executor stays valid; work given to it afterwards
    // never runs and is destroyed with the runtime.
    bool shutdown(std::chrono::nanoseconds limit);
    bool is_shut_down() const { return shut_down_.load(); }
    // The caller runs on one of this runtime's workers.
    bool running_in_this_thread() const;

private:
    class Pool;
    explicit Runtime(std::size_t worker_threads);

    std::unique_ptr<Pool> pool_;
    std::atomic<bool> shut_down_ = false;
};

using RuntimeHandle = std::shared_ptr<Runtime>;

}  // namespace shared_lib::async
