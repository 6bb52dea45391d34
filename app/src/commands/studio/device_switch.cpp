/*
 * Moves a studio node from one camera or microphone to another, either for that node alone or for
 * the local sources on the same device. switch_node_device works under the studio's write guard:
 * it checks the request, edits a staged copy, builds the change from the collected diff, and only
 * then commits, publishes and sends. With the guard released it may rebuild avatars, then syncs
 * resources from the same diff. The microphone command looks its device up first and enters
 * through that function.
 */
#include "app/commands/studio/device_switch.hpp"

#include <array>

#include "app/app_state.hpp"
#include "app/commands/studio/host_sources.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/device_lookup.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

using shared_lib::studio::source::AudioSourceData;
using shared_lib::studio::source::DevicesSource;
using shared_lib::studio::source::VideoSourceData;

namespace {

AppResult<void> fail(ErrorCode code, std::string_view message) {
    return std::unexpected(create_graph_error(code, message));
}

template <typename Data>
std::optional<std::string> device_name(const std::optional<Data>& data) {
    // A source without this side gives nullopt, which compares equal to another nullopt; callers
    // that match by name have to rule that case out first.
    return data ? std::optional<std::string>(data->device_name) : std::nullopt;
}

std::vector<std::string> nodes_showing(const SourceGraph& graph, const std::string& source_id) {
    return graph.node_ids_by([&](const Node& node) { return node.source_id == source_id; });
}

// The named node alone: re-pointed at a matching source, or its source
// switched in place, or given a new source when another node shares it.
AppResult<void> switch_one_node(SourceGraph& graph, StudioStateDiff& diff, const std::string& node_id,
                                const DevicesSource& own, std::optional<AudioSourceData> audio,
                                std::optional<VideoSourceData> video, const std::string& key,
                                const std::string& client_id) {
    // Decides further down between editing the source in place and splitting off a new one:
    // in-place editing is right only when no other node shows it.
    const auto others =
        graph.node_ids_by([&](const Node& node) { return node.id != node_id && node.source_id == own.id; });
    // A mute outlives the switch: the lookup delivers devices unmuted, so without this a muted
    // participant would go live by changing device.
    if (own.video && video && own.video->mute) video->mute = true;
    if (own.audio && audio && own.audio->mute) audio->mute = true;
    // The pair of names the node will have afterwards: the new device on the switched side, the
    // present one on the other. Switching to microphone B on a source with camera A and microphone
    // M looks for A with B.
    const auto video_name = video ? std::optional<std::string>(video->device_name) : device_name(own.video);
    const auto audio_name = audio ? std::optional<std::string>(audio->device_name) : device_name(own.audio);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> previous_size;
    // Set only when one camera replaces another; a microphone switch leaves the picture's size
    // alone and passes nullopt.
    if (video && own.video) previous_size = std::pair{own.video->width, own.video->height};

    if (const auto* match = graph.find_same_devices_source(client_id, own.is_extra, video_name, audio_name)) {
        // Copied out of the graph, since `match` points into the very graph the next call
        // modifies.
        const DevicesSource target = *match;
        return graph.change_node_device_source(node_id, key, previous_size, target);
    }
    DevicesSource next = own;
    next.key = key;
    // The source now carries another device, so it gets a fresh stream id along with the new key,
    // and the old device's error is cleared below.
    next.stream_id = random_id();
    if (audio) next.audio = std::move(audio);
    if (video) next.video = std::move(video);
    next.error.reset();
    // The source keeps its id, so the node needs no re-pointing. The id goes into the diff before
    // `next` is moved away.
    if (others.empty()) {
        diff.sources.updated.insert(next.id);
        graph.upsert_source(Source(std::move(next)));
        return {};
    }
    // A new id leaves the original source untouched for the other nodes. The source enters the
    // graph before the node is pointed at it, and is copied in because the last call still reads
    // `next`.
    next.id = random_id();
    diff.sources.added.insert(next.id);
    graph.upsert_source(Source(next));
    return graph.change_node_device_source(node_id, key, previous_size, next);
}

// Every local source on the node's source's device takes the new device.
AppResult<void> switch_all_scenes(SourceGraph& graph, StudioStateDiff& diff, const DevicesSource& own,
                                  const std::optional<AudioSourceData>& audio,
                                  const std::optional<VideoSourceData>& video, const std::string& key,
                                  const std::string& client_id) {
    // Relies on the caller having checked that exactly one of audio and video is set.
    const bool camera = video.has_value();
    const auto followed = camera ? device_name(own.video) : device_name(own.audio);
    // Without a followed name, the comparison below would match each local source that lacks this
    // side, as nullopt equals nullopt.
    if (!followed) return fail(ErrorCode::InvalidType, "Unreachable");
    // Collected as copies first and written back afterwards, so the graph is not modified while it
    // is being walked.
    std::vector<DevicesSource> targets;
    graph.for_each_source([&](const Source& source) {
        const auto* devices = source.as<DevicesSource>();
        if (!devices || devices->client_id != client_id || devices->is_extra != own.is_extra) return;
        if ((camera ? device_name(devices->video) : device_name(devices->audio)) == followed) {
            targets.push_back(*devices);
        }
    });
    for (auto& target : targets) {
        auto next_audio = audio ? audio : own.audio;
        auto next_video = video ? video : own.video;
        // Mute is carried over per target: a source muted before the switch stays muted, even if
        // the one on the chosen node is not.
        if (target.audio && next_audio && target.audio->mute) next_audio->mute = true;
        if (target.video && next_video && target.video->mute) next_video->mute = true;
        // All targets share the one key of this switch, but each gets its own stream id.
        target.key = key;
        target.stream_id = random_id();
        target.audio = std::move(next_audio);
        target.video = std::move(next_video);
        target.error.reset();
        // The id is recorded, and the nodes showing it are looked up, before the target is moved
        // into the graph.
        diff.sources.updated.insert(target.id);
        for (auto& id : nodes_showing(graph, target.id)) diff.nodes.updated.insert(std::move(id));
        graph.upsert_source(Source(std::move(target)));
    }
    return {};
}

// The change: the updated nodes and sources as they now stand, and the new source.
AppResult<StateChange> switch_change(const SourceGraph& graph, const StudioStateDiff& diff) {
    std::vector<Source> sources;
    std::vector<Node> nodes;
    for (const auto& id : diff.sources.updated) {
        // Read from the edited graph, so the change holds the state after the switch; an id the
        // graph no longer resolves is skipped.
        if (const auto* source = graph.source_opt(id)) sources.push_back(*source);
    }
    for (const auto& id : diff.nodes.updated) {
        if (const auto* node = graph.node_opt(id)) nodes.push_back(*node);
    }
    // One slot is enough: switching a single node adds at most one source, and switching all
    // scenes adds none. An added source travels here and not in the updated subgraph.
    std::optional<Source> new_source;
    for (const auto& id : diff.sources.added) {
        if (const auto* source = graph.source_opt(id)) new_source = *source;
    }
    return build_change(
        change::SwitchNodeDevice{.updated_subgraph = SourceGraph::from_iter(std::move(sources), std::move(nodes)),
                                 .new_source = std::move(new_source)});
}

}  // namespace

asio::awaitable<AppResult<void>> switch_node_device(const AppHandle& app, AppState& state, std::string node_id,
                                                    std::optional<AudioSourceData> audio,
                                                    std::optional<VideoSourceData> video, bool all_scenes,
                                                    RebuildAvatars rebuild_avatars) {
    // Declared outside the guarded block because the avatar rebuild and the resource sync read it
    // after the guard is gone. It starts with the node itself, which is touched whichever path is
    // taken.
    auto diff = StudioStateDiff::update_nodes(node_id);
    {
        auto studio = co_await state.studio_state->write();
        // Equal means both or neither were given; the steps below need exactly one.
        if (audio.has_value() == video.has_value()) {
            co_return fail(ErrorCode::Unsupported, "Provide either audio or video source");
        }
        // A re-pointed node's scales are divided by the new camera's sides.
        if (video && (video->width == 0 || video->height == 0)) {
            co_return std::unexpected(create_graph_error(
                ErrorCode::InvalidType, "Cannot place a source of zero width or height", video->device_name));
        }
        const std::string& client_id = local_client_id(state);
        const std::string key = random_id();
        auto node = studio->graph.node(node_id);
        if (!node) co_return std::unexpected(std::move(node.error()));
        auto shown = studio->graph.source((*node)->source_id);
        if (!shown) co_return std::unexpected(std::move(shown.error()));
        const auto* devices = (*shown)->as<DevicesSource>();
        if (!devices) co_return fail(ErrorCode::InvalidType, "Node source is not a DevicesSource");
        // Only the local participant's own devices can be switched here, since the new device was
        // found on this machine.
        if (devices->client_id != client_id) {
            co_return fail(ErrorCode::InvalidType,
                           all_scenes
                               ? "Cannot switch camera source for a node that does not belong to the current client"
                               : "Cannot switch device source for a node that does not belong to the current client");
        }
        const DevicesSource own = *devices;
        // Edited on a copy that replaces the studio only when every step succeeded.
        StudioState staged = *studio;
        // `audio` is not read again and can be moved; `video` is passed on without a move because
        // the avatar step below still asks whether a camera was switched.
        auto edited = all_scenes
                          ? switch_all_scenes(staged.graph, diff, own, audio, video, key, client_id)
                          : switch_one_node(staged.graph, diff, node_id, own, std::move(audio), video, key, client_id);
        if (!edited) co_return std::unexpected(std::move(edited.error()));
        // Built before the commit, so a change that cannot be built leaves the studio as it was.
        auto sent = switch_change(staged.graph, diff);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        *studio = std::move(staged);
        emit_studio_state(app, *studio);
        // Sent under the edit's hold: the change carries whole sources, so a
        // later edit of them must reach the peers after this one.
        send_change(state, studio, std::move(*sent));
    }
    std::vector<Source> removed_sources;
    std::vector<Node> removed_nodes;
    // Runs for camera switches only, and only if the caller supplied a rebuild. The switch has
    // been committed and sent by now, so an error from here on does not undo it.
    if (video && rebuild_avatars) {
        auto rebuilt = co_await rebuild_avatars(state, diff.sources);
        if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
        // Merged so that a single sync covers both the switch and the rebuilt avatars.
        diff.extend(std::move(rebuilt->diff));
        removed_sources = std::move(rebuilt->removed_sources);
        removed_nodes = std::move(rebuilt->removed_nodes);
    }
    // Both stay empty: a device switch passes no node transitions to the sync.
    shared_lib::studio::state::NodeTransitions first;
    shared_lib::studio::state::NodeTransitions second;
    co_return co_await utils::sync_resources(state, diff, std::move(removed_sources), std::move(removed_nodes),
                                             std::move(first), std::move(second), utils::EditOrigin::Own);
}

asio::awaitable<Reply> switch_node_microphone(Call& call) {
    // Types and names pair up by position, so the two lists must keep the same order.
    auto args = read_args<std::string, AddMicSourceArgs, bool>(call, "nodeId", "device", "allScenes");
    if (!args) co_return Reply::text(args.error());
    auto& [node_id, device, all_scenes] = *args;
    auto& state = *call.state;
    // Looked up before the studio's write guard is taken, so a slow device query does not hold up
    // other edits.
    auto found = co_await find_microphone(state, device.device_name, device.audio_constraints);
    if (!found) co_return Reply::error(found.error());
    // With no video the camera-only steps are skipped, so no avatar rebuild is passed.
    auto switched = co_await switch_node_device(call.app, state, std::move(node_id), std::move(found->data),
                                                std::nullopt, all_scenes);
    co_return switched ? Reply::null() : Reply::error(switched.error());
}

CommandSlice device_switch_commands() {
    // Static, so the table outlives the call and the returned slice may refer to it.
    static constexpr std::array kCommands{
        task("switch_node_microphone", &switch_node_microphone),
    };
    return kCommands;
}

}  // namespace app::commands::studio
