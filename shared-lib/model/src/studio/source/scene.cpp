/*
 * Turns a scene source into a flat debug record of strings, flags and unsigned numbers. Every
 * field is a plain member, so no optional or nested form is involved.
 */
#include "shared_lib/studio/source/scene.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm SceneSource::debug_form() const {
    auto f = DebugForm::record("SceneSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    f.field("dynamic", DebugForm::boolean(dynamic));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    f.field("sort_order", DebugForm::unsigned_integer(sort_order));
    return f;
}

}  // namespace shared_lib::studio::source
