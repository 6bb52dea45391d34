/*
 * Renders a crop as a debug form. Fit, Fill and Stretch are bare names, while the two crops with
 * values become a record inside a one-item tuple.
 */
#include "shared_lib/studio/node/crop.hpp"

namespace shared_lib::studio::node {

using debug::DebugForm;

DebugForm debug_form_of(const Crop& crop) {
    // The case numbers are positions in the variant, so reordering its alternatives means
    // renumbering them here.
    switch (crop.index()) {
        case 0: return DebugForm::atom("Fit");
        case 1: return DebugForm::atom("Fill");
        case 2: {
            const auto& u = std::get<UserCrop>(crop);
            auto r = DebugForm::record("UserCrop");
            r.field("left", DebugForm::f32(u.left)).field("right", DebugForm::f32(u.right));
            r.field("top", DebugForm::f32(u.top)).field("bottom", DebugForm::f32(u.bottom));
            auto t = DebugForm::tuple("UserCrop");
            t.item(std::move(r));
            return t;
        }
        case 3: {
            const auto& c = std::get<RectCrop>(crop);
            auto r = DebugForm::record("RectCrop");
            r.field("x", DebugForm::f32(c.x)).field("y", DebugForm::f32(c.y));
            r.field("width", DebugForm::f32(c.width)).field("height", DebugForm::f32(c.height));
            // The tuple and the record differ in name here: Rect around RectCrop, unlike UserCrop
            // above.
            auto t = DebugForm::tuple("Rect");
            t.item(std::move(r));
            return t;
        }
        default: return DebugForm::atom("Stretch");
    }
}

}  // namespace shared_lib::studio::node
