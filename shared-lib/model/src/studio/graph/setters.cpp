/*
 * Implements the setters that edit a graph's nodes and sources in place, most of them storing the
 * caller's key on the record they change. Source setters mainly go through edit_kind, edit_audio
 * or edit_video, which find the record, apply a small lambda and store the key. Graphics setters
 * mostly edit a copy of the node's graphics data and pass it to commit_graphics, which checks it
 * before storing. Edits that reach several records, such as a new camera resolution, run their
 * checks first and write afterwards. Failures are returned as AppResult errors.
 */
#include <cmath>
#include <initializer_list>

#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>
#include <glm/vec4.hpp>

#include "shared_lib/studio/graph/source_graph.hpp"
#include "studio/graph/graph_support.hpp"

namespace shared_lib::studio::graph {

using errors::application::create_graph_error;
using node::GraphicsNodeData;
using node::Mat4;

namespace {

// Pairs a value with the name used for it in the error text. Floats widen to double here, which
// keeps infinities and NaN as they are.
struct Named {
    std::string_view key;
    double value;
};

// Refuses the first value that is not finite, naming it.
AppResult<void> require_finite(std::string_view id, std::initializer_list<Named> values) {
    for (const auto& v : values)
        if (!std::isfinite(v.value))
            return std::unexpected(create_graph_error(
                ErrorCode::InvalidType, "Non-finite value for `" + std::string(v.key) + "`", std::string(id)));
    return {};
}

// Guards the divisions by these sizes in the callers, where a zero would give infinite or NaN
// scales.
AppResult<void> require_non_zero_size(std::string_view id, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0)
        return std::unexpected(create_graph_error(ErrorCode::Error, "Size must not be zero", std::string(id)));
    return {};
}

template <typename R>
AppResult<R*> kind_mut(SourceGraph& g, std::string_view id, std::string_view wrong_kind) {
    // Two failures are kept apart: an unknown id passes on the error from source_mut, while a
    // record of another kind gives InvalidType with the caller's wording.
    auto s = g.source_mut(id);
    if (!s) return std::unexpected(s.error());
    if (auto* r = (*s)->as<R>()) return r;
    return std::unexpected(create_graph_error(ErrorCode::InvalidType, wrong_kind, std::string(id)));
}

AppError not_a_graphics_node(std::string_view id) {
    return create_graph_error(ErrorCode::InvalidType, "Node is not a graphics node", std::string(id));
}

// Finds a record of one kind, stores the key and applies the edit.
template <typename R, typename F>
auto edit_kind(SourceGraph& g, std::string_view id, std::string key, std::string_view wrong_kind, F&& apply)
    -> AppResult<const R*> {
    // The lookup comes before both writes, so a wrong id or kind leaves the record and its old key
    // as they were. On success the result points at the stored record, not at a copy.
    auto r = kind_mut<R>(g, id, wrong_kind);
    if (!r) return std::unexpected(r.error());
    (*r)->key = std::move(key);
    apply(**r);
    return *r;
}

template <typename F>
AppResult<void> edit_audio(SourceGraph& g, std::string_view id, std::string key, F&& apply) {
    // The audio block and the key belong to the same source but are reached by two lookups. The
    // second result is dereferenced untested, relying on source_mut finding the id that
    // audio_source_mut has just found.
    auto audio = g.audio_source_mut(id);
    if (!audio) return std::unexpected(audio.error());
    apply(**audio);
    (*g.source_mut(id))->set_key(std::move(key));
    return {};
}

template <typename F>
AppResult<void> edit_video(SourceGraph& g, std::string_view id, std::string key, F&& apply) {
    // Works like edit_audio: the video lookup is the only test, and a source without video data
    // fails before the lambda runs or the key changes.
    auto video = g.video_source_mut(id);
    if (!video) return std::unexpected(video.error());
    apply(**video);
    (*g.source_mut(id))->set_key(std::move(key));
    return {};
}

// The new scales (and x) of a node when its source's size goes from (w0, h0)
// to (w, h): displayed height kept; width too, or the horizontal centre when
// the scales are equal.
void follow_size(GraphicsNodeData& g, float w0, float h0, float w, float h) {
    // Both old scales are copied first, because the fields are overwritten below while the old
    // values are still needed.
    const float sx = g.scale_x;
    const float sy = g.scale_y;
    // Going from 1920x1080 to 1280x720 at scale_y 0.5, the displayed height is 540. The new
    // scale_y is 0.5 * 1080 / 720 = 0.75, and 720 * 0.75 is 540 again.
    g.scale_y = sy * (h0 / h);
    // The comparison is exact, so scales that differ by even a rounding step are treated as a
    // deliberate stretch and keep their displayed width.
    if (sx != sy) {
        g.scale_x = sx * (w0 / w);
    } else {
        // Equal scales stay equal, so the displayed width may change. From 1920x1080 at 0.5 to
        // 960x720, both scales become 0.75 and the width goes from 960 to 720; x then moves by
        // (960 - 720) * 0.5 = 120, which keeps the centre in place.
        g.scale_x = g.scale_y;
        g.x += (sx * w0 - g.scale_y * w) * 0.5f;
    }
}

}  // namespace

// Validates the edited copy of a node's graphics data, then stores it and the
// key. `moves`: the edit may change the node's own matrix.
template <typename F>
AppResult<void> SourceGraph::edit_graphics(std::string_view id, std::string key, bool moves, F&& apply) {
    // A miss comes back as a null pointer without a reason, so the error to return is taken from
    // node() for the same id.
    Node* n = node_for_local_edit(id);
    if (!n) return std::unexpected(node(id).error());
    if (!n->graphics) return std::unexpected(not_a_graphics_node(id));
    // The lambda works on a copy, so a rejected edit leaves both the graphics data and the key
    // untouched.
    GraphicsNodeData next = *n->graphics;
    apply(next);
    return commit_graphics(*n, std::move(next), std::move(key), moves);
}

// Requires node.graphics to hold a value, since it is assigned through without a test. The callers
// check this beforehand, in edit_graphics or sized_graphics_node.
AppResult<void> SourceGraph::commit_graphics(Node& node, GraphicsNodeData next, std::string key, bool moves) {
    if (auto ok = next.check_finite(node.id); !ok) return ok;
    *node.graphics = std::move(next);
    node.key = std::move(key);
    // Runs after the new data is in the node, so placement_changed is given the node in its final
    // state.
    if (moves) placement_changed(node);
    return {};
}

// ---- typed accessors ------------------------------------------------------------

AppResult<node::GraphicsNodeData*> SourceGraph::graphics_node_mut(std::string_view node_id) {
    auto n = node_mut(node_id);
    if (!n) return std::unexpected(n.error());
    if (!(*n)->graphics) return std::unexpected(not_a_graphics_node(node_id));
    // The pointer refers into the node's optional, so it is good only while that node and its
    // graphics stay in place. Writes through it do not pass through commit_graphics, which leaves
    // the check for finite values to the caller.
    return &*(*n)->graphics;
}

// Like the three accessors after it, this hands out the stored record through kind_mut. Unlike
// edit_kind it stores no key, so that is left to the caller.
AppResult<source::ScreenSource*> SourceGraph::screen_mut(std::string_view id) {
    return kind_mut<source::ScreenSource>(*this, id, "Source is not a screen source");
}
AppResult<source::TextSource*> SourceGraph::text_mut(std::string_view id) {
    return kind_mut<source::TextSource>(*this, id, "Source is not a text");
}
AppResult<source::ShapeSource*> SourceGraph::shape_mut(std::string_view id) {
    return kind_mut<source::ShapeSource>(*this, id, "Source is not a shape");
}
AppResult<source::FileSource*> SourceGraph::file_mut(std::string_view id) {
    return kind_mut<source::FileSource>(*this, id, "Source is not a file");
}

AppResult<source::AudioSourceData*> SourceGraph::audio_source_mut(std::string_view id) {
    if (Source* s = support::find_in(sources, dynamic_sources, id)) {
        source::AudioSourceData* audio = std::visit(
            [](auto& r) -> source::AudioSourceData* {
                // Picks out, at compile time, the record types with an optional audio member; the
                // others yield null. A source that could carry audio but has none right now ends
                // in the same NotFound error as an unknown id.
                if constexpr (requires { r.audio.has_value(); })
                    return r.audio ? &*r.audio : nullptr;
                else
                    return nullptr;
            },
            s->variant());
        if (audio) return audio;
    }
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No source audio found", std::string(id)));
}

AppResult<source::VideoSourceData*> SourceGraph::video_source_mut(std::string_view id) {
    if (Source* s = support::find_in(sources, dynamic_sources, id)) {
        source::VideoSourceData* video = std::visit(
            [](auto& r) -> source::VideoSourceData* {
                // Video comes in two forms. A plain VideoSourceData member is always present, so
                // its address is returned directly; otherwise the member is treated as an optional
                // and yields null when empty.
                if constexpr (requires { r.video; }) {
                    using V = std::remove_cvref_t<decltype(r.video)>;
                    if constexpr (std::is_same_v<V, source::VideoSourceData>)
                        return &r.video;
                    else
                        return r.video ? &*r.video : nullptr;
                }
                return nullptr;
            },
            s->variant());
        if (video) return video;
    }
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No source video found", std::string(id)));
}

// ---- node setters -------------------------------------------------------------------

AppResult<void> SourceGraph::set_node_alpha(std::string_view node_id, std::string key, float alpha) {
    // Alpha does not alter the node's matrix, so moves is false and placement_changed is skipped.
    return edit_graphics(node_id, std::move(key), false, [&](GraphicsNodeData& g) { g.alpha = alpha; });
}

AppResult<void> SourceGraph::set_node_lock_aspect_ratio(std::string_view node_id, std::string key, bool lock) {
    return edit_graphics(node_id, std::move(key), false, [&](GraphicsNodeData& g) { g.lock_aspect_ratio = lock; });
}

AppResult<void> SourceGraph::set_node_corner_radius(std::string_view node_id, std::string key,
                                                    std::optional<node::CornerRadius> radius) {
    // An empty radius is a valid value and clears the stored one.
    return edit_graphics(node_id, std::move(key), false, [&](GraphicsNodeData& g) { g.corner_radius = radius; });
}

AppResult<void> SourceGraph::set_node_border(std::string_view node_id, std::string key,
                                             std::optional<node::GraphicsNodeBorder> border) {
    return edit_graphics(node_id, std::move(key), false, [&](GraphicsNodeData& g) { g.border = border; });
}

AppResult<void> SourceGraph::set_node_crop(std::string_view node_id, std::string key, node::Crop crop) {
    // Unlike border or corner radius, a crop counts as a change of placement, so moves is true.
    return edit_graphics(node_id, std::move(key), true, [&](GraphicsNodeData& g) { g.crop = crop; });
}

AppResult<std::vector<node::GraphicsEffect>> SourceGraph::set_node_effects(std::string_view node_id, std::string key,
                                                                           std::vector<node::GraphicsEffect> effects) {
    std::vector<node::GraphicsEffect> previous;
    // The exchange happens on the copy inside edit_graphics. If the commit is refused, the node
    // still has its old effects and the value in previous is dropped.
    auto ok = edit_graphics(node_id, std::move(key), false,
                            [&](GraphicsNodeData& g) { previous = std::exchange(g.effects, std::move(effects)); });
    if (!ok) return std::unexpected(ok.error());
    return previous;
}

AppResult<void> SourceGraph::set_node_transform(std::string_view node_id, std::string key, float x, float y,
                                                float scale_x, float scale_y, float rotation) {
    // Takes the values as given: no point is held fixed and no minimum scale is applied, unlike in
    // set_node_scale.
    return edit_graphics(node_id, std::move(key), true, [&](GraphicsNodeData& g) {
        g.x = x;
        g.y = y;
        g.scale_x = scale_x;
        g.scale_y = scale_y;
        g.rotation = rotation;
    });
}

AppResult<void> SourceGraph::set_node_position(std::string_view node_id, std::string key, float x, float y) {
    return edit_graphics(node_id, std::move(key), true, [&](GraphicsNodeData& g) {
        g.x = x;
        g.y = y;
    });
}

AppResult<void> SourceGraph::set_node_name(std::string_view node_id, std::string key, std::string name) {
    // Does not use edit_graphics, because that refuses nodes without graphics and a name can be
    // set on those too.
    Node* n = node_for_local_edit(node_id);
    if (!n) return std::unexpected(node(node_id).error());
    n->key = std::move(key);
    n->name = std::move(name);
    return {};
}

AppResult<std::optional<NodeTransition>> SourceGraph::set_node_active(std::string_view node_id, std::string key,
                                                                      bool active) {
    Node* n = node_for_local_edit(node_id);
    if (!n) return std::unexpected(this->node(node_id).error());
    Node& node = *n;
    node.key = std::move(key);
    node.active = active;
    // A node without graphics can still be switched on or off. Success with an empty optional
    // tells the caller that there is no transition to play.
    if (!node.graphics) return std::optional<NodeTransition>{};
    // A reference, not a copy, so the reset below reaches the transition stored in the node.
    state::Transition& t = active ? node.graphics->show_transition : node.graphics->hide_transition;
    // Reset before the transition is handed back, so a show or hide begins at zero even if an
    // earlier run stopped part way.
    t.last_progress = 0.0f;
    return std::optional<NodeTransition>{NodeTransition{node.id, t}};
}

AppResult<SourceGraph::SizedGraphicsNode> SourceGraph::sized_graphics_node(std::string_view node_id) {
    auto n = node(node_id);
    if (!n) return std::unexpected(n.error());
    auto s = source((*n)->source_id);
    if (!s) return std::unexpected(s.error());
    auto size = (*s)->size();
    if (!size) return std::unexpected(size.error());
    // Called only once the node, its source and the size have all been found. The pointer is used
    // without a null test, relying on node() having just found the same id.
    Node* edited = node_for_local_edit(node_id);
    if (!edited->graphics) return std::unexpected(not_a_graphics_node(node_id));
    return SizedGraphicsNode{edited, size->first, size->second};
}

AppResult<void> SourceGraph::set_node_scale(std::string_view node_id, std::string key, float origin_x, float origin_y,
                                            float scale_x, float scale_y) {
    // Checked up front because comparisons with NaN are false, so a NaN scale would pass both the
    // zero test and the minimum test below.
    if (auto ok = require_finite(
            node_id, {{"originX", origin_x}, {"originY", origin_y}, {"scaleX", scale_x}, {"scaleY", scale_y}});
        !ok)
        return ok;
    auto found = sized_graphics_node(node_id);
    if (!found) return std::unexpected(found.error());
    Node* edited = found->node;
    GraphicsNodeData next = *edited->graphics;
    const auto w = found->width;
    const auto h = found->height;

    // A zero scale is stored exactly as asked, and x and y stay put. With a zero old scale there
    // is no inverse to map the origin back through, and a zero new scale would otherwise be raised
    // to the minimum below.
    if (scale_x == 0.0f || scale_y == 0.0f || next.scale_x == 0.0f || next.scale_y == 0.0f) {
        next.scale_x = scale_x;
        next.scale_y = scale_y;
    } else {
        if (auto ok = require_non_zero_size(edited->source_id, w, h); !ok) return ok;
        // At least one source pixel away from zero.
        const float min_x = 1.0f / static_cast<float>(w);
        const float min_y = 1.0f / static_cast<float>(h);
        // For a 1920x1080 source the smallest scales are 1/1920 across and 1/1080 down. copysign
        // keeps a mirrored node mirrored: a requested scale_x of -0.0001 becomes -1/1920, about
        // -0.00052.
        if (min_x > std::fabs(scale_x)) scale_x = std::copysign(min_x, scale_x);
        if (min_y > std::fabs(scale_y)) scale_y = std::copysign(min_y, scale_y);
        const Mat4 old_m = next.transform(w, h);
        // The inverse divides by the determinant, so a singular matrix has to be refused before it
        // is taken.
        if (glm::determinant(old_m) == 0.0f)
            return std::unexpected(create_graph_error(ErrorCode::Error, "Failed to invert transform"));
        const Mat4 inverse = glm::inverse(old_m);
        next.scale_x = scale_x;
        next.scale_y = scale_y;
        const Mat4 new_m = next.transform(w, h);
        // The inverse of the old matrix finds the source point that lies under the origin, and the
        // new matrix shows where that point would land after scaling.
        const glm::vec4 p = new_m * (inverse * glm::vec4(origin_x, origin_y, 0.0f, 1.0f));
        // Moves the node back by the drift, so the same source point stays under the origin. If
        // the point lands at x 500 for an origin at x 300, next.x drops by 200.
        next.x -= p.x - origin_x;
        next.y -= p.y - origin_y;
    }
    return commit_graphics(*edited, std::move(next), std::move(key), true);
}

AppResult<void> SourceGraph::set_node_rotation(std::string_view node_id, std::string key, float rotation) {
    if (auto ok = require_finite(node_id, {{"rotation", rotation}}); !ok) return ok;
    auto found = sized_graphics_node(node_id);
    if (!found) return std::unexpected(found.error());
    Node* edited = found->node;
    GraphicsNodeData next = *edited->graphics;
    // Only a rectangular crop with non-zero scales needs its position corrected; other nodes
    // simply take the new angle.
    const auto* rect = std::get_if<node::RectCrop>(&next.crop);
    if (rect && next.scale_x != 0.0f && next.scale_y != 0.0f) {
        // The crop centre is worked out under the old and the new angle with everything else
        // equal. Shifting by the difference makes the visible part turn about its own centre: a
        // centre going from (400, 300) to (420, 280) moves the node by -20 in x and +20 in y.
        const auto before = node::crop_center(found->width, found->height, *rect, next.x, next.y, next.rotation,
                                              next.scale_x, next.scale_y);
        const auto after =
            node::crop_center(found->width, found->height, *rect, next.x, next.y, rotation, next.scale_x, next.scale_y);
        next.x += before.x - after.x;
        next.y += before.y - after.y;
    }
    // Stored after the correction, because the first crop_center call still needs the old angle
    // from next.
    next.rotation = rotation;
    return commit_graphics(*edited, std::move(next), std::move(key), true);
}

AppResult<void> SourceGraph::change_node_device_source(
    std::string_view node_id, std::string key, std::optional<std::pair<std::uint32_t, std::uint32_t>> previous_size,
    const source::DevicesSource& devices) {
    auto n = node_mut(node_id);
    if (!n) return std::unexpected(n.error());
    // The new source must already be in the graph. The devices argument supplies only its id and
    // video size here and is not itself stored.
    if (!source_opt(devices.id))
        return std::unexpected(create_graph_error(ErrorCode::NotFound, "No source found", devices.id));
    // The whole node is edited as a copy, so a failure in one of the later checks leaves the
    // original with its old source and key.
    Node next = **n;
    next.key = std::move(key);
    next.source_id = devices.id;
    // Without a previous size only the key and the source id change; the node's scales and the
    // avatar stay as they are.
    if (previous_size) {
        if (!devices.video)
            return std::unexpected(create_graph_error(
                ErrorCode::InvalidType, "Failed to get video size, device source does not have video", devices.id));
        // Must come before follow_size, which divides by the new width and height.
        if (auto ok = require_non_zero_size(devices.id, devices.video->width, devices.video->height); !ok) return ok;
        if (next.graphics) {
            follow_size(*next.graphics, static_cast<float>(previous_size->first),
                        static_cast<float>(previous_size->second), static_cast<float>(devices.video->width),
                        static_cast<float>(devices.video->height));
            if (auto ok = next.graphics->check_finite(std::string(node_id)); !ok) return ok;
        }
        // The avatar is checked before anything changes, then follows.
        if (auto ok = update_avatar_size_checked(devices.id, devices.video->width, devices.video->height, true); !ok)
            return ok;
        **n = std::move(next);
        return update_avatar_size(devices.id, devices.video->width, devices.video->height);
    }
    **n = std::move(next);
    return {};
}

AppResult<void> SourceGraph::update_avatar_size(std::string_view source_id, std::uint32_t width, std::uint32_t height) {
    return update_avatar_size_checked(source_id, width, height, false);
}

AppResult<void> SourceGraph::update_avatar_size_checked(std::string_view source_id, std::uint32_t width,
                                                        std::uint32_t height, bool dry_run) {
    // The avatar is tied to its source only by id: for a source "cam1" it is "bg_avatar_cam1".
    // Having no such source is a success with nothing to do.
    const std::string avatar_id = "bg_avatar_" + std::string(source_id);
    const Source* avatar = source_opt(avatar_id);
    if (!avatar) return {};
    auto size = avatar->size();
    if (!size) return std::unexpected(size.error());
    if (auto ok = require_non_zero_size(avatar_id, size->first, size->second); !ok) return ok;
    // Stretches the avatar to the full size of the source, each axis on its own. A 256x256 avatar
    // for a 1280x720 source gets scales 5 and 2.8125.
    const float sx = static_cast<float>(width) / static_cast<float>(size->first);
    const float sy = static_cast<float>(height) / static_cast<float>(size->second);
    const auto ids = source_node_ids(avatar_id);
    // Tests every node before the first write, so one without graphics cannot leave the avatar
    // partly resized. It also lets the writing loop below dereference its lookups untested.
    for (const auto& id : ids)
        if (auto g = graphics_node_mut(id); !g) return std::unexpected(g.error());
    if (dry_run) return {};
    for (const auto& id : ids) {
        auto* g = *graphics_node_mut(id);
        g->scale_x = sx;
        g->scale_y = sy;
    }
    return {};
}

// ---- source setters -----------------------------------------------------------------

AppResult<void> SourceGraph::set_source_name(std::string_view id, std::string key, std::string name) {
    // Name and key are set through Source itself, so this works for a source of any kind.
    auto s = source_mut(id);
    if (!s) return std::unexpected(s.error());
    (*s)->set_name(std::move(name));
    (*s)->set_key(std::move(key));
    return {};
}

AppResult<const source::BrowserSource*> SourceGraph::set_browser_url(std::string_view id, std::string key,
                                                                     std::string url) {
    return edit_kind<source::BrowserSource>(*this, id, std::move(key), "Source is not a browser",
                                            [&](source::BrowserSource& b) { b.url = std::move(url); });
}

AppResult<const source::FileSource*> SourceGraph::set_file_looping(std::string_view id, std::string key, bool looping) {
    // The result points at the graph's own record, so it is const and usable only for as long as
    // that record stays in the graph.
    return edit_kind<source::FileSource>(*this, id, std::move(key), "Source is not a file",
                                         [&](source::FileSource& f) { f.looping = looping; });
}

AppResult<const source::FileSource*> SourceGraph::set_file_playback_state(std::string_view id, std::string key,
                                                                          source::PlaybackState state) {
    return edit_kind<source::FileSource>(*this, id, std::move(key), "Source is not a file",
                                         [&](source::FileSource& f) { f.playback_state = state; });
}

AppResult<const source::FileSource*> SourceGraph::set_file_restart_when_shown(std::string_view id, std::string key,
                                                                              bool flag) {
    return edit_kind<source::FileSource>(*this, id, std::move(key), "Source is not a file",
                                         [&](source::FileSource& f) { f.restart_when_shown = flag; });
}

AppResult<const source::FileSource*> SourceGraph::set_file_hide_when_done(std::string_view id, std::string key,
                                                                          bool flag) {
    return edit_kind<source::FileSource>(*this, id, std::move(key), "Source is not a file",
                                         [&](source::FileSource& f) { f.hide_when_done = flag; });
}

AppResult<void> SourceGraph::set_screen_show_cursor(std::string_view id, std::string key, bool show) {
    auto r = edit_kind<source::ScreenSource>(*this, id, std::move(key), "Source is not a screen source",
                                             [&](source::ScreenSource& s) { s.show_cursor = show; });
    if (!r) return std::unexpected(r.error());
    return {};
}

AppResult<void> SourceGraph::set_screen_enable_audio(std::string_view id, std::string key, bool enable) {
    auto r = edit_kind<source::ScreenSource>(*this, id, std::move(key), "Source is not a screen source",
                                             [&](source::ScreenSource& s) {
                                                 // Switching on builds a new default audio block from
                                                 // the source's name, even if one was there, so
                                                 // earlier volume or mute settings are lost.
                                                 // Switching off empties the optional, after which
                                                 // audio_source_mut reports NotFound for this source.
                                                 if (enable)
                                                     s.audio = source::default_screen_audio(s.name);
                                                 else
                                                     s.audio.reset();
                                             });
    if (!r) return std::unexpected(r.error());
    return {};
}

AppResult<void> SourceGraph::set_text_font_color(std::string_view id, std::string key, std::array<float, 4> color) {
    // Only finiteness is checked; values outside 0 to 1 are stored as given. All four channels
    // share one name, so the error does not tell which was at fault.
    if (auto ok = require_finite(
            id, {{"fontColor", color[0]}, {"fontColor", color[1]}, {"fontColor", color[2]}, {"fontColor", color[3]}});
        !ok)
        return ok;
    auto r = edit_kind<source::TextSource>(*this, id, std::move(key), "Source is not a text",
                                           [&](source::TextSource& t) { t.font_color = color; });
    if (!r) return std::unexpected(r.error());
    return {};
}

AppResult<void> SourceGraph::set_text_font_size(std::string_view id, std::string key, float font_size,
                                                std::uint32_t width, std::uint32_t height) {
    if (auto ok = require_finite(id, {{"fontSize", font_size}}); !ok) return ok;
    auto r =
        edit_kind<source::TextSource>(*this, id, std::move(key), "Source is not a text", [&](source::TextSource& t) {
            t.font_size = font_size;
            // The text is not measured here. The caller supplies the size that goes with the new
            // font size, and all three are stored in one edit so the record stays consistent.
            t.width = width;
            t.height = height;
        });
    if (!r) return std::unexpected(r.error());
    return {};
}

AppResult<void> SourceGraph::set_text_text(std::string_view id, std::string key, std::string text, std::uint32_t width,
                                           std::uint32_t height) {
    auto r =
        edit_kind<source::TextSource>(*this, id, std::move(key), "Source is not a text", [&](source::TextSource& t) {
            // As with the font size, the caller must pass the width and height that belong to the
            // new text.
            t.text = std::move(text);
            t.width = width;
            t.height = height;
        });
    if (!r) return std::unexpected(r.error());
    return {};
}

AppResult<void> SourceGraph::set_text_font_query(std::string_view id, std::string key, fonts::FontQuery query,
                                                 std::uint32_t width, std::uint32_t height) {
    auto r =
        edit_kind<source::TextSource>(*this, id, std::move(key), "Source is not a text", [&](source::TextSource& t) {
            // A different font changes the extent of the text, so the size is replaced together
            // with the query.
            t.font_query = std::move(query);
            t.width = width;
            t.height = height;
        });
    if (!r) return std::unexpected(r.error());
    return {};
}

AppResult<void> SourceGraph::set_shape_color(std::string_view id, std::string key, std::array<float, 4> color) {
    if (auto ok =
            require_finite(id, {{"color", color[0]}, {"color", color[1]}, {"color", color[2]}, {"color", color[3]}});
        !ok)
        return ok;
    auto r = edit_kind<source::ShapeSource>(*this, id, std::move(key), "Source is not a shape",
                                            [&](source::ShapeSource& s) { s.color = color; });
    if (!r) return std::unexpected(r.error());
    return {};
}

AppResult<void> SourceGraph::set_shape_type(std::string_view id, std::string key, source::ShapeType type) {
    auto r = edit_kind<source::ShapeSource>(*this, id, std::move(key), "Source is not a shape",
                                            [&](source::ShapeSource& s) { s.shape_type = type; });
    if (!r) return std::unexpected(r.error());
    // Corner radii belong to nodes, not to the shape source, so every node showing this shape has
    // to follow, in both the persisted and the run-time map. The nodes' own keys are left alone.
    for (auto* map : {&nodes, &dynamic_nodes}) {
        for (auto& [k, n] : *map) {
            const Source* shown = source_opt(n.source_id);
            if (!shown || shown->id() != id || !n.graphics) continue;
            // A circle gets a radius of 540 on all four corners. Any other type clears the radius,
            // including one set earlier through set_node_corner_radius.
            if (type == source::ShapeType::Circle)
                n.graphics->corner_radius = node::CornerRadius{540.0f, 540.0f, 540.0f, 540.0f};
            else
                n.graphics->corner_radius.reset();
        }
    }
    return {};
}

AppResult<source::LayoutName> SourceGraph::set_layout(std::string_view id, std::string key, source::LayoutName name) {
    // Filled in only when the lambda runs. For a wrong id or kind the error is returned instead,
    // so this default never reaches the caller.
    source::LayoutName previous{};
    auto r = edit_kind<source::LayoutSource>(*this, id, std::move(key), "Source is not a layout",
                                             [&](source::LayoutSource& l) { previous = std::exchange(l.name, name); });
    if (!r) return std::unexpected(r.error());
    return previous;
}

AppResult<void> SourceGraph::set_virtual_background(std::string key, std::string_view id,
                                                    std::optional<source::VirtualBackgroundData> background) {
    auto s = source_mut(id);
    if (!s) return std::unexpected(s.error());
    // Only device sources hold a virtual background. For another kind the value is dropped, yet
    // the key is still stored and the call succeeds, unlike the setters built on edit_kind.
    if (auto* d = (*s)->as<source::DevicesSource>()) d->virtual_background = std::move(background);
    (*s)->set_key(std::move(key));
    return {};
}

AppResult<void> SourceGraph::set_audio_mute(std::string_view id, std::string key, bool mute,
                                            std::optional<std::string> muted_by_client_id) {
    // The client id is replaced on every call, so unmuting with an empty value also clears who
    // muted it before.
    return edit_audio(*this, id, std::move(key), [&](source::AudioSourceData& a) {
        a.mute = mute;
        a.muted_by_client_id = std::move(muted_by_client_id);
    });
}

AppResult<void> SourceGraph::set_audio_volume(std::string_view id, std::string key, double volume) {
    // Refuses NaN and infinities only; no lower or upper limit is applied to the volume.
    if (auto ok = require_finite(id, {{"volume", volume}}); !ok) return ok;
    return edit_audio(*this, id, std::move(key), [&](source::AudioSourceData& a) { a.volume = volume; });
}

AppResult<void> SourceGraph::set_audio_echo_cancellation(std::string_view id, std::string key, bool flag) {
    return edit_audio(*this, id, std::move(key), [&](source::AudioSourceData& a) { a.echo_cancellation = flag; });
}

AppResult<void> SourceGraph::set_audio_noise_suppression(std::string_view id, std::string key, bool flag) {
    return edit_audio(*this, id, std::move(key), [&](source::AudioSourceData& a) { a.noise_suppression = flag; });
}

AppResult<void> SourceGraph::set_audio_auto_gain_control(std::string_view id, std::string key, bool flag) {
    return edit_audio(*this, id, std::move(key), [&](source::AudioSourceData& a) { a.auto_gain_control = flag; });
}

AppResult<void> SourceGraph::set_audio_source_mixer(std::string_view id, std::string key,
                                                    std::set<media_types::AudioMixerId> mixers) {
    // Replaces the whole set rather than adding to it, so the caller must include the mixers that
    // should stay.
    return edit_audio(*this, id, std::move(key), [&](source::AudioSourceData& a) { a.mixers = std::move(mixers); });
}

AppResult<Diff> SourceGraph::set_audio_device(std::string_view id, std::string key, std::string device_name,
                                              std::uint32_t sample_rate, std::uint32_t channels) {
    auto ok = edit_audio(*this, id, std::move(key), [&](source::AudioSourceData& a) {
        a.device_name = std::move(device_name);
        a.sample_rate = sample_rate;
        a.channels = channels;
    });
    if (!ok) return std::unexpected(ok.error());
    // The diff names just this source as updated, and is built only once the edit has succeeded.
    return Diff::update(std::string(id));
}

AppResult<void> SourceGraph::set_video_mute(std::string_view id, std::string key, bool mute,
                                            std::optional<std::string> muted_by_client_id) {
    // Follows the same rule as audio mute: the state and the client id are written together, and
    // an empty id clears the old one.
    return edit_video(*this, id, std::move(key), [&](source::VideoSourceData& v) {
        v.mute = mute;
        v.muted_by_client_id = std::move(muted_by_client_id);
    });
}

AppResult<Source> SourceGraph::set_video_source_size(std::string_view id, std::string key, std::uint32_t width,
                                                     std::uint32_t height) {
    // Changes only the stored size. Node scales stay as they are, so the displayed size changes
    // with it; set_camera_resolution is the call that adjusts the nodes to compensate.
    auto ok = edit_video(*this, id, std::move(key), [&](source::VideoSourceData& v) {
        v.width = width;
        v.height = height;
    });
    if (!ok) return std::unexpected(ok.error());
    // The double dereference copies the source, so the caller holds a snapshot that later edits do
    // not change.
    return **source(id);
}

AppResult<void> SourceGraph::set_camera_resolution(std::string_view id, std::string key, std::uint32_t width,
                                                   std::uint32_t height) {
    auto video = video_source_mut(id);
    if (!video) return std::unexpected(video.error());
    if (auto ok = require_non_zero_size(id, width, height); !ok) return ok;
    // This dry run goes through the avatar's checks before any write, which is why the result of
    // the real update further down can be ignored.
    if (auto ok = update_avatar_size_checked(id, width, height, true); !ok) return ok;
    // The old size is read now because the video data is overwritten later, and follow_size needs
    // both sizes.
    const float w0 = static_cast<float>((*video)->width);
    const float h0 = static_cast<float>((*video)->height);
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // Every node's new placement is worked out and checked before anything is stored.
    std::vector<std::pair<Node*, GraphicsNodeData>> moves;
    for (const auto& node_id : source_node_ids(id)) {
        // Dereferenced untested, since the id comes from the graph's own list of nodes showing
        // this source.
        Node* n = *node_mut(node_id);
        if (!n->graphics) continue;
        GraphicsNodeData next = *n->graphics;
        follow_size(next, w0, h0, w, h);
        if (auto ok = next.check_finite(node_id); !ok) return ok;
        // Keeps a pointer into the node maps until the last loop, so no node may be erased in
        // between.
        moves.emplace_back(n, std::move(next));
    }
    (*video)->width = width;
    (*video)->height = height;
    (*source_mut(id))->set_key(std::move(key));
    (void)update_avatar_size(id, width, height);
    // Written directly instead of through commit_graphics, as each value has already passed
    // check_finite. The nodes keep their keys; only the source's key changes.
    for (auto& [n, g] : moves) *n->graphics = std::move(g);
    return {};
}

std::optional<Source> SourceGraph::update_source_opt(Source source) {
    // Replaces a record in whichever map holds it and never inserts one. The id is read here,
    // before the move below empties the argument, and the old record is handed back to the caller.
    Source* stored = support::find_in(sources, dynamic_sources, source.id());
    if (!stored) return std::nullopt;
    return std::exchange(*stored, std::move(source));
}

}  // namespace shared_lib::studio::graph
