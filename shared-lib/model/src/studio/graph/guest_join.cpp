/*
 * Puts a guest's source into the graph while keeping the nodes that show it at their displayed
 * size. `upsert_source` adds or replaces one source and rescales its nodes; `join_guest` builds on
 * it, then hands the nodes of a matching placeholder over to the guest and merges an optional
 * subgraph. Lookups try the persisted maps before the run-time ones.
 */
#include <cmath>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "studio/graph/graph_support.hpp"

namespace shared_lib::studio::graph {

namespace {

std::optional<std::string_view> client_of(const Source& s) {
    if (const auto* b = s.as<source::BrowserSource>()) return b->client_id;
    if (const auto* d = s.as<source::DevicesSource>()) return d->client_id;
    if (const auto* f = s.as<source::FileSource>()) return f->client_id;
    if (const auto* sc = s.as<source::ScreenSource>()) return sc->client_id;
    return std::nullopt;
}

std::string size_text(const std::optional<std::pair<float, float>>& size) {
    return debug::optional(size,
                           [](const auto& p) {
                               auto t = debug::DebugForm::tuple("");
                               t.item(debug::DebugForm::f32(p.first)).item(debug::DebugForm::f32(p.second));
                               return t;
                           })
        .compact();
}

template <typename Pred>
const Source* first_source(const SourceGraph& g, Pred&& pred) {
    // Persisted sources are searched first, so they win when both maps hold a match.
    for (const auto* map : {&g.sources, &g.dynamic_sources})
        for (const auto& [k, s] : *map)
            if (pred(s)) return &s;
    return nullptr;
}

}  // namespace

void SourceGraph::upsert_source(Source source) {
    const std::string id = source.id();
    const auto new_size = support::quiet_size(source);
    // Inserts a copy, so `source` is still intact for the exchange below when the id already
    // exists.
    auto [it, inserted] = sources.try_emplace(id, source);
    if (inserted) return;
    const Source previous = std::exchange(it->second, std::move(source));
    const auto old_size = support::quiet_size(previous);
    // Without both sizes there is no ratio to rescale by, so the nodes keep their values.
    if (!old_size || !new_size) return;
    for (const auto& node_id : source_node_ids(id)) {
        Node* n = support::find_in(nodes, dynamic_nodes, node_id);
        if (n && n->graphics) support::rescale_for_size(*n->graphics, *old_size, *new_size);
    }
}

void SourceGraph::join_guest(Source guest, std::optional<SourceGraph> subgraph) {
    const std::string id = guest.id();
    std::optional<std::string> earlier_devices;
    if (auto client = client_of(guest)) {
        // Must run before the guest is inserted; otherwise a guest that is itself a devices source
        // could be found as its own predecessor.
        if (const Source* d = first_source(*this, [&](const Source& s) {
                const auto* devices = s.as<source::DevicesSource>();
                return devices && devices->client_id == *client;
            }))
            earlier_devices = d->id();
    }
    upsert_source(std::move(guest));

    if (const Source* placeholder = first_source(*this, [&](const Source& s) {
            const auto* p = s.as<source::PlaceholderSource>();
            return p && p->link_id == id;
        })) {
        // Copied because the placeholder is erased further down while its id is still needed.
        const std::string placeholder_id = placeholder->id();
        const auto previous_size = support::quiet_size(*placeholder);
        // Looked up again in the graph because `guest` has been moved from.
        const Source* next = source_opt(id);
        const auto next_size = next ? support::quiet_size(*next) : std::nullopt;
        logging::debug(kIterLogTarget, "Redirecting nodes (prev size: {}), (next size: {})", size_text(previous_size),
                       size_text(next_size));
        for (auto* map : {&nodes, &dynamic_nodes}) {
            for (auto& [k, n] : *map) {
                if (n.source_id != placeholder_id) continue;
                n.source_id = id;
                // The node is redirected even when a size is unknown; only the rescaling is
                // skipped then.
                if (previous_size && next_size && n.graphics)
                    support::rescale_for_size(*n.graphics, *previous_size, *next_size);
            }
        }
        if (sources.erase(placeholder_id) == 0) dynamic_sources.erase(placeholder_id);
    }

    if (subgraph) {
        // The earlier devices source is dropped only when a subgraph comes to be merged; without
        // one it stays.
        if (earlier_devices && sources.erase(*earlier_devices) == 0) dynamic_sources.erase(*earlier_devices);
        extend(std::move(*subgraph));
    }
}

}  // namespace shared_lib::studio::graph
