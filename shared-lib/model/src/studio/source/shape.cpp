/*
 * Turns a shape source into a debug record.
 */
#include "shared_lib/studio/source/shape.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm ShapeSource::debug_form() const {
    auto f = DebugForm::record("ShapeSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    // Four floats printed as a list in stored order, without naming the channels.
    f.field("color", color_form(color));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    f.field("shape_type", debug_form_of(shape_type));
    return f;
}

}  // namespace shared_lib::studio::source
