#pragma once

// Read access only: a holder of an async read-write lock can be handed the
// lock as an `RLock` and then cannot write through it.

#include <boost/asio/awaitable.hpp>

#include "shared_lib/async/lock_guards.hpp"

namespace shared_lib::utils::sync {

template <typename T>
class RLock {
public:
    virtual ~RLock() = default;
    // Waits while a writer holds or waits for the lock.
    virtual boost::asio::awaitable<async::ReadGuard<T>> read() = 0;
};

}  // namespace shared_lib::utils::sync
