#pragma once

// The names the studio command files speak in, kept in one list: the
// shared frame of an edit and its helpers, the studio model's types and the
// error makers. Each file of this folder includes it in place of a block of
// aliases of its own, and adds only the names no other file uses.

#include <boost/asio/awaitable.hpp>

#include "app/commands/studio/args_and_answer.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/studio_edit/edit_frame.hpp"
#include "app/studio_edit/engines.hpp"
#include "app/studio_edit/utils.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/node/corner_radius.hpp"
#include "shared_lib/studio/node/node.hpp"
#include "shared_lib/studio/source/source.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/studio/state/studio_state_diff.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

namespace asio = boost::asio;
namespace json = shared_lib::json;
namespace change = shared_lib::studio::state::change;
namespace src = shared_lib::studio::source;

// The shared frame of an edit and its helpers, as the commands name them.
namespace engines = studio_edit::engines;
namespace utils = studio_edit::utils;
using multiplayer::ChangeTicket;
using multiplayer::StudioWriteGuard;
using studio_edit::build_change;
using studio_edit::centre;
using studio_edit::checked_edit;
using studio_edit::edit_studio;
using studio_edit::edit_then_engine;
using studio_edit::emit_studio_state;
using studio_edit::EngineStep;
using studio_edit::fit_and_centre;
using studio_edit::kLogTarget;
using studio_edit::local_client_id;
using studio_edit::LockPattern;
using studio_edit::Placement;
using studio_edit::publish;
using studio_edit::reserve_change;
using studio_edit::send_change;
using studio_edit::send_change_for_answer;
using studio_edit::service_answer;
using studio_edit::StudioEdit;

using shared_lib::AppError;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_generic_error;
using shared_lib::errors::application::create_graph_error;
using shared_lib::studio::graph::SourceGraph;
using shared_lib::studio::node::CornerRadius;
using shared_lib::studio::node::Node;
using shared_lib::studio::node::NodeBuilder;
using shared_lib::studio::source::Source;
using shared_lib::studio::state::NodeTransitions;
using shared_lib::studio::state::StateChange;
using shared_lib::studio::state::StudioState;
using shared_lib::studio::state::StudioStateDiff;
using shared_lib::utils::rand::random_id;

}  // namespace app::commands::studio
