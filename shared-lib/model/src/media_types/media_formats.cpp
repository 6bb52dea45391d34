/*
 * Translates media types, sample formats, layouts and color formats between enum values and their
 * GStreamer, JSON and debug names. Most lookups go through tables indexed by the enum's numeric
 * value, so a table and its enum must keep the same order.
 */
#include "shared_lib/media_types/media_formats.hpp"

namespace shared_lib::media_types {

namespace {

// Matches case-sensitively and passes over the excluded value, so a text that equals its table
// entry is treated as not found.
template <typename E, std::size_t N>
std::optional<E> find_exact(const std::array<std::string_view, N>& names, std::string_view text, E excluded) {
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<E>(i) != excluded && names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// The index is not checked: a new enumerator needs an entry in each table it is used with.
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}

}  // namespace

std::string_view gst_name(AudioMimeType v) { return name_of(kAudioMimeTypeGst, v); }
std::string_view gst_name(VideoMimeType v) { return name_of(kVideoMimeTypeGst, v); }
// Unknown gets a fixed text here, while json_name reads the table entry.
std::string_view gst_name(AudioDataFormat v) {
    return v == AudioDataFormat::Unknown ? "UNKNOWN" : name_of(kAudioDataFormatNames, v);
}
std::string_view gst_name(AudioStreamLayout v) {
    switch (v) {
        case AudioStreamLayout::Interleaved: return "interleaved";
        case AudioStreamLayout::NonInterleaved: return "non-interleaved";
        case AudioStreamLayout::Unknown: return "unknown";
    }
    // Reached for a number that matches no enumerator, which an enum variable can hold.
    return "unknown";
}

// Returns nothing for an unknown name, so the caps readers can log it before they store Unknown.
std::optional<AudioMimeType> audio_mime_type_from_str(std::string_view t) {
    return find_exact(kAudioMimeTypeGst, t, AudioMimeType::Unknown);
}
std::optional<VideoMimeType> video_mime_type_from_str(std::string_view t) {
    return find_exact(kVideoMimeTypeGst, t, VideoMimeType::Unknown);
}
// Falls back to Unknown itself, so callers cannot tell an unfamiliar format from an explicit
// unknown.
AudioDataFormat audio_data_format_from_gst(std::string_view t) {
    return find_exact(kAudioDataFormatNames, t, AudioDataFormat::Unknown).value_or(AudioDataFormat::Unknown);
}
AudioStreamLayout audio_stream_layout_from_gst(std::string_view t) {
    if (t == "interleaved") return AudioStreamLayout::Interleaved;
    if (t == "non-interleaved") return AudioStreamLayout::NonInterleaved;
    return AudioStreamLayout::Unknown;
}

std::string_view json_name(AudioMimeType v) { return name_of(kAudioMimeTypeNames, v); }
std::string_view json_name(VideoMimeType v) { return name_of(kVideoMimeTypeNames, v); }
std::string_view json_name(AudioDataFormat v) { return name_of(kAudioDataFormatNames, v); }
std::string_view json_name(AudioStreamLayout v) { return name_of(kAudioStreamLayoutNames, v); }
std::string_view json_name(VideoColorFormat v) { return name_of(kVideoColorFormatNames, v); }
std::string_view debug_name(VideoColorFormat v) { return name_of(kVideoColorFormatDebugNames, v); }

}  // namespace shared_lib::media_types
