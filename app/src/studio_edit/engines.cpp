/*
 * Puts the studio's needs into calls on the media stream manager, the graphics engine and the
 * audio engine. The functions fall into two groups: coroutines that wait for the engine's reply
 * and return its result or error, and plain functions that hand over a message and drop the reply.
 * The lists for a full synchronisation come ready made in a SyncLists, which the three sync
 * functions read without changing.
 */
#include "app/studio_edit/engines.hpp"

#include "app/app_state.hpp"
#include "audio_engine/audio_engine.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"

namespace app::studio_edit::engines {

namespace asio = boost::asio;
namespace gfx = graphics_engine::messages;
namespace audio = audio_engine::audio_engine_state::message;
namespace media_events = shared_lib::media_stream::events;
using graphics_engine::GraphicsMessage;
using shared_lib::utils::sync::notify_channel;

// The only one of the three sync functions that waits. Its caller stops on an error here, before
// graphics and audio hear of the edit.
asio::awaitable<AppResult<void>> sync_media_streams(AppState& state, const SyncLists& lists) {
    // The lists are copied from a const reference, so `lists` keeps its contents for the graphics
    // and audio calls that follow.
    auto sources = lists.sources;
    auto clients = lists.clients;
    auto nodes = lists.current_scene_nodes;
    auto removed_clients = lists.removed_client_ids;
    auto removed_sources = lists.removed_sources;
    auto lower_thirds = lists.lower_thirds;
    auto synced = co_await state.media_stream_manager->sync_resources(
        std::move(sources), std::move(clients), std::move(nodes), std::move(removed_clients),
        std::move(removed_sources), std::move(lower_thirds));
    co_return synced;
}

// Does not wait: the receiving end goes to send(), and what that returns is discarded, so a
// failure inside the engine does not reach the caller. `first` holds the scene transitions and
// `second` the node transitions; swapping them would compile, as both have the same type.
void sync_graphics(AppState& state, const SyncLists& lists) {
    auto [tx, rx] = notify_channel<void>();
    GraphicsMessage message = gfx::SyncResources{.reply = std::move(tx),
                                                 .changed_sources = lists.sources,
                                                 .changed_nodes = lists.nodes,
                                                 .changed_clients = lists.clients,
                                                 .removed_sources = lists.removed_sources,
                                                 .removed_nodes = lists.removed_nodes,
                                                 .scene_transitions = lists.first,
                                                 .node_transitions = lists.second,
                                                 .own_edit = lists.own_edit};
    (void)state.graphics_engine->send(std::move(message), std::move(rx));
}

// `monitored` is passed apart from the lists, because sync_resources can read it only after the
// monitor settings have been updated for the same edit.
void sync_audio(AppState& state, const SyncLists& lists, std::shared_ptr<const std::set<std::string>> monitored) {
    (void)state.audio_engine->sync_resources(lists.sources, lists.removed_sources, std::move(monitored));
}

// Goes to the media stream manager's own emitter as an internal event. Nodes and sources are taken
// by value and moved into it, so the caller gives them up.
void announce_scene_changed(AppState& state, std::vector<SourceNode> deactivated, std::vector<SourceNode> activated) {
    state.media_stream_manager->emitter()->internal_send(
        media_events::SceneChangedEvent{.deactivated = std::move(deactivated), .activated = std::move(activated)});
}

void announce_node_activation(AppState& state, Node node, Source source) {
    state.media_stream_manager->emitter()->internal_send(
        media_events::NodeActivationEvent{.node = std::move(node), .source = std::move(source)});
}

// Carries only the previous scene's id, so the new scene has to be known to the engine by other
// means than this message. The reply is not waited for.
void graphics_scene_changed(AppState& state, std::string previous_scene_id, NodeTransitions scene_transitions,
                            NodeTransitions node_transitions) {
    auto [tx, rx] = notify_channel<void>();
    GraphicsMessage message = gfx::SceneChanged{.reply = std::move(tx),
                                                .previous_scene_id = std::move(previous_scene_id),
                                                .scene_transitions = std::move(scene_transitions),
                                                .node_transitions = std::move(node_transitions)};
    (void)state.graphics_engine->send(std::move(message), std::move(rx));
}

// The first argument is left empty; only node transitions are passed on.
void graphics_add_transitions(AppState& state, NodeTransitions node_transitions) {
    (void)state.graphics_engine->add_transitions({}, std::move(node_transitions));
}

// Drops the reply and so can be called outside a coroutine. update_node_uniforms below makes the
// same engine call and waits for it.
void graphics_update_node_uniforms(AppState& state, std::string node_id) {
    (void)state.graphics_engine->update_node_uniforms(std::move(node_id));
}

void audio_update_mixer_node_refs(AppState& state) {
    // The message type needs a reply channel even though nobody here listens to it.
    auto [tx, rx] = notify_channel<void>();
    (void)state.audio_engine->send(audio::UpdateMixerNodeRefs{.reply = std::move(tx)}, std::move(rx));
}

// There are three outcomes to tell apart: an error, success with a query, and success with an
// empty optional.
asio::awaitable<AppResult<std::optional<shared_lib::fonts::FontQuery>>> sanitize_font_query(
    AppState& state, shared_lib::fonts::FontQuery query) {
    auto reply = state.graphics_engine->sanitize_font_query(std::move(query));
    co_return co_await reply.receive();
}

// Measures at the given font size with no width or height limit, unlike the adaptive measuring
// used for name tags, which looks for a size that fits.
asio::awaitable<AppResult<MeasuredText>> calculate_unbounded_text_size(AppState& state, std::string text,
                                                                       std::array<float, 4> color,
                                                                       shared_lib::fonts::FontQuery query,
                                                                       float font_size) {
    // No section id is given here; the one returned in `section_id` comes from the engine's reply.
    auto reply = state.graphics_engine->calculate_unbounded_text_size(font_size, color, std::nullopt, std::move(query),
                                                                      std::move(text));
    auto size = co_await reply.receive();
    if (!size) co_return std::unexpected(std::move(size.error()));
    co_return MeasuredText{
        .section_id = std::move(size->id), .width = size->width, .height = size->height, .font_size = size->font_size};
}

// The waiting form, for callers that must know whether the engine took the update before they go
// on.
asio::awaitable<AppResult<void>> update_node_uniforms(AppState& state, std::string node_id) {
    auto reply = state.graphics_engine->update_node_uniforms(std::move(node_id));
    co_return co_await reply.receive();
}

// The engine is given the new and the previous effects together. Both are vectors of one type, so
// only their order tells them apart.
asio::awaitable<AppResult<void>> update_node_effects(AppState& state, std::string node_id,
                                                     std::vector<shared_lib::studio::node::GraphicsEffect> effects,
                                                     std::vector<shared_lib::studio::node::GraphicsEffect> previous) {
    auto reply =
        state.graphics_engine->update_node_effects(std::move(node_id), std::move(effects), std::move(previous));
    co_return co_await reply.receive();
}

asio::awaitable<AppResult<void>> update_source_resources(AppState& state, std::string source_id) {
    auto reply = state.graphics_engine->update_source_resources(std::move(source_id));
    co_return co_await reply.receive();
}

// Sends the message by hand over a channel of its own, then waits for the upload to finish. An
// error is passed on unchanged; otherwise the URL is moved out and the pixel size copied into the
// result type used on this side.
asio::awaitable<AppResult<UploadedImage>> upload_image_file(AppState& state, std::string path, std::string team_id) {
    auto [tx, rx] = notify_channel<gfx::ImageUpload>();
    GraphicsMessage message =
        gfx::UploadImageFile{.reply = std::move(tx), .path = std::move(path), .team_id = std::move(team_id)};
    auto reply = state.graphics_engine->send(std::move(message), std::move(rx));
    auto uploaded = co_await reply.receive();
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    co_return UploadedImage{.url = std::move(uploaded->url), .width = uploaded->width, .height = uploaded->height};
}

}  // namespace app::studio_edit::engines
