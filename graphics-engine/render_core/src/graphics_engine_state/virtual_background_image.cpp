// The picture a camera's virtual background puts behind the person: read
// from the file the user chose, decoded, and handed to the main canvas.

#include "graphics_engine/assets/asset_manager.hpp"
#include "graphics_engine/assets/background_pictures.hpp"
#include "graphics_engine/assets/image_decode.hpp"
#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "shared_lib/logging/log.hpp"

namespace graphics_engine::graphics_engine_state {

using shared_lib::ErrorCode;
using shared_lib::errors::application::create_graphics_error;

namespace {

shared_lib::AppError read_failed(std::string_view reason) {
    return create_graphics_error(ErrorCode::Error, fmt::format("Failed to read image file: {}", reason));
}

std::string cause_text(const shared_lib::AppError& error) {
    return error.cause() ? error.cause()->display : error.message();
}

}  // namespace

AppResult<messages::ImageAsset> read_background_image(std::string_view path) {
    std::vector<std::byte> file;
    std::span<const std::byte> bytes;
    if (auto builtin = assets::builtin_background_picture(path)) {
        bytes = *builtin;
    } else {
        auto read = assets::read_bytes(path);
        if (!read) return std::unexpected(read_failed(cause_text(read.error())));
        file = std::move(*read);
        bytes = file;
    }
    auto decoded = assets::load_image_from_bytes(bytes);
    if (!decoded) {
        return std::unexpected(create_graphics_error(
            ErrorCode::Error, fmt::format("Failed to load image from memory: {}", cause_text(decoded.error()))));
    }
    return assets::to_rgba8(std::move(*decoded));
}

boost::asio::awaitable<AppResult<void>> GraphicsEngineState::set_virtual_background_image(
    const messages::SetVirtualBackgroundImage& message) {
    co_return load_background_picture(message.source_id, message.path);
}

AppResult<void> GraphicsEngineState::load_background_picture(const std::string& source_id, const std::string& path) {
    auto image = read_background_image(path);
    if (!image) return std::unexpected(image.error());
    auto main = main_canvas();
    if (!main) return std::unexpected(main.error());
    auto& resources = (*main)->renderer.virtual_background;
    // Without the pass's resources the canvas draws cameras as they are, and
    // the picture has nowhere to go until they are made.
    if (!resources) return {};
    auto gpu = gpu_resources_cloned();
    if (!gpu) return std::unexpected(gpu.error());
    if (auto made = resources->create_background_picture(source_id, gpu->device, image->width, image->height); !made) {
        return made;
    }
    auto pixels = std::move(image->pixels);
    if (resources->shader_resources.target_format == gpu::TextureFormat::Bgra8Unorm) {
        for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
    }
    auto written = gpu->queue.write_texture({.texture = resources->background_textures.at(source_id)}, pixels.bytes(),
                                            {.bytes_per_row = 4 * image->width, .rows_per_image = image->height},
                                            {image->width, image->height, 1});
    if (written) resources->picture_written(source_id, path);
    return written;
}

void GraphicsEngineState::sync_background_pictures(
    const std::vector<shared_lib::studio::source::Source>& changed_sources) {
    CanvasState& main = **main_canvas();
    if (!main.renderer.virtual_background) return;
    auto& resources = *main.renderer.virtual_background;
    for (const auto& source : changed_sources) {
        const auto* devices = source.as<shared_lib::studio::source::DevicesSource>();
        if (!devices || !devices->virtual_background) continue;
        // A path in another participant's camera was chosen on its machine:
        // opening it here would put whatever file of ours it names on air.
        if (local_client_id.empty() || devices->client_id != local_client_id) continue;
        const auto* image =
            std::get_if<shared_lib::studio::source::VirtualBackgroundImage>(&*devices->virtual_background);
        // A picture already read, or found unreadable, is not read again for
        // every other edit of the camera.
        if (!image || resources.holds_picture(source.id(), image->path) ||
            resources.picture_failed(source.id(), image->path)) {
            continue;
        }
        if (auto loaded = load_background_picture(source.id(), image->path); !loaded) {
            shared_lib::logging::error(kLogTarget, "Failed to load the virtual background picture of {}: {}",
                                       source.id(), loaded.error().message());
            resources.picture_unreadable(source.id(), image->path);
            // No command waits for this answer: the user hears it as an event.
            frame::report_virtual_background_error(*this, source.id(), loaded.error());
        }
    }
}

}  // namespace graphics_engine::graphics_engine_state
