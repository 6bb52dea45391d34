#include "shared_lib/studio/state/studio_event.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>
#include <nlohmann/json.hpp>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/graph/render_walk.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"
#include "shared_lib/studio/source/layout_slots.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"

namespace shared_lib::studio::state {

using errors::ErrorCode;
using errors::application::create_graph_error;
using graph::FilterDecision;

namespace {

// The event is a tagged record of one kind; its "studio" is the studio's own
// JSON form.
void write_event(json::Writer& w, const StudioState& s, const std::vector<graph::SourceNode>& active) {
    w.begin_object();
    w.key("type");
    w.string("studioState");
    w.key("studio");
    json::write(w, s);
    w.key("activeSourceNodes");
    json::write(w, active);
    w.end_object();
}

std::string write_text(const StudioState& s, const std::vector<graph::SourceNode>& active, json::F32Form form) {
    std::string out;
    // One allocation for the usual record sizes instead of a dozen regrowths.
    out.reserve(512 * (s.graph.nodes.size() + s.graph.sources.size() + 2 * active.size()) + 4096);
    json::Writer w(out, json::NonFinite::WriteNull, form);
    write_event(w, s, active);
    return out;
}

}  // namespace

std::vector<graph::SourceNode> active_source_nodes(const StudioState& studio) {
    using Filter = graph::NodeFilter<graph::NoExt>;
    Filter filter([](const graph::IterNode<graph::NoExt>& item) {
        switch (item.source->kind()) {
            case source::SourceKind::Banner:
            case source::SourceKind::Comment:
            case source::SourceKind::Scene: return FilterDecision::YieldOnly;
            default: return FilterDecision::YieldAndDescend;
        }
    });
    auto walk = graph::NodeIter<graph::SourceGraph, graph::NoExt, Filter>::from_source(
        studio.graph, studio.settings.active_scene_id, std::nullopt, std::move(filter));
    // A layout's children stand where its slots put them, as the render walk
    // draws them, not where their own graphics data would; what they carry
    // (name tags, avatars) moves with them. Slots are handed out in the walk's
    // order, the one the render walk visits them in.
    struct Placed {
        source::Layout layout;
        graph::Mat4 transform;  // the layout's own, as placed here
    };
    std::unordered_map<std::string, Placed> layouts;
    const auto absent = studio.absent_owner();
    // By path link: what turns a node's plain transform into its placed one.
    std::unordered_map<std::uint32_t, graph::Mat4> moved;
    // A camera's name tag stands where the render walk puts it, fitted to
    // the camera as drawn, not at its own graphics data, which are laid out
    // for a 1920 x 1080 picture and would put it off a smaller camera (and
    // off the canvas). By the camera's path link.
    struct Camera {
        std::string client_id;
        float scale_x, scale_y, width, height;
        graph::Mat4 transform;  // as placed here
        std::optional<float> headline_y;
    };
    std::unordered_map<std::uint32_t, Camera> cameras;
    std::vector<graph::SourceNode> out;
    for (auto& item : walk) {
        const graph::Mat4 plain = item.accumulator.transform;
        graph::Mat4 placed = plain;
        const auto parent =
            item.path_links ? item.path_links->links.at(item.path_link).parent : graph::PathLinks::kNoLink;
        if (auto carried = moved.find(parent); carried != moved.end()) placed = carried->second * plain;
        // A child the layout has no place for (or that has no size to place,
        // or whose owner is not in the studio) is not drawn at all: it gets
        // no outline either.
        bool drawn = true;
        std::optional<std::pair<float, float>> slot_scale;
        if (auto it = layouts.find(item.node->parent_source_id); it != layouts.end() && item.node->active) {
            const auto size = item.source->picture_size();
            const auto slot = absent(*item.source) ? std::nullopt : it->second.layout.pop_slot(*item.source);
            if (slot && size && size->first && size->second) {
                const auto at = graph::slot_placement(it->second.layout, *slot, static_cast<float>(size->first),
                                                      static_cast<float>(size->second));
                placed = it->second.transform * node::node_transform(size->first, size->second, node::CropStretch{},
                                                                     at.x, at.y, 0.0f, at.scale_x, at.scale_y);
                slot_scale = {at.scale_x, at.scale_y};
            } else {
                drawn = false;
            }
        }
        if (auto camera = cameras.find(parent); camera != cameras.end() && item.node->graphics) {
            auto& c = camera->second;
            const bool headline = item.node->source_id == "name_headline_" + c.client_id;
            const auto size = item.source->picture_size();
            if (size && size->first && size->second &&
                (headline || item.node->source_id == "display_name_" + c.client_id)) {
                const auto at =
                    graph::tag_placement(headline, static_cast<float>(size->first), static_cast<float>(size->second),
                                         c.scale_x, c.scale_y, c.width, c.height, c.headline_y);
                if (headline) c.headline_y = at.y;
                placed =
                    c.transform * node::node_transform(size->first, size->second, item.node->graphics->crop, at.x, at.y,
                                                       item.node->graphics->rotation, at.scale_x, at.scale_y);
                drawn = drawn && at.shown;
            }
        }
        if (const auto* devices = item.source->as<source::DevicesSource>(); devices && item.path_links) {
            const auto size = item.source->picture_size();
            // Its scale as drawn: a layout's slot stretches it over the slot.
            const auto [sx, sy] = slot_scale.value_or(std::pair{item.accumulator.scale_x, item.accumulator.scale_y});
            if (size && size->first && size->second && item.node->graphics)
                cameras.insert_or_assign(item.path_link,
                                         Camera{devices->client_id, sx, sy, static_cast<float>(size->first),
                                                static_cast<float>(size->second), placed, std::nullopt});
        }
        if (placed != plain && item.path_links) moved[item.path_link] = placed * glm::inverse(plain);
        if (const auto* layout = item.source->as<source::LayoutSource>())
            layouts.insert_or_assign(layout->id, Placed{graph::layout_for(studio.graph, *layout, absent), placed});
        out.push_back(
            graph::SourceNode{*item.node, *item.source,
                              drawn ? graph::source_node_rect(*item.node, *item.source, placed) : std::nullopt});
    }
    return out;
}

graph::NodeIter<graph::SourceGraph> current_scene_nodes(const StudioState& studio) {
    return graph::iterate_from_source(studio.graph, studio.settings.active_scene_id);
}

std::vector<graph::SourceNode> delta_scene_media_stream_source_nodes(const StudioState& studio,
                                                                     std::string_view scene_id) {
    std::vector<graph::SourceNode> out;
    for (auto& item : graph::iterate_from_source(studio.graph, scene_id)) out.push_back(item.to_source_node());
    return out;
}

AppResult<const source::SceneSource*> active_scene(const StudioState& studio) {
    auto s = studio.graph.source(studio.settings.active_scene_id);
    if (!s) return std::unexpected(std::move(s.error()));
    if (const auto* scene = (*s)->as<source::SceneSource>()) return scene;
    return std::unexpected(create_graph_error(ErrorCode::InvalidType, "Active scene source is not a scene",
                                              studio.settings.active_scene_id));
}

std::string to_json_text(const StudioEvent& event) {
    return write_text(event.studio, event.active_source_nodes, json::F32Form::Shortest);
}

nlohmann::json to_json_value(const StudioEvent& event) {
    return nlohmann::json::parse(write_text(event.studio, event.active_source_nodes, json::F32Form::Widened));
}

void emit_studio_state(EventBus& bus, const StudioState& studio) {
    // Written straight from the locked state: the text is the event's own
    // copy, so copying the studio first would change nothing it carries.
    std::string text = write_text(studio, active_source_nodes(studio), json::F32Form::Shortest);
    if (auto ok = bus.emit(kStudioEventName, std::move(text)); !ok)
        logging::error(kStudioLogTarget, "Failed to emit studio event");
}

}  // namespace shared_lib::studio::state
