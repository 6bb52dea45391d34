/*
 * Renders a source as a one-item tuple, named by its variant index, around the held record's own
 * form.
 */
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::studio::source {

debug::DebugForm Source::debug_form() const {
    auto f = debug::DebugForm::tuple(std::string(kSourceKindNames[v_.index()]));
    f.item(std::visit([](const auto& record) { return record.debug_form(); }, v_));
    return f;
}

}  // namespace shared_lib::studio::source
