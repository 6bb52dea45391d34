#pragma once

// File playback: a playbin3 that decodes a media file into an inter-pipeline
// audio channel and an inter-pipeline video channel named after the stream's
// track keys. The demuxer keeps the play status, position and duration,
// loops the file when asked, pauses it when no node shows it, and reports
// position and status as file-update events.
//
// Threads: the demuxer itself is used by one owner (the media stream
// manager's loop); its event loop task runs on the runtime given at
// construction; the position query runs on a GStreamer thread; the playbin's
// "about-to-finish" handler on a streaming thread. Status, position, duration
// and looping are independent atomics shared by all of them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/demuxer/traits.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"
#include "shared_lib/gst/utils/media_probe.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"
#include "shared_lib/studio/source/file.hpp"

namespace shared_lib::gst::demuxer {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::demuxer";

// Play status; the numbers are what the shared status holds (any other
// number reads as Stopped).
enum class FileStreamState : std::uint8_t { Stopped = 0, Paused = 1, Playing = 2 };
std::string_view to_string(FileStreamState state);  // "Stopped", "Paused", "Playing"
FileStreamState file_stream_state_from(int number);
FileStreamState file_stream_state_from(studio::source::PlaybackState state);
studio::source::PlaybackState playback_state_of(FileStreamState state);

struct FileUpdateEvent {
    media_stream::MediaStreamKey media_stream_key;
    std::uint64_t position_ms = 0;
    FileStreamState state = FileStreamState::Stopped;

    debug::DebugForm debug_form() const;
    bool operator==(const FileUpdateEvent&) const = default;
};

// Where file-update events go (the media stream emitter). Called from the
// event loop's runtime threads and from the owner's thread.
class FileUpdateSink {
public:
    virtual ~FileUpdateSink() = default;
    virtual void file_updated(FileUpdateEvent event) = 0;
};

// A studio node that shows the source.
struct NodeVisibility {
    std::string id;
    bool active = false;
};

// The video the source asks for: its track key (also the channel name's
// source), the settings probed from the file and the source's video data.
struct FileVideoTrack {
    media_stream::MediaTrackKey key;
    media_stream::video::VideoSettings settings;
    studio::source::VideoSourceData data;
    std::string channel() const { return key.to_string(); }
};

class FileDemuxer final : public PlaybackControlsExt {
public:
    // `uri`: the source's address, as the probe saw it. Validates the source
    // against the probe, builds and starts the playbin
    // (PLAYING when the source plays and a node shows it, PAUSED otherwise),
    // waits for its stream start (1 s between bus messages) and starts the
    // event loop.
    static AppResult<std::unique_ptr<FileDemuxer>> create(
        const studio::source::FileSource& source, utils::GstFileUri uri, media_stream::MediaStreamKey key,
        std::span<const NodeVisibility> nodes, async::RuntimeHandle runtime, std::shared_ptr<FileUpdateSink> emitter,
        std::shared_ptr<utils::file_probe::FileProbe> probe, const utils::MediaProbeData& probed);
    ~FileDemuxer() override;

    // Nothing when the source has no video data.
    static AppResult<std::optional<FileVideoTrack>> validate_video_data(
        const std::unordered_map<std::string, media_stream::video::VideoSettings>& video_streams,
        const studio::source::FileSource& source, const media_stream::MediaStreamKey& key);

    AppResult<void> handle_node_update(const studio::source::FileSource& source, const NodeVisibility& node,
                                       bool removed);
    // From where it was; a file at its end starts over from 0.
    AppResult<void> play() override;

    // The manager's other playback commands.
    AppResult<void> pause();
    AppResult<void> stop();
    AppResult<void> seek(std::uint64_t position_ms);
    void set_looping(bool looping) { shared_->looping.store(looping); }

    FileStreamState state() const { return file_stream_state_from(shared_->state.load()); }
    std::uint64_t position_ms() const { return shared_->position.load(); }
    std::uint64_t duration_ms() const { return shared_->duration.load(); }
    const std::shared_ptr<pipeline::GstreamerPipeline>& pipeline() const { return pipeline_; }
    // The audio track's bridge, reading the file's audio channel.
    const std::optional<audio::GstAudioBridge>& audio() const { return audio_; }
    const std::optional<FileVideoTrack>& video() const { return video_; }
    const utils::GstFileUri& uri() const { return uri_; }

    // `FileDemuxer { key: .., name: "..", uri: Local(".."), audio: .., video: .., state: 2 }`
    debug::DebugForm debug_form() const;

    struct Shared {
        std::atomic<bool> looping{false};
        std::atomic<int> state{0};
        std::atomic<std::uint64_t> duration{0};
        std::atomic<std::uint64_t> position{0};
    };

private:
    FileDemuxer() = default;
    void start_event_loop();
    void send(std::uint64_t position, FileStreamState state) const;

    utils::GstFileUri uri_ = utils::GstFileUri::from("");
    async::RuntimeHandle runtime_;
    std::string name_;
    media_stream::MediaStreamKey key_;
    std::optional<audio::GstAudioBridge> audio_;
    std::optional<FileVideoTrack> video_;
    std::shared_ptr<pipeline::GstreamerPipeline> pipeline_;
    GstRef<GstElement> playbin_;
    std::shared_ptr<utils::file_probe::FileProbe> probe_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<FileUpdateSink> emitter_;
    std::set<std::string> visible_nodes_;
};

}  // namespace shared_lib::gst::demuxer
