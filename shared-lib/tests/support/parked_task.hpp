#pragma once

// A task parked on a runtime as a client waiting to reconnect is: in a timer's
// wait that ends long after any test. What it holds shows whether the runtime
// has let it go (its frame unwound) or keeps it still.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "shared_lib/async/runtime.hpp"

namespace test_support {

// Starts the task and returns once it runs (it parks at once); the pointer
// expires when the task's frame goes.
inline std::weak_ptr<const void> park_task(const shared_lib::async::Runtime& runtime) {
    auto held = std::make_shared<const int>(0);
    std::weak_ptr<const void> watch = held;
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    boost::asio::co_spawn(
        runtime.executor(),
        [held = std::move(held), started]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            started->set_value();
            co_await wait.async_wait(boost::asio::use_awaitable);
        },
        boost::asio::detached);
    running.wait();
    return watch;
}

}  // namespace test_support
