/*
 * Converts a whole studio state to and from JSON, as text or as a generic nlohmann value, with one
 * record spec serving both directions. Both writing routes share one text writer and differ only
 * in the float form they ask for. Reading from text parses first and then takes the same path as
 * reading an already parsed value.
 */
#include "shared_lib/studio/state/studio_state_json.hpp"

#include <nlohmann/json.hpp>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/source/source_json.hpp"

namespace shared_lib::studio::state {

const json::RecordSpec<StudioState>& json_record(std::type_identity<StudioState>) {
    // Banners go through their own codec, which writes "type":"banner" and
    // skips it when reading; the graph writes its persisted maps only.
    static const json::RecordSpec<StudioState> spec{"StudioState",
                                                    {
                                                        json::field<&StudioState::banners>("banners"),
                                                        json::field<&StudioState::clients>("clients"),
                                                        json::field<&StudioState::graph>("graph"),
                                                        json::field<&StudioState::settings>("settings"),
                                                    }};
    return spec;
}

namespace {

std::string write_text(const StudioState& studio, json::F32Form form) {
    std::string out;
    // JSON has no NaN or infinity, so such floats are written as null instead of producing text
    // that cannot be parsed.
    json::Writer w(out, json::NonFinite::WriteNull, form);
    json::write(w, studio);
    return out;
}

}  // namespace

std::string studio_state_to_text(const StudioState& studio) { return write_text(studio, json::F32Form::Shortest); }

// Goes through text and parses it again, so the value has the same keys and nesting as the text
// form.
nlohmann::json studio_state_to_value(const StudioState& studio) {
    auto doc = json::Document::parse(write_text(studio, json::F32Form::Widened));
    // The writer's own output always parses.
    return json::to_generic(doc->root());
}

json::ReadResult<StudioState> read_studio_state(json::Value v) {
    const json::ReadContext ctx = json::ReadContext(json::Mode::Buffered).with_null_text("null");
    return json::read<StudioState>(v, ctx);
}

json::ReadResult<StudioState> studio_state_from_text(std::string_view text) {
    auto doc = json::Document::parse(text);
    // A parse failure is handed back as it is, before the root is touched; the document stays
    // alive in this function while its root is read.
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read_studio_state(doc->root());
}

}  // namespace shared_lib::studio::state
