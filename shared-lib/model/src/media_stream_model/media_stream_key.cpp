/*
 * Names the tracks and streams of the studio and gives each key a text, a debug form and a hash.
 * MediaStreamKey::from_source turns a source into up to two track keys, one for audio and one for
 * video, which share the source type, client id and stream id. The text of a stream key is joined
 * from the texts of its tracks, and a track that arrives over WebRTC takes its text from
 * webrtc::channel_id instead of the usual layout. Texts and hashes are computed afresh from the
 * fields on each call, so nothing is cached.
 */
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/utils/hash.hpp"

#include <functional>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::media_stream {

using debug::DebugForm;

std::string_view to_string(MediaStreamKind kind) {
    switch (kind) {
        case MediaStreamKind::Audio: return "audio";
        case MediaStreamKind::Video: return "video";
        case MediaStreamKind::AudioVideo: return "audio_video";
        case MediaStreamKind::Image: return "image";
        case MediaStreamKind::None: return "none";
    }
    // Reached only with a value outside the listed enumerators; the switch has no default, so
    // compilers can warn when a new kind is not handled.
    return "none";
}

std::string_view debug_name(MediaStreamKind kind) {
    switch (kind) {
        case MediaStreamKind::Audio: return "Audio";
        case MediaStreamKind::Video: return "Video";
        case MediaStreamKind::AudioVideo: return "AudioVideo";
        case MediaStreamKind::Image: return "Image";
        case MediaStreamKind::None: return "None";
    }
    return "None";
}

std::string_view to_string(MediaStreamSourceType type) {
    switch (type) {
        case MediaStreamSourceType::Devices: return "devices";
        case MediaStreamSourceType::Application: return "application";
        case MediaStreamSourceType::Browser: return "browser";
        case MediaStreamSourceType::Screen: return "screen";
        case MediaStreamSourceType::InboundWebrtc: return "inbound_webrtc";
        case MediaStreamSourceType::File: return "file";
        case MediaStreamSourceType::Internal: return "internal";
    }
    return "internal";
}

// JSON differs from to_string in one name only: "inboundWebrtc" in place of "inbound_webrtc". Key
// texts use the to_string spelling, so the two must not be swapped.
std::string_view json_name(MediaStreamSourceType type) {
    return type == MediaStreamSourceType::InboundWebrtc ? "inboundWebrtc" : to_string(type);
}

std::string_view debug_name(MediaStreamSourceType type) {
    switch (type) {
        case MediaStreamSourceType::Devices: return "Devices";
        case MediaStreamSourceType::Application: return "Application";
        case MediaStreamSourceType::Browser: return "Browser";
        case MediaStreamSourceType::Screen: return "Screen";
        case MediaStreamSourceType::InboundWebrtc: return "InboundWebrtc";
        case MediaStreamSourceType::File: return "File";
        case MediaStreamSourceType::Internal: return "Internal";
    }
    return "Internal";
}

// Works on a copy, so the key it is called on keeps its own stream id.
MediaTrackKey MediaTrackKey::with_stream_id(std::string id) const {
    MediaTrackKey copy = *this;
    copy.stream_id = std::move(id);
    return copy;
}

MediaTrackKey MediaTrackKey::for_recorder_video() {
    // Positional initialisation: name, client id, source type, kind, stream id. The client id is
    // empty here, so the text begins with "::", as in
    // "::video::internal::recorder_video_input::recorder_video_input".
    return {"recorder_video_input", "", MediaStreamSourceType::Internal, MediaStreamKind::Video,
            "recorder_video_input"};
}

MediaTrackKey MediaTrackKey::for_recorder_audio(std::string client_id) {
    return {"recorder_audio_input", std::move(client_id), MediaStreamSourceType::Internal, MediaStreamKind::Audio,
            "recorder_audio_input"};
}

std::string MediaTrackKey::to_string() const {
    // Here `name` and the source type are left out of the text, and an absent stream id counts as
    // empty.
    if (source_type == MediaStreamSourceType::InboundWebrtc)
        return webrtc::channel_id(kind, client_id, stream_id.value_or(""));
    std::string out;
    out.reserve(client_id.size() + name.size() + 32);
    out += client_id;
    out += "::";
    out += media_stream::to_string(kind);
    out += "::";
    out += media_stream::to_string(source_type);
    out += "::";
    out += name;
    // An absent stream id drops the separator too: client "c1" with local camera "cam" gives
    // "c1::video::devices::cam", and stream id "s1" would append "::s1".
    if (stream_id) {
        out += "::";
        out += *stream_id;
    }
    return out;
}

DebugForm MediaTrackKey::debug_form() const {
    auto f = DebugForm::record("MediaTrackKey");
    f.field("name", DebugForm::str(name));
    f.field("client_id", DebugForm::str(client_id));
    f.field("source_type", DebugForm::atom(std::string(debug_name(source_type))));
    f.field("kind", DebugForm::atom(std::string(debug_name(kind))));
    f.field("stream_id", debug::optional_str(stream_id));
    return f;
}

// A missing track is written as "None", so an audio-only key still has both halves:
// "MediaStream::<audio>--None".
std::string MediaStreamKey::to_string() const {
    std::string out = "MediaStream::";
    out += audio_track ? audio_track->to_string() : "None";
    out += "--";
    out += video_track ? video_track->to_string() : "None";
    return out;
}

DebugForm MediaStreamKey::debug_form() const {
    auto f = DebugForm::record("MediaStreamKey");
    auto track = [](const MediaTrackKey& k) { return k.debug_form(); };
    f.field("audio_track", debug::optional(audio_track, track));
    f.field("video_track", debug::optional(video_track, track));
    return f;
}

namespace {

// The stream type of each media kind, as the track keys carry it.
MediaStreamSourceType stream_type_of(studio::source::SourceKind kind) {
    using studio::source::SourceKind;
    switch (kind) {
        case SourceKind::Browser: return MediaStreamSourceType::Browser;
        case SourceKind::File: return MediaStreamSourceType::File;
        case SourceKind::Screen: return MediaStreamSourceType::Screen;
        // Source kinds without a case of their own count as devices.
        default: return MediaStreamSourceType::Devices;
    }
}

}  // namespace

// Fails when the source has no media, or when it is not inbound and captures a screen of unknown
// type. A source whose media has neither audio nor video still succeeds, with both tracks empty.
AppResult<MediaStreamKey> MediaStreamKey::from_source(const studio::source::Source& source, bool is_remote) {
    using namespace studio::source;
    using errors::application::create_generic_error;
    const auto media = source.media();
    if (!media)
        return std::unexpected(create_generic_error(
            ErrorCode::InvalidType, "Source " + source.debug_form().compact() + " does not have a client ID"));
    MediaStreamSourceType source_type = stream_type_of(source.kind());

    // A guest's media reaches us over WebRTC; pages and the lower-third are
    // rendered by every participant and keep their own type.
    const bool inbound = is_remote && source.kind() != SourceKind::Browser && source.id() != "lower-third";
    // The inbound test comes first, so a remote screen becomes InboundWebrtc whatever its capture
    // type; the unknown type is refused only for a screen that is not inbound.
    if (inbound) {
        source_type = MediaStreamSourceType::InboundWebrtc;
    } else if (const auto* screen = source.as<ScreenSource>();
               screen && screen->capture_type.kind() == system::types::ScreenCaptureType::Kind::Unknown) {
        return std::unexpected(create_generic_error(
            ErrorCode::Error,
            "Unsupported screen capture type for MediaStreamSourceType: " + screen->capture_type.to_string()));
    }

    // Local keys carry no stream id. Remote ones do, even the browser pages and lower-third that
    // keep their own source type.
    std::optional<std::string> stream_id;
    if (is_remote) stream_id = media->stream_id;
    // An inbound track is named by its stream id and not by the guest's device. A file track is
    // prefixed with the source id, so device name "a" in source "f1" becomes "f1::a" and two files
    // with equal device names stay apart.
    auto track = [&](const std::string& device_name, MediaStreamKind kind) {
        MediaTrackKey key;
        if (inbound)
            key.name = media->stream_id;
        else if (source_type == MediaStreamSourceType::File)
            key.name = source.id() + "::" + device_name;
        else
            key.name = device_name;
        key.client_id = media->client_id;
        key.source_type = source_type;
        key.kind = kind;
        key.stream_id = stream_id;
        return key;
    };
    MediaStreamKey key;
    // Either track may be missing; its optional then stays empty.
    if (media->audio) key.audio_track = track(media->audio->device_name, MediaStreamKind::Audio);
    if (media->video) key.video_track = track(media->video->device_name, MediaStreamKind::Video);
    return key;
}

using utils::hash_combine;

std::size_t hash_value(const MediaTrackKey& key) {
    std::size_t seed = 0;
    std::hash<std::string> hs;
    hash_combine(seed, hs(key.name));
    hash_combine(seed, hs(key.client_id));
    hash_combine(seed, static_cast<std::size_t>(key.source_type));
    hash_combine(seed, static_cast<std::size_t>(key.kind));
    // The presence flag goes in before the text, so an absent stream id and a present one feed
    // different sequences into the seed.
    hash_combine(seed, key.stream_id.has_value());
    if (key.stream_id) hash_combine(seed, hs(*key.stream_id));
    return seed;
}

std::size_t hash_value(const MediaStreamKey& key) {
    std::size_t seed = 0;
    // The flags also mark the position: the same track hash is mixed in after different flags when
    // it stands as audio or as video.
    hash_combine(seed, key.audio_track.has_value());
    if (key.audio_track) hash_combine(seed, hash_value(*key.audio_track));
    hash_combine(seed, key.video_track.has_value());
    if (key.video_track) hash_combine(seed, hash_value(*key.video_track));
    return seed;
}

}  // namespace shared_lib::media_stream

namespace shared_lib::webrtc {

// The quotation marks around webrtc_subscriber are part of the id. Audio of client "c1" and stream
// "s1" gives "webrtc_subscriber"::audio::c1::s1, quotes included.
std::string channel_id(media_stream::MediaStreamKind kind, std::string_view client_id, std::string_view stream_id) {
    std::string_view kind_text = "unknown";
    if (kind == media_stream::MediaStreamKind::Audio) {
        kind_text = "audio";
    } else if (kind == media_stream::MediaStreamKind::Video) {
        kind_text = "video";
    } else {
        // Only audio and video have a text here; any other kind is logged and still yields an id,
        // with "unknown" in the kind's place.
        logging::warn("shared_lib::webrtc::subscriber::track",
                      "WebRTCSubscriberTrack: Unsupported WebRTCKind: {}, falling back to 'unknown'",
                      media_stream::debug_name(kind));
    }
    std::string out = "\"webrtc_subscriber\"::";
    out += kind_text;
    out += "::";
    out += client_id;
    out += "::";
    out += stream_id;
    return out;
}

}  // namespace shared_lib::webrtc
