#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace shared_lib::async {

// Awaits every operation together on the calling coroutine's executor: they
// interleave (on a one-thread context they never run in parallel) and the
// call completes when the last has finished. An operation that throws is
// logged (target "shared_lib::async") and counts as finished.
boost::asio::awaitable<void> join_all(std::vector<boost::asio::awaitable<void>> operations);

}  // namespace shared_lib::async
