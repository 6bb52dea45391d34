/*
 * Turns a banner source into a debug record, with fields added in a fixed order under their member
 * names.
 */
#include "shared_lib/studio/source/banner.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm BannerSource::debug_form() const {
    auto f = DebugForm::record("BannerSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("content", DebugForm::str(content));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    f.field("sort_order", DebugForm::unsigned_integer(sort_order));
    // Not a plain string or number, so its form comes from the debug_form_of overload for its
    // type.
    f.field("banner_type", debug_form_of(banner_type));
    return f;
}

}  // namespace shared_lib::studio::source
