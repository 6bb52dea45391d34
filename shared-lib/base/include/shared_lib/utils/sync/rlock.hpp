#pragma once

// Read access only: a holder of an async read-write lock can be handed the
// lock as an `RLock` and then cannot write through it. The async lock
// implements the interface; it lives beside the lock so that the lock needs
// nothing from this module.

#include "shared_lib/async/rw_lock.hpp"

namespace shared_lib::utils::sync {

using async::RLock;

}  // namespace shared_lib::utils::sync
