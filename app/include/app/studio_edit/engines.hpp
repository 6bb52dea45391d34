#pragma once

// The studio commands' side of the engines: one function per request the
// edits make. Requests that are not awaited return at once; an engine that
// is not running answers as its facade does when its channel is closed.
//
// Thread contract: called with no studio lock held, except the media event
// announcements, which go out under the edit's lock so that they describe
// the state the studio event showed.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/state/client.hpp"
#include "shared_lib/studio/state/lower_third_props.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app {
class AppState;
}

namespace app::studio_edit::engines {

using shared_lib::AppResult;
using shared_lib::studio::graph::SourceNode;
using shared_lib::studio::node::Node;
using shared_lib::studio::source::Source;
using shared_lib::studio::state::Client;
using shared_lib::studio::state::NodeTransitions;

// What one synchronisation hands the engines, each list built once and
// shared between the engines that take it.
struct SyncLists {
    shared_lib::studio::state::LowerThirdProps lower_thirds;
    std::shared_ptr<const std::vector<Source>> sources;
    std::shared_ptr<const std::vector<Node>> nodes;
    std::shared_ptr<const std::vector<Client>> clients;
    std::shared_ptr<const std::vector<Node>> current_scene_nodes;
    std::shared_ptr<const std::set<std::string>> removed_client_ids;
    std::shared_ptr<const std::vector<Source>> removed_sources;
    std::shared_ptr<const std::vector<Node>> removed_nodes;
    NodeTransitions first;
    NodeTransitions second;
    // This participant's own edit (its removed images are deleted).
    bool own_edit = false;
};

// Awaited: the media stream manager builds and drops the sources' streams.
boost::asio::awaitable<AppResult<void>> sync_media_streams(AppState& state, const SyncLists& lists);
// Not awaited.
void sync_graphics(AppState& state, const SyncLists& lists);
void sync_audio(AppState& state, const SyncLists& lists, std::shared_ptr<const std::set<std::string>> monitored);

// On the media stream manager's internal broadcast.
void announce_scene_changed(AppState& state, std::vector<SourceNode> deactivated, std::vector<SourceNode> activated);
void announce_node_activation(AppState& state, Node node, Source source);

// Not awaited.
void graphics_scene_changed(AppState& state, std::string previous_scene_id, NodeTransitions scene_transitions,
                            NodeTransitions node_transitions);
void graphics_add_transitions(AppState& state, NodeTransitions node_transitions);
void graphics_update_node_uniforms(AppState& state, std::string node_id);
void audio_update_mixer_node_refs(AppState& state);

// Awaited text services of the graphics engine.
struct MeasuredText {
    std::string section_id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float font_size = 0.0f;
};
boost::asio::awaitable<AppResult<std::optional<shared_lib::fonts::FontQuery>>> sanitize_font_query(
    AppState& state, shared_lib::fonts::FontQuery query);
boost::asio::awaitable<AppResult<MeasuredText>> calculate_unbounded_text_size(AppState& state, std::string text,
                                                                              std::array<float, 4> color,
                                                                              shared_lib::fonts::FontQuery query,
                                                                              float font_size);

// Awaited: the graphics engine brings its render data in line with a node's
// current properties, with a node's new effects (the previous list says
// which resources exist), or builds a source's texture anew.
boost::asio::awaitable<AppResult<void>> update_node_uniforms(AppState& state, std::string node_id);
boost::asio::awaitable<AppResult<void>> update_node_effects(
    AppState& state, std::string node_id, std::vector<shared_lib::studio::node::GraphicsEffect> effects,
    std::vector<shared_lib::studio::node::GraphicsEffect> previous);
boost::asio::awaitable<AppResult<void>> update_source_resources(AppState& state, std::string source_id);

// Awaited: the graphics engine uploads the image and keeps a local copy.
struct UploadedImage {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
boost::asio::awaitable<AppResult<UploadedImage>> upload_image_file(AppState& state, std::string path,
                                                                   std::string team_id);

}  // namespace app::studio_edit::engines
