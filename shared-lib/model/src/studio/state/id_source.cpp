#include "shared_lib/studio/state/id_source.hpp"

#include "shared_lib/studio/node/node.hpp"

namespace shared_lib::studio::state {

std::string IdSource::next_id() {
    if (!rng_) return utils::rand::random_id();
    return rng_->random_alphanumeric(utils::rand::kIdLength);
}

std::string IdSource::next_node_id(std::string_view source_id) {
    std::string id = node::Node::random_id(source_id);
    if (!rng_) return id;
    // The rule's prefix ends at the last '_' (its random tail is alphanumeric);
    // only the tail is redrawn from this source.
    const std::size_t cut = id.rfind('_');
    const std::string tail = next_id();
    id.resize(cut + 1);
    id.append(std::string_view(tail).substr(cut + 1));
    return id;
}

}  // namespace shared_lib::studio::state
