/*
 * Wraps one `RecorderState` in an application loop and carries out what the commands ask of it:
 * start, pause, end, restart, and adding or removing outputs. The methods fetch the loop's shared
 * data, lock it for reading or writing and hand the work to the state; the checks on file names,
 * folders and RTMP addresses happen here, before an output reaches the state. A recorder is not
 * reused after its recording has ended: `restart` ends it, stops its loop and builds a successor
 * from its settings and, if asked, its remaining outputs. A method must let go of the state before
 * it calls another that locks it.
 */
#include "recorder/recorder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "shared_lib/application_loop/loop_owners.hpp"
#include "shared_lib/gst/pipeline/monitor_loop.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utf8/utf8.hpp"

namespace recorder {

namespace logging = shared_lib::logging;
namespace json = shared_lib::json;
namespace owners = shared_lib::application_loop::owners;
using shared_lib::ErrorCode;
using shared_lib::debug::DebugForm;
using shared_lib::errors::application::create_generic_error;
using shared_lib::errors::application::create_recorder_error;
using shared_lib::media_types::AudioDataFormat;
using shared_lib::media_types::VideoColorFormat;

// Sets the sample format only; the other audio settings keep the values `AudioSettings` starts
// with.
AudioSettings default_audio_settings() {
    AudioSettings settings;
    settings.format = AudioDataFormat::F32LE;
    return settings;
}

VideoSettings default_video_settings() {
    VideoSettings settings;
    settings.width = 1920;
    settings.height = 1080;
    settings.framerate = 30.0;
    settings.bitrate = 8000;
    settings.format = VideoColorFormat::Bgra;
    return settings;
}

namespace {

// The loop has no step of its own: `decode_utf8` moves `i` past each character and returns a
// negative value for a malformed one. Empty text counts as valid.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (shared_lib::utf8::decode_utf8(text, i) < 0) return false;
    return true;
}

// A file name names a file in the folder, and nothing else.
AppResult<void> check_file_name(const std::string& filename) {
    // "take 1.mp4" passes; "../take.mp4" fails on its slash. A NUL is refused because C file calls
    // would end the name there, and malformed UTF-8 because the name is also sent out as JSON.
    if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
        filename.find('\0') != std::string::npos || !valid_utf8(filename)) {
        return std::unexpected(
            create_recorder_error(ErrorCode::InvalidType, "Recording file name must be a plain file name", filename));
    }
    return {};
}

AppResult<void> check_folder(const std::string& folder) {
    std::error_code error;
    // The error-code form of `is_directory` reports a missing or unreadable path as false instead
    // of throwing. Write permission is asked of the system as things stand now; the folder can
    // still change before the file is opened.
    if (folder.empty() || !std::filesystem::is_directory(folder, error) || ::access(folder.c_str(), W_OK) != 0) {
        return std::unexpected(
            create_recorder_error(ErrorCode::Error, "Recording folder does not exist or is not writable", folder));
    }
    return {};
}

// Compares whole path components, not characters: "/home/a/Movies2" is not within
// "/home/a/Movies", but "/home/a/Movies/x" is, and so is the folder itself. Passing both end
// iterators keeps a path shorter than the folder from being read past its end. Links must be
// resolved beforehand, since only the written components are compared.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// A page names the folder: it must be the recordings folder or one the user
// picked, and none of the program's own (whose files it reads back as
// settings, models or sessions).
AppResult<void> check_folder_allowed(const std::string& folder, const RecordingFolders& folders) {
    std::error_code error;
    // Resolves links and ".." so that the rules below judge the real place: a link that leads into
    // one of the refused folders is refused as well. `canonical` needs the folder to exist, so a
    // missing one fails here.
    const auto resolved = std::filesystem::canonical(folder, error);
    if (error) {
        return std::unexpected(
            create_recorder_error(ErrorCode::Error, "Recording folder does not exist or is not writable", folder));
    }
    // The refused folders come before the admitted ones, so picking a folder does not open it when
    // it lies inside one of the program's own.
    for (const auto& own : folders.refused) {
        std::error_code unresolved;
        // One of these folders may not exist yet, which `weakly_canonical` tolerates where
        // `canonical` would fail. If it cannot be resolved even so, the path is compared as given.
        const auto refused = std::filesystem::weakly_canonical(own, unresolved);
        if (within(resolved, unresolved ? own : refused)) {
            return std::unexpected(create_recorder_error(
                ErrorCode::InvalidType, "Recordings cannot be written into the program's own folders", folder));
        }
    }
    const auto movies = default_recordings_folder();
    std::error_code unresolved;
    // Only the recordings folder itself passes here; a folder below it must be admitted by
    // `admits`, like any other.
    if (movies && std::filesystem::weakly_canonical(*movies, unresolved) == resolved && !unresolved) return {};
    // `admits` may be left unset; then nothing beyond the recordings folder is allowed.
    if (folders.admits && folders.admits(resolved)) return {};
    return std::unexpected(create_recorder_error(
        ErrorCode::InvalidType, "Recording folder must be the recordings folder or one the user picked", folder));
}

// rtmp:// or rtmps:// with a host; the address itself never enters an error.
AppResult<void> check_rtmp_url(const std::string& id, const std::string& url) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t scheme = lower.rfind("rtmp://", 0) == 0 ? 7 : lower.rfind("rtmps://", 0) == 0 ? 8 : 0;
    const bool has_host = scheme != 0 && url.size() > scheme && url[scheme] != '/';
    const bool printable =
        std::all_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
    if (!has_host || !printable)
        return std::unexpected(create_recorder_error(ErrorCode::InvalidType, "Invalid RTMP address", id));
    return {};
}

}  // namespace

// Gives "<home>/Movies" without creating it or checking that it exists; `add_file_output` creates
// it when the caller names no folder.
AppResult<std::string> default_recordings_folder() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        // `sysconf` returns -1 when the system sets no limit; 16384 bytes are used then.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        // `getpwuid_r` returns 0 with `found` null when the user has no entry, so both are tested.
        // The strings in `entry` point into `buffer`, which is why the home folder is copied out
        // within this block.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    std::string folder = (std::filesystem::path(home) / "Movies").string();
    // With no home the path would be the relative "Movies", which depends on the working
    // directory, so an empty home is an error.
    if (home.empty() || !valid_utf8(folder))
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to get user directories"));
    return folder;
}

// The base class is initialised before the members, so it gets `id` unmoved; only `id_` may move
// from the parameter.
Recorder::Recorder(std::string id, RecorderState state, std::shared_ptr<PipelineEventHandler> events)
    : ApplicationLoopExt(id, owners::kRecorderTickPeriod, std::move(state)),
      id_(std::move(id)),
      events_(std::move(events)) {}

// Wraps the given state, or builds one from the settings when there is none. A given state brings
// its own settings, and the two settings arguments are then unused. The recorder comes back with
// its loop run and its pipeline monitor registered, but not recording.
boost::asio::awaitable<AppResult<std::unique_ptr<Recorder>>> Recorder::create(
    std::optional<RecorderState> state, AudioSettings audio_settings, VideoSettings video_settings,
    std::shared_ptr<PipelineEventHandler> events, std::uint16_t debug_port) {
    if (!state) {
        auto built = RecorderState::create(audio_settings, video_settings, debug_port);
        if (!built) co_return std::unexpected(std::move(built.error()));
        state.emplace(std::move(*built));
    }
    // The state's port wins over the argument, so that a later restart serves the debug stream on
    // the same port.
    debug_port = state->debug_port();
    // Copied before `state` is moved into the recorder, so loop and pipeline share one id.
    const std::string id = state->id();
    auto recorder = std::make_unique<Recorder>(id, std::move(*state), events);
    recorder->debug_port_ = debug_port;
    co_await recorder->run(false);
    // Named: g++ 12 mishandles temporaries that live across a suspension.
    std::unique_ptr<shared_lib::application_loop::TickableObject<RecorderState>> monitor =
        std::make_unique<shared_lib::gst::pipeline::monitor::PipelineMonitor<RecorderState>>(
            std::string(owners::kRecorderPipelineMonitorId), std::move(events));
    co_await recorder->register_tickable(std::move(monitor));
    logging::info(kLogTarget, "Recorder is ready: {}", recorder->id_);
    co_return recorder;
}

boost::asio::awaitable<AppResult<void>> Recorder::start_recording() {
    auto shared = co_await get_shared_data();
    // The write lock is held until the pipeline has been activated; readers of the state wait that
    // long and see it before or after the change.
    auto state = co_await shared->write();
    auto started = co_await state->activate();
    if (started) logging::info(kLogTarget, "Started recorder: {}", id_);
    co_return started;
}

boost::asio::awaitable<AppResult<std::vector<OutputDetails>>> Recorder::stop_recording(
    bool end_recording, std::chrono::nanoseconds end_limit) {
    logging::info(kLogTarget, "Stopping recorder: {}", id_);
    auto shared = co_await get_shared_data();
    auto state = co_await shared->write();
    // With `end_recording` false this pauses and returns the outputs that remain; with true it
    // returns the completed ones. The state stays locked for the whole wait, which an end may
    // stretch up to `end_limit`.
    auto stopped = co_await state->deactivate(end_recording, end_limit);
    if (stopped) logging::info(kLogTarget, "Stopped recorder: {}", id_);
    co_return stopped;
}

boost::asio::awaitable<AppResult<std::vector<OutputDetails>>> Recorder::destroy(std::chrono::nanoseconds end_limit) {
    // If the ending fails, the loop is left running and the error returned; `stop` follows only a
    // finished recording.
    auto ended = co_await stop_recording(true, end_limit);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_await stop();
    logging::info(kLogTarget, "Destroyed recorder: {}", id_);
    co_return std::move(*ended);
}

boost::asio::awaitable<AppResult<Recorder::Restarted>> Recorder::restart(std::optional<AudioSettings> audio_settings,
                                                                         std::optional<VideoSettings> video_settings,
                                                                         bool keep_outputs) {
    // Fetched before the loop is stopped and kept, because the old outputs and settings are read
    // from it afterwards.
    auto shared = co_await get_shared_data();
    RecorderStatus was = RecorderStatus::Stopped;
    {
        // The status is noted now since ending changes it. The block releases the read lock before
        // `stop_recording` asks for the write lock on the same state; holding it would block there
        // for good.
        auto state = co_await shared->read();
        was = co_await state->current_status();
    }
    // Ending a live (or paused) recording finishes its outputs: they are
    // handed back rather than lost.
    auto ended = co_await stop_recording(true);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_await stop();
    logging::info(kLogTarget, "Destroyed recorder: {}", id_);

    auto old_state = co_await shared->write();
    // Read after the ending, so this holds just the outputs the state still lists; the completed
    // ones are in `ended`.
    std::vector<OutputDetails> kept = old_state->outputs();
    AudioSettings audio = audio_settings.value_or(old_state->audio_settings());
    VideoSettings video = video_settings.value_or(old_state->video_settings());
    std::optional<RecorderState> next;
    // The successor's state is built here only when outputs move over, so that they are in place
    // before its loop runs. Otherwise `next` stays empty and `create` builds a bare state.
    if (keep_outputs) {
        auto built = RecorderState::create(audio, video, debug_port_);
        if (!built) co_return std::unexpected(std::move(built.error()));
        for (auto& output : kept) {
            // Same id and same output as before. One output that cannot be added fails the whole
            // restart, rather than leaving it out silently.
            auto added = co_await built->add_output(output.id, output.output);
            if (!added) co_return std::unexpected(std::move(added.error()));
        }
        next.emplace(std::move(*built));
    }
    auto recorder = co_await create(std::move(next), audio, video, events_, debug_port_);
    if (!recorder) co_return std::unexpected(std::move(recorder.error()));
    // Only a recording that was live goes on; a paused or ended one comes back stopped.
    if (was == RecorderStatus::Live) {
        if (auto started = co_await (*recorder)->start_recording(); !started) {
            // The successor's loop is already running, so it is stopped before the recorder is
            // dropped.
            co_await (*recorder)->stop();
            co_return std::unexpected(std::move(started.error()));
        }
    }
    co_return Restarted{std::move(*recorder), std::move(*ended)};
}

boost::asio::awaitable<SerializedRecorderState> Recorder::current_state() {
    auto shared = co_await get_shared_data();
    // All parts are copied under one read lock, so status, outputs and settings belong to the same
    // moment.
    auto state = co_await shared->read();
    SerializedRecorderState out;
    out.status = co_await state->current_status();
    out.outputs = state->outputs();
    out.audio_settings = state->audio_settings();
    out.video_settings = state->video_settings();
    co_return out;
}

// Lifts the folder rule only: the name must still be a plain one and the folder must exist and be
// writable.
RecordingFolders any_recording_folder() {
    return {.admits = [](const std::filesystem::path&) { return true; }, .refused = {}};
}

boost::asio::awaitable<AppResult<OutputDetails>> Recorder::add_file_output(std::string filename,
                                                                           std::optional<std::string> path,
                                                                           const RecordingFolders& folders) {
    auto shared = co_await get_shared_data();
    // Held from the look at the current outputs until the new one is added, so that the list
    // cannot change in between.
    auto state = co_await shared->write();
    std::string folder;
    if (path) {
        folder = std::move(*path);
    } else {
        auto movies = default_recordings_folder();
        if (!movies) co_return std::unexpected(std::move(movies.error()));
        folder = std::move(*movies);
        // A fresh account has no Movies folder; one the caller names must exist.
        std::error_code ignored;
        // The error is ignored because `check_folder` below reports a folder that could not be
        // made.
        std::filesystem::create_directories(folder, ignored);
    }
    if (auto ok = check_file_name(filename); !ok) co_return std::unexpected(std::move(ok.error()));
    if (auto ok = check_folder(folder); !ok) co_return std::unexpected(std::move(ok.error()));
    if (auto ok = check_folder_allowed(folder, folders); !ok) co_return std::unexpected(std::move(ok.error()));
    // The same file twice is the same output twice; a file that is there
    // already, and no output's, is left alone for a new one beside it.
    const std::string named_id = "file::" + folder + "/" + filename;
    // Say "take.mp4" is asked for in "/home/a/Movies". If an output already has the id
    // "file::/home/a/Movies/take.mp4", the name is kept and `add_output` refuses the duplicate. If
    // only a file of that name exists, the new output becomes "take (2).mp4".
    const auto current = state->outputs();
    const bool taken_by_output = std::ranges::any_of(current, [&](const auto& d) { return d.id == named_id; });
    auto unused = taken_by_output ? AppResult<std::string>(filename) : outputs::unused_file_name(folder, filename);
    if (!unused) co_return std::unexpected(std::move(unused.error()));
    outputs::FileOutput file{folder, std::move(*unused), std::nullopt};
    // Made from the name finally chosen, not the one asked for, so the id always matches the file
    // written. It has the same form as `named_id`, on which the comparison above relies.
    std::string id = "file::" + outputs::file_location(file);
    outputs::Output output = std::move(file);
    co_return co_await state->add_output(std::move(id), std::move(output));
}

boost::asio::awaitable<AppResult<OutputDetails>> Recorder::add_rtmp_output(std::string id, std::string url) {
    // Needs nothing from the state, so a bad address is turned away without waiting for the lock.
    // Unlike a file output, the id is the caller's own; `add_output` refuses one in use.
    if (auto ok = check_rtmp_url(id, url); !ok) co_return std::unexpected(std::move(ok.error()));
    auto shared = co_await get_shared_data();
    auto state = co_await shared->write();
    outputs::Output output = outputs::RtmpOutput{std::move(url)};
    co_return co_await state->add_output(std::move(id), std::move(output));
}

boost::asio::awaitable<AppResult<OutputDetails>> Recorder::remove_output(std::string id) {
    auto shared = co_await get_shared_data();
    auto state = co_await shared->write();
    co_return co_await state->remove_output(id);
}

namespace {

// Goes through the outputs' own debug form, which keeps stream keys out of the text.
DebugForm details_list(const std::vector<OutputDetails>& list) {
    auto form = DebugForm::list();
    for (const auto& d : list) form.item(outputs::debug_form(d));
    return form;
}

}  // namespace

DebugForm debug_form(const SerializedRecorderState& state) {
    return DebugForm::record("SerializedRecorderState")
        .field("audio_settings", state.audio_settings.debug_form())
        .field("video_settings", state.video_settings.debug_form())
        .field("outputs", details_list(state.outputs))
        .field("status", DebugForm::atom(std::string(recorder_state::debug_name(state.status))));
}

DebugForm debug_form(const RecorderStateUpdatedPayload& payload) {
    return DebugForm::record("RecorderStateUpdatedPayload")
        .field("current_state", debug_form(payload.current_state))
        .field("completed_outputs", details_list(payload.completed_outputs));
}

// The JSON form of the state. The keys are camel case, unlike the member names, and are what a
// reader of the payload depends on.
const json::RecordSpec<SerializedRecorderState>& json_record(std::type_identity<SerializedRecorderState>) {
    static const json::RecordSpec<SerializedRecorderState> spec{
        "SerializedRecorderState",
        {
            json::field<&SerializedRecorderState::audio_settings>("audioSettings"),
            json::field<&SerializedRecorderState::video_settings>("videoSettings"),
            json::field<&SerializedRecorderState::outputs>("outputs"),
            json::field<&SerializedRecorderState::status>("status"),
        }};
    return spec;
}

const json::RecordSpec<RecorderStateUpdatedPayload>& json_record(std::type_identity<RecorderStateUpdatedPayload>) {
    static const json::RecordSpec<RecorderStateUpdatedPayload> spec{
        "RecorderStateUpdatedPayload",
        {
            json::field<&RecorderStateUpdatedPayload::current_state>("currentState"),
            json::field<&RecorderStateUpdatedPayload::completed_outputs>("completedOutputs"),
        }};
    return spec;
}

}  // namespace recorder
