// Downloads, uploads and remote deletions between the assets folder and the
// service.

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graphics_engine/assets/asset_manager.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/duration.hpp"

namespace graphics_engine::assets {

namespace fs = std::filesystem;
namespace http = shared_lib::http;
using shared_lib::ErrorCode;
using shared_lib::errors::ErrorCause;
using shared_lib::errors::application::create_generic_error;
using shared_lib::utils::duration::duration_text;

// The reply of an upload: {"url": "..."} or ["..."].
void from_json(const nlohmann::json& j, ImageUrl& out) {
    // Only an array of exactly one element takes this branch. An empty or longer array falls
    // through to the key lookup, which throws, as does an object without "url".
    if (j.is_array() && j.size() == 1)
        j.at(0).get_to(out.url);
    else
        j.at("url").get_to(out.url);
}
// Writes the object form only; delete_image_file passes an ImageUrl as its request body.
void to_json(nlohmann::json& j, const ImageUrl& in) { j = nlohmann::json{{"url", in.url}}; }

namespace {

// The steady clock keeps the logged durations right when the system time is adjusted.
std::string since(std::chrono::steady_clock::time_point start) {
    return duration_text(std::chrono::steady_clock::now() - start);
}

// The last component of the path, as text.
std::string file_name_of(const fs::path& path) { return path.filename().string(); }

}  // namespace

// Returns the local path of the image and downloads it only when no file is there yet. The path is
// derived from the address, so a later call with the same address finds the file and makes no
// request; an existing file is never refreshed here.
boost::asio::awaitable<AppResult<std::string>> AssetManager::preload_image(std::string url) const {
    if (!is_web_address(url))
        co_return std::unexpected(create_generic_error(ErrorCode::InvalidType, "Image addresses must use http or https",
                                                       http::url_identifier(url)));
    auto path = generate_file_path(url, AssetType::Image);
    if (!path) co_return std::unexpected(path.error());
    std::error_code ec;
    // With an error code the check does not throw: a failed lookup counts as absent and leads to a
    // download.
    if (fs::exists(*path, ec)) co_return path->string();
    const fs::path target = *path;
    auto downloaded = co_await download_file_to_path(url, target);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    co_return path->string();
}

// Holds the whole reply in memory before anything is written, so a failed request leaves the
// target path untouched.
boost::asio::awaitable<AppResult<void>> AssetManager::download_file_to_path(std::string url, fs::path path) const {
    const auto start = std::chrono::steady_clock::now();
    const http::Client client = new_client();
    // Passed as a builder so that a request can be made anew for an attempt. It captures url by
    // reference, which holds because the parameter lives in this coroutine's frame until the
    // awaited call is done.
    http::Client::RequestBuilder build = [&] {
        http::Request request{http::Method::Get, url, {}, {}};
        // Bounds the memory one reply can take, since the body is not streamed to disk.
        request.max_body_bytes = kMaxDownloadBytes;
        return request;
    };
    auto reply = co_await client.send_with_retries(std::move(build));
    if (!reply) co_return std::unexpected(reply.error());
    // Addresses may carry signed queries: logs and errors show them without.
    const std::string shown = http::url_identifier(url);
    // A view into the reply, which has to stay alive until the write below has finished.
    const auto body = std::as_bytes(std::span(reply->body));
    auto written = write_file_atomically(path, body, fmt::format("Failed to write file for {}", shown));
    if (!written) co_return written;
    shared_lib::logging::debug(kLogTarget, "{} downloaded {} bytes in {}", shown, body.size(), since(start));
    co_return AppResult<void>{};
}

// Sends a local file to the service, then stores the same bytes under the address the service
// returned. The upload has to come first, because the local file path is derived from that
// address. The result carries the address, the bytes and the decoded size.
boost::asio::awaitable<AppResult<ImageUpload>> AssetManager::upload_image_file(std::string path,
                                                                               std::string team_id) const {
    const auto start = std::chrono::steady_clock::now();
    shared_lib::logging::debug(kLogTarget, "uploading image from: {}", path);
    // Checked before the file is read, so missing credentials end the call without disk or network
    // work.
    auto headers = auth_headers();
    if (!headers) co_return std::unexpected(headers.error());
    auto file = read_bytes(path);
    if (!file) {
        co_return std::unexpected(
            create_generic_error(ErrorCode::Error, "Failed to create image form", std::nullopt, file.error().cause()));
    }
    // Only the last component goes into the form: "/a/b/cat.png" is sent as "cat.png", and the
    // media type is chosen from that name too.
    const std::string file_name = file_name_of(fs::path(path));
    http::MultipartForm form;
    form.text("teamId", team_id);
    // The form gets its own copy of the bytes; the originals are still needed for decoding, for
    // the local file and for the result.
    form.file("image", std::string(reinterpret_cast<const char*>(file->data()), file->size()), file_name,
              std::string(media_type_of(file_name)));
    const http::Client client = new_client();
    const std::string endpoint = image_sources_url();
    auto reply = co_await client.post_form<ImageUrl>(endpoint, std::move(form), std::move(*headers));
    if (!reply) co_return std::unexpected(reply.error());
    shared_lib::logging::debug(kLogTarget, "uploaded image to: {} in {}", http::url_identifier(reply->url),
                               since(start));

    // Decoded before the local write, so bytes that cannot be decoded are not stored under the
    // address. The service already has the image by now, and an error from here on does not undo
    // the upload.
    auto decoded = load_image_from_bytes(*file);
    if (!decoded) co_return std::unexpected(decoded.error());
    if (auto kept = pre_populate_image_file(reply->url, *file); !kept) co_return std::unexpected(kept.error());
    co_return ImageUpload{std::move(reply->url), std::move(*file), decoded->width, decoded->height};
}

// Uses the same path as preload_image, which then finds the file and skips the download.
AppResult<void> AssetManager::pre_populate_image_file(std::string_view url, std::span<const std::byte> bytes) const {
    const auto start = std::chrono::steady_clock::now();
    auto path = generate_file_path(url, AssetType::Image);
    if (!path) return std::unexpected(path.error());
    auto written =
        write_file_atomically(*path, bytes, fmt::format("Failed to write file for {}", http::url_identifier(url)));
    if (!written) return written;
    shared_lib::logging::debug(kLogTarget, "wrote image file in {}", since(start));
    return {};
}

// Removes the local file first, then asks the service to delete its copy. Success means the
// service accepted the deletion; it says nothing about the local file, whose removal error is
// dropped. An address that yields no path fails before either step.
boost::asio::awaitable<AppResult<void>> AssetManager::delete_image_file(std::string url) const {
    auto path = generate_file_path(url, AssetType::Image);
    if (!path) co_return std::unexpected(path.error());
    std::error_code ec;
    if (fs::exists(*path, ec)) {
        shared_lib::logging::debug(kLogTarget, "deleting image file: {}", path->string());
        fs::remove(*path, ec);  // the service's copy goes whatever happens here
    }
    const auto start = std::chrono::steady_clock::now();
    auto headers = auth_headers();
    // The local file is already gone at this point, so missing credentials leave only the
    // service's copy.
    if (!headers) co_return std::unexpected(headers.error());
    const http::Client client = new_client();
    // The address travels in the request body; the endpoint is the same one that uploads use.
    std::optional<ImageUrl> body = ImageUrl{url};
    const std::string endpoint = image_sources_url();
    auto deleted = co_await client.del(endpoint, std::move(body), std::move(*headers));
    if (!deleted) co_return std::unexpected(deleted.error());
    shared_lib::logging::debug(kLogTarget, "deleted remote image file in {}", since(start));
    co_return AppResult<void>{};
}

}  // namespace graphics_engine::assets
