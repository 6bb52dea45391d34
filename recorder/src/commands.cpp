/*
 * Runs the recorder's commands: reads their JSON arguments, checks them, acts on the recorder held
 * in a shared slot and reports what came of it. The plain query takes the slot for reading; the
 * commands that change the recorder or its outputs take it for writing and keep it until they
 * return, so two changes never interleave. A restart yields a new recorder, which is moved into
 * the slot before the payload is read from it. The slot is locked first and the state inside the
 * recorder second, an order that new commands have to keep.
 */
#include "recorder/commands.hpp"

#include <cmath>

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/frame_memory.hpp"

namespace recorder::commands {

namespace logging = shared_lib::logging;
namespace json = shared_lib::json;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_generic_error;
using shared_lib::errors::application::create_recorder_error;

const json::RecordSpec<UpdateRecorderConfigRequest>& json_record(std::type_identity<UpdateRecorderConfigRequest>) {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The quoted names are the JSON keys a caller sends; renaming one breaks callers,
    // renaming the C++ member does not.
    static const json::RecordSpec<UpdateRecorderConfigRequest> spec{
        "UpdateRecorderConfigRequest",
        {
            json::field<&UpdateRecorderConfigRequest::audio_settings>("audioSettings"),
            json::field<&UpdateRecorderConfigRequest::video_settings>("videoSettings"),
        }};
    return spec;
}

const json::RecordSpec<AddFileOutputRequest>& json_record(std::type_identity<AddFileOutputRequest>) {
    static const json::RecordSpec<AddFileOutputRequest> spec{
        "AddFileOutputRequest",
        {
            json::field<&AddFileOutputRequest::filename>("filename"),
            json::field<&AddFileOutputRequest::path>("path"),
        }};
    return spec;
}

const json::RecordSpec<AddRtmpOutputRequest>& json_record(std::type_identity<AddRtmpOutputRequest>) {
    static const json::RecordSpec<AddRtmpOutputRequest> spec{"AddRtmpOutputRequest",
                                                             {
                                                                 json::field<&AddRtmpOutputRequest::id>("id"),
                                                                 json::field<&AddRtmpOutputRequest::url>("url"),
                                                             }};
    return spec;
}

// Turns a command's JSON text into its request type. Text that does not fit comes back as
// `InvalidType`, with the command's name and the reader's own explanation in the message, so the
// caller can tell which argument was wrong.
template <typename T>
AppResult<T> read_request(std::string_view command, std::string_view text) {
    auto read = json::from_text<T>(text);
    if (read) return std::move(*read);
    return std::unexpected(create_generic_error(
        ErrorCode::InvalidType,
        "invalid args `request` for command `" + std::string(command) + "`: " + read.error().text(),
        std::string(command)));
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here. A command with a new request type needs its own line.
template AppResult<UpdateRecorderConfigRequest> read_request<UpdateRecorderConfigRequest>(std::string_view,
                                                                                          std::string_view);
template AppResult<AddFileOutputRequest> read_request<AddFileOutputRequest>(std::string_view, std::string_view);
template AppResult<AddRtmpOutputRequest> read_request<AddRtmpOutputRequest>(std::string_view, std::string_view);
template AppResult<RecorderStatus> read_request<RecorderStatus>(std::string_view, std::string_view);

// Stops at the first rule that fails and names that setting alone: a request with channels 0 and
// width 0 hears only about the channels.
AppResult<void> check_settings(const AudioSettings& audio, const VideoSettings& video) {
    const auto refuse = [](std::string_view what) {
        return std::unexpected(
            create_recorder_error(ErrorCode::InvalidType, "Recorder settings are not usable: " + std::string(what)));
    };
    if (audio.sample_rate == 0) return refuse("audio sampleRate must be above 0");
    if (audio.channels == 0) return refuse("audio channels must be above 0");
    if (audio.bitrate == 0) return refuse("audio bitrate must be above 0");
    if (video.width == 0 || video.height == 0) return refuse("video width and height must be above 0");
    // NaN compares false with everything, so `framerate <= 0.0` alone would let it through;
    // `isfinite` catches it and infinity. A fraction such as 0.5 passes.
    if (!std::isfinite(video.framerate) || video.framerate <= 0.0) return refuse("video framerate must be above 0");
    if (video.bitrate == 0) return refuse("video bitrate must be above 0");
    return {};
}

namespace {

// Reads the state after the command has done its work, so the reply shows the outcome and not the
// request. The caller holds the slot but must not hold the recorder's state for writing, because
// `current_state` locks it for reading.
boost::asio::awaitable<RecorderStateUpdatedPayload> payload_of(Recorder& recorder,
                                                               std::vector<OutputDetails> completed) {
    RecorderStateUpdatedPayload payload;
    payload.current_state = co_await recorder.current_state();
    payload.completed_outputs = std::move(completed);
    co_return payload;
}

// The debug form is built from each output's own form, which shows RTMP addresses redacted, so the
// whole payload can go into the log.
void log_payload(const RecorderStateUpdatedPayload& payload) {
    logging::info(kLogTarget, "Recorder state set to {}", debug_form(payload).compact());
}

}  // namespace

boost::asio::awaitable<AppResult<RecorderStateUpdatedPayload>> get_recorder_state(RecorderSlot& slot) {
    auto recorder = co_await slot.read();
    std::vector<OutputDetails> none;
    co_return co_await payload_of(**recorder, std::move(none));
}

// Builds the recorder anew with the settings it has. Outputs the ending completed are handed back
// in the payload, and those still listed afterwards move to the new recorder.
boost::asio::awaitable<AppResult<RecorderStateUpdatedPayload>> restart_recorder(RecorderSlot& slot) {
    auto recorder = co_await slot.write();
    // Empty optionals tell `restart` to take the settings from the old state.
    std::optional<AudioSettings> same_audio;
    std::optional<VideoSettings> same_video;
    auto restarted = co_await (*recorder)->restart(std::move(same_audio), std::move(same_video), true);
    if (!restarted) co_return std::unexpected(std::move(restarted.error()));
    *recorder = std::move(restarted->recorder);
    co_return co_await payload_of(**recorder, std::move(restarted->completed_outputs));
}

boost::asio::awaitable<AppResult<RecorderStateUpdatedPayload>> update_config(RecorderSlot& slot,
                                                                             OutputResolution& graphics,
                                                                             UpdateRecorderConfigRequest request) {
    // Checked before the slot is locked and before anything is stopped: unusable settings leave a
    // running recording alone.
    if (auto ok = check_settings(request.audio_settings, request.video_settings); !ok)
        co_return std::unexpected(std::move(ok.error()));
    auto recorder = co_await slot.write();
    // A copy of the old state, taken now because the restart replaces the recorder it comes from.
    // Its video size decides below whether the graphics need resizing.
    const SerializedRecorderState before = co_await (*recorder)->current_state();
    // Copied out before `request.video_settings` is moved into the restart.
    const std::uint32_t width = request.video_settings.width;
    const std::uint32_t height = request.video_settings.height;
    std::optional<AudioSettings> audio = std::move(request.audio_settings);
    std::optional<VideoSettings> video = std::move(request.video_settings);
    auto restarted = co_await (*recorder)->restart(std::move(audio), std::move(video), true);
    if (!restarted) co_return std::unexpected(std::move(restarted.error()));
    *recorder = std::move(restarted->recorder);
    // Going from 1920x1080 to 1280x720 resizes the graphics output; a change of bitrate alone
    // leaves the size equal and skips the call.
    if (width != before.video_settings.width || height != before.video_settings.height) {
        if (auto resized = co_await graphics.set_output_resolution(width, height); !resized)
            co_return std::unexpected(std::move(resized.error()));
    }
    co_return co_await payload_of(**recorder, std::move(restarted->completed_outputs));
}

boost::asio::awaitable<AppResult<RecorderStateUpdatedPayload>> update_recorder_status(RecorderSlot& slot,
                                                                                      GstPipelineExt& video_feed,
                                                                                      RecorderStatus request) {
    auto recorder = co_await slot.write();
    std::vector<OutputDetails> completed;
    switch (request) {
        case RecorderStatus::Live: {
            // The feed goes first, so the recorder does not start without a programme; if the feed
            // fails, the recorder is not touched.
            if (auto fed = co_await video_feed.activate(); !fed) co_return std::unexpected(std::move(fed.error()));
            if (auto started = co_await (*recorder)->start_recording(); !started)
                co_return std::unexpected(std::move(started.error()));
            break;
        }
        case RecorderStatus::Stopped: {
            if (auto unfed = co_await video_feed.deactivate(); !unfed)
                co_return std::unexpected(std::move(unfed.error()));
            // `false` pauses: the outputs stay with the recorder, so `completed` stays empty in
            // the reply.
            if (auto paused = co_await (*recorder)->stop_recording(false); !paused)
                co_return std::unexpected(std::move(paused.error()));
            break;
        }
        case RecorderStatus::Ended: {
            // The programme goes on until the recording has ended: on a busy
            // machine what it drew until now is still on its way to the
            // recorder, and the picture ends with the last of it. Stopping
            // it first threw that away (seconds of picture short of the
            // sound). The recording is finished either way, so a feed that
            // does not stop is only logged.
            auto ended = co_await (*recorder)->stop_recording(true);
            if (auto unfed = co_await video_feed.deactivate(); !unfed)
                logging::error(kLogTarget, "The programme feed did not stop: {}", unfed.error().display());
            if (!ended) co_return std::unexpected(std::move(ended.error()));
            completed = std::move(*ended);
            std::optional<AudioSettings> same_audio;
            std::optional<VideoSettings> same_video;
            // The new recorder starts with no outputs (`false`) and the old settings. The
            // recording is already over when `restart` reads the status, so it does not go live by
            // itself. The reply lists the outputs from the `stop_recording` above, not those
            // `restart` returns.
            auto restarted = co_await (*recorder)->restart(std::move(same_audio), std::move(same_video), false);
            if (!restarted) co_return std::unexpected(std::move(restarted.error()));
            *recorder = std::move(restarted->recorder);
            // The ended recorder's pipeline is gone with the old recorder.
            shared_lib::utils::give_back_frame_memory();
            break;
        }
    }
    // After an end this describes the new recorder in the slot, while `completed` still lists the
    // outputs of the old one.
    auto payload = co_await payload_of(**recorder, std::move(completed));
    log_payload(payload);
    co_return payload;
}

boost::asio::awaitable<AppResult<OutputDetails>> add_file_output(RecorderSlot& slot, const RecordingFolders& folders,
                                                                 AddFileOutputRequest request) {
    // The slot stays locked while the output is added, so no restart can swap the recorder out in
    // between.
    auto recorder = co_await slot.write();
    co_return co_await (*recorder)->add_file_output(std::move(request.filename), std::move(request.path), folders);
}

boost::asio::awaitable<AppResult<OutputDetails>> add_rtmp_output(RecorderSlot& slot, AddRtmpOutputRequest request) {
    auto recorder = co_await slot.write();
    co_return co_await (*recorder)->add_rtmp_output(std::move(request.id), std::move(request.url));
}

boost::asio::awaitable<AppResult<OutputDetails>> remove_output(RecorderSlot& slot, std::string id) {
    auto recorder = co_await slot.write();
    // The result is kept in a local so that the memory call can follow the removal. That call runs
    // whether or not the output was found, and the result is returned as it came.
    auto removed = co_await (*recorder)->remove_output(std::move(id));
    shared_lib::utils::give_back_frame_memory();
    co_return removed;
}

}  // namespace recorder::commands
