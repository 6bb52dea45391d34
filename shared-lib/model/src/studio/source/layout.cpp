/*
 * Turns a layout source into a debug record.
 */
#include "shared_lib/studio/source/layout.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm LayoutSource::debug_form() const {
    auto f = DebugForm::record("LayoutSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    // Unlike the names of the other sources here, this isn't a string, so it goes through
    // debug_form_of.
    f.field("name", debug_form_of(name));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    return f;
}

}  // namespace shared_lib::studio::source
