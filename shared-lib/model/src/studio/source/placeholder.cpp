/*
 * Turns a placeholder source into a debug record, including its link id and whether it is
 * assigned.
 */
#include "shared_lib/studio/source/placeholder.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm PlaceholderSource::debug_form() const {
    auto f = DebugForm::record("PlaceholderSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    // The one optional field: an unset headline is kept distinct from an empty string.
    f.field("headline", debug::optional(headline, [](const auto& v) { return DebugForm::str(v); }));
    f.field("link_id", DebugForm::str(link_id));
    f.field("assigned", DebugForm::boolean(assigned));
    return f;
}

}  // namespace shared_lib::studio::source
