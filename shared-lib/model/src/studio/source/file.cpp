/*
 * Turns a media file source into a debug record: its identity, playback settings and the data of
 * its tracks.
 */
#include "shared_lib/studio/source/file.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm FileSource::debug_form() const {
    auto f = DebugForm::record("FileSource");
    f.field("id", DebugForm::str(id));
    f.field("stream_id", DebugForm::str(stream_id));
    f.field("client_id", DebugForm::str(client_id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    // Formatted by the overload for its own type, unlike the plain flags around it.
    f.field("playback_state", debug_form_of(playback_state));
    f.field("looping", DebugForm::boolean(looping));
    f.field("duration_ms", DebugForm::unsigned_integer(duration_ms));
    // Audio and video are optional independently, so a file with sound alone still prints both
    // fields.
    f.field("audio", debug::optional(audio, [](const auto& v) { return debug_form_of(v); }));
    f.field("video", debug::optional(video, [](const auto& v) { return debug_form_of(v); }));
    f.field("restart_when_shown", DebugForm::boolean(restart_when_shown));
    f.field("hide_when_done", DebugForm::boolean(hide_when_done));
    return f;
}

}  // namespace shared_lib::studio::source
