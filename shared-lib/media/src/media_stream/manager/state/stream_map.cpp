/*
 * Counts which sources use which tracks and destroys a stream when the last reference on its
 * tracks is released. Lookups go from a source to its key, from the track key to a reference
 * counter, and from the counter to the stream. release_stream_ref erases the stream, its counters
 * and its devices together, which keeps the tables consistent. The pointers handed out refer into
 * the stream map and last only until their entry is removed.
 */
#include "shared_lib/media_stream/manager/state/stream_map.hpp"

#include <utility>

#include <algorithm>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::media_stream::manager::state::stream_map {

using studio::source::Source;

namespace {

// An absent key and a track without a counter both mean that the source holds nothing.
bool holds(const std::unordered_map<MediaTrackKey, MediaTrackSourceRefCounter>& refs,
           const std::optional<MediaTrackKey>& key, const std::string& source_id) {
    if (!key) return false;
    auto it = refs.find(*key);
    return it != refs.end() && it->second.source_ids.contains(source_id);
}

}  // namespace

// Without a source ID the counter starts at zero references.
MediaTrackSourceRefCounter::MediaTrackSourceRefCounter(MediaStreamKey key, std::optional<std::string> source_id)
    : media_stream_key(std::move(key)) {
    if (source_id) source_ids.insert(std::move(*source_id));
}

// IDs form a set, so a source counts once however often it was added, and removing an unknown one
// changes nothing.
std::size_t MediaTrackSourceRefCounter::remove_ref(const std::string& source_id) {
    source_ids.erase(source_id);
    return source_ids.size();
}

// Returns copies of the keys, so callers can release streams while they walk the list. One
// referenced track is enough for a stream to be listed.
std::vector<MediaStreamKey> MediaStreamMap::find_keys_by_source_id(const std::string& source_id) const {
    std::vector<MediaStreamKey> keys;
    for (const auto& [key, stream] : streams) {
        if (holds(audio_track_refs, key.audio_track, source_id) || holds(video_track_refs, key.video_track, source_id))
            keys.push_back(key);
    }
    return keys;
}

// Removes the source from the track of one kind, but totals both tracks. With audio held by A and
// video by A and B, releasing A's audio leaves 0 + 2, releasing A's video leaves 0 + 1, and only
// releasing B's video reaches 0 and drops the stream.
void MediaStreamMap::release_stream_ref(const MediaStreamKey& key, const std::string& source_id, MediaStreamKind kind) {
    std::size_t total = 0;
    auto count_track = [&](auto& refs, const std::optional<MediaTrackKey>& track, MediaStreamKind track_kind) {
        if (!track) return;
        auto it = refs.find(*track);
        if (it == refs.end()) return;
        total += kind == track_kind ? it->second.remove_ref(source_id) : it->second.count();
    };
    count_track(audio_track_refs, key.audio_track, MediaStreamKind::Audio);
    count_track(video_track_refs, key.video_track, MediaStreamKind::Video);
    logging::debug(kLogTarget, "Removed track source ref for source: {}, media_stream key {}, ref_count: {}", source_id,
                   key.debug_form().compact(), total);
    if (total != 0) return;
    // Taken out of the map before it is dropped: its pipelines stop while
    // the map is already consistent again.
    auto node = streams.extract(key);
    // Both counters go with the stream, which frees these track keys for a stream registered
    // later.
    for (const auto& track : {key.audio_track, key.video_track}) {
        if (!track) continue;
        (track->kind == MediaStreamKind::Audio ? audio_track_refs : video_track_refs).erase(*track);
        track_devices.erase(*track);
    }
    logging::debug(kLogTarget, "Removed media stream: {}", key.debug_form().compact());
}

void MediaStreamMap::remove_track_source_ref(const std::string& source_id, MediaStreamKind kind) {
    if (kind != MediaStreamKind::Audio && kind != MediaStreamKind::Video) return;
    for (const auto& key : find_keys_by_source_id(source_id)) release_stream_ref(key, source_id, kind);
}

// Moves a source onto a track: it is counted there first, then released from every other track of
// the same kind. A source going from one microphone to another thus leaves the first, whose stream
// ends if nobody else uses it, while its video reference stays.
void MediaStreamMap::add_track_source_ref(const MediaTrackKey& key, const std::string& source_id) {
    if (auto it = audio_track_refs.find(key); it != audio_track_refs.end()) {
        it->second.source_ids.insert(source_id);
        logging::debug(kLogTarget, "Added audio track source ref for source: {}, media_stream key {}, ref_count: {}",
                       source_id, key.debug_form().compact(), it->second.count());
    }
    if (auto it = video_track_refs.find(key); it != video_track_refs.end()) {
        it->second.source_ids.insert(source_id);
        logging::debug(kLogTarget, "Added video track source ref for source: {}, media_stream key {}, ref_count: {}",
                       source_id, key.debug_form().compact(), it->second.count());
    }
    for (const auto& stream_key : find_keys_by_source_id(source_id)) {
        for (const auto& track : {stream_key.audio_track, stream_key.video_track}) {
            if (!track || *track == key || track->kind != key.kind) continue;
            const auto& refs = track->kind == MediaStreamKind::Audio ? audio_track_refs : video_track_refs;
            // The stream may be listed only because of its other track, in which case there is
            // nothing to release on this one.
            if (!holds(refs, track, source_id)) continue;
            release_stream_ref(stream_key, source_id, track->kind);
            break;  // the stream may be gone
        }
    }
}

// Empty when the source has no media or no key can be derived from it.
std::optional<MediaStreamKey> MediaStreamMap::key_of(const Source& source) const {
    if (!source.media()) return std::nullopt;
    auto key = MediaStreamKey::from_source(source, source.is_remote(client_id));
    if (!key) return std::nullopt;
    return std::move(*key);
}

// Needs the full key to match, unlike the lookups by track, which also find a stream whose other
// part differs.
const MediaStream* MediaStreamMap::find_media_stream_from_source(const Source& source) const {
    auto key = key_of(source);
    if (!key) return nullptr;
    auto it = streams.find(*key);
    return it == streams.end() ? nullptr : &it->second;
}

AudioTrack* MediaStreamMap::find_audio_track_from_source_mut(const Source& source) {
    auto key = key_of(source);
    if (!key || !key->audio_track) return nullptr;
    auto ref = audio_track_refs.find(*key->audio_track);
    if (ref == audio_track_refs.end()) return nullptr;
    auto stream = streams.find(ref->second.media_stream_key);
    if (stream == streams.end() || !stream->second.audio_track) return nullptr;
    return &*stream->second.audio_track;
}

const VideoTrack* MediaStreamMap::find_video_track_from_source(const Source& source) const {
    const MediaStream* stream = find_media_stream_by_video_track(source);
    return stream && stream->video_track ? &*stream->video_track : nullptr;
}

const MediaStream* MediaStreamMap::find_media_stream_by_video_track(const Source& source) const {
    auto key = key_of(source);
    if (!key || !key->video_track) return nullptr;
    auto ref = video_track_refs.find(*key->video_track);
    if (ref == video_track_refs.end()) return nullptr;
    auto stream = streams.find(ref->second.media_stream_key);
    return stream == streams.end() ? nullptr : &stream->second;
}

// Reuses the const lookup; as_const keeps it from calling itself, and casting the const away is
// valid because this object is not const here.
MediaStream* MediaStreamMap::find_media_stream_by_video_track(const Source& source) {
    return const_cast<MediaStream*>(std::as_const(*this).find_media_stream_by_video_track(source));
}

}  // namespace shared_lib::media_stream::manager::state::stream_map
