/*
 * Checks the overlay that stands in for a camera picture: a background, a disc with initials or a
 * picture, and a voice shape. The tests build a devices source and a theme, pass them to
 * create_audio_avatar_subgraph with an optional text measure and picture, and then look up the
 * resulting nodes and sources by ids that end in the camera's id. Nodes are chained through
 * parent_source_id, from the camera to the background, the disc and the text, so positions further
 * down are relative to the parent. Initials are worked out separately by initials_of and handed in
 * as a string.
 */
#include <gtest/gtest.h>

#include "shared_lib/studio/audio_avatars.hpp"
#include "shared_lib/studio/source/image.hpp"
#include "shared_lib/studio/source/shape.hpp"
#include "shared_lib/studio/source/text.hpp"

namespace shared_lib::studio::audio_avatars {
namespace {

using graph::SourceGraph;

// The id "cam" is the ending of every overlay id looked up below, so changing it here breaks those
// lookups.
source::DevicesSource camera(std::uint32_t width, std::uint32_t height) {
    source::DevicesSource d;
    d.id = "cam";
    d.client_id = "c1";
    d.video = source::VideoSourceData{.device_name = "Cam", .width = width, .height = height};
    return d;
}

// Only the primary colour is set, as the tests use it to steer the text between white and black.
state::Theme theme(state::Color primary) {
    state::Theme t;
    t.primary_color = primary;
    return t;
}

// The one node of the overlay that shows `source_id`.
const node::Node& node_of(const SourceGraph& g, const std::string& source_id) {
    // The walk does not stop at the first match, so a second node for the same source is reported.
    // The address is kept after the walk, so the returned reference is usable only while the graph
    // lives and is unchanged.
    const node::Node* found = nullptr;
    g.for_each_node_entry([&](const std::string&, const node::Node& n) {
        if (n.source_id == source_id) {
            EXPECT_EQ(found, nullptr) << "two nodes show " << source_id;
            found = &n;
        }
    });
    // Being static, this fallback outlives the call, so a reference can still be returned when no
    // node matches.
    static const node::Node none;
    EXPECT_NE(found, nullptr) << "no node shows " << source_id;
    return found ? *found : none;
}

TEST(AudioAvatarsTest, InitialsTakeTheFirstAndLastWordsCharactersAsWritten) {
    // One word gives its first two characters, several words the first character of the first and
    // last. Characters are whole code points, not bytes: é takes two bytes and each emoji four.
    // Case is kept, and blank names give an empty string. When adding names, note that a \x escape
    // swallows any hex digits after it, so a letter from a to f cannot follow directly.
    const std::pair<const char*, const char*> cases[] = {
        {"Ada", "Ad"},
        {"Ada Byron King", "AK"},
        {"\xC3\xA9lan vital", "\xC3\xA9v"},
        {"", ""},
        {" \t\n\v\f\r ", ""},
        {"A", "A"},
        {"  ada  lovelace ", "al"},
        {"Ada\xE2\x80\x83Lovelace", "AL"},  // an em space splits words
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81x", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
    };
    for (const auto& [name, initials] : cases) EXPECT_EQ(initials_of(name), initials) << name;
}

TEST(AudioAvatarsTest, TheOverlayOfAFullHdCameraIsCentredOnIt) {
    auto overlay =
        create_audio_avatar_subgraph(camera(1920, 1080), "Ad", theme({0.1f, 0.1f, 0.3f}),
                                     InitialsMeasure{.width = 130, .height = 100, .font_size = 100.0f}, std::nullopt);
    ASSERT_TRUE(overlay) << overlay.error().message();
    EXPECT_TRUE(overlay->nodes.empty() && overlay->sources.empty()) << "only the run-time maps are used";
    // The four are the background, the disc, the text and the voice shape, each checked below.
    EXPECT_EQ(overlay->dynamic_sources.size(), 4u);

    const auto& bg = node_of(*overlay, "bg_avatar_cam");
    EXPECT_EQ(bg.parent_source_id, "cam");
    EXPECT_EQ(bg.sort_order, 2u);
    EXPECT_EQ(std::pair(bg.graphics->x, bg.graphics->y), std::pair(0.0f, 0.0f));
    const auto* bg_shape = overlay->source_opt("bg_avatar_cam")->as<source::ShapeSource>();
    EXPECT_EQ(std::pair(bg_shape->width, bg_shape->height), std::pair(1920u, 1080u));
    EXPECT_EQ(bg_shape->name, "Avatar background shape");

    const auto& disc = node_of(*overlay, "ini_bg_avatar_cam");
    EXPECT_EQ(disc.parent_source_id, "bg_avatar_cam");
    // The disc covers 45% of the camera on each axis: 1920 * 0.45 = 864 and 1080 * 0.45 = 486.
    // Dividing by 130, the wider side of the measured text, gives the scales. Centring gives x =
    // (1920 - 864) / 2 = 528 and y = (1080 - 486) / 2 = 297.
    EXPECT_FLOAT_EQ(disc.graphics->scale_x, 864.0f / 130.0f);
    EXPECT_FLOAT_EQ(disc.graphics->scale_y, 486.0f / 130.0f);
    EXPECT_FLOAT_EQ(disc.graphics->x, 528.0f);
    EXPECT_FLOAT_EQ(disc.graphics->y, 297.0f);
    EXPECT_EQ(disc.graphics->corner_radius, (node::CornerRadius{216, 216, 216, 216}));
    EXPECT_EQ(disc.graphics->show_transition.duration, 1u);

    // The text's wider side (130) is fitted to 65: scale 0.5, centred in the disc.
    const auto& text = node_of(*overlay, "ini_avatar_cam");
    EXPECT_EQ(text.parent_source_id, "ini_bg_avatar_cam");
    EXPECT_FLOAT_EQ(text.graphics->scale_x, 0.5f);
    EXPECT_FLOAT_EQ(text.graphics->x, 32.5f);
    // The height of 100 becomes 50 at scale 0.5, and (130 - 50) / 2 = 40.
    EXPECT_FLOAT_EQ(text.graphics->y, 40.0f);
    const auto* initials = overlay->source_opt("ini_avatar_cam")->as<source::TextSource>();
    EXPECT_EQ(initials->text, "Ad");
    EXPECT_EQ(initials->font_color, (std::array<float, 4>{1, 1, 1, 1})) << "white on a dark primary colour";

    const auto& voice = node_of(*overlay, "voice_avatarcam");
    EXPECT_EQ(voice.sort_order, 1u);
    // The voice shape is a square of 486, 45% of the camera's height, so x = (1920 - 486) / 2 =
    // 717 while y matches the disc.
    EXPECT_FLOAT_EQ(voice.graphics->x, 717.0f);
    EXPECT_FLOAT_EQ(voice.graphics->y, 297.0f);
    EXPECT_FLOAT_EQ(voice.graphics->alpha, 0.4f);
    const auto* voice_shape = overlay->source_opt("voice_avatarcam")->as<source::ShapeSource>();
    EXPECT_EQ(std::pair(voice_shape->width, voice_shape->height), std::pair(486u, 486u));
}

TEST(AudioAvatarsTest, APictureTakesThePlaceOfTheInitials) {
    // No text measure is needed when a usable picture is given.
    auto overlay = create_audio_avatar_subgraph(camera(1920, 1080), "Ad", theme({1, 1, 1}), std::nullopt,
                                                Picture{.url = "https://img.test/a.png", .width = 400, .height = 400});
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(overlay->source_opt("ini_bg_avatar_cam"));
    const auto& picture = node_of(*overlay, "avatar_cam");
    // The picture fills the same 864 by 486 box as the disc: 864 / 400 = 2.16 and 486 / 400 =
    // 1.215, at the same position.
    EXPECT_FLOAT_EQ(picture.graphics->scale_x, 2.16f);
    EXPECT_FLOAT_EQ(picture.graphics->scale_y, 1.215f);
    EXPECT_FLOAT_EQ(picture.graphics->x, 528.0f);
    EXPECT_FLOAT_EQ(picture.graphics->y, 297.0f);
    EXPECT_EQ(overlay->source_opt("avatar_cam")->as<source::ImageSource>()->url, "https://img.test/a.png");

    // A picture without pixels cannot be scaled: the initials stand in.
    auto empty = create_audio_avatar_subgraph(camera(1280, 720), "Ad", theme({1, 1, 1}),
                                              InitialsMeasure{.width = 80, .height = 80, .font_size = 100.0f},
                                              Picture{.url = "https://img.test/0.png", .width = 0, .height = 400});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->source_opt("avatar_cam"));
    EXPECT_EQ(empty->source_opt("ini_avatar_cam")->as<source::TextSource>()->font_color,
              (std::array<float, 4>{0, 0, 0, 1}))
        << "black on a white primary colour";
    // The voice square follows the camera's height: 720 * 0.45 = 324.
    EXPECT_EQ(empty->source_opt("voice_avatarcam")->as<source::ShapeSource>()->width, 324u);
}

TEST(AudioAvatarsTest, NoInitialsOrAMeasureWithoutAreaLeaveTheDiscWithoutText) {
    // Each case lacks one thing the text needs: the initials, the measure, or a height above zero.
    // The disc must still be there, so a missing text is not an error.
    for (const auto& [initials, measure] : std::vector<std::pair<std::string, std::optional<InitialsMeasure>>>{
             {"", InitialsMeasure{.width = 10, .height = 10, .font_size = 100}},
             {"Ad", std::nullopt},
             {"Ad", InitialsMeasure{.width = 10, .height = 0, .font_size = 100}}}) {
        auto overlay =
            create_audio_avatar_subgraph(camera(640, 480), initials, theme({0, 0, 0}), measure, std::nullopt);
        ASSERT_TRUE(overlay);
        EXPECT_TRUE(overlay->source_opt("ini_bg_avatar_cam"));
        EXPECT_FALSE(overlay->source_opt("ini_avatar_cam")) << initials;
    }
}

TEST(AudioAvatarsTest, ACameraWithoutVideoHasNoOverlay) {
    // The size passed here does not matter, since the video that holds it is removed on the next
    // line.
    auto devices = camera(1, 1);
    devices.video.reset();
    auto overlay = create_audio_avatar_subgraph(devices, "Ad", theme({0, 0, 0}), std::nullopt, std::nullopt);
    // Ends the test if an overlay was returned, before error() is read. The error carries the id
    // of the devices source as well as a code and a message.
    ASSERT_FALSE(overlay);
    EXPECT_EQ(overlay.error().message(), "Failed to get video size, device source does not have video");
    EXPECT_EQ(overlay.error().code(), ErrorCode::InvalidType);
    EXPECT_EQ(overlay.error().id(), "cam");
}

}  // namespace
}  // namespace shared_lib::studio::audio_avatars
