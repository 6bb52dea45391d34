#pragma once

// Identities of media streams and tracks. The text form of a track key names
// the inter-pipeline channels, elements and producers of that track, so every
// subsystem that builds or looks up a track must produce the same text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"

namespace shared_lib::studio::source {
class Source;
}

namespace shared_lib::media_stream {

enum class MediaStreamKind : std::uint8_t { Audio, Video, AudioVideo, Image, None };

enum class MediaStreamSourceType : std::uint8_t {
    Devices,
    Application,
    Browser,
    Screen,
    InboundWebrtc,
    File,
    Internal
};

std::string_view to_string(MediaStreamKind kind);
std::string_view to_string(MediaStreamSourceType type);
std::string_view debug_name(MediaStreamKind kind);
std::string_view debug_name(MediaStreamSourceType type);
// camelCase JSON names ("inboundWebrtc").
std::string_view json_name(MediaStreamSourceType type);

struct MediaTrackKey {
    std::string name;
    std::string client_id;
    MediaStreamSourceType source_type = MediaStreamSourceType::Devices;
    MediaStreamKind kind = MediaStreamKind::Audio;
    std::optional<std::string> stream_id;

    MediaTrackKey with_stream_id(std::string stream_id) const;
    static MediaTrackKey for_recorder_video();
    // The application passes a mixer's text form as the client identifier.
    static MediaTrackKey for_recorder_audio(std::string client_id);

    std::string to_string() const;
    debug::DebugForm debug_form() const;

    bool operator==(const MediaTrackKey&) const = default;
};

struct MediaStreamKey {
    std::optional<MediaTrackKey> audio_track;
    std::optional<MediaTrackKey> video_track;

    // The key of the stream a browser, devices, file or screen source needs.
    // `is_remote` (`Source::is_remote` with the local client) makes the
    // tracks carry the source's stream identifier and, except for pages and
    // the lower-third, arrive over WebRTC.
    static AppResult<MediaStreamKey> from_source(const studio::source::Source& source, bool is_remote);

    // "MediaStream::<audio>--<video>", "None" for an absent track.
    std::string to_string() const;
    debug::DebugForm debug_form() const;

    bool operator==(const MediaStreamKey&) const = default;
};

std::size_t hash_value(const MediaTrackKey& key);
std::size_t hash_value(const MediaStreamKey& key);

// JSON: camelCase names; buffered documents may name a value by its position.
const json::EnumSpec<MediaStreamSourceType>& json_enum(std::type_identity<MediaStreamSourceType>);

}  // namespace shared_lib::media_stream

namespace shared_lib::webrtc {

// The channel identifier of a guest's received track:
// "\"webrtc_subscriber\"::<kind>::<client>::<stream>".
std::string channel_id(media_stream::MediaStreamKind kind, std::string_view client_id, std::string_view stream_id);

}  // namespace shared_lib::webrtc

template <>
struct std::hash<shared_lib::media_stream::MediaTrackKey> {
    std::size_t operator()(const shared_lib::media_stream::MediaTrackKey& k) const noexcept {
        return shared_lib::media_stream::hash_value(k);
    }
};

template <>
struct std::hash<shared_lib::media_stream::MediaStreamKey> {
    std::size_t operator()(const shared_lib::media_stream::MediaStreamKey& k) const noexcept {
        return shared_lib::media_stream::hash_value(k);
    }
};
