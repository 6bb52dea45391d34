// The asset step of resource synchronisation.

#include <unordered_set>

#include "graphics_engine/assets/asset_manager.hpp"
#include "shared_lib/logging/log.hpp"

namespace graphics_engine::assets {

namespace source = shared_lib::studio::source;

// Turns a resource sync message and the studio state into one AssetSync, then applies it to the
// text brush, the released images and the stored files. asset_sync_of copies the lists and
// collects the image addresses the studio graph still uses, so sync_resources works from a value
// it owns while it is suspended. That coroutine takes the brush first, rebuilds changed texts,
// demotes and releases removed sources, deletes files that nothing uses, and finally preloads
// avatars.
AssetSync asset_sync_of(const messages::SyncResources& payload, const shared_lib::studio::state::StudioState& studio,
                        std::uint32_t max_texture_dimension) {
    AssetSync sync;
    if (payload.changed_sources) sync.changed_sources = *payload.changed_sources;
    if (payload.removed_sources) sync.removed_sources = *payload.removed_sources;
    if (payload.changed_clients) sync.changed_clients = *payload.changed_clients;
    sync.max_texture_dimension = max_texture_dimension;
    // The graph must already be without the removed sources: an address still listed here counts
    // as in use, and sync_resources then keeps its file.
    studio.graph.for_each_source([&](const Source& s) {
        if (const auto* image = s.as<source::ImageSource>()) sync.urls_in_use.insert(image->url);
    });
    sync.own_removals = payload.own_edit;
    return sync;
}

boost::asio::awaitable<void> AssetManager::sync_resources(AssetSync sync) const {
    // Held to the end: no text is drawn with the brush while its sections
    // change.
    auto brush = co_await get_brush_mut();

    for (const auto& changed : sync.changed_sources) {
        const auto* text = changed.as<source::TextSource>();
        if (!text) continue;
        // Only the cached section matters; a failure was logged where it was made.
        (void)brush->build_section(text->id, text->text, text->font_size, text->font_color, text->font_query,
                                   std::nullopt, sync.max_texture_dimension);
    }

    // Demotion goes by id for removed sources of every type, while the release below is for images
    // only.
    for (const auto& removed : sync.removed_sources) brush->brush().demote_section(removed.id());
    for (const auto& removed : sync.removed_sources)
        if (removed.as<source::ImageSource>()) release_source_image(removed.id());

    // Sources may share an address: two removed images with the same one lead to a single
    // deletion, as the second insert returns false.
    std::unordered_set<std::string> deleted;
    for (const auto& removed : sync.removed_sources) {
        const auto* image = removed.as<source::ImageSource>();
        // Deletion also reaches the service's copy, so it needs the removal to be this side's own
        // edit and no remaining source to show the address.
        if (!image || !sync.own_removals || sync.urls_in_use.contains(image->url)) continue;
        if (!deleted.insert(image->url).second) continue;
        const std::string url = image->url;
        (void)co_await delete_image_file(url);  // its failure was logged where it was made
    }

    for (const auto& client : sync.changed_clients) {
        if (!client.avatar_url) continue;
        const std::string url = *client.avatar_url;
        // Avatars load one after another, with the brush still held; a failed one is logged and
        // the loop goes on to the next client.
        auto preloaded = co_await preload_image(url);
        if (preloaded)
            shared_lib::logging::info(kLogTarget, "Avatar preloaded for client {} - {}", client.id,
                                      shared_lib::http::url_identifier(url));
        else
            shared_lib::logging::error(kLogTarget, "Failed to preload avatar for client {}: {}", client.id,
                                       preloaded.error().display());
    }
}

}  // namespace graphics_engine::assets
