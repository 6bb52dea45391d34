/*
 * Gives CanvasKey its debug form, its JSON form and its hash. All three cover the same three ids,
 * of which source_id and node_id may be absent, so a field added to the key needs a place in each.
 */
#include "shared_lib/utils/math/canvas_key.hpp"

#include <functional>
#include <string_view>

namespace shared_lib::utils::math {

debug::DebugForm CanvasKey::debug_form() const {
    auto form = debug::DebugForm::record("CanvasKey");
    form.field("canvas_id", debug::DebugForm::str(canvas_id))
        .field("source_id", debug::optional_str(source_id))
        .field("node_id", debug::optional_str(node_id));
    return form;
}

const json::RecordSpec<CanvasKey>& json_record(std::type_identity<CanvasKey>) {
    static const json::RecordSpec<CanvasKey> spec{
        "CanvasKey",
        {
            json::field<&CanvasKey::canvas_id>("canvasId"),
            json::field<&CanvasKey::source_id>("sourceId", json::null_when_absent),
            json::field<&CanvasKey::node_id>("nodeId", json::null_when_absent),
        }};
    return spec;
}

}  // namespace shared_lib::utils::math

std::size_t std::hash<shared_lib::utils::math::CanvasKey>::operator()(
    const shared_lib::utils::math::CanvasKey& key) const noexcept {
    // The seed is shifted into the mix, so the result depends on the order of the parts.
    auto mix = [](std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); };
    std::hash<std::string_view> text;
    std::size_t seed = text(key.canvas_id);
    // Presence is hashed apart from the text so that None and Some("") differ.
    for (const auto* part : {&key.source_id, &key.node_id}) {
        // With source_id "a" and no node_id the steps mix in 1, hash("a"), 0; with the two swapped
        // they mix in 0, 1, hash("a"), so the keys follow different paths.
        seed = mix(seed, part->has_value() ? 1 : 0);
        if (*part) seed = mix(seed, text(**part));
    }
    return seed;
}
