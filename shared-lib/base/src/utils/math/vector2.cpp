/*
 * Gives the two-component vector its debug form and its JSON record, both with the components in
 * the same order and under the same names; the JSON spec is built once and shared.
 */
#include "shared_lib/utils/math/vector2.hpp"

namespace shared_lib::utils::math {

debug::DebugForm Vector2::debug_form() const {
    auto form = debug::DebugForm::record("Vector2");
    form.field("x", debug::DebugForm::f32(x)).field("y", debug::DebugForm::f32(y));
    return form;
}

const json::RecordSpec<Vector2>& json_record(std::type_identity<Vector2>) {
    static const json::RecordSpec<Vector2> spec{"Vector2",
                                                {json::field<&Vector2::x>("x"), json::field<&Vector2::y>("y")}};
    return spec;
}

}  // namespace shared_lib::utils::math
