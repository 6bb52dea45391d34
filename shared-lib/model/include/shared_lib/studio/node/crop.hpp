#pragma once

// Which part of a source's picture a node shows and how it fills the node.

#include <type_traits>
#include <variant>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/tagged_union.hpp"

namespace shared_lib::studio::node {

struct CropFit {
    bool operator==(const CropFit&) const = default;
};
struct CropFill {
    bool operator==(const CropFill&) const = default;
};
struct CropStretch {
    bool operator==(const CropStretch&) const = default;
};
struct UserCrop {
    float left = 0.0f;
    float right = 0.0f;
    float top = 0.0f;
    float bottom = 0.0f;
    bool operator==(const UserCrop&) const = default;
};
// Fractions of the source's width (x, width) and height (y, height).
struct RectCrop {
    float x = 0.0f;
    float y = 0.0f;
    float width = 1.0f;
    float height = 1.0f;
    bool operator==(const RectCrop&) const = default;
};

// Members in declaration order: Fit, Fill, UserCrop, Rect, Stretch.
using Crop = std::variant<CropFit, CropFill, UserCrop, RectCrop, CropStretch>;

debug::DebugForm debug_form_of(const Crop& crop);

// JSON: an object tagged by "type" ("fit", "fill", "userCrop", "rect",
// "stretch"); the tag may also be the variant's number when read buffered.
const json::RecordSpec<UserCrop>& json_record(std::type_identity<UserCrop>);
const json::RecordSpec<RectCrop>& json_record(std::type_identity<RectCrop>);
const json::UnionSpec<Crop>& json_union(std::type_identity<Crop>);

}  // namespace shared_lib::studio::node
