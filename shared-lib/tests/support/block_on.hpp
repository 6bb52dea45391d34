#pragma once

// Runs one coroutine to its end on a fresh one-thread context and gives its
// result (exceptions pass through).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "shared_lib/utils/build_slowdown.hpp"

namespace test_support {

template <typename T>
T block_on(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    auto future = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.run();
    return future.get();
}

// The same for results without a default value (std::expected of a type
// that has none); an exception ends the program.
template <typename T>
T block_on_result(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    std::optional<T> out;
    boost::asio::co_spawn(
        ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
    ctx.run();
    return std::move(*out);
}

// Polls `condition` until it holds or `limit` passes (for state that another
// thread changes and that has no event to await); the limit stretches under a
// sanitizer.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + shared_lib::utils::stretched(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace test_support
