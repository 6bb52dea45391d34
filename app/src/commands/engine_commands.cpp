/*
 * Lets pages control the recorder's outputs and settings and the audio engine's per-process
 * recording. Each handler reads its arguments, awaits one request and turns the outcome into a
 * reply: text for an argument that cannot be read, an error when the request fails, and JSON or
 * null on success. Recorder commands call functions on the recorder held in the app state. Audio
 * commands instead send a message that carries the sending half of a reply channel, and wait on
 * the other half.
 */
#include "app/commands/engine_commands.hpp"

#include <array>

#include "app/app_state.hpp"
#include "app/engines/media_bridges.hpp"
#include "audio_engine/audio_engine.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "recorder/commands.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "webview/plugins/plugins.hpp"
#include "webview/website_data.hpp"

namespace app::commands {

namespace asio = boost::asio;
namespace rc = ::recorder::commands;
namespace audio_messages = audio_engine::audio_engine_state::message;
using shared_lib::AppResult;

namespace {

template <typename T>
Reply result_reply(const AppResult<T>& result) {
    // There are two ways to fail here: the request itself, and writing its result as JSON. Both
    // are answered as errors, so the page never gets half-written text.
    if (!result) return Reply::error(result.error());
    auto text = shared_lib::json::to_text(*result);
    if (!text) return Reply::error(text.error());
    return Reply::value(std::move(*text));
}

// A void result holds nothing to serialise, so success is answered with null.
Reply null_reply(const AppResult<void>& result) { return result ? Reply::null() : Reply::error(result.error()); }

// The graphics engine's output size, as the recorder's settings ask for it.
class EngineOutputResolution final : public rc::OutputResolution {
public:
    explicit EngineOutputResolution(std::shared_ptr<graphics_engine::GraphicsEngine> engine)
        : engine_(std::move(engine)) {}

    // The reply half of the channel travels inside the message, while the receiving half goes to
    // send, which returns the answer to wait for. The coroutine suspends until the engine has
    // replied.
    asio::awaitable<AppResult<void>> set_output_resolution(std::uint32_t width, std::uint32_t height) override {
        auto [reply, receiver] = shared_lib::utils::sync::notify_channel<void>();
        graphics_engine::messages::SetOutputResolution message{
            .reply = std::move(reply), .width = width, .height = height};
        auto answer = engine_->send<void>(graphics_engine::GraphicsMessage(std::move(message)), std::move(receiver));
        co_return co_await answer.receive();
    }

private:
    // Shared ownership keeps the engine alive while a request made through this object is still
    // waiting.
    std::shared_ptr<graphics_engine::GraphicsEngine> engine_;
};

// One request to the audio engine, answered by its loop.
template <typename T, typename Make>
asio::awaitable<AppResult<T>> ask_audio_engine(const AppState& state, const Make& make) {
    // The caller's make function gets the reply half and returns the finished message, so this
    // helper needs to know only the result type T. State and make are held by reference, so the
    // caller must await the result while both still exist.
    auto [reply, receiver] = shared_lib::utils::sync::notify_channel<T>();
    auto answer = state.audio_engine->send<T>(audio_engine::AudioMessage(make(std::move(reply))), std::move(receiver));
    co_return co_await answer.receive();
}

}  // namespace

// Reads the one argument `key` and runs the recorder command with it.
template <typename Arg, typename Body>
asio::awaitable<Reply> with_recorder_arg(Call& call, std::string_view key, Body body) {
    // A missing or malformed argument is answered before the recorder is touched. The body is
    // called with the recorder first and the parsed argument second, which is the signature a
    // recorder function needs to be passed in here.
    auto arg = call.arg<Arg>(key);
    if (!arg) co_return Reply::text(arg.error());
    auto answer = co_await body(*call.state->recorder, std::move(*arg));
    co_return result_reply(answer);
}

namespace {

// A page names the folder of a file output: the recordings folder, or one
// the user picked in a dialog; never the program's own folders, nor where
// the web engine keeps the pages' data.
::recorder::RecordingFolders recording_folders(const AppHandle& app) {
    ::recorder::RecordingFolders folders;
    // This assignment replaces the whole list, so the web engine's folders have to be appended
    // after it. Without known program folders the list holds only the web engine's.
    if (const auto& dirs = app.dirs()) folders.refused = {dirs->data, dirs->config, dirs->cache};
    const auto pages = webview::website_data_folders();
    folders.refused.insert(folders.refused.end(), pages.begin(), pages.end());
    // The lambda captures its handle to the picked folders by value because it is called later,
    // when this function's locals are gone.
    folders.admits = [picked = webview::plugins::picked_folders()](const std::filesystem::path& folder) {
        return picked->contains(folder);
    };
    return folders;
}

}  // namespace

// Does not use with_recorder_arg, because this recorder function also takes the folder rules. They
// are put together anew for each request.
asio::awaitable<Reply> add_file_output(Call& call) {
    auto request = call.arg<rc::AddFileOutputRequest>("request");
    if (!request) co_return Reply::text(request.error());
    auto added = co_await rc::add_file_output(*call.state->recorder, recording_folders(call.app), std::move(*request));
    co_return result_reply(added);
}

asio::awaitable<Reply> add_rtmp_output(Call& call) {
    co_return co_await with_recorder_arg<rc::AddRtmpOutputRequest>(call, "request", &rc::add_rtmp_output);
}

asio::awaitable<Reply> remove_output(Call& call) {
    co_return co_await with_recorder_arg<std::string>(call, "id", &rc::remove_output);
}

asio::awaitable<Reply> restart_recorder(Call& call) {
    auto restarted = co_await rc::restart_recorder(*call.state->recorder);
    co_return result_reply(restarted);
}

asio::awaitable<Reply> update_config(Call& call) {
    auto request = call.arg<rc::UpdateRecorderConfigRequest>("request");
    if (!request) co_return Reply::text(request.error());
    // The adapter lives in this coroutine's frame, so the reference given to the recorder stays
    // valid until the update has finished.
    EngineOutputResolution graphics(call.state->graphics_engine);
    auto updated = co_await rc::update_config(*call.state->recorder, graphics, std::move(*request));
    co_return result_reply(updated);
}

asio::awaitable<Reply> update_recorder_status(Call& call) {
    auto status = call.arg<::recorder::RecorderStatus>("request");
    if (!status) co_return Reply::text(status.error());
    // The recorder function needs the programme from the app state as well as the status, so this
    // one too is written out instead of going through with_recorder_arg.
    auto updated = co_await rc::update_recorder_status(*call.state->recorder, *call.state->programme, *status);
    co_return result_reply(updated);
}

asio::awaitable<Reply> load_audio_processes(Call& call) {
    using Processes = std::vector<audio_engine::audio_engine_state::SerializableAudioProcess>;
    // The lambda is generic because the type of the reply half follows from the result type named
    // in the ask_audio_engine call below.
    const auto make = [](auto reply) { return audio_messages::LoadAudioProcesses{std::move(reply)}; };
    auto processes = co_await ask_audio_engine<Processes>(*call.state, make);
    co_return result_reply(processes);
}

asio::awaitable<Reply> start_audio_process_recording(Call& call) {
    auto pid = call.arg<std::int32_t>("pid");
    if (!pid) co_return Reply::text(pid.error());
    // The pid is copied into the lambda, so building the message does not depend on the parsed
    // argument.
    const auto make = [pid = *pid](auto reply) {
        return audio_messages::StartAudioProcessRecording{pid, std::move(reply)};
    };
    auto started = co_await ask_audio_engine<void>(*call.state, make);
    co_return null_reply(started);
}

asio::awaitable<Reply> stop_audio_process_recording(Call& call) {
    // The message carries nothing but the reply channel: a stop request does not name a process.
    const auto make = [](auto reply) { return audio_messages::StopAudioProcessRecording{std::move(reply)}; };
    auto stopped = co_await ask_audio_engine<void>(*call.state, make);
    co_return null_reply(stopped);
}

// The array is static because the returned slice refers to its rows after this function has ended.
// The handlers dereference call.state unchecked, so their rows must be marked as reading the
// state.
CommandSlice engine_commands() {
    static constexpr std::array kCommands{
        task("add_file_output", &add_file_output),
        task("add_rtmp_output", &add_rtmp_output),
        task("remove_output", &remove_output),
        task("restart_recorder", &restart_recorder),
        task("update_config", &update_config),
        task("update_recorder_status", &update_recorder_status),
        task("load_audio_processes", &load_audio_processes),
        task("start_audio_process_recording", &start_audio_process_recording),
        task("stop_audio_process_recording", &stop_audio_process_recording),
    };
    return kCommands;
}

}  // namespace app::commands
