#pragma once

// The studio edits' way to the other participants, over the multiplayer
// link: every change an edit hands on becomes an "appendStateChange"
// message, queued in the order the edits were applied. With no link
// running, the manager logs and drops it.
//
// Thread contract: as `MultiplayerManager::send`: any thread, never waits.

#include <memory>

#include "app/multiplayer/manager.hpp"
#include "app/multiplayer/studio_sink.hpp"

namespace app::multiplayer {

std::shared_ptr<multiplayer::MultiplayerSink> manager_sink(std::shared_ptr<const MultiplayerManager> manager);

}  // namespace app::multiplayer
