/*
 * Works out and combines what changed between two studio states, as sets of ids for sources, nodes
 * and clients plus one flag for the settings. A full comparison walks both states, while two
 * shortcuts build a diff from a change that is already known, and diffs can then be folded into
 * one another. Records count as updated only when their change key differs, so an edit that leaves
 * the key alone does not show up here.
 */
#include "shared_lib/studio/state/studio_state_diff.hpp"

#include <cmath>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace shared_lib::studio::state {

namespace {

// Unites the three sets separately and cancels nothing: an id added in one diff and removed in the
// other ends up in both sets.
void merge(graph::Diff& into, graph::Diff other) {
    into.added.merge(other.added);
    into.removed.merge(other.removed);
    into.updated.merge(other.updated);
}

// Entries compared by id and change key; `id_of` gives the record's own id.
template <typename Map, typename IdOf, typename KeyOf>
graph::Diff diff_maps(const Map& before, const Map& after, IdOf id_of, KeyOf key_of) {
    graph::Diff d;
    for (const auto& [k, v] : after) {
        // Entries are matched by map key, but the id reported is the record's own. With before {a:
        // key 1, b: key 1} and after {a: key 2, c: key 1}, where ids equal map keys, c is added, a
        // is updated and b is removed.
        auto it = before.find(k);
        if (it == before.end())
            d.added.insert(std::string(id_of(v)));
        else if (key_of(it->second) != key_of(v))
            d.updated.insert(std::string(id_of(v)));
    }
    // Removed entries exist only in the old map, so they need a second pass and take their id from
    // the old record.
    for (const auto& [k, v] : before)
        if (!after.contains(k)) d.removed.insert(std::string(id_of(v)));
    return d;
}

// Channel by channel as floats: a NaN never equals anything.
bool same_color(const Color& a, const Color& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

void log_counts(std::string_view what, const graph::Diff& d) {
    logging::debug(kStudioLogTarget, "{} diff: added: {}, updated: {}, removed: {}", what, d.added.size(),
                   d.updated.size(), d.removed.size());
}

// Every alternative of the variant must have a `key`. The visitor takes the record by reference so
// that the returned view does not point into a copy.
std::string_view key_of_source(const source::Source& s) {
    return std::visit([](const auto& r) -> std::string_view { return r.key; }, s.variant());
}

}  // namespace

// The fields are listed by hand, so a new member of the settings or theme must be added here or
// its changes will not set settings_changed. A NaN colour channel makes settings differ even from
// themselves.
bool same_settings(const StudioSettings& a, const StudioSettings& b) {
    const Theme& ta = a.theme;
    const Theme& tb = b.theme;
    return a.display_names == b.display_names && a.display_name_headlines == b.display_name_headlines &&
           a.active_comment_id == b.active_comment_id && a.active_scene_id == b.active_scene_id &&
           ta.font_name == tb.font_name && same_color(ta.primary_color, tb.primary_color) &&
           ta.border.enabled == tb.border.enabled && ta.border.width == tb.border.width &&
           same_color(ta.border.color, tb.border.color) && ta.corner_radius == tb.corner_radius &&
           ta.apply_to_media == tb.apply_to_media && a.layouts == b.layouts && a.scene_transition == b.scene_transition;
}

// Marks every source and node of the subgraph as added, without checking whether a state already
// holds them.
StudioStateDiff StudioStateDiff::add(const graph::SourceGraph& subgraph) {
    StudioStateDiff d;
    subgraph.for_each_source([&](const source::Source& s) { d.sources.added.insert(s.id()); });
    subgraph.for_each_node_entry([&](const std::string&, const node::Node& n) { d.nodes.added.insert(n.id); });
    return d;
}

StudioStateDiff StudioStateDiff::update_nodes(std::string node_id) {
    StudioStateDiff d;
    d.nodes = graph::Diff::update(std::move(node_id));
    return d;
}

void StudioStateDiff::extend(StudioStateDiff other) {
    merge(sources, std::move(other.sources));
    merge(nodes, std::move(other.nodes));
    merge(clients, std::move(other.clients));
    // Once either diff has seen a settings change, the combined one keeps it.
    settings_changed = settings_changed || other.settings_changed;
}

StudioStateDiff StudioStateDiff::between(const StudioState& before, const StudioState& after) {
    StudioStateDiff d;
    d.sources = diff_maps(
        before.graph.sources, after.graph.sources, [](const source::Source& s) -> std::string_view { return s.id(); },
        key_of_source);
    d.nodes = diff_maps(
        before.graph.nodes, after.graph.nodes, [](const node::Node& n) -> std::string_view { return n.id; },
        [](const node::Node& n) -> std::string_view { return n.key; });
    d.clients = diff_maps(
        before.clients, after.clients, [](const Client& c) -> std::string_view { return c.id; },
        [](const Client& c) -> std::string_view { return c.key; });
    d.settings_changed = !same_settings(before.settings, after.settings);
    log_counts("Sources", d.sources);
    log_counts("Nodes", d.nodes);
    log_counts("Clients", d.clients);
    logging::debug(kStudioLogTarget, "Settings changed: {}", d.settings_changed);
    return d;
}

}  // namespace shared_lib::studio::state
