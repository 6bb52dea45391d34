// JSON forms of the media enumerations.

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/media_stream/media_stream_key.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"
#include "shared_lib/media_types/media_formats.hpp"
#include "shared_lib/recorder/types.hpp"

namespace shared_lib::media_types {

// The tag argument carries no data: it only selects the overload. Argument-dependent lookup also
// searches the namespaces of template arguments, so an unqualified call finds the overload in the
// namespace of its own type; moving it elsewhere would hide it from such calls.
const json::EnumSpec<AudioMixerId>& json_enum(std::type_identity<AudioMixerId>) {
    // The spec is built on the first call, under the language's thread-safe initialisation of
    // local statics, and the reference stays valid until the statics are destroyed. Of the
    // enumerations here, only this one and MediaStreamSourceType set index_when_buffered; the
    // others keep the default options.
    static const json::EnumSpec<AudioMixerId> spec(kAudioMixerIdNames, {.index_when_buffered = true});
    return spec;
}

// The name tables of these enumerations come from the headers, so a changed name there changes the
// JSON as well.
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

namespace shared_lib::recorder {

const json::EnumSpec<RecorderStatus>& json_enum(std::type_identity<RecorderStatus>) {
    static const json::EnumSpec<RecorderStatus> spec(kRecorderStatusNames);
    return spec;
}

}  // namespace shared_lib::recorder

namespace shared_lib::media_stream {

namespace {
// With the size written out, an extra name fails to compile, but a dropped one leaves an empty
// string_view at the end, so the count has to be checked by hand when the list changes.
constexpr std::array<std::string_view, 7> kSourceTypeJsonNames{"devices",       "application", "browser", "screen",
                                                               "inboundWebrtc", "file",        "internal"};
}

const json::EnumSpec<MediaStreamSourceType>& json_enum(std::type_identity<MediaStreamSourceType>) {
    // JSON uses this table, while the debug form of a MediaStream takes its text from debug_name,
    // so the two can be changed apart.
    static const json::EnumSpec<MediaStreamSourceType> spec(kSourceTypeJsonNames, {.index_when_buffered = true});
    return spec;
}

}  // namespace shared_lib::media_stream

namespace shared_lib::fonts {

const json::EnumSpec<FontStyle>& json_enum(std::type_identity<FontStyle>) {
    static const json::EnumSpec<FontStyle> spec(kFontStyleNames);
    return spec;
}
const json::EnumSpec<FontWeight>& json_enum(std::type_identity<FontWeight>) {
    static const json::EnumSpec<FontWeight> spec(kFontWeightNames);
    return spec;
}
const json::EnumSpec<FontStretch>& json_enum(std::type_identity<FontStretch>) {
    static const json::EnumSpec<FontStretch> spec(kFontStretchNames);
    return spec;
}
// Each entry ties a member pointer to its JSON key, which lets one table describe the whole
// record. Renaming the C++ member leaves the key as it is.
const json::RecordSpec<FontQuery>& json_record(std::type_identity<FontQuery>) {
    static const json::RecordSpec<FontQuery> spec{"FontQuery",
                                                  {
                                                      json::field<&FontQuery::family_name>("familyName"),
                                                      json::field<&FontQuery::weight>("weight"),
                                                      json::field<&FontQuery::style>("style"),
                                                      json::field<&FontQuery::stretch>("stretch"),
                                                  }};
    return spec;
}

namespace {

// The id comes from a method, so there is no member pointer to bind and a writer function takes
// its place.
void write_family_id(json::Writer& w, const FontFamily& f) { w.string(f.id()); }

// The web interface takes the names as [locale, name] pairs, not as an object.
void write_localized_names(json::Writer& w, const FontFamily& f) {
    // Two names give [["en","Sans"],["fr","Sans"]], and a family without names gives an empty
    // array. Each begin_array needs its end_array, the inner pair once per name.
    w.begin_array();
    for (const auto& [locale, name] : f.localized_names()) {
        w.begin_array();
        w.string(locale);
        w.string(name);
        w.end_array();
    }
    w.end_array();
}

}  // namespace

// The first two keys are produced by the writer functions above and registered as write_only,
// while the last three are bound straight to members.
const json::RecordSpec<FontFamily>& json_record(std::type_identity<FontFamily>) {
    static const json::RecordSpec<FontFamily> spec{"FontFamily",
                                                   {
                                                       json::write_only<&write_family_id>("id"),
                                                       json::write_only<&write_localized_names>("localizedNames"),
                                                       json::field<&FontFamily::weights>("weights"),
                                                       json::field<&FontFamily::styles>("styles"),
                                                       json::field<&FontFamily::stretches>("stretches"),
                                                   }};
    return spec;
}

}  // namespace shared_lib::fonts
