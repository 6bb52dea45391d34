#pragma once

// The portrait stand-in camera's picture as a 1920 × 1080 frame: the
// public-domain photograph among python-matplotlib-data's sample pictures,
// scaled into the frame with its aspect kept and black bars beside it, as
// the stand-in camera shows it. Its mask has a person's edge, so the
// refinement's band is what a camera gives, where a random frame's mask is
// uniform.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virtual_background::bench {

inline constexpr const char* kPortraitPhotograph = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// RGBA rows of width × 4 bytes; nullopt (and `error`) when the photograph
// cannot be read.
std::optional<std::vector<std::uint8_t>> portrait_frame(std::uint32_t width, std::uint32_t height, std::string& error);

}  // namespace virtual_background::bench
