/*
 * Builds the small graph that is laid over a devices source: a background as large as the camera
 * picture, and centred on it a picture or a disc with initials, plus a translucent voice disc.
 * `create_audio_avatar_subgraph` is the full path: it takes the camera size, chooses picture or
 * initials, then merges in the background and the voice disc. The parts refer to each other by
 * source id, and those ids are derived from the devices source's id by fixed prefixes, so the
 * parents named here match without any lookup. Pixel sizes are rounded to whole numbers first, and
 * scales and centring are worked out from the rounded values.
 */
#include "shared_lib/studio/audio_avatars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/source/image.hpp"
#include "shared_lib/studio/source/shape.hpp"
#include "shared_lib/studio/source/text.hpp"
#include "shared_lib/utf8/utf8.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::studio::audio_avatars {

namespace {

using graph::SourceGraph;
using node::CornerRadius;
using node::GraphicsNodeData;
using node::Node;
using source::Source;
using utils::rand::random_id;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// The initials disc is created with the literal 130 for both sides, and its node scale divides by
// this constant, so the two must change together.
constexpr float kDiscSide = 130.0f;
// The longer side of the initials text is scaled to this length, half the side of the disc it sits
// on.
constexpr float kInitialsBox = 65.0f;
constexpr float kRound = 216.0f;
constexpr std::array<float, 4> kBackground{0.039f, 0.039f, 0.039f, 1.0f};
constexpr std::array<float, 4> kVoice{0.3882f, 0.498f, 0.945f, 1.0f};

// Half away from zero, into u32 (negatives and NaN 0, too large the largest).
std::uint32_t rounded(float value) {
    // `std::round` takes halves away from zero whatever the current rounding mode, so 2.5 becomes
    // 3.
    const float r = std::round(value);
    // Written as a negated comparison because every comparison with NaN is false; `r <= 0.0f`
    // would let NaN through to the cast.
    if (!(r > 0.0f)) return 0;
    // The limit is 2^32, which a float holds exactly, while the largest u32 has no exact float.
    // Casting a value at or above it would be undefined behaviour.
    if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// These are the code points with the Unicode White_Space property. The zero-width space U+200B is
// not among them, so it does not split a name into words.
bool is_white_space(long c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The overlay's node look: fades of 1 ms, no border or effects, aspect locked.
GraphicsNodeData look(float x, float y, float scale_x, float scale_y, float alpha, node::Crop crop,
                      std::optional<CornerRadius> corners) {
    // Starts from the builder's defaults, so any field not set below keeps its default value.
    GraphicsNodeData d = node::GraphicsNodeBuilder::defaults();
    d.x = x;
    d.y = y;
    d.scale_x = scale_x;
    d.scale_y = scale_y;
    d.alpha = alpha;
    d.crop = std::move(crop);
    d.corner_radius = corners;
    d.show_transition.duration = 1;
    d.hide_transition.duration = 1;
    return d;
}

constexpr CornerRadius kDisc{kRound, kRound, kRound, kRound};

// `parent` is the id of a source, not of a node: children hang under whatever source they are
// drawn on.
Node place(const Source& source, const std::string& parent, std::uint32_t sort_order, GraphicsNodeData graphics) {
    return node::NodeBuilder::from_source(source, parent, sort_order).with_graphics(std::move(graphics)).build();
}

// The id is repeatable for a given devices source, while the key is drawn anew on each call, so
// rebuilding an avatar gives the same ids with fresh keys.
source::ShapeSource shape(std::string id, std::string name, std::array<float, 4> color, std::uint32_t width,
                          std::uint32_t height) {
    return source::ShapeSource{.id = std::move(id),
                               .key = random_id(),
                               .name = std::move(name),
                               .color = color,
                               .width = width,
                               .height = height,
                               .shape_type = source::ShapeType::Rectangle};
}

// A: the box of the picture or of the initials disc.
Size avatar_box(Size camera) {
    // Each axis is scaled by itself, so the box keeps the camera's proportions and is square only
    // for a square camera: 1280x720 gives 576x324.
    return {rounded(0.45f * static_cast<float>(camera.first)), rounded(0.45f * static_cast<float>(camera.second))};
}

}  // namespace

// These prefixes tie the graph together: the initials disc names its parent through
// `background_id` without having the background at hand, so the ids must be built here and nowhere
// else.
std::string background_id(std::string_view source_id) { return "bg_avatar_" + std::string(source_id); }
std::string picture_id(std::string_view source_id) { return "avatar_" + std::string(source_id); }
std::string initials_disc_id(std::string_view source_id) { return "ini_bg_avatar_" + std::string(source_id); }
std::string initials_text_id(std::string_view source_id) { return "ini_avatar_" + std::string(source_id); }
std::string voice_id(std::string_view source_id) { return "voice_avatar" + std::string(source_id); }

// One word gives its first two characters, several give the first character of the first and of
// the last word, and a blank name gives an empty string. "Ada" becomes "Ad" and "Ada B Cole"
// becomes "AC"; letter case is left as it is.
std::string initials_of(std::string_view display_name) {
    // Each word as (first character, first two characters).
    std::vector<std::pair<std::string, std::string>> words;
    bool in_word = false;
    for (std::size_t i = 0; i < display_name.size();) {
        const std::size_t start = i;
        // The decoder moves `i` past the character it reads, so the bytes from `start` to `i` are
        // the whole character and multi-byte letters are not cut.
        const long c = utf8::decode_utf8(display_name, i);
        if (i == start) ++i;  // never stall on a byte the decoder refuses
        const std::string_view character = display_name.substr(start, i - start);
        // A negative result is not treated as white space, so such bytes count as characters of
        // the word.
        if (c >= 0 && is_white_space(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            words.emplace_back(std::string(character), std::string(character));
            in_word = true;
        } else if (words.back().second.size() == words.back().first.size()) {
            // Equal sizes mean the second string still holds one character. For "Adam" the "d" is
            // added, giving "Ad"; from then on the sizes differ and the remaining letters are
            // dropped.
            words.back().second += character;
        }
    }
    if (words.empty()) return {};
    if (words.size() == 1) return words.front().second;
    return words.front().first + words.back().first;
}

// Returns the disc, and the text on it when there are initials and a measurement with area;
// otherwise the disc stays bare. The disc's parent is the background source, which is not part of
// the result, so the caller has to add it, as `create_audio_avatar_subgraph` does.
SourceGraph create_avatar_initials_subgraph(std::string_view source_id, std::pair<std::uint32_t, std::uint32_t> camera,
                                            const std::string& initials, const state::Theme& theme,
                                            const std::optional<InitialsMeasure>& measure) {
    const float w = static_cast<float>(camera.first);
    const float h = static_cast<float>(camera.second);
    const auto [ax, ay] = avatar_box(camera);
    const auto& primary = theme.primary_color;
    const Source disc(shape(initials_disc_id(source_id), "Avatar Initials background shape",
                            {primary[0], primary[1], primary[2], 1.0f}, 130, 130));
    // The disc source stays 130x130 and its node stretches it to the avatar box. With a 1280x720
    // camera the scales are 576/130, about 4.43, and 324/130, about 2.49, and the disc starts at
    // (352, 198).
    const float sx = static_cast<float>(ax) / kDiscSide;
    const float sy = static_cast<float>(ay) / kDiscSide;
    std::vector<Source> sources{disc};
    std::vector<Node> nodes{
        place(disc, background_id(source_id), 0,
              look((w - kDiscSide * sx) * 0.5f, (h - kDiscSide * sy) * 0.5f, sx, sy, 1.0f, node::CropFit{}, kDisc))};
    // A measurement without area has no side to scale to 65.
    if (!initials.empty() && measure && measure->width > 0 && measure->height > 0) {
        const float tw = static_cast<float>(measure->width);
        const float th = static_cast<float>(measure->height);
        // The first channel of the theme's font colour is used for red, green and blue alike, so
        // the initials are always a shade of grey.
        const float c = theme.font_color()[0];
        const Source text(source::TextSource{.id = initials_text_id(source_id),
                                             .key = random_id(),
                                             .name = "Image avatar for " + std::string(source_id),
                                             .text = initials,
                                             .font_query = fonts::FontQuery{},
                                             .font_size = measure->font_size,
                                             .font_color = {c, c, c, 1.0f},
                                             .width = measure->width,
                                             .height = measure->height});
        // Scales by the longer side so the text fits the 65 box with its proportions kept. Text of
        // 80x40 gets 65/80 = 0.8125, shows as 65x32.5 and starts at (32.5, 48.75), measured in the
        // disc's unscaled 130 units.
        const float s = kInitialsBox / (tw / th > 1.0f ? tw : th);
        nodes.push_back(place(
            text, disc.id(), 0,
            look((kDiscSide - tw * s) * 0.5f, (kDiscSide - th * s) * 0.5f, s, s, 1.0f, node::CropFit{}, std::nullopt)));
        sources.push_back(text);
    }
    return SourceGraph::from_dynamic(std::move(sources), std::move(nodes));
}

AppResult<SourceGraph> create_audio_avatar_subgraph(const source::DevicesSource& devices, const std::string& initials,
                                                    const state::Theme& theme,
                                                    const std::optional<InitialsMeasure>& measure,
                                                    const std::optional<Picture>& picture) {
    // Every size below derives from the camera picture, so a devices source without video is
    // refused before anything is built.
    if (!devices.video) {
        return std::unexpected(errors::application::create_graph_error(
            ErrorCode::InvalidType, "Failed to get video size, device source does not have video", devices.id));
    }
    const Size camera{devices.video->width, devices.video->height};
    const float w = static_cast<float>(camera.first);
    const float h = static_cast<float>(camera.second);
    const std::string& sid = devices.id;

    const Source background(
        shape(background_id(sid), "Avatar background shape", kBackground, camera.first, camera.second));
    SourceGraph overlay;
    // A picture with a zero side would make the scales below divide by zero, so it is treated like
    // a missing one and the initials are used.
    if (picture && picture->width > 0 && picture->height > 0) {
        const auto [ax, ay] = avatar_box(camera);
        const float iw = static_cast<float>(picture->width);
        const float ih = static_cast<float>(picture->height);
        // The two scales are independent, so the picture fills the avatar box exactly and is
        // stretched if its proportions differ: 300x300 in a 576x324 box gets 1.92 and 1.08.
        const float sx = static_cast<float>(ax) / iw;
        const float sy = static_cast<float>(ay) / ih;
        const Source image(source::ImageSource{.id = picture_id(sid),
                                               .key = random_id(),
                                               .name = "Image avatar for " + sid,
                                               .url = picture->url,
                                               .width = picture->width,
                                               .height = picture->height});
        overlay = SourceGraph::from_dynamic(
            {image}, {place(image, background.id(), 0,
                            look((w - iw * sx) * 0.5f, (h - ih * sy) * 0.5f, sx, sy, 1.0f, node::CropFit{}, kDisc))});
    } else {
        overlay = create_avatar_initials_subgraph(sid, camera, initials, theme, measure);
    }
    // The background hangs directly under the devices source at its full size, and is the parent
    // that the picture, initials disc and voice disc name.
    overlay.extend(SourceGraph::from_dynamic(
        {background},
        {place(background, sid, 2, look(0.0f, 0.0f, 1.0f, 1.0f, 1.0f, node::CropStretch{}, std::nullopt))}));

    // Taking the shorter camera side for both dimensions keeps this disc square: 1280x720 gives
    // 324x324. Its sort order of 1 puts it ahead of the picture or initials disc, which has 0,
    // wherever siblings are ordered by `by_sort_order`.
    const std::uint32_t d = rounded(0.45f * static_cast<float>(std::min(camera.first, camera.second)));
    const Source voice(shape(voice_id(sid), "voice_avatar", kVoice, d, d));
    const float side = static_cast<float>(d);
    overlay.extend(SourceGraph::from_dynamic(
        {voice}, {place(voice, background.id(), 1,
                        look((w - side) * 0.5f, (h - side) * 0.5f, 1.0f, 1.0f, 0.4f, node::CropFit{}, kDisc))}));
    return overlay;
}

}  // namespace shared_lib::studio::audio_avatars
