#pragma once

// The studio commands: adding scenes, placeholders, nested scenes, nodes and
// sources (a text or a shape is added beside its edits, text_and_shape.hpp),
// selecting a scene, showing and hiding nodes, removing sources and nodes,
// and the studio query. Each body reads its arguments (a missing or
// malformed one is refused with the dispatcher's text before anything
// happens), edits through the frame of edit_frame.hpp and answers null, a
// JSON value or the AppError object.
//
// `select_scene` and `set_node_active` are also the operations the local
// controller runs for its "select_scene" and "toggle_node" actions.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"

namespace app::commands::studio {

// Makes the scene the active one; "Scene not found" changes nothing.
boost::asio::awaitable<shared_lib::AppResult<void>> select_scene(const AppHandle& app, AppState& state,
                                                                 std::string scene_id);
// Shows or hides the node with a fresh change key; "No node found" changes nothing.
boost::asio::awaitable<shared_lib::AppResult<void>> set_node_active(const AppHandle& app, AppState& state,
                                                                    std::string node_id, bool active);

// Merges a new subgraph (engines synchronised, "addSubgraph" sent), then
// publishes the studio and answers `success`; an insertion refused answers
// its error.
boost::asio::awaitable<Reply> insert_and_publish(Call& call, shared_lib::studio::graph::SourceGraph subgraph,
                                                 Reply success = Reply::null());

// Command bodies for the dispatcher.
boost::asio::awaitable<Reply> add_scene(Call& call);
boost::asio::awaitable<Reply> add_nested_scene_source(Call& call);
boost::asio::awaitable<Reply> add_graphics_node(Call& call);
boost::asio::awaitable<Reply> add_placeholder_source(Call& call);
boost::asio::awaitable<Reply> duplicate_source_node(Call& call);
boost::asio::awaitable<Reply> get_studio_state(Call& call);
boost::asio::awaitable<Reply> select_scene(Call& call);
boost::asio::awaitable<Reply> set_node_active(Call& call);
boost::asio::awaitable<Reply> remove_source(Call& call);
boost::asio::awaitable<Reply> remove_node(Call& call);
boost::asio::awaitable<Reply> add_browser_source(Call& call);
boost::asio::awaitable<Reply> add_image_source(Call& call);
boost::asio::awaitable<Reply> add_file_source(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice studio_commands();

}  // namespace app::commands::studio
