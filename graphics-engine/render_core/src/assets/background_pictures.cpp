/*
 * Maps two fixed relative paths to pictures built into the program, as a view of their bytes and
 * not a copy; the match is exact, and other paths give nullopt.
 */
#include "graphics_engine/assets/background_pictures.hpp"

#include "backgrounds/image_bg_1.hpp"
#include "backgrounds/image_bg_2.hpp"

namespace graphics_engine::assets {

std::optional<std::span<const std::byte>> builtin_background_picture(std::string_view path) {
    const auto bytes = [](std::string_view data) { return std::as_bytes(std::span(data.data(), data.size())); };
    if (path == "../public/image-bg-1.jpg") return bytes(backgrounds::kImageBg1);
    if (path == "../public/image-bg-2.jpg") return bytes(backgrounds::kImageBg2);
    return std::nullopt;
}

}  // namespace graphics_engine::assets
