#pragma once

// The program's local copies of the images that image sources and
// participants' avatars show, and the engine's one text brush.
//
// Every image address has one fixed file under the assets folder (the
// folder of its type, then `asset_file_name`); a file's presence is the
// whole cache record. A copy is written under a temporary name and renamed
// when complete, so the file at an address is never a partial one. Images
// are fetched over http and https only; a download beyond
// `kMaxDownloadBytes` and an image beyond `kMaxImagePixels` are refused.
// Uploads go to the service's image endpoint, which is also where the
// images of removed sources are deleted.
//
// One manager per run, shared by the application state and the graphics
// engine's state. Threads: the transfers and the asset synchronisation are
// awaited on the graphics engine's loop, one at a time; `auth_headers` and
// the file helpers may run on any thread; the brush slot is an async lock,
// reached from the shell's start-up task and the engine's loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graphics_engine/assets/file_name.hpp"
#include "graphics_engine/assets/image_decode.hpp"
#include "graphics_engine/messages/messages.hpp"
#include "graphics_engine/passes/glyphon_brush.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/async/sleep.hpp"
#include "shared_lib/http/client.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace graphics_engine::assets {

inline constexpr std::string_view kLogTarget = "graphics_engine::assets";
// No picture the program shows needs more.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{64} << 20;

using messages::ImageUpload;
using passes::glyphon_brush::GlyphonBrush;
using shared_lib::http::HeaderMap;
using shared_lib::studio::source::Source;
using shared_lib::studio::state::Client;

// The signed-in user's access token; may be called from any thread.
using AuthTokenProvider = std::function<AppResult<std::string>()>;
using passes::glyphon_brush::BrushGuard;
using passes::glyphon_brush::BrushSlot;

// Where the service is and how to reach it.
struct ServiceSettings {
    // "https://" + host[:port], without a trailing "/".
    std::string base_url;
    // Extra trust anchors (tests trust a certificate made at run time).
    shared_lib::http::TransportOptions transport;
    // The clock of the waits between attempts; empty: the real one.
    shared_lib::async::Sleep sleep;
};

// The reply of an upload, and the body of a deletion.
struct ImageUrl {
    std::string url;
};

// What one studio edit asks of the assets.
struct AssetSync {
    std::span<const Source> changed_sources;
    std::span<const Source> removed_sources;
    std::span<const Client> changed_clients;
    std::uint32_t max_texture_dimension = 0;
    // Addresses of the image sources the studio still shows after the edit:
    // their files stay.
    std::unordered_set<std::string> urls_in_use;
    // Whether the removals are this participant's own edit; a peer's
    // removal is the peer's to delete.
    bool own_removals = false;
};

// The asset step's share of a studio edit: its lists, the image addresses
// `studio` (the studio after the edit) still shows, and whether the edit was
// this participant's own. The spans point into `payload`.
AssetSync asset_sync_of(const messages::SyncResources& payload, const shared_lib::studio::state::StudioState& studio,
                        std::uint32_t max_texture_dimension);

class AssetManager {
public:
    AssetManager(std::filesystem::path assets_folder, AuthTokenProvider auth_token_provider, ServiceSettings service);

    const std::filesystem::path& assets_folder() const { return assets_folder_; }
    const ServiceSettings& service() const { return service_; }

    // The type's folder, made with its parents when missing; "Failed to
    // create assets directory".
    AppResult<std::filesystem::path> get_assets_folder(AssetType type) const;
    // The fixed path of the address's file; makes the type's folder.
    AppResult<std::filesystem::path> generate_file_path(std::string_view url, AssetType type) const;

    // The address's image in 8-bit RGBA, from its local copy, downloaded
    // first when missing. Every call reads and decodes the file again.
    boost::asio::awaitable<AppResult<ImageAsset>> load_image(std::string url) const;
    // The image an image source shows, as `load_image` gives it but kept at
    // the studio's size (`scale_to_fit`) and counted, by source, against the
    // studio's budget of decoded images (`kImageBudgetBytes`): one that would
    // take the studio past it is refused ("Images of this studio would take
    // more than 256 MiB once decoded", with the source's id). What the
    // source's earlier image counted no longer counts.
    boost::asio::awaitable<AppResult<ImageAsset>> load_source_image(std::string source_id, std::string url) const;
    // The source's image no longer counts (the source is gone).
    void release_source_image(std::string_view source_id) const;
    // The decoded bytes the studio's image sources hold now.
    std::uint64_t held_image_bytes() const;

    // Exclusive access to the brush, built on first use (a scan of the
    // installed fonts).
    boost::asio::awaitable<BrushGuard> get_brush_mut() const;
    // The slot itself, for the engine to draw text sources with the same brush.
    std::shared_ptr<BrushSlot> brush_slot() const { return brush_; }
    boost::asio::awaitable<void> initialize_brush() const;

    // {"Authorization": "Bearer " + token}; "Invalid auth header" for a
    // token with control characters.
    AppResult<HeaderMap> auth_headers() const;

    // The path of the address's local copy, downloaded (3 attempts) when no
    // file is there. Refuses addresses that are not http or https.
    boost::asio::awaitable<AppResult<std::string>> preload_image(std::string url) const;
    boost::asio::awaitable<AppResult<void>> download_file_to_path(std::string url, std::filesystem::path path) const;

    // Uploads the file with the team's identifier, then keeps its bytes as
    // the local copy of the address the service answers with.
    boost::asio::awaitable<AppResult<ImageUpload>> upload_image_file(std::string path, std::string team_id) const;
    AppResult<void> pre_populate_image_file(std::string_view url, std::span<const std::byte> bytes) const;

    // Text re-layout, removal of images, avatar preloading. Reports problems
    // in the log only.
    boost::asio::awaitable<void> sync_resources(AssetSync sync) const;
    // Deletes the local copy, then the service's copy (3 attempts).
    boost::asio::awaitable<AppResult<void>> delete_image_file(std::string url) const;

    std::string image_sources_url() const { return service_.base_url + "/api/image-sources"; }

private:
    shared_lib::http::Client new_client() const;

    std::filesystem::path assets_folder_;
    AuthTokenProvider auth_token_provider_;
    ServiceSettings service_;
    std::shared_ptr<BrushSlot> brush_;
    struct HeldImages {
        std::mutex mutex;
        std::unordered_map<std::string, std::uint64_t> by_source;
        std::uint64_t total = 0;
    };
    std::shared_ptr<HeldImages> held_ = std::make_shared<HeldImages>();
};

// Writes `bytes` to `path` through a temporary file beside it, renamed into
// place once complete; on failure nothing is left at `path` or beside it.
// "Failed to create file " + path when the file cannot be made, otherwise
// `write_error` (the failure as its cause).
AppResult<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                      std::string_view write_error);
// The cause of a refusal to read what is not a regular file.
inline constexpr std::string_view kNotARegularFile = "not a regular file";
// The whole of a regular file. "Failed to read file " + path, caused by the
// system's reason or, for a directory, pipe, socket or device (which could
// hold the caller for ever), by kNotARegularFile.
AppResult<std::vector<std::byte>> read_bytes(std::string_view path);
AppResult<DecodedImage> load_image_file(std::string_view path);

// Only http and https addresses are fetched.
bool is_web_address(std::string_view url);

// The media type of a file name's extension ("image/png"), compared without
// regard to case; "application/octet-stream" for others.
std::string_view media_type_of(std::string_view file_name);

}  // namespace graphics_engine::assets
