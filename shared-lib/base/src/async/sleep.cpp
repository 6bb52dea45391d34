/*
 * Pauses a coroutine with a timer on its own executor, or through a sleep function supplied by the
 * caller; an empty one falls back to the timer.
 */
#include "shared_lib/async/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace shared_lib::async {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_with(const Sleep& sleep, std::chrono::milliseconds duration) {
    return sleep ? sleep(duration) : sleep_for(duration);
}

}  // namespace shared_lib::async
