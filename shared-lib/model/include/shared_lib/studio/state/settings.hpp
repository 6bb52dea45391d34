#pragma once

// The studio settings: what is on air, the display-name switches, the theme
// of the overlays the program composes, the offered layouts and the effect
// of a scene switch.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/source/layout.hpp"

namespace shared_lib::studio::state {

// Red, green, blue, nominally 0..1; JSON [r, g, b].
using Color = std::array<float, 3>;

// A channel as a byte value: round(channel × 255), halves away from zero, not
// clamped but saturated to i32 (NaN gives 0). Callers clamp where they need
// 0..255; the font-colour contrast rule counts the unclamped value.
std::int32_t color_channel_byte(float channel);

enum class ThemeVariant : std::uint8_t { Bubble };

struct ThemeBorder {
    bool enabled = false;
    std::uint32_t width = 0;
    Color color{};
    bool operator==(const ThemeBorder&) const = default;
};

struct Theme {
    Color primary_color{};
    ThemeVariant variant = ThemeVariant::Bubble;
    std::string font_name;
    ThemeBorder border;
    std::uint32_t corner_radius = 0;
    bool apply_to_media = false;

    // White or black, whichever contrasts with the primary colour. Written as
    // the theme's first JSON member, never stored or read.
    Color font_color() const;

    debug::DebugForm debug_form() const;
    bool operator==(const Theme&) const = default;
};

enum class LayoutGroup : std::uint8_t { SingleCam, MultiCam, Media };

struct LayoutSetting {
    source::LayoutName name{};
    LayoutGroup group = LayoutGroup::SingleCam;
    bool is_group_default = false;

    debug::DebugForm debug_form() const;
    bool operator==(const LayoutSetting&) const = default;
};

// JSON {"type": "cut" | "fade" | "move"}.
enum class SceneTransition : std::uint8_t { Cut, Fade, Move };

struct StudioSettings {
    std::optional<std::string> active_comment_id;
    std::string active_scene_id;
    bool display_names = true;
    bool display_name_headlines = true;
    Theme theme;
    std::vector<LayoutSetting> layouts;
    SceneTransition scene_transition = SceneTransition::Move;

    // The settings a new studio starts with, `active_scene_id` on air.
    static StudioSettings make(std::string active_scene_id);

    debug::DebugForm debug_form() const;
    bool operator==(const StudioSettings&) const = default;
};

debug::DebugForm debug_form_of(ThemeVariant v);
debug::DebugForm debug_form_of(LayoutGroup v);
debug::DebugForm debug_form_of(SceneTransition v);
inline debug::DebugForm debug_form_of(const Theme& v) { return v.debug_form(); }
inline debug::DebugForm debug_form_of(const LayoutSetting& v) { return v.debug_form(); }
inline debug::DebugForm debug_form_of(const StudioSettings& v) { return v.debug_form(); }

const json::EnumSpec<ThemeVariant>& json_enum(std::type_identity<ThemeVariant>);
const json::EnumSpec<LayoutGroup>& json_enum(std::type_identity<LayoutGroup>);
const json::RecordSpec<ThemeBorder>& json_record(std::type_identity<ThemeBorder>);
const json::RecordSpec<Theme>& json_record(std::type_identity<Theme>);
const json::RecordSpec<LayoutSetting>& json_record(std::type_identity<LayoutSetting>);
const json::RecordSpec<StudioSettings>& json_record(std::type_identity<StudioSettings>);

}  // namespace shared_lib::studio::state

namespace shared_lib::json {

template <>
struct Codec<studio::state::SceneTransition> {
    static ReadStatus read(const ReadContext& ctx, Value v, studio::state::SceneTransition& out);
    static void write(Writer& w, studio::state::SceneTransition v);
};

}  // namespace shared_lib::json
