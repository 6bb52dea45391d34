// JSON forms of capture devices, their capabilities and audio levels.

#include <nlohmann/json.hpp>

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/media_types/audio_level.hpp"
#include "shared_lib/media_types/serializable_media_device.hpp"

namespace shared_lib::media_types {

// The argument carries no value: its type alone picks the overload, as with the json_record
// functions below. The spec is a function-local static, so it is built at the first call, safely
// even when threads race for it, and the returned reference stays good until static objects are
// destroyed at exit.
const json::EnumSpec<DeviceClass>& json_enum(std::type_identity<DeviceClass>) {
    static const json::EnumSpec<DeviceClass> spec(kDeviceClassJsonNames);
    return spec;
}

// Takes its names from kDeviceApiNames; the GStreamer spellings that device_api_from_gst compares
// with sit in a separate table.
const json::EnumSpec<DeviceApi>& json_enum(std::type_identity<DeviceApi>) {
    static const json::EnumSpec<DeviceApi> spec(kDeviceApiNames);
    return spec;
}

// The bounds are inclusive and a fixed value is stored as two equal ones, so a stereo-only device
// has channels with min 2 and max 2.
const json::RecordSpec<IntRange<std::int32_t>>& json_record(std::type_identity<IntRange<std::int32_t>>) {
    using Range = IntRange<std::int32_t>;
    static const json::RecordSpec<Range> spec{"IntRange",
                                              {json::field<&Range::min>("min"), json::field<&Range::max>("max")}};
    return spec;
}

// The function at the end turns 50/2 into 25/1 and 5/0 into 0/1. The 32-bit terms widen to 64 bits
// on the way into reduced, which can therefore negate even -2^31 without overflow.
const json::RecordSpec<SerializableFraction>& json_record(std::type_identity<SerializableFraction>) {
    // A fraction from outside (a zero denominator, unreduced terms) is put in
    // the form every fraction of the program has, so `value()` stays finite.
    static const json::RecordSpec<SerializableFraction> spec{
        "SerializableFraction",
        {json::field<&SerializableFraction::numerator>("numerator"),
         json::field<&SerializableFraction::denominator>("denominator")},
        [](SerializableFraction& f) { f = SerializableFraction::reduced(f.numerator, f.denominator); }};
    return spec;
}

// The strings are the member names in the JSON and are independent of the C++ ones, as sample_rate
// and "sampleRate" show. Renaming a C++ field leaves the JSON alone, while changing a string
// changes the format for whoever reads it.
const json::RecordSpec<AudioDeviceCap>& json_record(std::type_identity<AudioDeviceCap>) {
    static const json::RecordSpec<AudioDeviceCap> spec{"AudioDeviceCap",
                                                       {
                                                           json::field<&AudioDeviceCap::mimetype>("mimetype"),
                                                           json::field<&AudioDeviceCap::channels>("channels"),
                                                           json::field<&AudioDeviceCap::sample_rate>("sampleRate"),
                                                           json::field<&AudioDeviceCap::format>("format"),
                                                       }};
    return spec;
}

// The format is the one field marked null_when_absent, because video_device_caps_from_gst_caps
// also stores caps that have no format.
const json::RecordSpec<VideoDeviceCap>& json_record(std::type_identity<VideoDeviceCap>) {
    static const json::RecordSpec<VideoDeviceCap> spec{
        "VideoDeviceCap",
        {
            json::field<&VideoDeviceCap::mimetype>("mimetype"),
            json::field<&VideoDeviceCap::format>("format", json::null_when_absent),
            json::field<&VideoDeviceCap::width>("width"),
            json::field<&VideoDeviceCap::height>("height"),
            json::field<&VideoDeviceCap::framerate>("framerate"),
        }};
    return spec;
}

// MediaDevice::serialize fills either audioCaps or videoCaps, depending on the kind of device, so
// a reader has to expect one without the other.
const json::RecordSpec<SerializableMediaDevice>& json_record(std::type_identity<SerializableMediaDevice>) {
    using D = SerializableMediaDevice;
    static const json::RecordSpec<D> spec{"SerializableMediaDevice",
                                          {
                                              json::field<&D::name>("name"),
                                              json::field<&D::type>("type"),
                                              json::field<&D::id>("id"),
                                              json::field<&D::dedupe_id>("dedupeId"),
                                              json::field<&D::api>("api"),
                                              json::field<&D::audio_caps>("audioCaps"),
                                              json::field<&D::video_caps>("videoCaps"),
                                              json::field<&D::is_loopback>("isLoopback"),
                                              json::field<&D::is_default>("isDefault"),
                                          }};
    return spec;
}

nlohmann::json to_generic(const SerializableMediaDevice& device) {
    // The exact form is the one source of truth; the generic value is read
    // back from it so that both carry the same members and omissions. The
    // record holds no floats, so writing it cannot fail.
    const auto text = json::to_text(device);
    // The conversion finishes before text and doc go out of scope, and nlohmann::json owns its
    // data, so the result does not depend on either of them.
    auto doc = json::Document::parse(text.value());
    return json::to_generic(doc.value().root());
}

const json::RecordSpec<AudioLevel>& json_record(std::type_identity<AudioLevel>) {
    static const json::RecordSpec<AudioLevel> spec{"AudioLevel",
                                                   {
                                                       json::field<&AudioLevel::rms>("rms"),
                                                       json::field<&AudioLevel::peak>("peak"),
                                                       json::field<&AudioLevel::decay>("decay"),
                                                       json::field<&AudioLevel::source_id>("sourceId"),
                                                   }};
    return spec;
}

// Flattens the device into a plain record without the GStreamer reference. The common fields come
// through the accessors, which work for both kinds of device; the caps are then filtered by kind.
// The is_default field keeps the record's initial value.
SerializableMediaDevice MediaDevice::serialize() const {
    SerializableMediaDevice out;
    out.name = name();
    out.type = device_class();
    out.id = id();
    out.dedupe_id = dedupe_id();
    out.api = api();
    if (const auto* video = std::get_if<GstVideoDevice>(&v_)) {
        // The collection is created before the filter runs, so a video device whose caps are all
        // rejected has an empty collection, not a missing one. A width or height that is not a
        // fixed integer was stored as -1, so the size test drops it: a raw cap with a width range
        // of 1 to 1920 does not appear.
        auto& caps = out.video_caps.emplace();
        for (const auto& cap : video->caps)
            if (cap.mimetype == VideoMimeType::Raw && cap.width > 0 && cap.height > 0) caps.insert(cap);
    } else {
        // std::get throws if the variant holds anything but an audio device here, so a further
        // kind of device would need its own branch.
        const auto& audio = std::get<GstAudioDevice>(v_);
        // Caps of an unrecognized media type were kept as Unknown and drop out here. This
        // collection too can end up empty, although from_gst_device refuses an audio device that
        // has no caps at all.
        auto& caps = out.audio_caps.emplace();
        for (const auto& cap : audio.caps)
            if (cap.mimetype == AudioMimeType::Raw) caps.insert(cap);
        out.is_loopback = audio.is_loopback;
    }
    return out;
}

}  // namespace shared_lib::media_types
