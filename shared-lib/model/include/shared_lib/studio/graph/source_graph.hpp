#pragma once

// The studio graph: every node and source of a studio in maps keyed by id,
// persisted maps (carried in the graph's JSON) and run-time maps (overlays the
// program makes while it runs, never written).
//
// Thread contract: plain data. The caller holds the studio state's read lock
// for lookups, queries and walks, its write lock for edits. Pointers handed
// out stay valid until the graph is next modified. The walks' child index is
// kept between walks and rebuilt by the first walk after a non-const access
// to a map; several readers may walk at once (the rebuild is guarded). An
// edit through a pointer from a non-const accessor belongs to that access: it
// is finished before the graph is next walked.
//
// Every lookup and listing consults the persisted map of a kind first and the
// run-time map second. The order inside one map is not defined; only the
// walk's sibling order is.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/graph/diffable.hpp"
#include "shared_lib/studio/graph/edit_counted_map.hpp"
#include "shared_lib/studio/node/node.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::studio::graph {

using node::Node;
using source::Source;

template <typename T>
using IdMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;
using NodeMap = EditCountedMap<Node>;
using SourceMap = EditCountedMap<Source>;

class ChildIndex;
using IdSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Ids of the participants whose role is guest: their sources are removed only
// on request.
using GuestClients = IdSet;

using NodeTransition = std::pair<std::string, state::Transition>;

// Whether only a direct request may remove the source (scenes, assigned
// placeholders, cameras, guests' media), never the pruning cascade.
bool requires_explicit_removal(const Source& source, const GuestClients& guests);

class SourceGraph {
public:
    NodeMap nodes;
    SourceMap sources;
    NodeMap dynamic_nodes;
    SourceMap dynamic_sources;

    // ---- construction -------------------------------------------------------
    static SourceGraph empty() { return {}; }
    // Each entry under a copy of its id; a later entry of the same id wins.
    static SourceGraph from_iter(std::vector<Source> sources, std::vector<Node> nodes);
    static SourceGraph from(Source source);
    static SourceGraph from_dynamic(std::vector<Source> sources, std::vector<Node> nodes);

    // ---- lookups --------------------------------------------------------------
    const Source* source_opt(std::string_view id) const;
    const Node* node_opt(std::string_view id) const;
    const Source* static_source_opt(std::string_view id) const;
    const Node* static_node_opt(std::string_view id) const;
    // `NotFound` "No source found" / "No node found" (logged) when absent.
    AppResult<const Source*> source(std::string_view id) const;
    AppResult<const Node*> node(std::string_view id) const;
    AppResult<Node*> node_mut(std::string_view id);
    AppResult<Source*> source_mut(std::string_view id);

    // Into the persisted map under a copy of its id; the run-time map is untouched.
    void upsert_node(Node node);
    // Inserts or replaces a persisted source; when the replaced source had
    // another size, the nodes that show it are rescaled to keep their
    // on-screen height (and width, or horizontal centre). A zero new width or
    // height rescales nothing.
    void upsert_source(Source source);

    // ---- merging, draining, listing ---------------------------------------------
    // Every entry of `other` into the same map here; equal keys are replaced.
    void extend(SourceGraph other);
    // As extend, returning the transitions to start for the inserted nodes: an
    // active node's show transition, an inactive node's hide transition at
    // progress 1 (it starts fully hidden). Persisted nodes' pairs first.
    std::vector<NodeTransition> insert_subgraph(SourceGraph other);
    static void insert_nodes(NodeMap& target, std::vector<NodeTransition>& transitions, NodeMap entries);
    std::vector<Node> drain_nodes();
    std::vector<Source> drain_sources();
    // (source keys, node keys), persisted before run-time.
    std::pair<std::vector<std::string>, std::vector<std::string>> ids() const;

    // Visits (key, node) of the persisted then the run-time node map.
    template <typename F>
    void for_each_node_entry(F&& f) const {
        for (const auto& [k, n] : nodes) f(k, n);
        for (const auto& [k, n] : dynamic_nodes) f(k, n);
    }
    template <typename F>
    void for_each_source(F&& f) const {
        for (const auto& [k, s] : sources) f(s);
        for (const auto& [k, s] : dynamic_sources) f(s);
    }

    // ---- queries ------------------------------------------------------------------
    template <typename Pred>
    std::vector<std::string> node_ids_by(Pred&& test) const {
        std::vector<std::string> ids;
        for_each_node_entry([&](const std::string&, const Node& n) {
            if (test(n)) ids.push_back(n.id);
        });
        return ids;
    }
    std::vector<std::string> child_node_ids(std::string_view source_id) const;
    std::vector<std::string> source_node_ids(std::string_view source_id) const;
    // A browser, devices, file or screen source with audio; else `NotFound`
    // "No source audio found".
    AppResult<std::pair<const Source*, const source::AudioSourceData*>> audio_source(std::string_view id) const;
    AppResult<std::pair<const Node*, const node::GraphicsNodeData*>> graphics_node(std::string_view id) const;
    AppResult<const source::TextSource*> text(std::string_view id) const;
    // By the scene's own id field; `NotFound` "Scene not found".
    AppResult<const source::SceneSource*> scene(std::string_view id) const;
    IdMap<source::SceneSource> scene_map() const;
    // The layout placed directly in the scene.
    std::optional<source::LayoutSource> layout(std::string_view scene_id) const;
    std::optional<std::pair<const Node*, const Source*>> active_banner(std::string_view source_id) const;
    std::optional<std::pair<const Node*, const Source*>> active_ticker(std::string_view source_id) const;
    // Nodes showing the source in walk order, nested scenes not entered.
    std::vector<std::string> source_node_ids_within_scene(std::string_view source_id, std::string_view scene_id) const;
    const source::DevicesSource* find_same_devices_source(std::string_view client_id, std::optional<bool> is_extra,
                                                          std::optional<std::string_view> video_device_name,
                                                          std::optional<std::string_view> audio_device_name) const;
    // A new node (not inserted) fitting the source inside the parent, aspect
    // kept, centred. A zero size on either side is refused.
    AppResult<Node> create_video_media_stream_node(const Source& source, std::string parent_source_id,
                                                   std::uint32_t sort_order) const;
    // Ids of each start node and everything below it, in walk order.
    std::vector<std::string> subtree_node_ids(const std::vector<std::string>& start_node_ids) const;

    // ---- removal and pruning ------------------------------------------------------
    bool is_prunable(std::string_view source_id, const GuestClients& guests) const;
    // Each returns what it took out as a graph (everything in its persisted maps).
    SourceGraph remove_source_subgraph(std::string_view source_id, const GuestClients& guests);
    SourceGraph remove_node_subgraph(std::string_view node_id, const GuestClients& guests);
    // Display-name and name-headline overlays of the devices sources of `clients`.
    SourceGraph remove_display_names(const IdSet& clients, const GuestClients& guests);

    // ---- guests -------------------------------------------------------------------
    // The guest's source takes the place of the placeholder linked to it.
    void join_guest(Source guest, std::optional<SourceGraph> subgraph);

    // ---- sort orders --------------------------------------------------------------
    // Below every child of the parent; absent when the parent is full.
    std::optional<std::uint32_t> get_next_node_sort_order(std::string_view parent_source_id) const;
    // Above every scene; absent when that would pass the top of the range.
    std::optional<std::uint32_t> get_next_scene_sort_order() const;
    AppResult<void> set_scene_sort_order(std::string_view scene_id, std::uint32_t sort_order);
    void rebalance_node_sort_order(std::string_view parent_source_id);
    void rebalance_scene_sort_order();

    // ---- typed accessors ----------------------------------------------------------
    AppResult<node::GraphicsNodeData*> graphics_node_mut(std::string_view node_id);
    AppResult<source::ScreenSource*> screen_mut(std::string_view id);
    AppResult<source::TextSource*> text_mut(std::string_view id);
    AppResult<source::ShapeSource*> shape_mut(std::string_view id);
    AppResult<source::FileSource*> file_mut(std::string_view id);
    AppResult<source::AudioSourceData*> audio_source_mut(std::string_view id);
    AppResult<source::VideoSourceData*> video_source_mut(std::string_view id);

    // ---- setters ------------------------------------------------------------------
    // Each stores `key` as the change key of what it edits. Values are checked
    // before anything changes: a setter that fails leaves the graph as it was.
    AppResult<void> set_node_alpha(std::string_view node_id, std::string key, float alpha);
    AppResult<void> set_node_lock_aspect_ratio(std::string_view node_id, std::string key, bool lock);
    AppResult<void> set_node_corner_radius(std::string_view node_id, std::string key,
                                           std::optional<node::CornerRadius> radius);
    AppResult<void> set_node_border(std::string_view node_id, std::string key,
                                    std::optional<node::GraphicsNodeBorder> border);
    AppResult<void> set_node_crop(std::string_view node_id, std::string key, node::Crop crop);
    // Returns the effects replaced.
    AppResult<std::vector<node::GraphicsEffect>> set_node_effects(std::string_view node_id, std::string key,
                                                                  std::vector<node::GraphicsEffect> effects);
    AppResult<void> set_node_transform(std::string_view node_id, std::string key, float x, float y, float scale_x,
                                       float scale_y, float rotation);
    AppResult<void> set_node_position(std::string_view node_id, std::string key, float x, float y);
    AppResult<void> set_node_name(std::string_view node_id, std::string key, std::string name);
    // The transition to play (its progress reset to 0), absent without graphics.
    AppResult<std::optional<NodeTransition>> set_node_active(std::string_view node_id, std::string key, bool active);
    // New scale about a point of the parent that stays in place. A source of
    // zero width or height has no pixel to keep the scale above: refused
    // unless a scale is 0 (then the scales are only stored).
    AppResult<void> set_node_scale(std::string_view node_id, std::string key, float origin_x, float origin_y,
                                   float scale_x, float scale_y);
    // New rotation; a node cut to a rectangle turns about that rectangle's
    // centre (it stays where it is in the parent) unless a scale is 0.
    AppResult<void> set_node_rotation(std::string_view node_id, std::string key, float rotation);
    // Points the node at another devices source, which must be in the graph.
    AppResult<void> change_node_device_source(std::string_view node_id, std::string key,
                                              std::optional<std::pair<std::uint32_t, std::uint32_t>> previous_size,
                                              const source::DevicesSource& devices);
    AppResult<void> set_source_name(std::string_view id, std::string key, std::string name);
    AppResult<const source::BrowserSource*> set_browser_url(std::string_view id, std::string key, std::string url);
    AppResult<const source::FileSource*> set_file_looping(std::string_view id, std::string key, bool looping);
    AppResult<const source::FileSource*> set_file_playback_state(std::string_view id, std::string key,
                                                                 source::PlaybackState state);
    AppResult<const source::FileSource*> set_file_restart_when_shown(std::string_view id, std::string key, bool flag);
    AppResult<const source::FileSource*> set_file_hide_when_done(std::string_view id, std::string key, bool flag);
    AppResult<void> set_screen_show_cursor(std::string_view id, std::string key, bool show);
    AppResult<void> set_screen_enable_audio(std::string_view id, std::string key, bool enable);
    AppResult<void> set_text_font_color(std::string_view id, std::string key, std::array<float, 4> color);
    AppResult<void> set_text_font_size(std::string_view id, std::string key, float font_size, std::uint32_t width,
                                       std::uint32_t height);
    AppResult<void> set_text_text(std::string_view id, std::string key, std::string text, std::uint32_t width,
                                  std::uint32_t height);
    AppResult<void> set_text_font_query(std::string_view id, std::string key, fonts::FontQuery query,
                                        std::uint32_t width, std::uint32_t height);
    AppResult<void> set_shape_color(std::string_view id, std::string key, std::array<float, 4> color);
    // Also gives the nodes that show the shape its corners (circle: 540).
    AppResult<void> set_shape_type(std::string_view id, std::string key, source::ShapeType type);
    // Returns the previous name.
    AppResult<source::LayoutName> set_layout(std::string_view id, std::string key, source::LayoutName name);
    AppResult<void> set_virtual_background(std::string key, std::string_view id,
                                           std::optional<source::VirtualBackgroundData> background);
    AppResult<void> set_audio_mute(std::string_view id, std::string key, bool mute,
                                   std::optional<std::string> muted_by_client_id);
    AppResult<void> set_audio_volume(std::string_view id, std::string key, double volume);
    AppResult<void> set_audio_echo_cancellation(std::string_view id, std::string key, bool flag);
    AppResult<void> set_audio_noise_suppression(std::string_view id, std::string key, bool flag);
    AppResult<void> set_audio_auto_gain_control(std::string_view id, std::string key, bool flag);
    AppResult<void> set_audio_source_mixer(std::string_view id, std::string key,
                                           std::set<media_types::AudioMixerId> mixers);
    // The diff of the source (as `updated`).
    AppResult<Diff> set_audio_device(std::string_view id, std::string key, std::string device_name,
                                     std::uint32_t sample_rate, std::uint32_t channels);
    AppResult<void> set_video_mute(std::string_view id, std::string key, bool mute,
                                   std::optional<std::string> muted_by_client_id);
    AppResult<Source> set_video_source_size(std::string_view id, std::string key, std::uint32_t width,
                                            std::uint32_t height);
    // The nodes that show the source (and its background avatar) keep their
    // displayed size.
    AppResult<void> set_camera_resolution(std::string_view id, std::string key, std::uint32_t width,
                                          std::uint32_t height);
    // Replaces the stored source of the same id, key included; the previous one.
    std::optional<Source> update_source_opt(Source source);
    AppResult<void> update_avatar_size(std::string_view source_id, std::uint32_t width, std::uint32_t height);

    debug::DebugForm debug_form() const;

    // ---- walks ----------------------------------------------------------------------
    // The children of every source in walk order with each node's own matrix,
    // current for the graph as it is now; shared by the walks until the next edit.
    std::shared_ptr<const ChildIndex> child_index() const;

private:
    // The kept child index. A copied or moved graph starts without one.
    struct IndexCache {
        IndexCache() = default;
        IndexCache(const IndexCache&) noexcept {}
        IndexCache& operator=(const IndexCache&) noexcept {
            index.reset();
            return *this;
        }

        std::mutex mutex;
        std::shared_ptr<ChildIndex> index;
        std::array<std::uint64_t, 4> built_at{};  // the maps' edit counts it was built from
    };

    std::array<std::uint64_t, 4> edit_counts() const;
    // A node found for an edit that leaves the index's structure alone (no
    // parent, source, sort order or graphics presence changes): found without
    // counting as an edit of the map. After an edit of its placement, call
    // `placement_changed`.
    Node* node_for_local_edit(std::string_view id);
    void placement_changed(const Node& node);
    // A node with graphics data found for a local edit, with its source's size.
    struct SizedGraphicsNode {
        Node* node;
        std::uint32_t width;
        std::uint32_t height;
    };
    AppResult<SizedGraphicsNode> sized_graphics_node(std::string_view node_id);
    // Stores checked graphics data and the key in the node; `moves`: the
    // node's own matrix may have changed.
    AppResult<void> commit_graphics(Node& node, node::GraphicsNodeData next, std::string key, bool moves);
    template <typename F>
    AppResult<void> edit_graphics(std::string_view id, std::string key, bool moves, F&& apply);

    mutable IndexCache index_cache_;

    // With `dry_run`, only checks that the update would succeed.
    AppResult<void> update_avatar_size_checked(std::string_view source_id, std::uint32_t width, std::uint32_t height,
                                               bool dry_run);
};

// The graph document {"nodes": {id: node}, "sources": {id: source}}: only the
// persisted maps travel; a read graph starts with empty run-time maps.
const json::RecordSpec<SourceGraph>& json_record(std::type_identity<SourceGraph>);

}  // namespace shared_lib::studio::graph
