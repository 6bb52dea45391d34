#pragma once

// One recording pipeline "recorder-pipeline::<ms since the epoch>": the AAC
// and H.264 encoder inputs, the outputs fed from their tees, the bus-monitor
// entry, the file probe, the status and the settings it was built with. It
// is the shared data of the recorder's tick loop: every operation holds the
// loop's lock on it (write for changes), and the status lock inside that.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "recorder/recorder/inputs/audio.hpp"
#include "recorder/recorder/inputs/video.hpp"
#include "recorder/recorder/outputs.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"
#include "shared_lib/recorder/types.hpp"

namespace recorder::recorder::recorder_state {

inline constexpr std::string_view kLogTarget = "recorder::recorder::recorder_state";
// How long ending waits with nothing moving toward the end before it gives up.
inline constexpr std::chrono::seconds kEndOfStreamWait{2};
// How long ending waits for the encoders to work through what they hold:
// at most half a minute of frames.
inline constexpr std::chrono::seconds kEndOfStreamLimit{30};

using inputs::audio::RecorderAudioInput;
using inputs::video::RecorderVideoInput;
using outputs::Output;
using outputs::OutputBin;
using outputs::OutputDetails;
using shared_lib::AppResult;
using shared_lib::gst::pipeline::GstreamerPipeline;
using shared_lib::media_stream::audio::AudioSettings;
using shared_lib::media_stream::video::VideoSettings;
using shared_lib::recorder::RecorderStatus;

std::string_view debug_name(RecorderStatus status);  // "Live", "Stopped", "Ended"

struct RecorderPipeline {
    std::string name;
    std::string label = "Recorder";
    std::shared_ptr<GstreamerPipeline> pipeline;
};

class RecorderState {
public:
    // `debug_port`: where a debug output serves its stream (127.0.0.1 only).
    static AppResult<RecorderState> create(const AudioSettings& audio_settings, const VideoSettings& video_settings,
                                           std::uint16_t debug_port = outputs::kDefaultDebugPort);
    RecorderState(RecorderState&&) noexcept;
    RecorderState& operator=(RecorderState&&) noexcept;
    ~RecorderState();

    const std::string& id() const { return id_; }
    boost::asio::awaitable<RecorderStatus> current_status() const;
    // The details of every output, in the map's order.
    std::vector<OutputDetails> outputs() const;

    // Builds, links and enters one output; an id in use is `NotFound`
    // "Output already exists". A failed output leaves nothing behind.
    boost::asio::awaitable<AppResult<OutputDetails>> add_output(std::string id, Output output);
    // Takes the output out, ends its streams (a file gets its trailer),
    // releases it and, for a file, probes its length. `NotFound` "Cannot
    // find output" for an unknown id.
    boost::asio::awaitable<AppResult<OutputDetails>> remove_output(const std::string& id);

    // stopped -> live (pipeline PLAYING); live stays live; ended is refused.
    boost::asio::awaitable<AppResult<void>> activate();
    // Pauses (outputs kept) or ends the recording (end of stream through
    // every output, outputs finished and probed). Ending also ends a paused
    // recording that had started. An end waits for every frame on its way
    // while the encoders work through them, up to `limit`; then each output
    // ends with what they have done. The list: the outputs that remain, or
    // the completed ones.
    boost::asio::awaitable<AppResult<std::vector<OutputDetails>>> deactivate(
        bool end_recording, std::chrono::nanoseconds limit = kEndOfStreamLimit);

    const RecorderPipeline& pipeline() const { return pipeline_; }
    const RecorderAudioInput& audio_input() const { return *audio_input_; }
    const RecorderVideoInput& video_input() const { return *video_input_; }
    const AudioSettings& audio_settings() const { return audio_settings_; }
    const VideoSettings& video_settings() const { return video_settings_; }
    std::uint16_t debug_port() const { return debug_port_; }

    // The bus entries the recorder's monitor drains (one: this pipeline).
    shared_lib::gst::pipeline::monitor::PipelineMonitorMap pipeline_monitors;

private:
    RecorderState() = default;
    // Finishes every output in map order; a failed probe costs only that
    // output's duration, which stays unknown (never 0: the file holds the
    // recording all the same).
    std::vector<OutputDetails> finish_outputs();
    std::optional<std::uint64_t> probe_duration(const outputs::FileOutput& file) const;

    RecorderPipeline pipeline_;
    std::unique_ptr<RecorderAudioInput> audio_input_;
    std::unique_ptr<RecorderVideoInput> video_input_;
    VideoSettings video_settings_;
    AudioSettings audio_settings_;
    std::unordered_map<std::string, std::unique_ptr<OutputBin>> outputs_;
    std::shared_ptr<shared_lib::async::RwLock<RecorderStatus>> status_;
    std::shared_ptr<shared_lib::gst::utils::file_probe::FileProbe> file_probe_;
    std::string id_;
    std::uint16_t debug_port_ = outputs::kDefaultDebugPort;
    // Whether the pipeline has ever played: a paused recording can be ended.
    bool started_ = false;
};

}  // namespace recorder::recorder::recorder_state
