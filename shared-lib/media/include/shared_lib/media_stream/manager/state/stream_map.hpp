#pragma once

// The built streams of the media stream manager and, per track, the studio
// sources that hold it. A stream lives while any source holds one of its
// tracks; when the last hold goes the stream is dropped, which stops its
// pipelines. A source counts once per track however often it is added.
//
// Threads: owned by the manager state; every operation runs with exclusive
// access to it (on the manager's loop, or under the state's write lock).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared_lib/media_stream/builder/builder.hpp"
#include "shared_lib/media_stream/media_stream.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::media_stream::manager::state::stream_map {

inline constexpr std::string_view kLogTarget = "shared_lib::media_stream::manager::state::stream_map";

struct MediaTrackSourceRefCounter {
    MediaStreamKey media_stream_key;
    std::unordered_set<std::string> source_ids;

    MediaTrackSourceRefCounter(MediaStreamKey key, std::optional<std::string> source_id);
    // The number of holders left (unchanged when `source_id` held nothing).
    std::size_t remove_ref(const std::string& source_id);
    std::size_t count() const { return source_ids.size(); }
};

class MediaStreamMap {
public:
    explicit MediaStreamMap(std::string local_client_id) : client_id(std::move(local_client_id)) {}

    // Keys of the streams of which the source holds at least one track.
    std::vector<MediaStreamKey> find_keys_by_source_id(const std::string& source_id) const;
    // Drops the source's holds of that kind (audio or video); a stream left
    // without holders is removed with its counters and device entries.
    void remove_track_source_ref(const std::string& source_id, MediaStreamKind kind);
    // The source holds `key` (when it is a registered track) and lets go of
    // every other track of the same kind.
    void add_track_source_ref(const MediaTrackKey& key, const std::string& source_id);

    const MediaStream* find_media_stream_from_source(const studio::source::Source& source) const;
    AudioTrack* find_audio_track_from_source_mut(const studio::source::Source& source);
    const VideoTrack* find_video_track_from_source(const studio::source::Source& source) const;
    // The stream that holds the source's video track, whatever its audio
    // track: a page keeps its stream while its sound is switched on or off,
    // though the key derived from the source changes with it.
    const MediaStream* find_media_stream_by_video_track(const studio::source::Source& source) const;
    MediaStream* find_media_stream_by_video_track(const studio::source::Source& source);

    std::string client_id;
    std::unordered_map<MediaStreamKey, MediaStream> streams;
    std::unordered_map<MediaTrackKey, MediaTrackSourceRefCounter> audio_track_refs;
    std::unordered_map<MediaTrackKey, MediaTrackSourceRefCounter> video_track_refs;
    builder::TrackDevices track_devices;

private:
    // Removes the source from the `kind` track of the stream under `key` and
    // drops the stream when neither track is held any more.
    void release_stream_ref(const MediaStreamKey& key, const std::string& source_id, MediaStreamKind kind);
    std::optional<MediaStreamKey> key_of(const studio::source::Source& source) const;
};

}  // namespace shared_lib::media_stream::manager::state::stream_map
