/*
 * Describes a four-corner radius twice, once as a debug form and once as a JSON record, with the
 * corners listed clockwise from the top left in both.
 */
#include "shared_lib/studio/node/corner_radius.hpp"

#include "shared_lib/json/record.hpp"

namespace shared_lib::studio::node {

using debug::DebugForm;

DebugForm CornerRadius::debug_form() const {
    auto f = DebugForm::record("CornerRadius");
    f.field("top_left", DebugForm::f32(top_left)).field("top_right", DebugForm::f32(top_right));
    f.field("bottom_right", DebugForm::f32(bottom_right)).field("bottom_left", DebugForm::f32(bottom_left));
    return f;
}

// The argument carries no data and only selects the overload for this type. The spec is built on
// the first call and shared afterwards, and its keys are camelCase where the debug form uses
// snake_case.
const json::RecordSpec<CornerRadius>& json_record(std::type_identity<CornerRadius>) {
    static const json::RecordSpec<CornerRadius> spec{"CornerRadius",
                                                     {
                                                         json::field<&CornerRadius::top_left>("topLeft"),
                                                         json::field<&CornerRadius::top_right>("topRight"),
                                                         json::field<&CornerRadius::bottom_right>("bottomRight"),
                                                         json::field<&CornerRadius::bottom_left>("bottomLeft"),
                                                     }};
    return spec;
}

}  // namespace shared_lib::studio::node
