#pragma once

// The replacement pictures the virtual background offers ("Image 1" and
// "Image 2" of the inspector), carried inside the program: the interface
// names them by its own relative paths, which name no file wherever the
// program runs from. resources/backgrounds/make_backgrounds.cpp draws them.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace graphics_engine::assets {

// The JPEG bytes of the picture the interface names with `path`
// ("../public/image-bg-1.jpg", "../public/image-bg-2.jpg"); nothing for any
// other path, which is a file of the user's.
std::optional<std::span<const std::byte>> builtin_background_picture(std::string_view path);

}  // namespace graphics_engine::assets
