/*
 * Turns a browser source into a debug record, handing its nested audio, video and background data
 * to their own debug forms.
 */
#include "shared_lib/studio/source/browser.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm BrowserSource::debug_form() const {
    auto f = DebugForm::record("BrowserSource");
    f.field("id", DebugForm::str(id));
    f.field("stream_id", DebugForm::str(stream_id));
    f.field("client_id", DebugForm::str(client_id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    f.field("url", DebugForm::str(url));
    // Audio may be absent and goes through debug::optional, whereas video below is a plain member
    // and is formatted directly.
    f.field("audio", debug::optional(audio, [](const auto& v) { return debug_form_of(v); }));
    f.field("video", debug_form_of(video));
    f.field("virtual_background", debug::optional(virtual_background, [](const auto& v) { return debug_form_of(v); }));
    return f;
}

}  // namespace shared_lib::studio::source
