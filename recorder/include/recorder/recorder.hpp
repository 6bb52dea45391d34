#pragma once

// The recorder: one `RecorderState` as the shared data of a tick loop of its
// own (1 s, named after the state's id) whose one object drains the
// pipeline's bus. The application keeps the current recorder behind an async
// read-write lock and replaces it on restart; every operation here takes the
// loop's lock on the state for as long as it runs.
//
// Threads: operations may be awaited on any executor, one at a time per
// recorder (the application's lock sees to that); the loop runs on its own
// thread.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/recorder/recorder_state.hpp"
#include "shared_lib/application_loop/application_loop.hpp"

namespace recorder {

inline constexpr std::string_view kLogTarget = "recorder::recorder";

namespace outputs = recorder::outputs;
namespace recorder_state = recorder::recorder_state;

using recorder::outputs::OutputDetails;
using recorder::recorder_state::AudioSettings;
using recorder::recorder_state::RecorderState;
using recorder::recorder_state::RecorderStatus;
using recorder::recorder_state::VideoSettings;
using shared_lib::AppResult;
using shared_lib::gst::pipeline::monitor::PipelineEventHandler;

struct SerializedRecorderState {
    AudioSettings audio_settings;
    VideoSettings video_settings;
    std::vector<OutputDetails> outputs;
    RecorderStatus status = RecorderStatus::Stopped;
    bool operator==(const SerializedRecorderState&) const = default;
};

// The recorder state as the web interface and the controller receive it.
struct RecorderStateUpdatedPayload {
    SerializedRecorderState current_state;
    std::vector<OutputDetails> completed_outputs;
    bool operator==(const RecorderStateUpdatedPayload&) const = default;
};

// Raw audio 48 kHz stereo F32LE, 128 kbit/s; raw video 1920x1080 at 30 fps,
// 8000 kbit/s, BGRA.
AudioSettings default_audio_settings();
VideoSettings default_video_settings();

// Where a file output may be written: the recordings folder (where one goes
// when none is named), a folder `admits` lets in (one the user picked), and
// never a folder in one of `refused` (the program's own data, configuration
// and cache), whatever `admits` says. Folders are compared with their links
// resolved.
struct RecordingFolders {
    std::function<bool(const std::filesystem::path& folder)> admits;
    std::vector<std::filesystem::path> refused;
};
// For callers that name their folders themselves (tests, benchmarks): any
// folder.
RecordingFolders any_recording_folder();

class Recorder : public shared_lib::application_loop::ApplicationLoopExt<Recorder, RecorderState> {
public:
    struct Restarted;

    // Takes `state` or builds one from the settings, starts the loop and
    // registers the bus monitor, which hands every bus message to `events`.
    static boost::asio::awaitable<AppResult<std::unique_ptr<Recorder>>> create(
        std::optional<RecorderState> state, AudioSettings audio_settings, VideoSettings video_settings,
        std::shared_ptr<PipelineEventHandler> events, std::uint16_t debug_port = outputs::kDefaultDebugPort);

    const std::string& id() const { return id_; }

    boost::asio::awaitable<AppResult<void>> start_recording();
    // An end waits up to `end_limit` for the frames on their way (see
    // `RecorderState::deactivate`).
    boost::asio::awaitable<AppResult<std::vector<OutputDetails>>> stop_recording(
        bool end_recording, std::chrono::nanoseconds end_limit = recorder_state::kEndOfStreamLimit);
    // Ends this recorder (`destroy`) and builds the next one with the given
    // settings (or the old ones); a stopped recorder's outputs are rebuilt
    // in it when `keep_outputs`; it starts when this one was live. The
    // outputs a live recording finished are handed back too.
    boost::asio::awaitable<AppResult<Restarted>> restart(std::optional<AudioSettings> audio_settings,
                                                         std::optional<VideoSettings> video_settings,
                                                         bool keep_outputs);
    // Ends the recording (its outputs are finished, within `end_limit`) and
    // stops the loop; gives the outputs the ending finished, which nobody
    // else hears of.
    boost::asio::awaitable<AppResult<std::vector<OutputDetails>>> destroy(
        std::chrono::nanoseconds end_limit = recorder_state::kEndOfStreamLimit);
    boost::asio::awaitable<SerializedRecorderState> current_state();

    // In `path`, or the recordings folder; under a new name when the
    // file's is taken (the output's id and details name the file written).
    boost::asio::awaitable<AppResult<OutputDetails>> add_file_output(
        std::string filename, std::optional<std::string> path,
        const RecordingFolders& folders = any_recording_folder());
    boost::asio::awaitable<AppResult<OutputDetails>> add_rtmp_output(std::string id, std::string url);
    boost::asio::awaitable<AppResult<OutputDetails>> add_debug_output(std::string id);
    boost::asio::awaitable<AppResult<OutputDetails>> remove_output(std::string id);

    // `id`: the state's.
    Recorder(std::string id, RecorderState state, std::shared_ptr<PipelineEventHandler> events);

private:
    std::string id_;
    std::shared_ptr<PipelineEventHandler> events_;
    std::uint16_t debug_port_;
};

struct Recorder::Restarted {
    std::unique_ptr<Recorder> recorder;
    std::vector<OutputDetails> completed_outputs;
};

// The folder a file output goes to when none is given: $HOME (or the user
// database's home) joined with "Movies"; "Failed to get user directories".
AppResult<std::string> default_recordings_folder();

// `SerializedRecorderState { audio_settings: .., video_settings: .., outputs: [..], status: Live }`.
shared_lib::debug::DebugForm debug_form(const SerializedRecorderState& state);
shared_lib::debug::DebugForm debug_form(const RecorderStateUpdatedPayload& payload);

const shared_lib::json::RecordSpec<SerializedRecorderState>& json_record(std::type_identity<SerializedRecorderState>);
const shared_lib::json::RecordSpec<RecorderStateUpdatedPayload>& json_record(
    std::type_identity<RecorderStateUpdatedPayload>);

}  // namespace recorder
