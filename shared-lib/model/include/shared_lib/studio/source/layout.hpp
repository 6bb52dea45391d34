/*
 * Names the arrangement a layout uses and the size it fills; the record holds no child positions.
 * The enum's value selects the printed name, from Solo at 0 to PipBottom at 12.
 */
#pragma once

// The automatic arrangement of a scene's guests.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"

namespace shared_lib::studio::source {

enum class LayoutName : std::uint8_t {
    Solo,
    SoloMargin,
    Group,
    Cropped,
    Cinema,
    NewsLeft,
    NewsRight,
    ScreenLeft,
    ScreenRight,
    SpotlightLeft,
    SpotlightRight,
    PipTop,
    PipBottom
};
// Keep this in enumerator order and its length in step with the enum. The array type rejects
// surplus names but silently accepts too few, leaving empty ones at the end.
inline constexpr std::array<std::string_view, 13> kLayoutNameNames{
    "Solo",       "SoloMargin",  "Group",         "Cropped",        "Cinema", "NewsLeft", "NewsRight",
    "ScreenLeft", "ScreenRight", "SpotlightLeft", "SpotlightRight", "PipTop", "PipBottom"};
inline debug::DebugForm debug_form_of(LayoutName v) {
    return debug::DebugForm::atom(std::string(kLayoutNameNames[static_cast<std::size_t>(v)]));
}

struct LayoutSource {
    std::string id;
    std::string key;
    LayoutName name{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const LayoutSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
