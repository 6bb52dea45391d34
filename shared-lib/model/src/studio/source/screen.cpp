/*
 * Turns a screen capture source into a debug record, covering what is captured, how, and the
 * resulting tracks.
 */
#include "shared_lib/studio/source/screen.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm ScreenSource::debug_form() const {
    auto f = DebugForm::record("ScreenSource");
    f.field("id", DebugForm::str(id));
    f.field("client_id", DebugForm::str(client_id));
    f.field("stream_id", DebugForm::str(stream_id));
    f.field("key", DebugForm::str(key));
    f.field("capture_id", DebugForm::str(capture_id));
    // Resolved by the overload in debug_helpers.hpp, which calls the type's own debug_form.
    f.field("capture_type", debug_form_of(capture_type));
    f.field("name", DebugForm::str(name));
    f.field("show_cursor", DebugForm::boolean(show_cursor));
    f.field("hide_current_app", DebugForm::boolean(hide_current_app));
    // A capture may come without sound, whereas video is a plain member and is printed directly.
    f.field("audio", debug::optional(audio, [](const auto& v) { return debug_form_of(v); }));
    f.field("video", debug_form_of(video));
    return f;
}

}  // namespace shared_lib::studio::source
