/*
 * Gives a canvas key its debug form, its JSON record and its hash. All three cover the same three
 * ids, of which the source and node ids are optional, so a new field that tells keys apart belongs
 * in each of them.
 */
#include "shared_lib/utils/math/canvas_key.hpp"
#include "shared_lib/utils/hash.hpp"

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
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid; C++ makes this initialisation thread-safe.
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
    std::hash<std::string_view> text;
    // The canvas id is required, so its hash seeds the rest without a presence mark.
    std::size_t seed = text(key.canvas_id);
    // Presence is hashed apart from the text so that None and Some("") differ.
    for (const auto* part : {&key.source_id, &key.node_id}) {
        // The marks also tell apart which id is set: a source id "x" alone mixes in 1, hash("x"),
        // 0, while a node id "x" alone mixes in 0, 1, hash("x").
        shared_lib::utils::hash_combine(seed, part->has_value() ? 1 : 0);
        if (*part) shared_lib::utils::hash_combine(seed, text(**part));
    }
    return seed;
}
