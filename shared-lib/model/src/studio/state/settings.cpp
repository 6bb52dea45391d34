/*
 * Supplies the defaults of a new studio, the text colour that suits a theme's primary colour, and
 * the debug and JSON forms of the settings types. The font colour is computed on demand:
 * Theme::font_color derives it from primary_color through color_channel_byte, and the JSON record
 * writes it under its own key. Some enums are turned into text by their position in a table, so
 * the order of the enum and of its tables has to agree. SceneTransition differs from the other
 * enums in JSON, where it is an object with a type tag.
 */
#include "shared_lib/studio/state/settings.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "studio/node/float_array_field.hpp"

namespace shared_lib::studio::state {

using debug::DebugForm;
using json_support::float_array_field;

namespace {

// Products and sum wrap in 32 bits, as the weighting has always been computed.
std::int32_t wrapping_luma(std::int32_t r, std::int32_t g, std::int32_t b) {
    // The weights add up to 10000, so white gives 2550000. The arithmetic is unsigned because
    // signed overflow would be undefined; converting back keeps the low 32 bits.
    const std::uint32_t s = 2126u * static_cast<std::uint32_t>(r) + 7152u * static_cast<std::uint32_t>(g) +
                            722u * static_cast<std::uint32_t>(b);
    return static_cast<std::int32_t>(s);
}

DebugForm color_form(const Color& c) {
    auto l = DebugForm::list();
    for (float v : c) l.item(DebugForm::f32(v));
    return l;
}

// Adapter for the write-only JSON field. It calls font_color at write time, so the colour written
// follows the current primary colour.
void write_font_color(json::Writer& w, const Theme& theme) { json_support::write_float_array(w, theme.font_color()); }

constexpr float kDefaultLow = 0.1f;
constexpr float kDefaultBlue = 0.3f;

}  // namespace

// Scales a 0..1 channel to 0..255 with halves rounded away from zero, so 0.5 gives 127.5 and then
// 128. Values outside that range are kept: 1.5 gives 383 and -0.5 gives -128. rgb_string clamps
// for itself, while font_color uses the number as it is.
std::int32_t color_channel_byte(float channel) {
    const double v = std::round(static_cast<double>(channel) * 255.0);
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // it. Infinities are caught by the limits.
    if (std::isnan(v)) return 0;
    // Saturates before the cast, since converting a double that does not fit in 32 bits is
    // undefined.
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

Color Theme::font_color() const {
    const std::int32_t s = wrapping_luma(color_channel_byte(primary_color[0]), color_channel_byte(primary_color[1]),
                                         color_channel_byte(primary_color[2]));
    // The threshold is 128 times the weight total of 10000. The default colour gives bytes 26, 26
    // and 77 and a sum of 296822, so its text is white; a grey of 0.5 gives exactly 1280000 and
    // gets black.
    return s < 1280000 ? Color{1.0f, 1.0f, 1.0f} : Color{0.0f, 0.0f, 0.0f};
}

// Members not assigned here keep the defaults of their own declarations.
StudioSettings StudioSettings::make(std::string active_scene_id) {
    using source::LayoutName;
    StudioSettings s;
    s.active_scene_id = std::move(active_scene_id);
    s.theme.font_name = "Inter";
    s.theme.primary_color = {kDefaultLow, kDefaultLow, kDefaultBlue};
    s.theme.border = ThemeBorder{false, 0, {kDefaultLow, kDefaultLow, kDefaultBlue}};
    // Each of the three groups has exactly one layout marked as its default: Solo, Group and
    // ScreenLeft. A layout added to a group should leave that so.
    s.layouts = {
        {LayoutName::Solo, LayoutGroup::SingleCam, true},   {LayoutName::SoloMargin, LayoutGroup::SingleCam, false},
        {LayoutName::Group, LayoutGroup::MultiCam, true},   {LayoutName::Cropped, LayoutGroup::MultiCam, false},
        {LayoutName::ScreenLeft, LayoutGroup::Media, true}, {LayoutName::Cinema, LayoutGroup::Media, false},
    };
    s.scene_transition = SceneTransition::Move;
    return s;
}

DebugForm debug_form_of(ThemeVariant) { return DebugForm::atom("Bubble"); }

DebugForm debug_form_of(LayoutGroup v) {
    // Indexed by the enum value, so the names have to stay in declaration order and a new group
    // needs an entry here.
    static constexpr const char* kNames[] = {"SingleCam", "MultiCam", "Media"};
    return DebugForm::atom(kNames[static_cast<std::size_t>(v)]);
}

DebugForm debug_form_of(SceneTransition v) {
    // scene_transition_layout lists the same three values in this order; a change to the enum has
    // to reach both.
    static constexpr const char* kNames[] = {"Cut", "Fade", "Move"};
    return DebugForm::atom(kNames[static_cast<std::size_t>(v)]);
}

// The derived font colour is left out here, unlike in the JSON form.
DebugForm Theme::debug_form() const {
    auto b = DebugForm::record("ThemeBorder");
    b.field("enabled", DebugForm::boolean(border.enabled));
    b.field("width", DebugForm::unsigned_integer(border.width));
    b.field("color", color_form(border.color));
    auto f = DebugForm::record("Theme");
    f.field("primary_color", color_form(primary_color));
    f.field("variant", debug_form_of(variant));
    f.field("font_name", DebugForm::str(font_name));
    f.field("border", std::move(b));
    f.field("corner_radius", DebugForm::unsigned_integer(corner_radius));
    f.field("apply_to_media", DebugForm::boolean(apply_to_media));
    return f;
}

DebugForm LayoutSetting::debug_form() const {
    auto f = DebugForm::record("LayoutSetting");
    f.field("name", source::debug_form_of(name));
    f.field("group", debug_form_of(group));
    f.field("is_group_default", DebugForm::boolean(is_group_default));
    return f;
}

DebugForm StudioSettings::debug_form() const {
    auto layouts_form = DebugForm::list();
    for (const auto& l : layouts) layouts_form.item(l.debug_form());
    auto f = DebugForm::record("StudioSettings");
    f.field("active_comment_id", debug::optional_str(active_comment_id));
    f.field("active_scene_id", DebugForm::str(active_scene_id));
    f.field("display_names", DebugForm::boolean(display_names));
    f.field("display_name_headlines", DebugForm::boolean(display_name_headlines));
    f.field("theme", theme.debug_form());
    f.field("layouts", std::move(layouts_form));
    f.field("scene_transition", debug_form_of(scene_transition));
    return f;
}

const json::EnumSpec<ThemeVariant>& json_enum(std::type_identity<ThemeVariant>) {
    static const json::EnumSpec<ThemeVariant> spec{{{ThemeVariant::Bubble, "bubble"}}};
    return spec;
}

const json::EnumSpec<LayoutGroup>& json_enum(std::type_identity<LayoutGroup>) {
    static const json::EnumSpec<LayoutGroup> spec{
        {{LayoutGroup::SingleCam, "singleCam"}, {LayoutGroup::MultiCam, "multiCam"}, {LayoutGroup::Media, "media"}}};
    return spec;
}

const json::RecordSpec<ThemeBorder>& json_record(std::type_identity<ThemeBorder>) {
    static const json::RecordSpec<ThemeBorder> spec{"ThemeBorder",
                                                    {
                                                        json::field<&ThemeBorder::enabled>("enabled"),
                                                        json::field<&ThemeBorder::width>("width"),
                                                        float_array_field<&ThemeBorder::color>("color"),
                                                    }};
    return spec;
}

const json::RecordSpec<Theme>& json_record(std::type_identity<Theme>) {
    // fontColor is write-only because it follows from primaryColor; a theme that was read computes
    // it anew instead of holding a second colour that could disagree.
    static const json::RecordSpec<Theme> spec{"Theme",
                                              {
                                                  json::write_only<&write_font_color>("fontColor"),
                                                  float_array_field<&Theme::primary_color>("primaryColor"),
                                                  json::field<&Theme::variant>("variant"),
                                                  json::field<&Theme::font_name>("fontName"),
                                                  json::field<&Theme::border>("border"),
                                                  json::field<&Theme::corner_radius>("cornerRadius"),
                                                  json::field<&Theme::apply_to_media>("applyToMedia"),
                                              }};
    return spec;
}

const json::RecordSpec<LayoutSetting>& json_record(std::type_identity<LayoutSetting>) {
    static const json::RecordSpec<LayoutSetting> spec{
        "LayoutSetting",
        {
            json::field<&LayoutSetting::name>("name"),
            json::field<&LayoutSetting::group>("group"),
            json::field<&LayoutSetting::is_group_default>("isGroupDefault"),
        }};
    return spec;
}

const json::RecordSpec<StudioSettings>& json_record(std::type_identity<StudioSettings>) {
    static const json::RecordSpec<StudioSettings> spec{
        "StudioSettings",
        {
            json::field<&StudioSettings::active_comment_id>("activeCommentId"),
            json::field<&StudioSettings::active_scene_id>("activeSceneId"),
            json::field<&StudioSettings::display_names>("displayNames"),
            json::field<&StudioSettings::display_name_headlines>("displayNameHeadlines"),
            json::field<&StudioSettings::theme>("theme"),
            json::field<&StudioSettings::layouts>("layouts"),
            json::field<&StudioSettings::scene_transition>("sceneTransition"),
        }};
    return spec;
}

}  // namespace shared_lib::studio::state

namespace shared_lib::json {

namespace {
const UnionLayout& scene_transition_layout() {
    // The position of a tag is the number used for the enum in both directions, so the tags must
    // stay in the order Cut, Fade, Move.
    static const UnionLayout layout{"SceneTransition", "type", {"cut", "fade", "move"}};
    return layout;
}
}  // namespace

ReadStatus Codec<studio::state::SceneTransition>::read(const ReadContext& ctx, Value v,
                                                       studio::state::SceneTransition& out) {
    // A failed tag read returns before out is assigned, so the caller's value is unchanged.
    auto match = read_tag(ctx, v, scene_transition_layout());
    if (!match) return std::unexpected(std::move(match.error()));
    out = static_cast<studio::state::SceneTransition>(match->index);
    // Other members of the object, or elements after the tag, carry nothing.
    return {};
}

void Codec<studio::state::SceneTransition>::write(Writer& w, studio::state::SceneTransition v) {
    // Move comes out as {"type": "move"}, the tagged shape that read looks for.
    w.begin_object();
    w.key("type");
    w.string(scene_transition_layout().tags()[static_cast<std::size_t>(v)]);
    w.end_object();
}

}  // namespace shared_lib::json
