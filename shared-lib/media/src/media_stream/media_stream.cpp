/*
 * Clones the tracks of a media stream, renders streams and their settings as debug forms, and
 * tears a stream down. Cloning a track goes through dyn_clone for its bridge or texture source,
 * while a stream's debug form nests the forms of its tracks.
 */
#include "shared_lib/media_stream/media_stream.hpp"

#include "shared_lib/http/client.hpp"

namespace shared_lib::media_stream {

using debug::DebugForm;

AudioTrack AudioTrack::clone() const {
    // A track without a bridge clones to one without a bridge; the test keeps dyn_clone from being
    // called through null.
    return AudioTrack{key, settings, bridge ? bridge->dyn_clone() : nullptr, dsp_controller, process_capture};
}

// process_capture does not appear in the form, so tracks that differ only there print alike.
DebugForm AudioTrack::debug_form() const {
    auto f = DebugForm::record("AudioTrack");
    f.field("key", key.debug_form());
    f.field("settings", settings.debug_form());
    f.field("bridge", bridge ? bridge->debug_form() : DebugForm::none());
    f.field("dsp_controller", gst::audio::debug_form(dsp_controller));
    return f;
}

VideoTrack VideoTrack::clone() const {
    return VideoTrack{key, settings, texture_source ? texture_source->dyn_clone() : nullptr};
}

DebugForm VideoTrack::debug_form() const {
    auto f = DebugForm::record("VideoTrack");
    f.field("key", key.debug_form());
    f.field("settings", settings.debug_form());
    // Marks the form as incomplete, since texture_source is not listed.
    f.non_exhaustive();
    return f;
}

DebugForm BrowserSettings::debug_form() const {
    auto form = DebugForm::record("BrowserSettings");
    // The form shows what url_identifier makes of the URL, not the URL itself.
    form.field("url", DebugForm::str(http::url_identifier(url)))
        .field("width", DebugForm::unsigned_integer(width))
        .field("height", DebugForm::unsigned_integer(height))
        .field("framerate", DebugForm::unsigned_integer(framerate))
        .field("enable_audio", DebugForm::boolean(enable_audio));
    return form;
}

// Releases both tracks before both controllers. Without these resets the members would go in
// reverse order of declaration, so the order would depend on the header.
MediaStream::~MediaStream() {
    audio_track.reset();
    video_track.reset();
    playback_controller.reset();
    browser_controller.reset();
}

DebugForm MediaStream::debug_form() const {
    // Controllers have no readable state of their own: only whether one is held.
    auto held = [](bool present) { return present ? DebugForm::some(DebugForm::atom("..")) : DebugForm::none(); };
    auto f = DebugForm::record("MediaStream");
    f.field("key", key.debug_form());
    f.field("source_type", DebugForm::atom(std::string(debug_name(source_type))));
    f.field("audio_track", debug::optional(audio_track, [](const AudioTrack& t) { return t.debug_form(); }));
    f.field("video_track", debug::optional(video_track, [](const VideoTrack& t) { return t.debug_form(); }));
    f.field("playback_controller", held(playback_controller != nullptr));
    // Unlike playback_controller, a held browser controller contributes its own form.
    f.field("browser_controller",
            browser_controller ? DebugForm::some(browser_controller->debug_form()) : DebugForm::none());
    return f;
}

}  // namespace shared_lib::media_stream
