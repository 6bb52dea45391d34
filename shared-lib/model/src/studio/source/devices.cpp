/*
 * Prints a camera and microphone source for debugging, and derives a media device from such a
 * source when the real one is unknown. In both, audio and video are optional parts.
 */
#include "shared_lib/studio/source/devices.hpp"

#include "debug_helpers.hpp"
#include "shared_lib/media_types/serializable_media_device.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

DebugForm DevicesSource::debug_form() const {
    auto f = DebugForm::record("DevicesSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("name", DebugForm::str(name));
    f.field("client_id", DebugForm::str(client_id));
    f.field("stream_id", DebugForm::str(stream_id));
    // An optional bool has three states, so unset can be told from false.
    f.field("is_extra", debug::optional(is_extra, [](const auto& v) { return DebugForm::boolean(v); }));
    f.field("audio", debug::optional(audio, [](const auto& v) { return debug_form_of(v); }));
    f.field("video", debug::optional(video, [](const auto& v) { return debug_form_of(v); }));
    f.field("virtual_background", debug::optional(virtual_background, [](const auto& v) { return debug_form_of(v); }));
    f.field("error", debug::optional(error, [](const auto& v) { return debug_form_of(v); }));
    return f;
}

}  // namespace shared_lib::studio::source

namespace shared_lib::media_types {

// A stand-in device shown while a source's device is unknown: named after
// the device the source asks for.
SerializableMediaDevice SerializableMediaDevice::dummy_from_source(const studio::source::DevicesSource& source) {
    // Stays "dummy", with the audio class set below, when the source has neither audio nor video.
    std::string text = "dummy";
    DeviceClass type = DeviceClass::AudioSource;
    // Audio wins when both are present: a source with a microphone and a camera gives an audio
    // device named after the microphone.
    if (source.audio) {
        text = source.audio->device_name;
    } else if (source.video) {
        text = source.video->device_name;
        type = DeviceClass::VideoSource;
    }
    SerializableMediaDevice out;
    out.name = text;
    out.type = type;
    out.id = text;
    // The same text serves as name, id and dedupe id. It is moved here because this is its last
    // use. Moving it earlier would leave the later fields with unspecified content.
    out.dedupe_id = std::move(text);
    out.api = DeviceApi::Unknown;
    return out;
}

}  // namespace shared_lib::media_types
