#pragma once

// What an audio-avatar rebuild took out of the studio and changed, for the
// engines: the overlay helpers return it, and the studio listeners hand it
// on to the resource sync.

#include <vector>

#include "shared_lib/studio/node/node.hpp"
#include "shared_lib/studio/source/source.hpp"
#include "shared_lib/studio/state/studio_state_diff.hpp"

namespace app::studio_listener {

struct AvatarRebuild {
    shared_lib::studio::state::StudioStateDiff diff;
    std::vector<shared_lib::studio::source::Source> removed_sources;
    std::vector<shared_lib::studio::node::Node> removed_nodes;
};

}  // namespace app::studio_listener
