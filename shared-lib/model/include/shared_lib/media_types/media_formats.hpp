/*
 * Defines the media type, sample format, layout and colour vocabularies, and the lookups between
 * their enumerators and text. The enumerators count up from zero without gaps, and every name
 * table lists its texts in that same order, so an enumerator's number is its index in each table
 * of its type. A new member therefore has to go into the same position in the enumeration and in
 * all of its tables, with the array sizes raised to match. Text coming from GStreamer is turned
 * into an enumerator by the from_str and from_gst functions, and gst_name, json_name and
 * debug_name go the other way.
 */
#pragma once

// The media formats the program meets, with their GStreamer names and the
// names their JSON forms use. Each enumeration has a name table in member
// order; the JSON readers and writers work from those tables.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include "shared_lib/json/fwd.hpp"

namespace shared_lib::media_types {

// The order counts beyond the tables: AudioDeviceCap compares its mimetype first, so moving a
// member changes how capabilities sort in a set. The member name and the GStreamer name may differ
// in spelling: Mulay has index 13, which gives "Mulay" in the JSON table and "audio/x-mulaw" in
// the GStreamer one.
enum class AudioMimeType : std::uint8_t {
    Raw,
    Opus,
    Ac3,
    Alaw,
    Mpeg,
    Flac,
    Vorbis,
    Wma,
    ADPCM,
    Cinepak,
    Dv,
    DTS,
    GSM,
    Mulay,
    Mace,
    QDMv2,
    RealAudio,
    Speex,
    PARIS,
    Svx,
    NIST,
    VOC,
    IRCAM,
    W64,
    Any,
    Unknown,
};

// VideoDeviceCap compares this value before format, size and rate, so a Raw capability (0) sorts
// ahead of an H264 one (1) whatever their sizes. Reordering members changes that as well as the
// table positions.
enum class VideoMimeType : std::uint8_t {
    Raw,
    H264,
    H265,
    Vp8,
    Vp9,
    Mpeg,
    Flv,
    Wmv,
    Xvid,
    Divx,
    H263,
    RealVideo,
    Dv,
    HuffYUV,
    Indeo,
    IntelH263,
    Ivx,
    MicrosoftMpeg4,
    MicrosoftVideo,
    Rle,
    Sorensen,
    Tarkin,
    Theora,
    // Still images share this enumeration with video so that one field can hold either; their
    // GStreamer names start with "image/".
    GifImage,
    // JpegVideo is "video/x-jpeg", whereas JpegImage below is "image/jpeg"; they are separate
    // values and do not compare equal.
    JpegVideo,
    JpegImage,
    TiffImage,
    PngImage,
    Any,
    Unknown,
};

// Each named format gives the sample type, its width in bits and its byte order: S16LE is signed
// 16-bit little-endian, F32BE 32-bit float big-endian. The 24-bit format is present in
// little-endian only.
enum class AudioDataFormat : std::uint8_t { S16LE, S16BE, S24LE, F32LE, F32BE, Unknown };

// Interleaved audio alternates the channels sample by sample (L R L R); non-interleaved audio
// keeps each channel's samples together (L L R R).
enum class AudioStreamLayout : std::uint8_t { Interleaved, NonInterleaved, Unknown };

// The two known formats hold the same four channels and differ in where red and blue sit, so
// mixing them up swaps those colours.
enum class VideoColorFormat : std::uint8_t { Rgba, Bgra, Unknown };

// JSON (and, except for VideoColorFormat, debug) names in member order.
inline constexpr std::array<std::string_view, 26> kAudioMimeTypeNames{
    "Raw",     "Opus", "Ac3",  "Alaw", "Mpeg",  "Flac", "Vorbis", "Wma",       "ADPCM",
    "Cinepak", "Dv",   "DTS",  "GSM",  "Mulay", "Mace", "QDMv2",  "RealAudio", "Speex",
    "PARIS",   "Svx",  "NIST", "VOC",  "IRCAM", "W64",  "Any",    "Unknown"};
// The size is written out, so an extra name fails to compile, but a missing one compiles and
// leaves an empty entry at the end, with later names shifted by one if the gap is in the middle.
inline constexpr std::array<std::string_view, 30> kVideoMimeTypeNames{
    "Raw",       "H264",           "H265",           "Vp8",       "Vp9",      "Mpeg",    "Flv",    "Wmv",
    "Xvid",      "Divx",           "H263",           "RealVideo", "Dv",       "HuffYUV", "Indeo",  "IntelH263",
    "Ivx",       "MicrosoftMpeg4", "MicrosoftVideo", "Rle",       "Sorensen", "Tarkin",  "Theora", "GifImage",
    "JpegVideo", "JpegImage",      "TiffImage",      "PngImage",  "Any",      "Unknown"};
inline constexpr std::array<std::string_view, 6> kAudioDataFormatNames{"S16LE", "S16BE", "S24LE",
                                                                       "F32LE", "F32BE", "Unknown"};
// These are the JSON spellings; the GStreamer spelling of a layout comes from gst_name instead.
inline constexpr std::array<std::string_view, 3> kAudioStreamLayoutNames{"Interleaved", "NonInterleaved", "Unknown"};
// Lower case here, unlike the other JSON tables, which is why this type needs a second table for
// debug text.
inline constexpr std::array<std::string_view, 3> kVideoColorFormatNames{"rgba", "bgra", "unknown"};
inline constexpr std::array<std::string_view, 3> kVideoColorFormatDebugNames{"Rgba", "Bgra", "Unknown"};

// GStreamer media types in member order; Unknown has "audio/unknown" for
// writing but is never recognised, and video's Unknown has none.
inline constexpr std::array<std::string_view, 26> kAudioMimeTypeGst{
    "audio/x-raw",    "audio/x-opus",  "audio/x-ac3",   "audio/x-alaw",    "audio/mpeg",           "audio/x-flac",
    "audio/x-vorbis", "audio/x-wma",   "audio/x-adpcm", "audio/x-cinepak", "audio/x-dv",           "audio/x-dts",
    "audio/x-gsm",    "audio/x-mulaw", "audio/x-mace",  "audio/x-qdm2",    "audio/x-pn-realaudio", "audio/x-speex",
    "audio/x-paris",  "audio/x-svx",   "audio/x-nist",  "audio/x-voc",     "audio/x-ircam",        "audio/x-w64",
    "audio/*",        "audio/unknown"};
// Must stay in step with kVideoMimeTypeNames: index 2 is H265 in the enumeration, "H265" there and
// "video/x-h265" here.
inline constexpr std::array<std::string_view, 30> kVideoMimeTypeGst{"video/x-raw",
                                                                    "video/x-h264",
                                                                    "video/x-h265",
                                                                    "video/x-vp8",
                                                                    "video/x-vp9",
                                                                    "video/mpeg",
                                                                    "video/x-flv",
                                                                    "video/x-wmv",
                                                                    "video/x-xvid",
                                                                    "video/x-divx",
                                                                    "video/x-h263",
                                                                    "video/x-pn-realvideo",
                                                                    "video/x-dv",
                                                                    "video/x-huffyuv",
                                                                    "video/x-indeo",
                                                                    "video/x-intel-h263",
                                                                    "video/x-3ivx",
                                                                    "video/x-msmpeg",
                                                                    "video/x-msvideocodec",
                                                                    "video/x-rle",
                                                                    "video/x-svq",
                                                                    "video/x-tarkin",
                                                                    "video/x-theora",
                                                                    "image/gif",
                                                                    "video/x-jpeg",
                                                                    "image/jpeg",
                                                                    "image/tiff",
                                                                    "image/png",
                                                                    "video/*",
                                                                    ""};

std::string_view gst_name(AudioMimeType v);
// Empty for Unknown.
std::string_view gst_name(VideoMimeType v);
// "UNKNOWN" for Unknown.
std::string_view gst_name(AudioDataFormat v);
// "unknown" for Unknown.
std::string_view gst_name(AudioStreamLayout v);

// Exact, case-sensitive match of a caps structure name; Unknown never matches.
std::optional<AudioMimeType> audio_mime_type_from_str(std::string_view gst_media_type);
// An unrecognised name gives an empty optional, not Unknown, so the caller decides what to do with
// it. Pass the structure name alone: "video/x-raw" matches, but the same name followed by caps
// fields does not.
std::optional<VideoMimeType> video_mime_type_from_str(std::string_view gst_media_type);
// Every format other than the five named ones reads as Unknown.
AudioDataFormat audio_data_format_from_gst(std::string_view gst_format);
// The result cannot be empty, so a caller has to check for an enumerator rather than for a missing
// value as with the media types.
AudioStreamLayout audio_stream_layout_from_gst(std::string_view gst_layout);

std::string_view json_name(AudioMimeType v);
std::string_view json_name(VideoMimeType v);
std::string_view json_name(AudioDataFormat v);
std::string_view json_name(AudioStreamLayout v);
// The overload follows the enumeration's type, and the case of the text with it: Unknown is
// "unknown" for a colour format but "Unknown" for the other four.
std::string_view json_name(VideoColorFormat v);
// The sole debug_name here, since the other types use their JSON names for debug text too.
std::string_view debug_name(VideoColorFormat v);

// JSON: the member names ("H264", "S16LE", "rgba").
const json::EnumSpec<AudioMimeType>& json_enum(std::type_identity<AudioMimeType>);
// The argument carries no data. It selects the overload by type, which a return type alone cannot
// do in C++, and lets argument-dependent lookup find the function through the enumeration's
// namespace.
const json::EnumSpec<VideoMimeType>& json_enum(std::type_identity<VideoMimeType>);
const json::EnumSpec<AudioDataFormat>& json_enum(std::type_identity<AudioDataFormat>);
const json::EnumSpec<AudioStreamLayout>& json_enum(std::type_identity<AudioStreamLayout>);
const json::EnumSpec<VideoColorFormat>& json_enum(std::type_identity<VideoColorFormat>);

}  // namespace shared_lib::media_types
