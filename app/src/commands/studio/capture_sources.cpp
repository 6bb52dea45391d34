/*
 * Adds the cameras and screens of this participant as sources, and points an existing screen
 * source at another target. Both add commands run through `add_capture`, which finds the place,
 * lets a lambda of the command build the subgraph, inserts it and publishes. The lambdas first
 * search the graph for a source they can reuse, so that a device or target already in use gets
 * another node instead of a second source. Switching edits the source in place under one write
 * hold and brings the resources in line afterwards.
 */
#include "app/commands/studio/capture_sources.hpp"

#include <array>

#include "app/app_state.hpp"
#include "app/commands/studio/host_sources.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/device_lookup.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/system/screen_capture.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

using shared_lib::system::types::ScreenCaptureInfo;
using shared_lib::system::types::ScreenCaptureType;

namespace {

struct AddScreenSourceArgs {
    ScreenCaptureInfo info;
    bool show_cursor = false;
    bool enable_audio = false;
};
// The tag argument carries no data and only selects this overload. The spec is built once, at the
// first call, and its names are the keys expected in the JSON.
const json::RecordSpec<AddScreenSourceArgs>& json_record(std::type_identity<AddScreenSourceArgs>) {
    using R = AddScreenSourceArgs;
    static const json::RecordSpec<R> spec{"AddScreenSourceArgs",
                                          {json::field<&R::info>("info"), json::field<&R::show_cursor>("showCursor"),
                                           json::field<&R::enable_audio>("enableAudio")}};
    return spec;
}

// The first source (persisted map first) that passes `test`.
template <typename Kind, typename Test>
std::optional<Kind> first_source(const SourceGraph& graph, Test&& test) {
    // The result is a copy, so it does not depend on the graph afterwards. The walk is not stopped
    // at a match; `found` keeps the later sources from replacing the first.
    std::optional<Kind> found;
    graph.for_each_source([&](const Source& source) {
        const auto* kind = source.as<Kind>();
        if (!found && kind && test(*kind)) found = *kind;
    });
    return found;
}

// A node for `source` in the parent; with the source too when it is new.
AppResult<SourceGraph> capture_subgraph(const SourceGraph& graph, Source source, bool is_new,
                                        const std::string& parent_id, std::uint32_t sort_order) {
    // The node is built first because it reads `source`, which is moved away below. For a reused
    // source the subgraph holds only the node, which refers to the source already in the graph.
    auto node = graph.create_video_media_stream_node(source, parent_id, sort_order);
    if (!node) return std::unexpected(std::move(node.error()));
    std::vector<Source> sources;
    if (is_new) sources.push_back(std::move(source));
    return SourceGraph::from_iter(std::move(sources), {std::move(*node)});
}

// The road of both capture commands: the parent and sort order, the
// subgraph `make` builds under a read hold of the studio (kept through any
// wait of its own, so that its search and the insertion's input agree), the
// insertion (engines in line, sent to the peers), then the publication.
template <typename Make>
asio::awaitable<Reply> add_capture(Call& call, Make make) {
    auto& state = *call.state;
    auto where = co_await utils::get_parent_source_id_and_next_sort_order(state, true);
    if (!where) co_return Reply::error(where.error());
    // Declared outside the block so that the result outlives the read hold; the empty graph is
    // only a starting value.
    AppResult<SourceGraph> subgraph = SourceGraph{};
    {
        auto studio = co_await state.studio_state->read();
        // `make` is a coroutine lambda whose captures live in the closure object, so `make` has to
        // stay in this frame until the wait is over.
        subgraph = co_await make(studio->graph, where->first, where->second);
    }
    // Checked after the block, so the read hold is already gone when the insertion or the error
    // reply follows.
    if (!subgraph) co_return Reply::error(subgraph.error());
    shared_lib::studio::state::NodeTransitions none;
    auto inserted = co_await utils::insert_subgraph(std::move(none), state, std::move(*subgraph), true, true);
    if (!inserted) co_return Reply::error(inserted.error());
    // A new read hold, taken after the insertion, so that the published state includes the new
    // node.
    auto studio = co_await state.studio_state->read();
    emit_studio_state(call.app, *studio);
    co_return Reply::null();
}

}  // namespace

asio::awaitable<Reply> add_extra_camera_source(Call& call) {
    auto args = call.arg<AddCameraSourceArgs>("args");
    if (!args) co_return Reply::text(args.error());
    auto& state = *call.state;
    const std::string& client_id = local_client_id(state);
    // Matches by device name within this participant only: a camera of the same name at another
    // participant is a different device.
    const auto shows_camera = [&](const src::DevicesSource& devices) {
        return devices.client_id == client_id && devices.video && devices.video->device_name == args->device_name;
    };
    // The lambda refers to `args`, `client_id` and `shows_camera` of this coroutine. They stay
    // alive because the call is awaited here and not started on its own.
    co_return co_await add_capture(
        call,
        [&](const SourceGraph& graph, const std::string& parent_id,
            std::uint32_t sort_order) -> asio::awaitable<AppResult<SourceGraph>> {
            // First choice: an extra source of this camera without audio is reused as it is. A
            // source whose `is_extra` is unset does not count as extra.
            const auto extra = first_source<src::DevicesSource>(graph, [&](const src::DevicesSource& devices) {
                return shows_camera(devices) && devices.is_extra == std::optional<bool>(true) && !devices.audio;
            });
            if (extra) co_return capture_subgraph(graph, Source(*extra), false, parent_id, sort_order);
            // Second choice: the camera is in the studio, but not as an extra source. A new one is
            // derived from it with its own ids and the same video data, background and error. Its
            // audio is not taken over, so a later request for this camera can reuse the derived
            // source through the first choice.
            if (const auto same_camera = first_source<src::DevicesSource>(graph, shows_camera)) {
                src::DevicesSource derived;
                derived.id = random_id();
                derived.key = random_id();
                derived.stream_id = random_id();
                derived.name = args->device_name;
                derived.client_id = same_camera->client_id;
                derived.is_extra = true;
                derived.video = same_camera->video;
                derived.virtual_background = same_camera->virtual_background;
                derived.error = same_camera->error;
                co_return capture_subgraph(graph, Source(std::move(derived)), true, parent_id, sort_order);
            }
            // Last choice: the device is looked up. The requested constraints count only here, as
            // both cases above keep the settings the studio already has.
            auto found = co_await find_camera(state, args->device_name, args->video_constraints);
            if (!found) co_return std::unexpected(std::move(found.error()));
            src::DevicesSource camera;
            camera.id = random_id();
            camera.key = random_id();
            camera.stream_id = random_id();
            camera.name = std::move(found->listed_name);
            camera.client_id = client_id;
            camera.is_extra = true;
            camera.video = std::move(found->data);
            co_return capture_subgraph(graph, Source(std::move(camera)), true, parent_id, sort_order);
        });
}

shared_lib::AppError screen_audio_unavailable(std::string id) {
    return create_generic_error(ErrorCode::Unsupported, "Screen audio is not available on this system", std::move(id));
}

asio::awaitable<Reply> add_screen_share_source(Call& call) {
    auto args = call.arg<AddScreenSourceArgs>("args");
    if (!args) co_return Reply::text(args.error());
    // Refused before the graph is searched or changed, so no screen share without the requested
    // sound is added.
    if (args->enable_audio) co_return Reply::error(screen_audio_unavailable(args->info.id));
    const std::string& client_id = local_client_id(*call.state);
    const auto& info = args->info;
    co_return co_await add_capture(
        call,
        [&](const SourceGraph& graph, const std::string& parent_id,
            std::uint32_t sort_order) -> asio::awaitable<AppResult<SourceGraph>> {
            // The same target by name: its own cursor, audio and capture settings stay.
            const auto shared = first_source<src::ScreenSource>(graph, [&](const src::ScreenSource& screen) {
                // The name decides, not the capture id. If "Window A" is shared and requested
                // again under another id, the existing source gets a second node and the new id is
                // not used.
                return screen.client_id == client_id && screen.name == info.name;
            });
            if (shared) co_return capture_subgraph(graph, Source(*shared), false, parent_id, sort_order);
            src::ScreenSource screen;
            screen.id = random_id();
            screen.key = random_id();
            screen.stream_id = random_id();
            screen.client_id = client_id;
            screen.capture_id = info.id;
            screen.capture_type = info.type;
            screen.name = info.name;
            screen.show_cursor = args->show_cursor;
            // Set for each new screen source; the arguments offer no choice. Size and frame rate
            // below are likewise fixed starting values.
            screen.hide_current_app = true;
            screen.video = src::VideoSourceData{.device_name = info.name,
                                                .width = 1920,
                                                .height = 1080,
                                                .framerate = 30.0,
                                                .mute = false,
                                                .muted_by_client_id = std::nullopt};
            co_return capture_subgraph(graph, Source(std::move(screen)), true, parent_id, sort_order);
        });
}

// Switches the source behind the node, not the node alone, so other nodes that show the same
// source change with it.
asio::awaitable<Reply> switch_node_screen_capture(Call& call) {
    auto args = read_args<std::string, std::string, std::string, std::string>(call, "nodeId", "captureType",
                                                                              "captureId", "name");
    if (!args) co_return Reply::text(args.error());
    auto& [node_id, capture_type, capture_id, name] = *args;

    auto& state = *call.state;
    // Filled under the hold and used after it, when the resources are synced.
    StudioStateDiff diff;
    {
        // One hold from the check to the store: no edit of the source is lost in between.
        auto studio = co_await state.studio_state->write();
        auto& graph = studio->graph;
        auto node = graph.node(node_id);
        if (!node) co_return Reply::error(node.error());
        auto shown = graph.source((*node)->source_id);
        if (!shown) co_return Reply::error(shown.error());
        const auto* screen = (*shown)->as<src::ScreenSource>();
        if (!screen) {
            co_return Reply::error(
                create_generic_error(ErrorCode::InvalidType, "Expected screen source for node", node_id));
        }
        // The edit is made on a copy, so that an error before the store leaves the graph
        // untouched.
        src::ScreenSource switched = *screen;
        // Key and stream id are new for the new capture, but the id stays, because the nodes refer
        // to the source by it.
        switched.key = random_id();
        switched.stream_id = random_id();
        switched.capture_id = std::move(capture_id);
        switched.capture_type = ScreenCaptureType::from_text(std::move(capture_type));
        switched.name = std::move(name);
        std::vector<Node> showing;
        // Collects each node that shows this source, so the peers receive the source together with
        // all its nodes.
        graph.for_each_node_entry([&](const std::string&, const Node& shown_node) {
            if (shown_node.source_id == switched.id) showing.push_back(shown_node);
        });
        // Built before the store because building can fail, and the studio must then stay as it
        // was.
        auto sent = build_change(
            change::SwitchNodeDevice{.updated_subgraph = SourceGraph::from_iter({Source(switched)}, std::move(showing)),
                                     .new_source = std::nullopt});
        if (!sent) co_return Reply::error(sent.error());
        // The id has to be noted before the next line moves the source away.
        diff.sources.updated.insert(switched.id);
        graph.upsert_source(Source(std::move(switched)));
        emit_studio_state(call.app, *studio);
        // Sent under the edit's hold: the change carries the whole source, so
        // a later edit of it must reach the peers after this one.
        send_change(state, studio, std::move(*sent));
    }
    std::vector<Source> no_sources;
    std::vector<Node> no_nodes;
    shared_lib::studio::state::NodeTransitions first;
    shared_lib::studio::state::NodeTransitions second;
    // Runs after the hold has ended, with a diff that names just the switched source. The switch
    // is already stored and sent by now, so an error here is reported but does not undo it.
    auto synced = co_await utils::sync_resources(state, diff, std::move(no_sources), std::move(no_nodes),
                                                 std::move(first), std::move(second), utils::EditOrigin::Own);
    co_return synced ? Reply::null() : Reply::error(synced.error());
}

CommandSlice capture_sources_commands() {
    static constexpr std::array kCommands{
        task("add_extra_camera_source", &add_extra_camera_source),
        task("add_screen_share_source", &add_screen_share_source),
        task("switch_node_screen_capture", &switch_node_screen_capture),
    };
    return kCommands;
}

}  // namespace app::commands::studio
