/*
 * Carries out the studio commands that add, copy, select, show or hide, and remove sources and
 * nodes, and the query that joins a studio and returns its state. Adding commands build a small
 * subgraph of new sources and nodes, place it with sizes read from the graph, and hand it to one
 * shared step that merges and publishes it. Selecting, toggling and removing change the studio in
 * place under a write hold, reserve a ticket there, and update the engines before sending the
 * change to other participants. Handlers share the studio state in the call and let each hold end
 * before inserting.
 */
#include "app/commands/studio/commands.hpp"

#include <array>
#include <chrono>
#include <filesystem>

#include "app/app_host/app_host.hpp"
#include "app/app_state.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/studio_edit/engines.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/lower_thirds.hpp"
#include "commands/studio/new_source.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/gst/utils/media_probe.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/builder/builder.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_event.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utf8/utf8.hpp"
#include "shared_lib/utils/duration.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

using shared_lib::studio::graph::SourceNode;
using shared_lib::studio::node::GraphicsNodeBuilder;
using shared_lib::studio::node::GraphicsNodeData;
using shared_lib::studio::source::SourceKind;

namespace {

// Fixed order for the layout node of a new dynamic scene. The other nodes made here ask the studio
// for the next order or are given it, but this scene is not in the graph yet, so there is nothing
// to ask.
constexpr std::uint32_t kLayoutNodeSortOrder = 0xFFEFFFFF;
// Passed as the content size when a placeholder is placed, because the placeholder source built
// here is given no width or height of its own.
constexpr std::pair<std::uint32_t, std::uint32_t> kPlaceholderSize{1920, 1080};

// The graphics of every node these commands make: only place and scale differ.
AppResult<GraphicsNodeData> graphics_at(const Placement& placement, std::optional<CornerRadius> corner_radius = {}) {
    // One scale goes to both axes, so content keeps its proportions. The builder can refuse the
    // values, which is why callers get a result and must check it before making a node.
    GraphicsNodeBuilder builder;
    builder.values.x = placement.x;
    builder.values.y = placement.y;
    builder.values.scale_x = placement.scale;
    builder.values.scale_y = placement.scale;
    builder.values.corner_radius = corner_radius;
    return builder.build();
}

// These four kinds are the ones announced to the engines when a scene is switched or a node is
// toggled. Other kinds, such as images, text, shapes and nested scenes, give false.
bool is_media_stream_source(const Source& source) {
    const auto kind = source.kind();
    return kind == SourceKind::Browser || kind == SourceKind::Devices || kind == SourceKind::File ||
           kind == SourceKind::Screen;
}

// Entries of `from` less the media-stream sources that `other` shows too.
std::vector<SourceNode> without_shared_media(std::vector<SourceNode> from, const std::vector<SourceNode>& other) {
    // Sources are matched by source id, not node id, so two different nodes showing one camera
    // count as shared. With `from` holding camera 1 and file 2, and `other` holding camera 1, only
    // file 2 is left. Entries of other kinds stay even when both lists have them.
    std::erase_if(from, [&](const SourceNode& entry) {
        return is_media_stream_source(entry.source) &&
               std::any_of(other.begin(), other.end(),
                           [&](const SourceNode& o) { return o.source.id() == entry.source.id(); });
    });
    return from;
}

// The file name with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // The loop has no step of its own: it relies on `decode_utf8` moving `i` past what it read,
    // bad bytes included. `start` keeps the beginning, so a good character is copied with its
    // original bytes rather than encoded again.
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        if (shared_lib::utf8::decode_utf8(bytes, i) < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

// Whole-number division drops the remainder: 1920 by 1080 gives 960 by 540, and an odd width of
// 1921 also gives 960.
std::pair<std::uint32_t, std::uint32_t> half(std::pair<std::uint32_t, std::uint32_t> size) {
    return {size.first / 2, size.second / 2};
}

}  // namespace

// Merges a new subgraph, then publishes the studio.
asio::awaitable<Reply> insert_and_publish(Call& call, SourceGraph subgraph, Reply success) {
    // Nothing is published when the merge fails, and the prepared `success` reply is then dropped
    // for the error. Callers in this file end their own hold on the studio before they come here,
    // since the subgraph is passed by value and needs no reference into the graph.
    shared_lib::studio::state::NodeTransitions none;
    auto inserted = co_await utils::insert_subgraph(std::move(none), *call.state, std::move(subgraph), true, true);
    if (!inserted) co_return Reply::error(inserted.error());
    co_await publish(call.app, *call.state);
    co_return success;
}

namespace {

// The graphics of a node of `content` size placed in `parent_id` (which must
// be there, with a size).
AppResult<GraphicsNodeData> graphics_in(const SourceGraph& graph, std::string_view parent_id,
                                        std::pair<std::uint32_t, std::uint32_t> content, Fit fit, std::string_view id,
                                        std::optional<CornerRadius> corner_radius = {}) {
    // Returns the error of a missing parent or of one without a size, because either leaves
    // nothing to place against. The caller must hold the studio while this runs: `parent` refers
    // into the graph.
    auto parent = graph.source(parent_id);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto parent_size = (*parent)->size();
    if (!parent_size) return std::unexpected(std::move(parent_size.error()));
    // Two sizes are passed on: the box to fit in and the area to centre in. They differ for
    // `InsideHalfParent`: in a 1920 by 1080 parent the box is 960 by 540, yet centring still uses
    // the full 1920 by 1080. `CentreOnly` skips the fitting, and `id` goes only to the fitting
    // call.
    auto placement = fit == Fit::CentreOnly
                         ? AppResult<Placement>(centre(content, *parent_size))
                         : fit_and_centre(content, fit == Fit::InsideHalfParent ? half(*parent_size) : *parent_size,
                                          *parent_size, id);
    if (!placement) return std::unexpected(std::move(placement.error()));
    return graphics_at(*placement, corner_radius);
}

// A subgraph of one node showing `source` in `parent_id`, placed by `fit`;
// refused when the node would close a cycle.
AppResult<SourceGraph> node_subgraph(const SourceGraph& graph, const Source& source, const std::string& parent_id,
                                     std::uint32_t sort_order, Fit fit) {
    // A source that cannot tell its size is refused here, before any node is built. The graph must
    // be held by the caller for the whole call, as the parent's size and the cycle test both read
    // it.
    auto size = source.size();
    if (!size) return std::unexpected(std::move(size.error()));
    auto graphics = graphics_in(graph, parent_id, *size, fit, source.id());
    if (!graphics) return std::unexpected(std::move(graphics.error()));
    // The source list is empty on purpose: the source is already in the studio, so the new node
    // only points at it by id.
    auto subgraph = SourceGraph::from_iter(
        {}, {NodeBuilder::from_source(source, parent_id, sort_order).with_graphics(std::move(*graphics)).build()});
    // The test takes the new node together with the present graph, so the subgraph must be built
    // first. For example, if scene A already shows scene B, a node showing A inside B would make
    // each contain the other, and it is turned back before anything is merged.
    if (auto acyclic = utils::refuse_cycle(graph, subgraph, source.id(), parent_id); !acyclic) {
        return std::unexpected(std::move(acyclic.error()));
    }
    return subgraph;
}

// ---- argument records -------------------------------------------------------------------------

struct AddBrowserSourceArgs {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Describes how the JSON object maps to the struct. The `type_identity` parameter carries no
// value; it only lets overload lookup choose this description by type, so a field added to the
// struct must be listed here too to be read.
const json::RecordSpec<AddBrowserSourceArgs>& json_record(std::type_identity<AddBrowserSourceArgs>) {
    using R = AddBrowserSourceArgs;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const json::RecordSpec<R> spec{
        "AddBrowserSourceArgs",
        {json::field<&R::url>("url"), json::field<&R::width>("width"), json::field<&R::height>("height")}};
    return spec;
}

}  // namespace

// ---- the insertion road of the source-adding commands ----------------------------------------

asio::awaitable<Reply> add_source(Call& call, NewSource added) {
    // `find_layout` is passed on to the search for a parent. The caller supplies `content`
    // separately, so the source is not asked for its size here.
    auto& state = *call.state;
    auto where = co_await utils::get_parent_source_id_and_next_sort_order(state, added.find_layout);
    if (!where) co_return Reply::error(where.error());
    const auto& [parent_id, sort_order] = *where;
    Node node;
    {
        auto studio = co_await state.studio_state->read();
        auto builder = NodeBuilder::from_source(added.source, parent_id, sort_order);
        // A source with nothing to show, such as a file with only sound, gets a node without
        // graphics; its `content` is then not read. In the other cases a failed placement ends the
        // command before anything is inserted.
        if (added.fit != Fit::NoGraphics) {
            auto graphics =
                graphics_in(studio->graph, parent_id, added.content, added.fit, added.source.id(), added.corner_radius);
            if (!graphics) co_return Reply::error(graphics.error());
            builder.with_graphics(std::move(*graphics));
        }
        node = builder.build();
    }
    // The source is moved only now, after the node builder and the placement have read it. Source
    // and node go in as one subgraph, so the node's source arrives with it.
    auto subgraph = SourceGraph::from_iter({std::move(added.source)}, {std::move(node)});
    co_return co_await insert_and_publish(call, std::move(subgraph));
}

namespace {

// Common starting state for browser and file sound: full volume, not muted, all three
// voice-processing options off, and one mixer, `Vod`. Callers pass the page or media address as
// the device name.
src::AudioSourceData media_audio(std::string device_name, std::uint32_t sample_rate, std::uint32_t channels) {
    return src::AudioSourceData{.device_name = std::move(device_name),
                                .sample_rate = sample_rate,
                                .channels = channels,
                                .volume = 1.0,
                                .mute = false,
                                .muted_by_client_id = std::nullopt,
                                .echo_cancellation = false,
                                .noise_suppression = false,
                                .auto_gain_control = false,
                                .mixers = {shared_lib::media_types::AudioMixerId::Vod}};
}

// The image's name: its file name without the last extension ("" without a file name).
std::string image_name(const std::string& file_path) {
    // The last extension alone is dropped: `team.logo.png` becomes `team.logo`. A path ending in a
    // separator has an empty file name, and `.` and `..` count as file names to the path library,
    // so these are tested for and give an empty name.
    const auto name = std::filesystem::path(file_path).filename();
    if (name.empty() || name == "." || name == "..") return {};
    return lossy_utf8(name.stem().string());
}

}  // namespace

// ---- scenes, placeholders, nested scenes, nodes ------------------------------------------------

asio::awaitable<Reply> add_scene(Call& call) {
    auto args = read_args<std::string, bool>(call, "name", "dynamic");
    if (!args) co_return Reply::text(args.error());
    auto& [name, dynamic] = *args;
    auto sort_order = co_await utils::get_next_scene_sort_order(*call.state);
    if (!sort_order) co_return Reply::error(sort_order.error());

    // The sort order is fetched before the scene is built, so a failure there leaves nothing to
    // undo. Both static and dynamic scenes start at 1920 by 1080.
    src::SceneSource scene{.id = random_id(),
                           .key = random_id(),
                           .name = std::move(name),
                           .dynamic = dynamic,
                           .width = 1920,
                           .height = 1080,
                           .sort_order = *sort_order};
    std::vector<Source> sources;
    std::vector<Node> nodes;
    // A dynamic scene is born with a `Solo` layout of the scene's own size, shown through a
    // default placement. A static scene skips this and is inserted as a single source with no
    // nodes.
    if (dynamic) {
        src::LayoutSource layout{
            .id = random_id(), .key = random_id(), .name = src::LayoutName::Solo, .width = 1920, .height = 1080};
        auto graphics = graphics_at(Placement{});
        if (!graphics) co_return Reply::error(graphics.error());
        // The node takes its ids from `layout` and `scene`, so it must be made before both are
        // moved into `sources` below.
        nodes.push_back(
            NodeBuilder::from_source(Source(layout), scene.id, kLayoutNodeSortOrder).with_graphics(*graphics).build());
        sources.emplace_back(std::move(layout));
    }
    sources.emplace_back(std::move(scene));
    auto subgraph = SourceGraph::from_iter(std::move(sources), std::move(nodes));
    co_return co_await insert_and_publish(call, std::move(subgraph));
}

asio::awaitable<Reply> add_nested_scene_source(Call& call) {
    auto scene_id = call.arg<std::string>("sceneId");
    if (!scene_id) co_return Reply::text(scene_id.error());
    auto& state = *call.state;
    auto where = co_await utils::get_parent_source_id_and_next_sort_order(state, false);
    if (!where) co_return Reply::error(where.error());
    const auto& [parent_id, sort_order] = *where;
    SourceGraph subgraph;
    {
        // One hold for the lookups and the cycle test, so both see the same studio.
        auto studio = co_await state.studio_state->write();
        const auto& graph = studio->graph;
        // The scene lookup refuses an id that belongs to another kind of source. The second lookup
        // fetches the general source that the node builder needs.
        if (auto scene = graph.scene(*scene_id); !scene) co_return Reply::error(scene.error());
        auto scene_source = graph.source(*scene_id);
        if (!scene_source) co_return Reply::error(scene_source.error());
        // A nested scene is fitted to the whole parent, whereas `add_graphics_node` fits its
        // source to half of it.
        auto made = node_subgraph(graph, **scene_source, parent_id, sort_order, Fit::InsideParent);
        if (!made) co_return Reply::error(made.error());
        subgraph = std::move(*made);
    }
    co_return co_await insert_and_publish(call, std::move(subgraph));
}

asio::awaitable<Reply> add_graphics_node(Call& call) {
    auto args = read_args<std::string, std::optional<std::string>>(call, "sourceId", "sceneId");
    if (!args) co_return Reply::text(args.error());
    auto& [source_id, scene_arg] = *args;
    auto& state = *call.state;
    std::string scene_id;
    // Without a `sceneId` the node goes to the scene active at this moment. The id is copied out
    // so the read hold ends before the next wait.
    if (scene_arg) {
        scene_id = std::move(*scene_arg);
    } else {
        auto studio = co_await state.studio_state->read();
        scene_id = studio->settings.active_scene_id;
    }
    // The order lookup consumes its argument, and `scene_id` is needed again as the parent of the
    // node.
    std::string parent_id = scene_id;
    auto sort_order = co_await utils::get_next_node_sort_order(state, std::move(parent_id));
    if (!sort_order) co_return Reply::error(sort_order.error());
    SourceGraph subgraph;
    {
        auto studio = co_await state.studio_state->read();
        const auto& graph = studio->graph;
        auto source = graph.source(source_id);
        if (!source) co_return Reply::error(source.error());
        // The source must already exist in the studio; this command adds another node for it and
        // no new source, so both nodes then show the same one.
        auto made = node_subgraph(graph, **source, scene_id, *sort_order, Fit::InsideHalfParent);
        if (!made) co_return Reply::error(made.error());
        subgraph = std::move(*made);
    }
    co_return co_await insert_and_publish(call, std::move(subgraph));
}

asio::awaitable<Reply> add_placeholder_source(Call& call) {
    auto args = read_args<std::string, std::optional<std::string>, bool, std::string, std::string>(
        call, "name", "headline", "assigned", "linkId", "sceneId");
    if (!args) co_return Reply::text(args.error());
    auto& [name, headline, assigned, link_id, scene_id] = *args;

    Source placeholder = src::PlaceholderSource{.id = random_id(),
                                                .key = random_id(),
                                                .name = std::move(name),
                                                .headline = std::move(headline),
                                                .link_id = std::move(link_id),
                                                .assigned = assigned};
    std::string parent_id = scene_id;
    auto sort_order = co_await utils::get_next_node_sort_order(*call.state, std::move(parent_id));
    if (!sort_order) co_return Reply::error(sort_order.error());
    // The builder and the placement read `placeholder` while it is still whole; it is moved into
    // the subgraph at the end. The placement needs the scene's size, hence the short read hold.
    auto builder = NodeBuilder::from_source(placeholder, scene_id, *sort_order);
    {
        auto studio = co_await call.state->studio_state->read();
        auto graphics = graphics_in(studio->graph, scene_id, kPlaceholderSize, Fit::InsideHalfParent, placeholder.id());
        if (!graphics) co_return Reply::error(graphics.error());
        builder.with_graphics(std::move(*graphics));
    }
    auto subgraph = SourceGraph::from_iter({std::move(placeholder)}, {builder.build()});
    co_return co_await insert_and_publish(call, std::move(subgraph));
}

asio::awaitable<Reply> duplicate_source_node(Call& call) {
    auto args = read_args<std::string, std::string>(call, "nodeId", "parentSourceId");
    if (!args) co_return Reply::text(args.error());
    auto& [node_id, parent_id] = *args;
    std::string asked = parent_id;
    auto sort_order = co_await utils::get_next_node_sort_order(*call.state, std::move(asked));
    if (!sort_order) co_return Reply::error(sort_order.error());
    SourceGraph subgraph;
    std::string copy_id;
    {
        auto studio = co_await call.state->studio_state->read();
        const auto& graph = studio->graph;
        auto node = graph.node(node_id);
        if (!node) co_return Reply::error(node.error());
        // Starts from a full copy, so whatever is not overwritten below, scale included, carries
        // over from the original node. Id, parent and sort order must differ, as the copy may go
        // to another parent.
        Node copy = **node;
        copy.id = Node::random_id(copy.source_id);
        copy.parent_source_id = parent_id;
        copy.sort_order = *sort_order;
        // The shift keeps the copy from lying exactly over the original: a node at 40, 60 is
        // copied to 140, 160. A node without graphics is copied without them.
        if (copy.graphics) {
            copy.graphics->x += 100.0f;
            copy.graphics->y += 100.0f;
        }
        auto source = graph.source(copy.source_id);
        if (!source) co_return Reply::error(source.error());
        std::vector<Source> sources;
        // Shapes and texts are duplicated together with their source, under a fresh id and key, so
        // the copy can be edited apart from the original. For other kinds `sources` stays empty
        // and both nodes share one source.
        if (const auto* shape = (*source)->as<src::ShapeSource>()) {
            auto duplicate = *shape;
            duplicate.id = random_id();
            duplicate.key = random_id();
            sources.emplace_back(std::move(duplicate));
        } else if (const auto* text = (*source)->as<src::TextSource>()) {
            auto duplicate = *text;
            duplicate.id = random_id();
            duplicate.key = random_id();
            sources.emplace_back(std::move(duplicate));
        }
        // Points the node at its own new source. This must come before the node is moved into the
        // subgraph, and the same holds for saving `copy_id`, which the reply needs.
        if (!sources.empty()) copy.source_id = sources.front().id();
        copy_id = copy.id;
        subgraph = SourceGraph::from_iter(std::move(sources), {std::move(copy)});
        // The subgraph holds exactly one node, so its first entry is the copy. The source id is
        // read from there because `copy` has been moved from. A shared source, such as a scene
        // copied into one of its own descendants, is what this can refuse.
        if (auto acyclic = utils::refuse_cycle(graph, subgraph, subgraph.nodes.begin()->second.source_id, parent_id);
            !acyclic) {
            co_return Reply::error(acyclic.error());
        }
    }
    std::string reply;
    // The caller gets the new node's id as a JSON string. It is prepared before the insertion but
    // sent only if that succeeds.
    json::Writer(reply).string(copy_id);
    Reply success = Reply::value(std::move(reply));
    co_return co_await insert_and_publish(call, std::move(subgraph), std::move(success));
}

// ---- the studio query --------------------------------------------------------------------------

asio::awaitable<Reply> get_studio_state(Call& call) {
    auto studio_id = call.arg<std::string>("id");
    if (!studio_id) co_return Reply::text(studio_id.error());
    const auto started = std::chrono::steady_clock::now();
    // Joining comes first, because the snapshot below is read from the state that the join works
    // on. A failed join returns its error and no state.
    auto joining = app_host::join_studio(call.app, call.state, *studio_id);
    auto joined = co_await std::move(joining);
    if (!joined) co_return Reply::error(std::move(joined.error()));
    shared_lib::studio::state::StudioEvent event;
    {
        // The studio and its active nodes are copied under one read hold, so they agree with each
        // other. The JSON text is written after the hold ends, and the logged time therefore
        // covers the join and the copying but not the writing.
        auto studio = co_await call.state->studio_state->read();
        event.studio = *studio;
        event.active_source_nodes = shared_lib::studio::state::active_source_nodes(*studio);
        const auto took = std::chrono::steady_clock::now() - started;
        shared_lib::logging::debug(kLogTarget, "get_studio_state took {}",
                                   shared_lib::utils::duration::duration_text(took));
    }
    co_return Reply::value(shared_lib::studio::state::to_json_text(event));
}

// ---- scene selection and node visibility ----------------------------------------------------

asio::awaitable<AppResult<void>> select_scene(const AppHandle& app, AppState& state, std::string scene_id) {
    // `select_scene` on the studio consumes its argument, and the id is needed once more for the
    // change sent at the end.
    std::string selected = scene_id;
    shared_lib::studio::state::SceneSwitch scene_switch;
    shared_lib::studio::state::LowerThirdProps lower_thirds;
    bool lower_thirds_changed = false;
    std::optional<ChangeTicket> ticket;
    {
        // Held as a write hold through the reads below, so no edit comes between.
        auto studio = co_await state.studio_state->write();
        // Must be read before the switch, as it is compared with the new scene's lower thirds to
        // decide whether they need a refresh.
        const auto shown_before = studio->lower_third_props();
        auto switched = studio->select_scene(std::move(selected));
        if (!switched) co_return std::unexpected(std::move(switched.error()));
        scene_switch = std::move(*switched);
        // Reserved inside the write hold, so tickets are taken in the order in which the edits
        // were made. It is sent after the engines have been told, and no path below returns before
        // that.
        ticket.emplace(reserve_change(state, studio));
        emit_studio_state(app, *studio);
        // Both lists are computed after the switch: one for the scene now active, one for
        // `previous_scene_id`. That id is moved to the graphics engine further down, so this has
        // to come first.
        auto now =
            shared_lib::studio::state::delta_scene_media_stream_source_nodes(*studio, studio->settings.active_scene_id);
        auto before =
            shared_lib::studio::state::delta_scene_media_stream_source_nodes(*studio, scene_switch.previous_scene_id);
        // Media shown by both scenes is left out of both lists and so keeps running. If the old
        // scene has camera 1 and file 2, and the new one has camera 1 and browser 3, then browser
        // 3 is activated, file 2 is deactivated and the camera is in neither list. `now` is passed
        // by copy because the next line still needs it.
        auto activated = without_shared_media(now, before);
        auto deactivated = without_shared_media(std::move(before), now);
        engines::announce_scene_changed(state, std::move(deactivated), std::move(activated));
        lower_thirds = studio->lower_third_props();
        lower_thirds_changed = !lower_thirds::same(shown_before, lower_thirds);
    }
    // Runs after the hold has ended, with the transitions taken out of the switch result.
    engines::graphics_scene_changed(state, std::move(scene_switch.previous_scene_id),
                                    std::move(scene_switch.scene_transitions),
                                    std::move(scene_switch.node_transitions));
    // The banner and ticker on air are the new scene's.
    if (lower_thirds_changed) {
        // A failed refresh is logged and not returned: the scene has already been switched and
        // emitted, and the other participants must still receive the change.
        if (auto refreshed = co_await lower_thirds::refresh(state, std::move(lower_thirds)); !refreshed)
            shared_lib::logging::error(kLogTarget, "Failed to refresh the lower thirds: {}",
                                       refreshed.error().display());
    }
    // A different scene means different nodes, so the mixers' node references are renewed before
    // the change goes out.
    engines::audio_update_mixer_node_refs(state);
    std::move(*ticket).send(StateChange(change::SetActiveSceneId{.id = std::move(scene_id)}));
    co_return AppResult<void>{};
}

asio::awaitable<AppResult<void>> set_node_active(const AppHandle& app, AppState& state, std::string node_id,
                                                 bool active) {
    // One key is made here and used both for the local edit and for the change sent out, so all
    // participants hold the same key for this toggle.
    std::string key = random_id();
    shared_lib::studio::state::NodeTransitions transitions;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        // Both looked up before the flag is written, so a failure leaves nothing half done.
        auto node = studio->graph.node(node_id);
        if (!node) co_return std::unexpected(std::move(node.error()));
        auto source = studio->graph.source((*node)->source_id);
        if (!source) co_return std::unexpected(std::move(source.error()));
        auto changed = studio->set_node_active(node_id, key, active);
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        transitions = std::move(*changed);
        // As with a scene switch, the ticket is reserved under the write hold and every path from
        // here on sends it.
        ticket.emplace(reserve_change(state, studio));
        // Looked up again so that the announcement carries the node as it is after the edit. Both
        // ids were found above, under the same write hold.
        const Node* shown = studio->graph.node_opt(node_id);
        const Source* shown_source = studio->graph.source_opt(shown->source_id);
        if (is_media_stream_source(*shown_source)) engines::announce_node_activation(state, *shown, *shown_source);
        emit_studio_state(app, *studio);
    }
    // A toggle may yield no transitions, in which case the graphics engine is not called. The
    // mixer references are renewed either way.
    if (!transitions.empty()) engines::graphics_add_transitions(state, std::move(transitions));
    engines::audio_update_mixer_node_refs(state);
    std::move(*ticket).send(
        StateChange(change::SetNodeActive{.id = std::move(node_id), .key = std::move(key), .active = active}));
    co_return AppResult<void>{};
}

asio::awaitable<Reply> select_scene(Call& call) {
    auto id = call.arg<std::string>("id");
    if (!id) co_return Reply::text(id.error());
    std::string scene_id = std::move(*id);
    // This overload only unpacks the command; the one taking the app and the state does the work
    // and reports a result, which `answer` turns into the reply.
    auto done = co_await select_scene(call.app, *call.state, std::move(scene_id));
    co_return answer(done);
}

asio::awaitable<Reply> set_node_active(Call& call) {
    auto args = read_args<std::string, bool>(call, "id", "active");
    if (!args) co_return Reply::text(args.error());
    auto& [id, active] = *args;
    std::string node_id = std::move(id);
    const bool flag = active;
    auto done = co_await set_node_active(call.app, *call.state, std::move(node_id), flag);
    co_return answer(done);
}

// ---- removal -------------------------------------------------------------------------------------

asio::awaitable<Reply> remove_source(Call& call) {
    auto id = call.arg<std::string>("id");
    if (!id) co_return Reply::text(id.error());
    auto& state = *call.state;
    SourceGraph removed;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        // The studio returns what it took out as a subgraph, which is then used to release the
        // engines' resources. A refusal returns here, before a ticket is reserved or anything is
        // emitted.
        auto taken = studio->remove_source(*id, local_client_id(state));
        if (!taken) co_return Reply::error(taken.error());
        removed = std::move(*taken);
        ticket.emplace(reserve_change(state, studio));
        emit_studio_state(call.app, *studio);
    }
    shared_lib::studio::state::NodeTransitions none;
    auto released = co_await utils::remove_graph_resources(std::move(none), state, removed, utils::EditOrigin::Own);
    // The removal stands and has been published: the other participants
    // take it too, whatever the engines answered.
    std::move(*ticket).send(StateChange(change::RemoveSource{.id = std::move(*id)}));
    // The reply can be an error even though the source is gone, since it reports how the release
    // went and not the removal.
    co_return answer(released);
}

asio::awaitable<Reply> remove_node(Call& call) {
    auto id = call.arg<std::string>("id");
    if (!id) co_return Reply::text(id.error());
    auto& state = *call.state;
    SourceGraph removed;
    shared_lib::studio::state::NodeTransitions transitions;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        // The removal itself reports no error, so the reply fails only on a bad argument or on the
        // release. Unlike a source removal, it also yields transitions, which are handed on with
        // the removed subgraph.
        std::tie(removed, transitions) = studio->remove_node_subgraph(*id);
        ticket.emplace(reserve_change(state, studio));
        emit_studio_state(call.app, *studio);
    }
    auto released =
        co_await utils::remove_graph_resources(std::move(transitions), state, removed, utils::EditOrigin::Own);
    // Sent before the result of the release is answered, so a failed release does not keep the
    // change from the other participants.
    std::move(*ticket).send(StateChange(change::RemoveNode{.id = std::move(*id)}));
    co_return answer(released);
}

// ---- adding sources --------------------------------------------------------------------------------

asio::awaitable<Reply> add_browser_source(Call& call) {
    auto args = call.arg<AddBrowserSourceArgs>("args");
    if (!args) co_return Reply::text(args.error());
    // Any address is kept (the page host opens only web pages and our own
    // lower-thirds page); a script address is refused before anything is
    // added, since it would reach every participant.
    if (auto valid = shared_lib::media_stream::builder::validate_stored_page_url(args->url); !valid) {
        co_return Reply::error(valid.error());
    }
    src::BrowserSource browser;
    browser.id = random_id();
    browser.stream_id = random_id();
    browser.client_id = local_client_id(*call.state);
    browser.key = random_id();
    // The address serves as the name of the source and as the device name of its sound and
    // picture.
    browser.name = args->url;
    browser.url = args->url;
    browser.audio = media_audio(args->url, 48000, 2);
    browser.video = src::VideoSourceData{.device_name = args->url,
                                         .width = args->width,
                                         .height = args->height,
                                         .framerate = 0.0,
                                         .mute = false,
                                         .muted_by_client_id = std::nullopt};
    // The requested size is both the size of the video and the content size used for placing, so
    // it is fitted to the parent as asked for.
    NewSource added{.source = std::move(browser),
                    .find_layout = false,
                    .fit = Fit::InsideParent,
                    .content = {args->width, args->height}};
    co_return co_await add_source(call, std::move(added));
}

asio::awaitable<Reply> add_image_source(Call& call) {
    auto args = read_args<std::string, std::string>(call, "filePath", "teamId");
    if (!args) co_return Reply::text(args.error());
    auto& [file_path, team_id] = *args;
    // The name has to be taken before the path is moved into the upload below.
    std::string name = image_name(file_path);
    std::string path = std::move(file_path);
    std::string team = std::move(team_id);
    // The upload runs before a source exists, so a failed one adds nothing. The source stores the
    // address and the size that the upload returns, not the local path.
    auto uploaded = co_await engines::upload_image_file(*call.state, std::move(path), std::move(team));
    if (!uploaded) co_return Reply::error(uploaded.error());
    src::ImageSource image{.id = random_id(),
                           .key = random_id(),
                           .name = std::move(name),
                           .url = uploaded->url,
                           .width = uploaded->width,
                           .height = uploaded->height};
    NewSource added{.source = std::move(image),
                    .find_layout = false,
                    .fit = Fit::InsideParent,
                    .content = {uploaded->width, uploaded->height}};
    co_return co_await add_source(call, std::move(added));
}

asio::awaitable<Reply> add_file_source(Call& call) {
    auto args = read_args<std::string, bool>(call, "filePath", "isRemote");
    if (!args) co_return Reply::text(args.error());
    auto& [file_path, is_remote] = *args;
    auto uri = is_remote ? shared_lib::gst::utils::GstFileUri::new_remote(file_path)
                         : shared_lib::gst::utils::GstFileUri::new_local(file_path);
    if (!uri) co_return Reply::error(uri.error());
    // Checked before the probe, so an address without a file name is refused without waiting for
    // the media to be read. Remote addresses go through the same path parser: what follows the
    // last slash is the name, and one that ends in a slash is refused.
    const auto file_name = std::filesystem::path(file_path).filename();
    if (file_name.empty() || file_name == "." || file_name == "..") {
        co_return Reply::error(create_generic_error(ErrorCode::Error, "Failed to get file name from URI"));
    }
    const std::string device_name = uri->text();
    auto probe_uri = *uri;
    // An empty value is passed as the limit, so this command sets none on how long the probe may
    // take.
    const std::optional<std::uint64_t> no_timeout;
    auto probed = co_await shared_lib::gst::utils::probe_media_uri(std::move(probe_uri), no_timeout);
    if (!probed) co_return Reply::error(probed.error());

    src::FileSource file;
    file.id = random_id();
    file.stream_id = random_id();
    file.client_id = local_client_id(*call.state);
    file.key = random_id();
    file.name = lossy_utf8(file_name.string());
    file.playback_state = src::PlaybackState::Stopped;
    file.duration_ms = probed->duration;
    // Only the first audio stream and the first video stream are used; further ones are ignored. A
    // file without sound leaves `audio` unset.
    if (!probed->audio_streams.empty()) {
        const auto& audio = probed->audio_streams.begin()->second;
        file.audio = media_audio(device_name, audio.sample_rate, audio.channels);
    }
    // Stays 0 by 0 for a file without video. That size is not used, because `fit` below becomes
    // `NoGraphics` in just that case.
    std::pair<std::uint32_t, std::uint32_t> content{};
    if (!probed->video_streams.empty()) {
        const auto& video = probed->video_streams.begin()->second;
        file.video = src::VideoSourceData{.device_name = device_name,
                                          .width = video.width,
                                          .height = video.height,
                                          .framerate = video.framerate,
                                          .mute = false,
                                          .muted_by_client_id = std::nullopt};
        content = {video.width, video.height};
    }
    // Must be decided before `file` is moved on the next line. Files ask for a layout as parent,
    // while browser and image sources pass false for it.
    const Fit fit = file.video ? Fit::InsideParent : Fit::NoGraphics;
    NewSource added{.source = std::move(file), .find_layout = true, .fit = fit, .content = content};
    co_return co_await add_source(call, std::move(added));
}

CommandSlice studio_commands() {
    // Static storage keeps the table alive after the return, as the slice refers to it. Two
    // handler names are overloaded; the function type that `task` expects picks the version taking
    // a `Call`. A new handler can be reached by name only once it has an entry here.
    static constexpr std::array kCommands{
        task("add_scene", &add_scene),
        task("add_nested_scene_source", &add_nested_scene_source),
        task("add_graphics_node", &add_graphics_node),
        task("add_placeholder_source", &add_placeholder_source),
        task("duplicate_source_node", &duplicate_source_node),
        task("get_studio_state", &get_studio_state),
        task("select_scene", &select_scene),
        task("set_node_active", &set_node_active),
        task("remove_source", &remove_source),
        task("remove_node", &remove_node),
        task("add_browser_source", &add_browser_source),
        task("add_image_source", &add_image_source),
        task("add_file_source", &add_file_source),
    };
    return kCommands;
}

}  // namespace app::commands::studio
