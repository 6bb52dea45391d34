#pragma once

// The recorder's IPC command bodies: typed arguments in, the reply or an
// `AppError` out. Each takes the application's lock on the current recorder
// for writing (reading for `get_recorder_state`) until it answers, and may
// put a new recorder in the old one's place. The readers below turn a
// command's "request" argument into its type with the JSON kit.
//
// What the commands need of other engines arrives as interfaces: the
// programme's video feed (the render core's output stream into the recorder
// video channel, or any `GstPipelineExt` that plays into it) and the
// graphics engine's output size.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "recorder/recorder.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/gst/pipeline/pipeline_ext.hpp"
#include "shared_lib/json/codec.hpp"

namespace recorder::commands {

inline constexpr std::string_view kLogTarget = "Quillmoor::commands::recorder";

// The application state's slot of the current recorder.
using RecorderSlot = shared_lib::async::RwLock<std::unique_ptr<Recorder>>;
using shared_lib::gst::pipeline::GstPipelineExt;

// The graphics engine's output size (its `SetOutputResolution` request).
class OutputResolution {
public:
    virtual ~OutputResolution() = default;
    virtual boost::asio::awaitable<AppResult<void>> set_output_resolution(std::uint32_t width,
                                                                          std::uint32_t height) = 0;
};

struct UpdateRecorderConfigRequest {
    AudioSettings audio_settings;
    VideoSettings video_settings;
};
struct AddFileOutputRequest {
    std::string filename;
    std::optional<std::string> path;
};
struct AddRtmpOutputRequest {
    std::string id;
    std::string url;
};

// {"audioSettings","videoSettings"}, or [audio, video].
const shared_lib::json::RecordSpec<UpdateRecorderConfigRequest>& json_record(
    std::type_identity<UpdateRecorderConfigRequest>);
// {"filename","path"?}, or [filename, path|null].
const shared_lib::json::RecordSpec<AddFileOutputRequest>& json_record(std::type_identity<AddFileOutputRequest>);
// {"id","url"}, or [id, url].
const shared_lib::json::RecordSpec<AddRtmpOutputRequest>& json_record(std::type_identity<AddRtmpOutputRequest>);

// Reads a command's "request" argument from its JSON text (direct reading:
// a repeated key is refused). A fault is an `InvalidType` error carrying the
// reader's text and naming the command.
template <typename T>
AppResult<T> read_request(std::string_view command, std::string_view text);

// Settings the pipeline can be built with: a rate, channel count, size,
// bit rate above zero and a finite frame rate above zero; `InvalidType`
// naming the first that is not.
AppResult<void> check_settings(const AudioSettings& audio, const VideoSettings& video);

boost::asio::awaitable<AppResult<RecorderStateUpdatedPayload>> get_recorder_state(RecorderSlot& slot);
boost::asio::awaitable<AppResult<RecorderStateUpdatedPayload>> restart_recorder(RecorderSlot& slot);
boost::asio::awaitable<AppResult<RecorderStateUpdatedPayload>> update_config(RecorderSlot& slot,
                                                                             OutputResolution& graphics,
                                                                             UpdateRecorderConfigRequest request);
// live: feed on, then start; stopped: feed off, then pause; ended: feed off,
// end, and a fresh recorder (same settings, no outputs) in its place.
boost::asio::awaitable<AppResult<RecorderStateUpdatedPayload>> update_recorder_status(RecorderSlot& slot,
                                                                                      GstPipelineExt& video_feed,
                                                                                      RecorderStatus request);
// Into the folders `folders` lets a page name (Recorder::add_file_output).
boost::asio::awaitable<AppResult<OutputDetails>> add_file_output(RecorderSlot& slot, const RecordingFolders& folders,
                                                                 AddFileOutputRequest request);
boost::asio::awaitable<AppResult<OutputDetails>> add_rtmp_output(RecorderSlot& slot, AddRtmpOutputRequest request);
boost::asio::awaitable<AppResult<OutputDetails>> remove_output(RecorderSlot& slot, std::string id);

}  // namespace recorder::commands
