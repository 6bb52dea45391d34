/*
 * Turns a group source into a flat debug record made of strings and unsigned sizes, with no
 * optional or nested parts.
 */
#include "shared_lib/studio/source/group.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm GroupSource::debug_form() const {
    auto f = DebugForm::record("GroupSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    return f;
}

}  // namespace shared_lib::studio::source
