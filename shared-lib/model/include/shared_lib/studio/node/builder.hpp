#pragma once

// The one way new nodes are made: fresh id and change key, a name taken from
// the source, active, no graphics until given.

#include <cstdint>
#include <string>

#include "shared_lib/studio/node/node.hpp"

namespace shared_lib::studio::source {
class Source;
}

namespace shared_lib::studio::node {

class NodeBuilder {
public:
    static NodeBuilder from_source(const source::Source& source, std::string parent_source_id,
                                   std::uint32_t sort_order);

    // Replaces any graphics held before.
    NodeBuilder& with_graphics(GraphicsNodeData graphics);
    // A copy; the builder may be built again (same id and key).
    Node build() const { return node_; }

    Node& node() { return node_; }

private:
    Node node_;
};

}  // namespace shared_lib::studio::node
