/*
 * Enforces the size limits on sources: text over its caps is refused with an error, while an
 * oversized image gets smaller dimensions instead.
 */
#include "shared_lib/studio/source/budgets.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace shared_lib::studio::source {

using errors::ErrorCode;
using errors::application::create_graph_error;

// Values equal to a cap pass. Length is checked first, so input that breaks both caps reports the
// length. The text cap counts bytes, so multi-byte characters use it up faster.
AppResult<void> check_text_caps(std::string_view text, float font_size, std::optional<std::string> id) {
    if (text.size() > kMaxTextBytes)
        return std::unexpected(
            create_graph_error(ErrorCode::Error, fmt::format("Text is longer than {} bytes", kMaxTextBytes), id));
    if (font_size > kMaxFontSize)
        return std::unexpected(
            create_graph_error(ErrorCode::Error, fmt::format("Font size is above {}", kMaxFontSize), id));
    return {};
}

std::pair<std::uint32_t, std::uint32_t> kept_image_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longest = std::max(width, height);
    if (longest <= kMaxImageSide) return {width, height};
    const double scale = static_cast<double>(kMaxImageSide) / longest;
    const auto side = [&](std::uint32_t v) {
        // Keeps a very thin side from rounding to 0. Were the cap 1000, 4000x1 would scale by 0.25
        // and become 1000x1.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * scale)));
    };
    return {std::min(side(width), kMaxImageSide), std::min(side(height), kMaxImageSide)};
}

}  // namespace shared_lib::studio::source
