#pragma once

// Moving sources in and out of the slots nodes hold: "assign_source" makes
// the nodes that show one source show another (or exchanges the two),
// "assign_source_to_new_placeholder" puts a new assigned placeholder in a
// source's place, "unassign_source" leaves a fresh placeholder in every node
// that showed a source. Re-pointed nodes keep their displayed size; a source
// no node shows any more is pruned unless only a direct request may remove
// it. An edit that would place a source inside itself, or re-point a node to
// a source of zero width or height, is refused before anything changes.
//
// Each body answers null, the AppError object, or the dispatcher's refusal
// of a malformed argument. When the engines refuse the edit afterwards, the
// edit stands, has been published and sent, and their error is answered.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> assign_source(Call& call);
boost::asio::awaitable<Reply> assign_source_to_new_placeholder(Call& call);
boost::asio::awaitable<Reply> unassign_source(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice source_assignment_commands();

}  // namespace app::commands::studio
