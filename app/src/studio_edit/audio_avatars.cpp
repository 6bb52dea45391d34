/*
 * Puts an overlay with a picture or initials over a camera source that is muted or has lost its
 * device, and takes it away again. recreate_avatars picks the cameras and calls sync_audio_avatar
 * for each; that destroys the old overlay, creates a new one if needed, and merges both steps into
 * one set of changes for the caller. The studio state is locked separately in each step, so no
 * caller may hold its lock while awaiting these functions.
 */
#include "app/studio_edit/audio_avatars.hpp"

#include <unordered_set>

#include "app/app_state.hpp"
#include "app/studio_edit/engines.hpp"
#include "app/studio_edit/utils.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "shared_lib/http/client.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/audio_avatars.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::studio_edit::utils {

namespace asio = boost::asio;
namespace avatars = shared_lib::studio::audio_avatars;
namespace src = shared_lib::studio::source;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_graph_error;
using shared_lib::studio::state::StudioStateDiff;

namespace {

// A devices source with audio only does not count, so later code may rely on `video` being set.
bool is_video_devices(const src::Source& source) {
    const auto* devices = source.as<src::DevicesSource>();
    return devices && devices->video;
}

// Muted, or its device gone.
bool needs_avatar(const src::DevicesSource& devices) {
    return (devices.video && devices.video->mute) || devices.error.has_value();
}

shared_lib::AppError not_a_camera(const std::string& id) {
    return create_graph_error(ErrorCode::Error, "Source is not a video device source", id);
}

// A failed load is logged and gives no picture instead of an error, so the avatar is still built
// without it. A picture with a zero width or height is treated as failed too.
asio::awaitable<std::optional<avatars::Picture>> load_picture(AppState& state, const std::string& url) {
    auto reply = state.graphics_engine->load_image(url);
    auto loaded = co_await reply.receive();
    if (loaded && loaded->width > 0 && loaded->height > 0) {
        co_return avatars::Picture{.url = url, .width = loaded->width, .height = loaded->height};
    }
    const std::string why = loaded ? "the picture has no pixels" : loaded.error().display();
    // The address may carry a signature: only its identifier is logged.
    shared_lib::logging::error(kLogTarget, "create_audio_avatar.load_image.error {}. url={}", why,
                               shared_lib::http::url_identifier(url));
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<AppResult<SourceGraph>> create_audio_avatar(AppState& state, std::string source_id) {
    shared_lib::logging::debug(kLogTarget, "Creating audio avatar for source {}", source_id);
    src::DevicesSource camera;
    shared_lib::studio::state::Client client;
    shared_lib::studio::state::Theme theme;
    {
        auto studio = co_await state.studio_state->read();
        auto found = studio->graph.source(source_id);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!is_video_devices(**found)) co_return std::unexpected(not_a_camera(source_id));
        camera = *(*found)->as<src::DevicesSource>();
        const auto owner = studio->clients.find(camera.client_id);
        if (owner == studio->clients.end()) {
            co_return std::unexpected(create_graph_error(ErrorCode::Error, "Client not found for source"));
        }
        client = owner->second;
        theme = studio->settings.theme;
    }
    std::optional<avatars::Picture> picture;
    if (client.avatar_url) picture = co_await load_picture(state, *client.avatar_url);
    const std::string initials = avatars::initials_of(client.display_name);
    std::optional<avatars::InitialsMeasure> measure;
    // With no initials there is nothing to measure and `measure` stays empty. A failed
    // measurement, unlike a failed picture, ends the whole creation with its error.
    if (!initials.empty()) {
        // Named arguments: GCC 12 destroys temporaries of a co_await expression twice.
        std::string text = initials;
        shared_lib::fonts::FontQuery query;
        auto measured = co_await engines::calculate_unbounded_text_size(state, std::move(text), {1, 1, 1, 1},
                                                                        std::move(query), 100.0f);
        if (!measured) co_return std::unexpected(std::move(measured.error()));
        // The font size from the reply is kept with the width and height, since the measured
        // extent means something only together with the size it belongs to.
        measure = avatars::InitialsMeasure{
            .width = measured->width, .height = measured->height, .font_size = measured->font_size};
    }
    auto overlay = avatars::create_audio_avatar_subgraph(camera, initials, theme, measure, picture);
    if (!overlay) co_return std::unexpected(std::move(overlay.error()));
    NodeTransitions none;
    // A copy, because the insertion consumes its graph while the caller still needs the overlay to
    // list the added ids.
    SourceGraph inserted = *overlay;
    (void)co_await insert_subgraph(std::move(none), state, std::move(inserted), false, false);
    co_return std::move(*overlay);
}

// Returns what was taken out. A source that no longer exists, or one without an overlay, gives an
// empty graph and not an error, so calling it twice is harmless; a source that is not a camera is
// an error.
asio::awaitable<AppResult<SourceGraph>> destroy_audio_avatar(AppState& state, std::string source_id) {
    // One write lock covers both the check and the removal, so the overlay cannot change in
    // between.
    auto studio = co_await state.studio_state->write();
    const auto* source = studio->graph.source_opt(source_id);
    if (!source) co_return SourceGraph{};
    if (!is_video_devices(*source)) co_return std::unexpected(not_a_camera(source_id));
    // The background's id is derived from the camera's id, so its presence tells whether there is
    // an overlay without any separate record. Removal starts from that source.
    const std::string background = avatars::background_id(source_id);
    if (!studio->graph.source_opt(background)) co_return SourceGraph{};
    shared_lib::logging::debug(shared_lib::studio::state::kStudioLogTarget, "Destroying audio avatar for source {}",
                               source_id);
    co_return studio->remove_source_subgraph(background).first;
}

asio::awaitable<AppResult<AvatarChanges>> sync_audio_avatar(AppState& state, std::string source_id,
                                                            bool video_enabled) {
    AvatarChanges changes;
    // The camera itself is reported as updated in either case, even when no overlay is added or
    // removed.
    changes.diff.sources = shared_lib::studio::graph::Diff::update(source_id);
    // Taken out in both cases: a second mute would otherwise leave the first
    // overlay's nodes behind the new one.
    std::string destroyed_id = source_id;
    auto removed = co_await destroy_audio_avatar(state, std::move(destroyed_id));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    std::unordered_set<std::string> rebuilt;
    if (!video_enabled) {
        std::string created_id = source_id;
        auto overlay = co_await create_audio_avatar(state, std::move(created_id));
        if (!overlay) co_return std::unexpected(std::move(overlay.error()));
        auto [sources, nodes] = overlay->ids();
        changes.diff.sources.added.insert(sources.begin(), sources.end());
        changes.diff.nodes.added.insert(nodes.begin(), nodes.end());
        rebuilt.insert(sources.begin(), sources.end());
    }
    // A source rebuilt under its id is an update for the engines, not a removal.
    for (auto& source : removed->drain_sources()) {
        if (rebuilt.contains(source.id())) continue;
        changes.diff.sources.removed.insert(source.id());
        // The removed objects are handed over along with their ids, as the graph no longer holds
        // them.
        changes.removed_sources.push_back(std::move(source));
    }
    for (auto& node : removed->drain_nodes()) {
        changes.diff.nodes.removed.insert(node.id);
        changes.removed_nodes.push_back(std::move(node));
    }
    co_return changes;
}

// Without `changed` every camera is handled; with it, only those whose id is among the updated
// ones.
asio::awaitable<AppResult<AvatarChanges>> recreate_avatars(AppState& state, std::optional<Diff> changed) {
    std::vector<std::pair<std::string, bool>> cameras;  // id, whether it needs an avatar
    {
        auto studio = co_await state.studio_state->read();
        studio->graph.for_each_source([&](const src::Source& source) {
            if (!is_video_devices(source)) return;
            if (changed && !changed->updated.contains(source.id())) return;
            cameras.emplace_back(source.id(), needs_avatar(*source.as<src::DevicesSource>()));
        });
    }
    AvatarChanges total;
    for (auto& camera : cameras) {
        // The flag is inverted: a camera that needs an avatar is passed on as having its video
        // off, also when it is not muted but its device has failed.
        const bool video_enabled = !camera.second;
        // Cameras are handled one after another, and the first failure ends the loop with its
        // error.
        auto changes = co_await sync_audio_avatar(state, std::move(camera.first), video_enabled);
        if (!changes) co_return std::unexpected(std::move(changes.error()));
        total.diff.extend(std::move(changes->diff));
        for (auto& s : changes->removed_sources) total.removed_sources.push_back(std::move(s));
        for (auto& n : changes->removed_nodes) total.removed_nodes.push_back(std::move(n));
    }
    co_return total;
}

}  // namespace app::studio_edit::utils
