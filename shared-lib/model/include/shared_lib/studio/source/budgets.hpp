#pragma once

// How much one participant's edit can make every participant hold: a text
// source's text and font size have caps, and the images of one studio share
// a budget of decoded memory. A peer's change beyond them is refused
// (`StudioState::apply_change`), and so is a local edit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::studio::source {

// The interface's text field takes 5,000 characters (UTF-16 units), which
// are at most 15,000 bytes of UTF-8.
inline constexpr std::size_t kMaxTextBytes = 16 * 1024;
// The interface offers sizes up to 150; a text node scaled up takes the
// scale into its font size, and a line of 2048 is already twice the height
// of a 1080 scene.
inline constexpr float kMaxFontSize = 2048.0f;

// "Text is longer than 16384 bytes", "Font size is above 2048" (graph
// errors carrying `id`).
AppResult<void> check_text_caps(std::string_view text, float font_size, std::optional<std::string> id);

// The longest side an image is kept at once decoded: a larger image is
// scaled down to it (its aspect kept), four times the pixels of a 1080p
// output being all a 1920 x 1080 scene can show of one picture.
inline constexpr std::uint32_t kMaxImageSide = 3840;
// The decoded pixels (8-bit RGBA) that the image sources of one studio may
// keep in all: four pictures at the largest kept size, and room beside them.
inline constexpr std::uint64_t kImageBudgetBytes = std::uint64_t{256} << 20;

// The size an image of `width` x `height` is kept at.
std::pair<std::uint32_t, std::uint32_t> kept_image_size(std::uint32_t width, std::uint32_t height);
inline std::uint64_t kept_image_bytes(std::uint32_t width, std::uint32_t height) {
    const auto [w, h] = kept_image_size(width, height);
    return std::uint64_t{w} * h * 4;
}

}  // namespace shared_lib::studio::source
