#pragma once

// How the source-adding commands put their new source in the studio: one
// node of it, in the active scene or in its layout, placed in its parent as
// `Fit` says; then the studio is published.

#include <cstdint>
#include <optional>
#include <utility>

#include "commands/studio/prelude.hpp"

namespace app::commands::studio {

// How a new node is placed in its parent: its content fitted into the whole
// parent or into its half-size box and centred, only centred, or not drawn.
enum class Fit { InsideParent, InsideHalfParent, CentreOnly, NoGraphics };

struct NewSource {
    Source source;
    bool find_layout = false;
    Fit fit = Fit::InsideParent;
    std::pair<std::uint32_t, std::uint32_t> content{};
    std::optional<CornerRadius> corner_radius;
};

// Inserts the source with its node (engines synchronised, "addSubgraph"
// sent), publishes the studio and answers null, or the insertion's error.
asio::awaitable<Reply> add_source(Call& call, NewSource added);

}  // namespace app::commands::studio
