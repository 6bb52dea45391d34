/*
 * Turns an image source into a flat debug record. The url is printed as text, and no image is
 * loaded to do so.
 */
#include "shared_lib/studio/source/image.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm ImageSource::debug_form() const {
    auto f = DebugForm::record("ImageSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    f.field("url", DebugForm::str(url));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    return f;
}

}  // namespace shared_lib::studio::source
