/*
 * Puts capture devices into the studio graph as devices sources and swaps the camera behind an
 * existing node. Each command resolves its device through the lookup helpers first, so that an
 * unknown or failing device is answered before the graph is changed. The two adding commands then
 * build a small subgraph of sources and nodes and hand it to `insert_and_publish`, while the
 * switching command passes the resolved video to `switch_node_device`. Host and extra microphones
 * share one source type and are told apart by `is_extra`, which decides whether a later host
 * request reuses a source or builds a new one.
 */
#include "app/commands/studio/host_sources.hpp"

#include <array>
#include <cmath>

#include "app/app_state.hpp"
#include "app/commands/studio/commands.hpp"
#include "app/commands/studio/device_switch.hpp"
#include "app/studio_edit/audio_avatars.hpp"
#include "app/studio_edit/display_names.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/device_lookup.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

using shared_lib::media_types::DeviceClass;
using shared_lib::media_types::MediaDevice;

// The `std::type_identity` argument carries no data; it only selects the overload for the wanted
// type. The spec is a function-local static, built on the first call, so the returned reference
// stays valid for later callers.
const json::RecordSpec<VideoConstraints>& json_record(std::type_identity<VideoConstraints>) {
    using R = VideoConstraints;
    static const json::RecordSpec<R> spec{
        "VideoConstraints",
        {json::field<&R::width>("width"), json::field<&R::height>("height"), json::field<&R::framerate>("framerate")}};
    return spec;
}

const json::RecordSpec<AudioConstraints>& json_record(std::type_identity<AudioConstraints>) {
    using R = AudioConstraints;
    // The strings are the keys used in the JSON and the member pointers say where each value goes:
    // `sampleRate` fills `sample_rate`. A member can be renamed freely, but a changed string no
    // longer matches what the sender writes.
    static const json::RecordSpec<R> spec{
        "AudioConstraints", {json::field<&R::sample_rate>("sampleRate"), json::field<&R::channels>("channels")}};
    return spec;
}

const json::RecordSpec<AddCameraSourceArgs>& json_record(std::type_identity<AddCameraSourceArgs>) {
    using R = AddCameraSourceArgs;
    static const json::RecordSpec<R> spec{
        "AddCameraSourceArgs",
        {json::field<&R::device_name>("deviceName"), json::field<&R::video_constraints>("videoConstraints")}};
    return spec;
}

const json::RecordSpec<AddMicSourceArgs>& json_record(std::type_identity<AddMicSourceArgs>) {
    using R = AddMicSourceArgs;
    static const json::RecordSpec<R> spec{
        "AddMicSourceArgs",
        {json::field<&R::device_name>("deviceName"), json::field<&R::audio_constraints>("audioConstraints")}};
    return spec;
}

namespace {

// A host or extra microphone keeps the device list's name for its device.
asio::awaitable<AppResult<src::AudioSourceData>> microphone_audio(AppState& state, std::string name,
                                                                  std::optional<AudioConstraints> wanted) {
    auto found = co_await find_microphone(state, std::move(name), wanted);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // Must come before the return below, which moves `data` out: the name has to be in it by then.
    found->data.device_name = std::move(found->listed_name);
    co_return std::move(found->data);
}

// This participant's devices source that is not an extra one.
const src::DevicesSource* find_host_source(const SourceGraph& graph, const std::string& client_id) {
    // Points into the graph that was passed in, so it may be used only while the caller still
    // holds the studio. Null means that the participant has no host source yet.
    const src::DevicesSource* found = nullptr;
    graph.for_each_source([&](const Source& source) {
        const auto* devices = source.as<src::DevicesSource>();
        // The `!found` test keeps the first match, since the walk itself is not stopped. A source
        // is ruled out as extra only when its flag equals true.
        if (!found && devices && devices->client_id == client_id && devices->is_extra != true) found = devices;
    });
    return found;
}

}  // namespace

asio::awaitable<Reply> add_host_source(Call& call) {
    auto& state = *call.state;
    // Two layers are checked: a failed lookup ends the command here, while a successful lookup
    // that holds no device is tested further down and merely leaves that half of the host empty.
    auto camera = co_await state.media_stream_manager->get_default_device(DeviceClass::VideoSource);
    if (!camera) co_return Reply::error(camera.error());
    auto microphone = co_await state.media_stream_manager->get_default_device(DeviceClass::AudioSource);
    if (!microphone) co_return Reply::error(microphone.error());
    // Resolved before the read hold below is taken. `where` has to outlive the two names bound to
    // it, which are used until the node is built.
    auto where = co_await utils::get_parent_source_id_and_next_sort_order(state, true);
    if (!where) co_return Reply::error(where.error());
    const auto& [parent_id, sort_order] = *where;

    // Declared outside the block so that it survives the read hold, which must end before
    // `insert_and_publish` is awaited.
    SourceGraph subgraph;
    // A new host camera of a listed participant gets its name tag while tags are shown.
    std::optional<std::pair<src::DevicesSource, shared_lib::studio::state::Client>> tagged;
    {
        // One view of the studio from the search to the finished subgraph.
        auto studio = co_await state.studio_state->read();
        const auto& graph = studio->graph;
        const std::string& client = local_client_id(state);
        // A participant who already has a host source gets another node of that same source, so
        // neither default device is opened through the lookups again. The copy made here only
        // serves to build the node.
        if (const auto* existing = find_host_source(graph, client)) {
            auto node = graph.create_video_media_stream_node(Source(*existing), parent_id, sort_order);
            if (!node) co_return Reply::error(node.error());
            // The source list stays empty because the source is in the graph already; only the
            // node is new.
            subgraph = SourceGraph::from_iter({}, {std::move(*node)});
        } else {
            src::DevicesSource host;
            // The lookup is by name and without constraints, as a host is added with whatever the
            // default device offers.
            if (*camera) {
                auto video = co_await find_camera(state, (*camera)->name(), std::nullopt);
                if (!video) co_return Reply::error(video.error());
                host.video = std::move(video->data);
            }
            if (*microphone) {
                auto audio = co_await microphone_audio(state, (*microphone)->name(), std::nullopt);
                if (!audio) co_return Reply::error(audio.error());
                host.audio = std::move(*audio);
            }
            // Each of the three identifiers is drawn separately, so none of them can be derived
            // from another.
            host.id = random_id();
            host.key = random_id();
            host.stream_id = random_id();
            host.name = "Host";
            host.client_id = client;
            host.is_extra = false;
            if (studio->settings.display_names && studio->clients.contains(client)) {
                // A name tag needs the size of the video. With tags shown and the participant
                // listed, a host without a camera is therefore answered with an error, before
                // anything has been inserted.
                if (!host.video) {
                    co_return Reply::error(create_graph_error(
                        ErrorCode::InvalidType, "Failed to get video size, device source does not have video"));
                }
                // Copies both the host and the client: `host` is moved into its source just below,
                // and the client entry is read under a hold that ends before the tag is built.
                tagged.emplace(host, studio->clients.at(client));
            }
            Source source(std::move(host));
            auto node = graph.create_video_media_stream_node(source, parent_id, sort_order);
            if (!node) co_return Reply::error(node.error());
            subgraph = SourceGraph::from_iter({std::move(source)}, {std::move(*node)});
        }
    }
    auto inserted = co_await insert_and_publish(call, std::move(subgraph));
    if (tagged) {
        // The new camera's tag, built as the studio's other tags are.
        shared_lib::studio::graph::Diff client;
        // Naming only this participant as updated limits the request to the tags that belong to
        // them. It runs after the insertion, because the tag is for a camera that has to be in the
        // studio first.
        client.updated.insert(tagged->second.id);
        auto rebuilt = co_await utils::display_names::recreate_display_names(state, std::move(client));
        if (!rebuilt) co_return Reply::error(rebuilt.error());
    }
    co_return inserted;
}

asio::awaitable<Reply> add_extra_mic_source(Call& call) {
    auto args = call.arg<AddMicSourceArgs>("args");
    if (!args) co_return Reply::text(args.error());
    auto& state = *call.state;
    auto audio = co_await microphone_audio(state, std::move(args->device_name), args->audio_constraints);
    if (!audio) co_return Reply::error(audio.error());
    src::DevicesSource microphone;
    microphone.id = random_id();
    microphone.key = random_id();
    microphone.stream_id = random_id();
    // Read before `audio` is moved into the source three lines below. `microphone_audio` has set
    // it to the name from the device list, which may differ from the one in the request.
    microphone.name = audio->device_name;
    microphone.client_id = local_client_id(state);
    // Keeps `find_host_source` from taking this microphone for the participant's host.
    microphone.is_extra = true;
    microphone.audio = std::move(*audio);
    auto where = co_await utils::get_parent_source_id_and_next_sort_order(state, false);
    if (!where) co_return Reply::error(where.error());
    Source source(std::move(microphone));
    // The node is built from the source while it is still whole; the next statement moves both
    // into the subgraph.
    Node node = NodeBuilder::from_source(source, where->first, where->second).build();
    // Built apart from the await: GCC 12 cannot keep a braced list in a coroutine frame.
    auto subgraph = SourceGraph::from_iter({std::move(source)}, {std::move(node)});
    co_return co_await insert_and_publish(call, std::move(subgraph));
}

asio::awaitable<Reply> switch_node_camera(Call& call) {
    auto args = read_args<std::string, AddCameraSourceArgs, bool>(call, "nodeId", "device", "allScenes");
    if (!args) co_return Reply::text(args.error());
    auto& [node_id, device, all_scenes] = *args;
    const auto& constraints = device.video_constraints;
    // Rejects NaN and both infinities before the camera lookup. `device_name` is still intact here
    // for the error; the lookup below moves it away.
    if (!std::isfinite(constraints.framerate)) {
        co_return Reply::error(
            create_graph_error(ErrorCode::InvalidType, "Frame rate must be a finite number", device.device_name));
    }
    // `constraints` refers into `device`, but only the name is moved out, so the reference still
    // holds good values during the call.
    auto video = co_await find_camera(*call.state, std::move(device.device_name), constraints);
    if (!video) co_return Reply::error(video.error());
    auto switched = co_await switch_node_device(call.app, *call.state, std::move(node_id), std::nullopt,
                                                std::move(video->data), all_scenes, &utils::recreate_avatars);
    co_return answer(switched);
}

CommandSlice host_sources_commands() {
    // Static, so the table outlives the call and a slice that refers to it stays valid. The string
    // is the name a command is registered under, the pointer its handler.
    static constexpr std::array kCommands{
        task("add_host_source", &add_host_source),
        task("add_extra_mic_source", &add_extra_mic_source),
        task("switch_node_camera", &switch_node_camera),
    };
    return kCommands;
}

}  // namespace app::commands::studio
