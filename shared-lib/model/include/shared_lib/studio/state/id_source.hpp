#pragma once

// Where a studio's new ids and change keys come from: the operating system's
// random source in the program, a keyed generator where a test needs the same
// studio twice.
//
// Thread contract: one owner, one thread at a time.

#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/utils/rand.hpp"

namespace shared_lib::studio::state {

class IdSource {
public:
    // Each id from a freshly seeded generator (`utils::rand::random_id`).
    static IdSource system() { return IdSource(std::nullopt); }
    static IdSource from_key(const utils::rand::ChaChaKey& key) { return IdSource(utils::rand::Random::from_key(key)); }

    // 24 characters of A-Z, a-z, 0-9.
    std::string next_id();
    // A node id for a node of `source_id`: the node-id rule with a tail from this source.
    std::string next_node_id(std::string_view source_id);

private:
    explicit IdSource(std::optional<utils::rand::Random> rng) : rng_(std::move(rng)) {}

    std::optional<utils::rand::Random> rng_;
};

}  // namespace shared_lib::studio::state
