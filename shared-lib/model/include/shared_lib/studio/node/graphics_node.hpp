#pragma once

// Where and how a node is drawn inside its parent source, and the matrix that
// places its source's picture there.
//
// Matrices are 4x4 f32, column-major, acting on column vectors (p' = M p; in
// A * B, B acts first). The parent's pixel space has x to the right and y
// downwards; angles are degrees, positive turning +x towards +y.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/studio/node/corner_radius.hpp"
#include "shared_lib/studio/node/crop.hpp"
#include "shared_lib/studio/node/overflow.hpp"
#include "shared_lib/studio/state/transition.hpp"

namespace shared_lib::studio::node {

using Mat4 = glm::mat4;

struct GraphicsNodeBorder {
    std::uint32_t width = 0;
    std::array<float, 3> color{};  // red, green, blue

    debug::DebugForm debug_form() const;
    bool operator==(const GraphicsNodeBorder&) const = default;
};

struct BlurEffect {
    float radius = 0.0f;
    bool active = true;
    bool operator==(const BlurEffect&) const = default;
};

// One member: Blur.
using GraphicsEffect = std::variant<BlurEffect>;

struct GraphicsNodeData {
    float x = 0.0f;
    float y = 0.0f;
    float rotation = 0.0f;  // degrees, about the centre of the scaled source box
    float scale_x = 1.0f;
    float scale_y = 1.0f;
    bool lock_aspect_ratio = true;
    std::optional<GraphicsNodeBorder> border;
    float alpha = 1.0f;
    std::optional<CornerRadius> corner_radius;
    state::Transition show_transition;
    state::Transition hide_transition;
    Crop crop = CropStretch{};
    std::vector<GraphicsEffect> effects;
    NodeOverflow overflow = NodeOverflow::Visible;

    // `node_transform` of the source size and this data's crop and placement.
    Mat4 transform(std::uint32_t width, std::uint32_t height) const;
    // The first float field (border colour, corner radii, the numbers of the
    // show and hide transitions and effects included) that is not finite, by
    // its JSON key.
    std::optional<std::string_view> first_non_finite() const;
    // An `InvalidType` graph error "Non-finite value for `key`" (with `id`,
    // the node's) when a float field is not finite.
    AppResult<void> check_finite(std::optional<std::string> id = std::nullopt) const;

    debug::DebugForm debug_form() const;
    bool operator==(const GraphicsNodeData&) const = default;
};

// A graphics record under construction: `values` starts with the defaults of
// a new node (at the origin, unit scale, opaque, stretched, visible overflow,
// 500 ms linear fades, backwards to show and forwards to hide).
struct GraphicsNodeBuilder {
    GraphicsNodeData values = defaults();

    static GraphicsNodeData defaults();
    // A copy of the values; refuses values that are not finite.
    AppResult<GraphicsNodeData> build() const;
};

// T(x, y) T(P) R(rotation) T(-P) S(scale) T(crop origin) S(crop size), P the
// centre of the scaled, uncropped picture. Only a `Rect` crop enters it.
Mat4 node_transform(std::uint32_t width, std::uint32_t height, const Crop& crop, float x, float y, float rotation,
                    float scale_x, float scale_y);

// Where the centre of `rect` (of the uncropped picture) lands in the parent.
// A zero source size or scale has no such point: the picture's placed origin
// is returned then.
glm::vec3 crop_center(std::uint32_t width, std::uint32_t height, const RectCrop& rect, float x, float y, float rotation,
                      float scale_x, float scale_y);

debug::DebugForm debug_form_of(const GraphicsEffect& v);

const json::RecordSpec<GraphicsNodeBorder>& json_record(std::type_identity<GraphicsNodeBorder>);
const json::RecordSpec<BlurEffect>& json_record(std::type_identity<BlurEffect>);
const json::UnionSpec<GraphicsEffect>& json_union(std::type_identity<GraphicsEffect>);
const json::RecordSpec<GraphicsNodeData>& json_record(std::type_identity<GraphicsNodeData>);

}  // namespace shared_lib::studio::node
