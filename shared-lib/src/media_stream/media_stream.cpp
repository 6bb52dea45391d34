/*
 * Copies tracks, renders tracks and whole streams as debug forms, and fixes the order in which a
 * stream lets go of its parts. A stream's form nests the forms of the tracks it holds, while a
 * controller shows only as held or not.
 */
#include "shared_lib/media_stream/media_stream.hpp"

namespace shared_lib::media_stream {

using debug::DebugForm;

// The null check lets a track without a bridge be cloned into another without one. dsp_controller
// is copied as a plain member, with no dyn_clone.
AudioTrack AudioTrack::clone() const {
    return AudioTrack{key, settings, bridge ? bridge->dyn_clone() : nullptr, dsp_controller};
}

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
    // texture_source has no field here; the form is marked as incomplete instead.
    f.non_exhaustive();
    return f;
}

// The resets release the tracks before the controllers, whatever the order in which the members
// are declared.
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
    f.field("browser_controller", held(browser_controller != nullptr));
    return f;
}

}  // namespace shared_lib::media_stream
