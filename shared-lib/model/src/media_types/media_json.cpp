// JSON forms of the media enumerations.

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"
#include "shared_lib/media_types/media_formats.hpp"

namespace shared_lib::media_types {

// The unnamed tag parameter carries no data; its type alone selects the overload, so generic code
// can ask for any of these enumerations under one function name. Each overload keeps its table in
// a function-local static, which C++ builds once, on the first call, even with several threads,
// and which then lives until program exit, so the returned reference stays valid.
const json::EnumSpec<AudioMixerId>& json_enum(std::type_identity<AudioMixerId>) {
    // This table alone sets `index_when_buffered`; the five below keep the default options.
    static const json::EnumSpec<AudioMixerId> spec(kAudioMixerIdNames, {.index_when_buffered = true});
    return spec;
}

const json::EnumSpec<AudioMimeType>& json_enum(std::type_identity<AudioMimeType>) {
    static const json::EnumSpec<AudioMimeType> spec(kAudioMimeTypeNames);
    return spec;
}
const json::EnumSpec<VideoMimeType>& json_enum(std::type_identity<VideoMimeType>) {
    static const json::EnumSpec<VideoMimeType> spec(kVideoMimeTypeNames);
    return spec;
}
const json::EnumSpec<AudioDataFormat>& json_enum(std::type_identity<AudioDataFormat>) {
    static const json::EnumSpec<AudioDataFormat> spec(kAudioDataFormatNames);
    return spec;
}
const json::EnumSpec<AudioStreamLayout>& json_enum(std::type_identity<AudioStreamLayout>) {
    static const json::EnumSpec<AudioStreamLayout> spec(kAudioStreamLayoutNames);
    return spec;
}
const json::EnumSpec<VideoColorFormat>& json_enum(std::type_identity<VideoColorFormat>) {
    static const json::EnumSpec<VideoColorFormat> spec(kVideoColorFormatNames);
    return spec;
}

}  // namespace shared_lib::media_types
