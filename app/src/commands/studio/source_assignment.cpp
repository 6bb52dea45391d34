/*
 * Re-points nodes from one source to another, to a newly made placeholder, or, when a source is
 * unassigned, to placeholders the studio makes. Each handler supplies an edit that returns a
 * record of the nodes it changed, what it removed and added, and the change to send. One shared
 * runner applies the edit to a staged copy, checks it for cycles and commits it. Still under the
 * write lock it publishes the state, turns the record into a diff and sends the change; the
 * engines follow once the lock is released.
 */
#include "app/commands/studio/source_assignment.hpp"

#include <array>
#include <functional>

#include "app/app_state.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

namespace {

// What one assignment did to the studio, and the change that repeats it.
struct Assigned {
    // The nodes that now show a different source. They are the starting points of both the cycle
    // check and the set of nodes reported as updated.
    std::vector<std::string> changed_nodes;
    // What the edit took out of the graph, owned here because the studio no longer holds it once
    // the edit is committed.
    SourceGraph removed;
    // Stays empty when the edit only points at a source the studio already had.
    std::vector<std::string> added_sources;
    StateChange change;
};

// A re-pointed node's scales are divided by its new source's sides.
AppResult<void> refuse_zero_size(const Source& source) {
    // Only a known size with a zero side is refused: 1920 by 0 fails, while a source that reports
    // no size passes.
    const auto size = source.size();
    if (size && (size->first == 0 || size->second == 0)) {
        return std::unexpected(
            create_graph_error(ErrorCode::InvalidType, "Cannot place a source of zero width or height", source.id()));
    }
    return {};
}

// The studio was acyclic before the edit, so a new cycle runs through a
// re-pointed node: its new source must not contain the node's parent.
AppResult<void> refuse_cycles(const SourceGraph& graph, const std::vector<std::string>& changed_nodes) {
    // The staged graph already contains any new source, so there are no additions to pass
    // separately.
    const SourceGraph nothing_added;
    for (const auto& id : changed_nodes) {
        const Node* node = graph.node_opt(id);
        // A node that is no longer in the graph has no edge that could close a cycle.
        if (!node) continue;
        // For example, a node inside scene A is pointed at scene B, and B holds a node that shows
        // A. A would then contain B and B contain A, so the edit is refused.
        if (auto acyclic = utils::refuse_cycle(graph, nothing_added, node->source_id, node->parent_source_id);
            !acyclic) {
            return acyclic;
        }
    }
    return {};
}

// Runs the edit on a copy of the studio that replaces it only when every
// check has passed, then publishes, sends and brings the engines in line.
asio::awaitable<Reply> run_assignment(Call& call, std::function<AppResult<Assigned>(StudioState&)> edit) {
    auto& state = *call.state;
    StudioStateDiff diff;
    std::vector<Source> removed_sources;
    std::vector<Node> removed_nodes;
    {
        // The write lock spans the copy, the checks and the move back. Released in between, an
        // edit made by someone else would be overwritten by the staged copy.
        auto studio = co_await state.studio_state->write();
        StudioState staged = *studio;
        auto assigned = edit(staged);
        if (!assigned) co_return Reply::error(assigned.error());
        if (auto acyclic = refuse_cycles(staged.graph, assigned->changed_nodes); !acyclic) {
            co_return Reply::error(acyclic.error());
        }
        *studio = std::move(staged);
        emit_studio_state(call.app, *studio);
        // What a re-pointed node shows changes everything beneath it, so its whole subtree counts
        // as updated and not just the node.
        for (auto& id : studio->graph.subtree_node_ids(assigned->changed_nodes))
            diff.nodes.updated.insert(std::move(id));
        diff.sources.added.insert(assigned->added_sources.begin(), assigned->added_sources.end());
        // The ids have to be read before the two drains below empty the removed graph.
        auto [source_ids, node_ids] = assigned->removed.ids();
        diff.sources.removed.insert(source_ids.begin(), source_ids.end());
        diff.nodes.removed.insert(node_ids.begin(), node_ids.end());
        removed_sources = assigned->removed.drain_sources();
        removed_nodes = assigned->removed.drain_nodes();
        // Sent under the edit's hold: the peers take the edits in the order
        // this studio made them, and take this one whatever the engines answer.
        send_change(state, studio, std::move(assigned->change));
    }
    // Both stay empty, as an assignment asks for no transitions.
    shared_lib::studio::state::NodeTransitions first;
    shared_lib::studio::state::NodeTransitions second;
    // By now the edit is committed and sent. An engine error is reported to the caller but rolls
    // nothing back.
    auto synced = co_await utils::sync_resources(state, diff, std::move(removed_sources), std::move(removed_nodes),
                                                 std::move(first), std::move(second), utils::EditOrigin::Own);
    co_return synced ? Reply::null() : Reply::error(synced.error());
}

}  // namespace

asio::awaitable<Reply> assign_source(Call& call) {
    auto args = read_args<std::string, std::string, bool, std::optional<std::string>>(
        call, "prevSourceId", "nextSourceId", "swap", "sceneId");
    if (!args) co_return Reply::text(args.error());
    auto& [prev_id, next_id, swap, scene_id] = *args;

    // The lambda borrows the parsed arguments by reference; they live in this coroutine's frame,
    // which waits until the runner is done.
    co_return co_await run_assignment(call, [&](StudioState& studio) -> AppResult<Assigned> {
        auto prev = studio.graph.source(prev_id);
        if (!prev) return std::unexpected(std::move(prev.error()));
        auto next = studio.graph.source(next_id);
        if (!next) return std::unexpected(std::move(next.error()));
        if (auto sized = refuse_zero_size(**next); !sized) return std::unexpected(std::move(sized.error()));
        // A swap also gives the nodes of the next source the previous one, so that one needs sides
        // to divide by as well.
        if (swap) {
            if (auto sized = refuse_zero_size(**prev); !sized) return std::unexpected(std::move(sized.error()));
        }
        auto sent = build_change(change::AssignSource{
            .prev_source_id = prev_id, .next_source_id = next_id, .swap = swap, .scene_id = scene_id});
        if (!sent) return std::unexpected(std::move(sent.error()));
        auto result = studio.assign_source(prev_id, next_id, swap, scene_id);
        if (!result) return std::unexpected(std::move(result.error()));
        return Assigned{.changed_nodes = std::move(result->node_ids),
                        .removed = std::move(result->removed_graph),
                        .added_sources = {},
                        .change = std::move(*sent)};
    });
}

asio::awaitable<Reply> assign_source_to_new_placeholder(Call& call) {
    auto args =
        read_args<std::string, std::string, std::optional<std::string>, std::string, std::optional<std::string>>(
            call, "prevSourceId", "name", "headline", "linkId", "sceneId");
    if (!args) co_return Reply::text(args.error());
    auto& [prev_id, name, headline, link_id, scene_id] = *args;

    // Made once, before the edit, so that the studio and the change receive the same source with
    // the same random id and key.
    Source placeholder = src::PlaceholderSource{.id = random_id(),
                                                .key = random_id(),
                                                .name = std::move(name),
                                                .headline = std::move(headline),
                                                .link_id = std::move(link_id),
                                                .assigned = true};
    co_return co_await run_assignment(call, [&](StudioState& studio) -> AppResult<Assigned> {
        auto sent = build_change(change::AssignSourceToNewPlaceholder{
            .prev_source_id = prev_id, .placeholder = placeholder, .scene_id = scene_id});
        if (!sent) return std::unexpected(std::move(sent.error()));
        const std::string placeholder_id = placeholder.id();
        auto result = studio.assign_source_to_new_placeholder(prev_id, placeholder, scene_id);
        if (!result) return std::unexpected(std::move(result.error()));
        return Assigned{.changed_nodes = std::move(result->node_ids),
                        .removed = std::move(result->removed_graph),
                        .added_sources = {placeholder_id},
                        .change = std::move(*sent)};
    });
}

// Here the change is built after the edit, the reverse of the two assignments above, because the
// placeholders it must carry exist only once the studio has made them.
asio::awaitable<Reply> unassign_source(Call& call) {
    auto args = read_args<std::string, std::optional<std::string>>(call, "id", "sceneId");
    if (!args) co_return Reply::text(args.error());
    auto& [id, scene_id] = *args;

    co_return co_await run_assignment(call, [&](StudioState& studio) -> AppResult<Assigned> {
        auto result = studio.unassign_source(id, scene_id, {});
        if (!result) return std::unexpected(std::move(result.error()));
        Assigned assigned;
        // Ids are collected first, since the placeholders themselves are moved into the change
        // just below.
        for (const auto& made : result->placeholders) {
            assigned.changed_nodes.push_back(made.node_id);
            assigned.added_sources.push_back(made.source.id());
        }
        auto sent = build_change(
            change::UnassignSource{.id = id, .scene_id = scene_id, .placeholders = std::move(result->placeholders)});
        // The edit has already run at this point, but only on the staged copy, so returning an
        // error leaves the live studio as it was.
        if (!sent) return std::unexpected(std::move(sent.error()));
        assigned.removed = std::move(result->removed_graph);
        assigned.change = std::move(*sent);
        return assigned;
    });
}

CommandSlice source_assignment_commands() {
    static constexpr std::array kCommands{
        task("assign_source", &assign_source),
        task("assign_source_to_new_placeholder", &assign_source_to_new_placeholder),
        task("unassign_source", &unassign_source),
    };
    return kCommands;
}

}  // namespace app::commands::studio
