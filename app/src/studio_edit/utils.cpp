/*
 * Brings the engines into line with edits of the studio graph, and holds the shared steps for
 * inserting and removing parts of it. The studio is changed under the write lock, a diff records
 * what changed, and sync_resources turns that diff into lists under a read lock and gives them to
 * media streams, graphics and audio in turn. Insertions can also be sent to peers, in the order in
 * which they were applied. The rest finds free sort orders and refuses nodes that would make a
 * source contain itself.
 */
#include "app/studio_edit/utils.hpp"

#include <unordered_map>

#include "app/app_state.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/settings/audio_engine_settings.hpp"
#include "app/studio_edit/edit_frame.hpp"
#include "app/studio_edit/engines.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/state/studio_event.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::studio_edit::utils {

namespace asio = boost::asio;
namespace change = shared_lib::studio::state::change;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_graph_error;
using shared_lib::studio::source::SourceKind;

namespace {

// New browser and file sources play on the monitor, and so does every
// remote participant's media; removed sources stop.
AppResult<void> update_monitored(AppState& state, const std::vector<Source>& new_sources,
                                 const std::vector<Source>& removed_sources) {
    auto& settings = *state.audio_engine_settings;
    // One lock covers reading the record, changing it and storing it, so a change made by someone
    // else in between cannot be overwritten.
    auto lock = settings.model().get_lock();
    if (!lock) return std::unexpected(lock.error());
    auto record = (*lock)->get();
    if (!record) return std::unexpected(record.error());
    const std::string& client_id = settings.client_ids().client_id;
    for (const auto& source : new_sources) {
        // Sources without media have nothing to play. Of the others, a local camera, for example,
        // is not added: it is neither remote nor of the browser or file kind.
        if (!source.media()) continue;
        const auto kind = source.kind();
        if (source.is_remote(client_id) || kind == SourceKind::Browser || kind == SourceKind::File) {
            record->monitored_source_ids.insert(source.id());
        }
    }
    // Runs after the insertions, so an id found in both lists ends up not monitored.
    for (const auto& source : removed_sources) record->monitored_source_ids.erase(source.id());
    return (*lock)->set_versioned(*record);
}

// Collects copies of the records named in `added`, then those in `updated`. Ids that `lookup` no
// longer finds are left out, which happens if another edit removed them since the diff was made.
// An id in both sets gives two copies.
template <typename T, typename Lookup>
std::vector<T> look_up(const shared_lib::studio::graph::Diff& diff, Lookup&& lookup) {
    std::vector<T> found;
    for (const auto* ids : {&diff.added, &diff.updated}) {
        for (const auto& id : *ids) {
            if (const T* record = lookup(id)) found.push_back(*record);
        }
    }
    return found;
}

}  // namespace

// Call it after the edit has been applied and the write hold released, as it takes a read hold
// itself. Added and updated records are looked up in the studio, but removed ones must be handed
// in, since the graph no longer has them. The first failing step ends the call, and the steps
// before it stay done.
asio::awaitable<AppResult<void>> sync_resources(AppState& state, const StudioStateDiff& diff,
                                                std::vector<Source> removed_sources, std::vector<Node> removed_nodes,
                                                NodeTransitions first, NodeTransitions second, EditOrigin origin) {
    engines::SyncLists lists;
    lists.own_edit = origin == EditOrigin::Own;
    std::vector<Source> new_sources;
    {
        auto studio = co_await state.studio_state->read();
        const auto& graph = studio->graph;
        lists.lower_thirds = studio->lower_third_props();
        // Only added sources are gathered for the monitor settings. An updated one keeps its
        // present monitoring, so a source the user has silenced does not start again at each
        // update.
        for (const auto& id : diff.sources.added) {
            if (const auto* source = graph.source_opt(id)) new_sources.push_back(*source);
        }
        lists.sources = std::make_shared<const std::vector<Source>>(
            look_up<Source>(diff.sources, [&](const std::string& id) { return graph.source_opt(id); }));
        lists.nodes = std::make_shared<const std::vector<Node>>(
            look_up<Node>(diff.nodes, [&](const std::string& id) { return graph.node_opt(id); }));
        lists.clients = std::make_shared<const std::vector<shared_lib::studio::state::Client>>(
            look_up<shared_lib::studio::state::Client>(diff.clients, [&](const std::string& id) {
                const auto found = studio->clients.find(id);
                return found == studio->clients.end() ? nullptr : &found->second;
            }));
        std::vector<Node> scene_nodes;
        for (auto& item : shared_lib::studio::state::current_scene_nodes(*studio)) scene_nodes.push_back(*item.node);
        lists.current_scene_nodes = std::make_shared<const std::vector<Node>>(std::move(scene_nodes));
        // Clients go by id alone when removed, so unlike sources and nodes they need no records
        // from the caller.
        lists.removed_client_ids =
            std::make_shared<const std::set<std::string>>(diff.clients.removed.begin(), diff.clients.removed.end());
    }
    lists.removed_sources = std::make_shared<const std::vector<Source>>(std::move(removed_sources));
    lists.removed_nodes = std::make_shared<const std::vector<Node>>(std::move(removed_nodes));
    lists.first = std::move(first);
    lists.second = std::move(second);

    // Runs without the studio lock; the lists above are copies and shared pointers for that
    // reason. The media streams are waited for before the other engines are told.
    auto streams = co_await engines::sync_media_streams(state, lists);
    if (!streams) co_return std::unexpected(std::move(streams.error()));
    engines::sync_graphics(state, lists);
    // Must precede the read below: the audio engine is to get the monitored set with this edit's
    // new sources in it and the removed ones gone.
    if (auto stored = update_monitored(state, new_sources, *lists.removed_sources); !stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    auto monitored = state.audio_engine_settings->get_monitor_source_ids();
    if (!monitored) co_return std::unexpected(std::move(monitored.error()));
    engines::sync_audio(state, lists, std::make_shared<const std::set<std::string>>(std::move(*monitored)));
    co_return AppResult<void>{};
}

// Adds `subgraph` to the studio, then brings the engines up to date if `sync` is set and tells
// peers if `send` is. The diff is taken first because the subgraph is moved into the studio later.
// Without `sync`, the caller's transitions and those of the layout are not used.
asio::awaitable<AppResult<void>> insert_subgraph(NodeTransitions transitions, AppState& state, SourceGraph subgraph,
                                                 bool sync, bool send) {
    auto diff = StudioStateDiff::add(subgraph);
    std::optional<StateChange> sent;
    // An empty subgraph is not sent, as it would change nothing for peers.
    if (send && (!subgraph.nodes.empty() || !subgraph.sources.empty())) {
        // Built before the insertion: a subgraph peers could not read is refused while nothing has changed.
        auto built = build_change(change::AddSubgraph{.subgraph = subgraph, .layout = std::nullopt});
        if (!built) co_return std::unexpected(std::move(built.error()));
        sent = std::move(*built);
    }
    std::optional<shared_lib::studio::state::LayoutChange> layout;
    NodeTransitions layout_transitions;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        std::tie(layout, layout_transitions) = studio->insert_subgraph(std::move(subgraph));
        // Reserved under the same write hold as the insertion, so a later edit cannot get ahead of
        // this change while the engines are being synchronised.
        if (sent) ticket.emplace(reserve_change(state, studio));
    }
    if (sync) {
        // The layout's own transitions come first and the caller's after them. They travel as node
        // transitions, in the second list; the first one stays empty.
        layout_transitions.insert(layout_transitions.end(), std::make_move_iterator(transitions.begin()),
                                  std::make_move_iterator(transitions.end()));
        NodeTransitions second = std::move(layout_transitions);
        std::vector<Source> no_sources;
        std::vector<Node> no_nodes;
        NodeTransitions first;
        auto synced = co_await sync_resources(state, diff, std::move(no_sources), std::move(no_nodes), std::move(first),
                                              std::move(second), EditOrigin::Own);
        // The insertion stands either way; the error has been logged where it was made.
        (void)synced;
    }
    if (sent) {
        // The layout change is known only once the insertion has run, so the message built earlier
        // is completed here. `ticket` holds a value whenever `sent` does, which makes the
        // dereference below valid.
        std::get<change::AddSubgraph>(sent->value).layout = std::move(layout);
        std::move(*ticket).send(std::move(*sent));
    }
    co_return AppResult<void>{};
}

// Tells the engines about sources and nodes already taken out of the studio graph. It neither
// changes the graph nor sends anything to peers. The diff has only its removed sets filled, so the
// lookups for added and updated records in sync_resources find nothing.
asio::awaitable<AppResult<void>> remove_graph_resources(NodeTransitions transitions, AppState& state,
                                                        const SourceGraph& removed, EditOrigin origin) {
    StudioStateDiff diff;
    std::vector<Source> removed_sources;
    std::vector<Node> removed_nodes;
    removed.for_each_source([&](const Source& source) {
        diff.sources.removed.insert(source.id());
        removed_sources.push_back(source);
    });
    removed.for_each_node_entry([&](const std::string&, const Node& node) {
        diff.nodes.removed.insert(node.id);
        removed_nodes.push_back(node);
    });
    NodeTransitions first;
    co_return co_await sync_resources(state, diff, std::move(removed_sources), std::move(removed_nodes),
                                      std::move(first), std::move(transitions), origin);
}

// Picks the source a new node should hang from, and a sort order below it. The parent is the
// active scene or, if `find_layout` is set, the first layout source met on the way down from it; a
// scene without a layout stays the parent.
asio::awaitable<AppResult<std::pair<std::string, std::uint32_t>>> get_parent_source_id_and_next_sort_order(
    AppState& state, bool find_layout) {
    std::string parent;
    {
        auto studio = co_await state.studio_state->read();
        parent = studio->settings.active_scene_id;
        if (find_layout) {
            for (auto& item : shared_lib::studio::graph::iterate_from_source(studio->graph, parent)) {
                if (item.source->kind() == SourceKind::Layout) {
                    parent = item.source->id();
                    // Leaving at once matters, because `parent` was the start of this walk and has
                    // just been overwritten.
                    break;
                }
            }
        }
    }
    // A copy is passed on, as `parent` is still needed for the result. The read hold above has
    // ended by now, which it must: the next call may need the write hold.
    std::string asked = parent;
    auto sort_order = co_await get_next_node_sort_order(state, std::move(asked));
    if (!sort_order) co_return std::unexpected(std::move(sort_order.error()));
    co_return std::pair{std::move(parent), *sort_order};
}

// Usually answered under a read hold. Only if the graph has no free order left are the nodes
// re-spaced under the write hold and the question asked again; a second empty answer is an error.
asio::awaitable<AppResult<std::uint32_t>> get_next_node_sort_order(AppState& state, std::string parent_source_id) {
    {
        auto studio = co_await state.studio_state->read();
        if (auto next = studio->graph.get_next_node_sort_order(parent_source_id)) co_return *next;
    }
    // The write hold is kept for the second query, so no edit comes between.
    auto studio = co_await state.studio_state->write();
    studio->graph.rebalance_node_sort_order(parent_source_id);
    // Sent while the write hold lasts, so peers re-space their nodes at the same point among the
    // edits. It goes out even if the second query then fails.
    send_change(state, studio, StateChange(change::RebalanceNodeSortOrder{.parent_source_id = parent_source_id}));
    if (auto next = studio->graph.get_next_node_sort_order(parent_source_id)) co_return *next;
    co_return std::unexpected(
        create_graph_error(ErrorCode::Error, "Cannot get next node sort order, graph might be full"));
}

// Works like get_next_node_sort_order, for the scenes themselves: a cheap try under a read hold,
// then re-spacing under the write hold and a second try.
asio::awaitable<AppResult<std::uint32_t>> get_next_scene_sort_order(AppState& state) {
    {
        auto studio = co_await state.studio_state->read();
        if (auto next = studio->graph.get_next_scene_sort_order()) co_return *next;
    }
    auto studio = co_await state.studio_state->write();
    studio->graph.rebalance_scene_sort_order();
    // Peers re-space their scenes too, or the orders of the studios drift apart.
    send_change(state, studio, StateChange(change::RebalanceSceneSortOrder{}));
    if (auto next = studio->graph.get_next_scene_sort_order()) co_return *next;
    co_return std::unexpected(
        create_graph_error(ErrorCode::Error, "Cannot get next scene sort order, graph might be full"));
}

// Tests whether `source_id` may be shown inside `parent_source_id` by walking down from the source
// through everything it shows. Reaching the parent means the new node would close a loop. If A
// already shows B, putting A into B starts at A, finds B and is refused. A source placed in itself
// is refused at the first step. The nodes of `addition` count as if already inserted, so a loop
// that closes only through them is found too.
AppResult<void> refuse_cycle(const SourceGraph& graph, const SourceGraph& addition, std::string_view source_id,
                             std::string_view parent_source_id) {
    // Which sources each source shows, over both graphs and both maps.
    std::unordered_map<std::string_view, std::vector<std::string_view>> shows;
    const auto add = [&](const std::string&, const Node& node) {
        shows[node.parent_source_id].push_back(node.source_id);
    };
    graph.for_each_node_entry(add);
    addition.for_each_node_entry(add);
    std::vector<std::string_view> pending{source_id};
    // The map and the lists hold views into the ids of the two graphs and the arguments, so none
    // of these may change during the walk.
    std::unordered_set<std::string_view> seen;
    while (!pending.empty()) {
        const auto current = pending.back();
        pending.pop_back();
        if (current == parent_source_id) return std::unexpected(create_graph_error(ErrorCode::Error, "Cycle detected"));
        // A source shown in several places is expanded once. This also ends the walk if the graphs
        // already contain a loop that does not pass through the parent.
        if (!seen.insert(current).second) continue;
        if (const auto found = shows.find(current); found != shows.end()) {
            pending.insert(pending.end(), found->second.begin(), found->second.end());
        }
    }
    return {};
}

}  // namespace app::studio_edit::utils
