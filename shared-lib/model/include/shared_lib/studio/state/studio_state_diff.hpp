#pragma once

// What an edit of the studio changed: sources, nodes and clients added,
// removed or updated (by change key), and whether a setting changed. Stays in
// the process; never written.

#include <string>

#include "shared_lib/studio/graph/diffable.hpp"

namespace shared_lib::studio::graph {
class SourceGraph;
}

namespace shared_lib::studio::state {

class StudioState;
struct StudioSettings;

struct StudioStateDiff {
    graph::Diff sources;
    graph::Diff nodes;
    graph::Diff clients;
    bool settings_changed = false;

    static StudioStateDiff empty() { return {}; }
    // Every source and node of the inserted subgraph (both maps) as added, by
    // the records' own ids.
    static StudioStateDiff add(const graph::SourceGraph& subgraph);
    static StudioStateDiff update_nodes(std::string node_id);
    // Union of every set; `settings_changed` ORed.
    void extend(StudioStateDiff other);
    // Persisted sources and nodes, and clients, compared by id and change key;
    // the settings compared value by value (a NaN channel always differs).
    // Logs the counts at debug level, target "shared_lib::studio".
    static StudioStateDiff between(const StudioState& before, const StudioState& after);

    bool operator==(const StudioStateDiff&) const = default;
};

// Whether two settings hold the same values, as `between` compares them.
bool same_settings(const StudioSettings& a, const StudioSettings& b);

}  // namespace shared_lib::studio::state
