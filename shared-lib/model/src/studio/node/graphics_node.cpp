/*
 * Turns a node's placement into a 4x4 matrix, checks its numbers and describes its graphics data
 * for debug output and JSON. Position, scale, rotation and crop meet in node_transform, which
 * crop_center reuses without the crop to find the middle of a cropped area.
 * GraphicsNodeBuilder::build passes its values through check_finite, which turns the key found by
 * first_non_finite into an error. The specs at the end tie the members to their JSON keys, and
 * those keys are also the names used in such errors.
 */
#include "shared_lib/studio/node/graphics_node.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <glm/vec4.hpp>

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "studio/node/float_array_field.hpp"

namespace shared_lib::studio::node {

using debug::DebugForm;

namespace {

// Pi / 180 in single precision.
constexpr float kDegreesToRadians = 0.017453292f;

// Matrices are indexed by column first, so the offset sits in column 3.
Mat4 translation(float a, float b) {
    Mat4 m(1.0f);
    m[3][0] = a;
    m[3][1] = b;
    return m;
}

Mat4 scaling(float a, float b) {
    Mat4 m(1.0f);
    m[0][0] = a;
    m[1][1] = b;
    return m;
}

// A positive angle turns the x axis towards the y axis.
Mat4 rotation_z(float theta) {
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    Mat4 m(1.0f);
    m[0][0] = c;
    m[0][1] = s;
    m[1][0] = -s;
    m[1][1] = c;
    return m;
}

// Maps a point in the z = 0 plane and divides by w to get back from homogeneous coordinates.
glm::vec3 project(const Mat4& m, float px, float py) {
    glm::vec4 v = m * glm::vec4(px, py, 0.0f, 1.0f);
    return glm::vec3(v.x / v.w, v.y / v.w, v.z / v.w);
}

}  // namespace

// Read from right to left, a source point is shrunk to the crop size, moved to the crop offset,
// scaled, rotated about the centre of the uncropped scaled box and moved to x, y. For a 100x50
// source at scale 2 and x = 10, without rotation and with crop {0.5, 0, 0.5, 1}, the corner (0, 0)
// lands on (110, 0) and (100, 50) on (210, 100).
Mat4 node_transform(std::uint32_t width, std::uint32_t height, const Crop& crop, float x, float y, float rotation,
                    float scale_x, float scale_y) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // The full rectangle is neutral, so the other crop kinds have no effect on the matrix.
    RectCrop rect{0.0f, 0.0f, 1.0f, 1.0f};
    if (const auto* r = std::get_if<RectCrop>(&crop)) rect = *r;
    const float theta = rotation * kDegreesToRadians;
    const float px = w * scale_x * 0.5f;
    const float py = h * scale_y * 0.5f;
    // The products run in this order so that every participant gets the same bits.
    const Mat4 a = translation(px, py) * rotation_z(theta);
    // Together with the line above, this moves the pivot to the origin, rotates and moves it back.
    // Float products are not associative, so regrouping them could change the last bits.
    const Mat4 b = a * translation(-px, -py);
    const Mat4 c = translation(x, y) * b;
    const Mat4 d = c * scaling(scale_x, scale_y);
    const Mat4 e = d * translation(rect.x * w, rect.y * h);
    return e * scaling(rect.width, rect.height);
}

glm::vec3 crop_center(std::uint32_t width, std::uint32_t height, const RectCrop& rect, float x, float y, float rotation,
                      float scale_x, float scale_y) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // CropStretch gives the matrix of the whole box, from which o is its origin corner and ex and
    // ey its two edges.
    const Mat4 m = node_transform(width, height, CropStretch{}, x, y, rotation, scale_x, scale_y);
    const glm::vec3 o = project(m, 0.0f, 0.0f);
    const glm::vec3 ex = project(m, w, 0.0f) - o;
    const glm::vec3 ey = project(m, 0.0f, h) - o;
    const float lx = std::sqrt(ex.x * ex.x + ex.y * ex.y + ex.z * ex.z);
    const float ly = std::sqrt(ey.x * ey.x + ey.y * ey.y + ey.z * ey.z);
    // A box with no width or height would lead to a division by zero below, so its corner is
    // returned instead.
    if (lx == 0.0f || ly == 0.0f) return o;
    // With a positive scale this comes to half the crop width as a fraction of the edge. In the
    // example given for node_transform, kx is 100 * 0.5 / 200 = 0.25, so the centre lies at x = 10
    // + 0.75 * 200 = 160.
    const float kx = (scale_x * w * rect.width * 0.5f) / lx;
    const float ky = (scale_y * h * rect.height * 0.5f) / ly;
    return o + (rect.x + kx) * ex + (rect.y + ky) * ey;
}

Mat4 GraphicsNodeData::transform(std::uint32_t width, std::uint32_t height) const {
    return node_transform(width, height, crop, x, y, rotation, scale_x, scale_y);
}

namespace {

// The numbers a transition carries in its JSON (its progress is not among them).
bool transition_finite(const state::Transition& t) {
    auto finite = [](std::initializer_list<float> values) {
        return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
    };
    // Animation types not named in the branches count as finite, so a new type that carries floats
    // needs a branch here.
    const bool animation = std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, state::AnimationTranslate> || std::is_same_v<A, state::AnimationScale>)
                return finite({a.start.x, a.start.y, a.end.x, a.end.y});
            else if constexpr (std::is_same_v<A, state::AnimationCornerRadius>)
                return std::ranges::all_of(a.start, [](float v) { return std::isfinite(v); }) &&
                       std::ranges::all_of(a.end, [](float v) { return std::isfinite(v); });
            else if constexpr (std::is_same_v<A, state::AnimationInfiniteScroll>)
                return finite({a.x, a.y});
            else
                return true;
        },
        t.animation_type);
    const auto* spring = std::get_if<state::EasingSpring>(&t.easing);
    return animation && (!spring || std::isfinite(spring->bounce));
}

}  // namespace

// Returns the JSON key of the first field holding NaN or infinity, or nullopt if there is none.
// The checks run in the order of the JSON record, so with both alpha and crop bad the answer is
// alpha. The view points at a string literal and stays valid after the node is gone.
std::optional<std::string_view> GraphicsNodeData::first_non_finite() const {
    auto bad = [](float v) { return !std::isfinite(v); };
    if (bad(x)) return "x";
    if (bad(y)) return "y";
    if (bad(rotation)) return "rotation";
    if (bad(scale_x)) return "scaleX";
    if (bad(scale_y)) return "scaleY";
    if (border)
        for (float c : border->color)
            if (bad(c)) return "border";
    if (bad(alpha)) return "alpha";
    if (corner_radius) {
        const auto& r = *corner_radius;
        if (bad(r.top_left) || bad(r.top_right) || bad(r.bottom_right) || bad(r.bottom_left)) return "cornerRadius";
    }
    if (!transition_finite(show_transition)) return "showTransition";
    if (!transition_finite(hide_transition)) return "hideTransition";
    if (const auto* u = std::get_if<UserCrop>(&crop)) {
        if (bad(u->left) || bad(u->right) || bad(u->top) || bad(u->bottom)) return "crop";
    } else if (const auto* r = std::get_if<RectCrop>(&crop)) {
        if (bad(r->x) || bad(r->y) || bad(r->width) || bad(r->height)) return "crop";
    }
    // std::get throws for any alternative other than BlurEffect, so adding an effect means
    // extending this loop, debug_form_of and the union spec.
    for (const auto& effect : effects)
        if (bad(std::get<BlurEffect>(effect).radius)) return "effects";
    return std::nullopt;
}

// Wraps the key in an InvalidType error, with the optional id passed on so that the error can be
// tied to a node.
AppResult<void> GraphicsNodeData::check_finite(std::optional<std::string> id) const {
    if (auto key = first_non_finite())
        return std::unexpected(errors::application::create_graph_error(
            ErrorCode::InvalidType, "Non-finite value for `" + std::string(*key) + "`", std::move(id)));
    return {};
}

GraphicsNodeData GraphicsNodeBuilder::defaults() {
    GraphicsNodeData d;
    // Both defaults are linear fades with the same values and differ only in direction: Backwards
    // for showing and Forwards for hiding.
    d.show_transition = state::Transition{state::AnimationFade{}, 500, state::EasingLinear{}, 0.0f,
                                          state::TransitionDirection::Backwards};
    d.hide_transition = state::Transition{state::AnimationFade{}, 500, state::EasingLinear{}, 0.0f,
                                          state::TransitionDirection::Forwards};
    return d;
}

// Returns a copy, so the builder keeps its values and can be changed and built again, also after a
// failure.
AppResult<GraphicsNodeData> GraphicsNodeBuilder::build() const {
    if (auto ok = values.check_finite(); !ok) return std::unexpected(ok.error());
    return values;
}

DebugForm GraphicsNodeBorder::debug_form() const {
    auto f = DebugForm::record("GraphicsNodeBorder");
    f.field("width", DebugForm::unsigned_integer(width));
    auto c = DebugForm::list();
    for (float v : color) c.item(DebugForm::f32(v));
    f.field("color", std::move(c));
    return f;
}

DebugForm debug_form_of(const GraphicsEffect& v) {
    const auto& blur = std::get<BlurEffect>(v);
    auto r = DebugForm::record("BlurEffect");
    r.field("radius", DebugForm::f32(blur.radius)).field("active", DebugForm::boolean(blur.active));
    auto t = DebugForm::tuple("Blur");
    t.item(std::move(r));
    return t;
}

// Uses the C++ member names, so scale_x appears here where the JSON has scaleX. Border and corner
// radius are optional and go through debug::optional.
DebugForm GraphicsNodeData::debug_form() const {
    auto f = DebugForm::record("GraphicsNodeData");
    f.field("x", DebugForm::f32(x)).field("y", DebugForm::f32(y)).field("rotation", DebugForm::f32(rotation));
    f.field("scale_x", DebugForm::f32(scale_x)).field("scale_y", DebugForm::f32(scale_y));
    f.field("lock_aspect_ratio", DebugForm::boolean(lock_aspect_ratio));
    f.field("border", debug::optional(border, [](const auto& b) { return b.debug_form(); }));
    f.field("alpha", DebugForm::f32(alpha));
    f.field("corner_radius", debug::optional(corner_radius, [](const auto& r) { return r.debug_form(); }));
    f.field("show_transition", show_transition.debug_form());
    f.field("hide_transition", hide_transition.debug_form());
    f.field("crop", debug_form_of(crop));
    auto e = DebugForm::list();
    for (const auto& effect : effects) e.item(debug_form_of(effect));
    f.field("effects", std::move(e));
    f.field("overflow", debug_form_of(overflow));
    return f;
}

// The colour goes through float_array_field, which takes its length from the member's type, so the
// JSON array must have exactly that many numbers.
const json::RecordSpec<GraphicsNodeBorder>& json_record(std::type_identity<GraphicsNodeBorder>) {
    static const json::RecordSpec<GraphicsNodeBorder> spec{
        "GraphicsNodeBorder",
        {
            json::field<&GraphicsNodeBorder::width>("width"),
            json_support::float_array_field<&GraphicsNodeBorder::color>("color"),
        }};
    return spec;
}

const json::RecordSpec<BlurEffect>& json_record(std::type_identity<BlurEffect>) {
    // Only active is marked as defaulted; radius is a plain field.
    static const json::RecordSpec<BlurEffect> spec{"BlurEffect",
                                                   {
                                                       json::field<&BlurEffect::radius>("radius"),
                                                       json::field<&BlurEffect::active>("active", json::defaulted),
                                                   }};
    return spec;
}

const json::UnionSpec<GraphicsEffect>& json_union(std::type_identity<GraphicsEffect>) {
    static const json::UnionSpec<GraphicsEffect> spec{
        "GraphicsEffect",
        {
            json::struct_variant<GraphicsEffect, BlurEffect>("blur", "Blur"),
        }};
    return spec;
}

// These keys must stay in step with the strings returned by first_non_finite, or an error would
// name a key that the JSON does not have.
const json::RecordSpec<GraphicsNodeData>& json_record(std::type_identity<GraphicsNodeData>) {
    static const json::RecordSpec<GraphicsNodeData> spec{
        "GraphicsNodeData",
        {
            json::field<&GraphicsNodeData::x>("x"),
            json::field<&GraphicsNodeData::y>("y"),
            json::field<&GraphicsNodeData::rotation>("rotation"),
            json::field<&GraphicsNodeData::scale_x>("scaleX"),
            json::field<&GraphicsNodeData::scale_y>("scaleY"),
            json::field<&GraphicsNodeData::lock_aspect_ratio>("lockAspectRatio"),
            json::field<&GraphicsNodeData::border>("border"),
            json::field<&GraphicsNodeData::alpha>("alpha"),
            json::field<&GraphicsNodeData::corner_radius>("cornerRadius"),
            json::field<&GraphicsNodeData::show_transition>("showTransition"),
            json::field<&GraphicsNodeData::hide_transition>("hideTransition"),
            json::field<&GraphicsNodeData::crop>("crop"),
            json::field<&GraphicsNodeData::effects>("effects"),
            json::field<&GraphicsNodeData::overflow>("overflow"),
        }};
    return spec;
}

}  // namespace shared_lib::studio::node
