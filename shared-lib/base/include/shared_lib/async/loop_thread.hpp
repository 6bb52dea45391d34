#pragma once

// A thread of its own for one long-running coroutine (a tick loop whose timer
// blocks its thread): the coroutine runs on a one-thread context that the
// thread owns, and the thread ends when that context runs out of work.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace shared_lib::async {

class LoopThread {
public:
    // `name` is the thread's name (cut to the system's 15 characters).
    static std::shared_ptr<LoopThread> start(std::string name, boost::asio::awaitable<void> task);
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Waits up to `limit` for the thread to end and joins it (true). When it
    // does not end in time it is left to end on its own (false): it owns
    // everything it uses, so leaving it is safe.
    boost::asio::awaitable<bool> finish(std::chrono::nanoseconds limit);
    // The same, blocking the calling thread (for destructors).
    bool finish_blocking(std::chrono::nanoseconds limit);

    boost::asio::any_io_executor executor() const;

    struct Impl;

private:
    explicit LoopThread(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace shared_lib::async
