/*
 * Builds the debug form of a text source as a named record, adding its fields in a fixed order;
 * font_query and font_color go through their own form helpers, the rest become plain strings and
 * numbers.
 */
#include "shared_lib/studio/source/text.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm TextSource::debug_form() const {
    auto f = DebugForm::record("TextSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    f.field("text", DebugForm::str(text));
    f.field("font_query", debug_form_of(font_query));
    f.field("font_size", DebugForm::f32(font_size));
    f.field("font_color", color_form(font_color));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    return f;
}

}  // namespace shared_lib::studio::source
