/*
 * Pins down equality, copying and debug text for the studio source records. The equality tests
 * start from equal or near-equal values and change one thing at a time, so a failure points at the
 * field whose comparison changed. The last two tests wrap concrete records in Source and read them
 * back through its typed access, debug form and kind.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "shared_lib/studio/source/source.hpp"

namespace {

using namespace shared_lib::studio::source;
using shared_lib::media_types::AudioMixerId;

TEST(SourceRecords, VideoDataComparesFramerateAsFloat) {
    VideoSourceData a{"cam", 1280, 720, NAN, false, std::nullopt};
    VideoSourceData copy = a;
    // NaN never equals itself, so even an untouched copy differs; a bytewise comparison would
    // wrongly call the two equal.
    EXPECT_NE(a, copy);
    a.framerate = 0.0;
    copy.framerate = -0.0;
    EXPECT_EQ(a, copy);
    // An engaged optional differs from nullopt whatever string it holds.
    copy.muted_by_client_id = "";
    EXPECT_NE(a, copy);
}

TEST(SourceRecords, AudioMixersCompareAsSets) {
    AudioSourceData a{"mic", 48000, 2, 1.0, false, std::nullopt, true, true, true, {}};
    AudioSourceData b = a;
    // The two records receive the same mixers in opposite order, so equality must not depend on
    // insertion order.
    a.mixers.insert(AudioMixerId::Vod);
    a.mixers.insert(AudioMixerId::Monitor);
    b.mixers.insert(AudioMixerId::Monitor);
    b.mixers.insert(AudioMixerId::Vod);
    EXPECT_EQ(a, b);
    b.mixers.insert(AudioMixerId::Twitch);
    EXPECT_NE(a, b);
}

TEST(SourceRecords, VirtualBackgroundEquality) {
    VirtualBackgroundData blur = VirtualBackgroundBlur{};
    EXPECT_EQ(blur, VirtualBackgroundData(VirtualBackgroundBlur{}));
    VirtualBackgroundData with_none = VirtualBackgroundImage{"p.png", std::nullopt, std::nullopt};
    // An explicit sensitivity of 0 must stay distinct from an unset one.
    VirtualBackgroundData with_zero = VirtualBackgroundImage{"p.png", std::nullopt, 0u};
    EXPECT_NE(with_none, with_zero);
    EXPECT_NE(blur, with_none);
}

TEST(SourceRecords, CopiesKeepCreationTime) {
    CommentSource c;
    c.created_at = std::chrono::steady_clock::now();
    Source s(c);
    Source copy = s;
    EXPECT_EQ(copy.as<CommentSource>()->created_at, c.created_at);
}

TEST(SourceRecords, DebugForm) {
    Source s(ShapeSource{"s1", "k", "Box", {1.0f, 0.5f, 0.0f, 1.0f}, 10, 20, ShapeType::Circle});
    // The whole string is compared, so renaming, reordering or adding a printed field breaks this
    // test; whole floats must keep their ".0".
    EXPECT_EQ(s.debug_form().compact(),
              "Shape(ShapeSource { id: \"s1\", key: \"k\", name: \"Box\", color: [1.0, 0.5, 0.0, 1.0], width: 10, "
              "height: 20, shape_type: Circle })");
    DevicesSource d;
    d.id = "d";
    d.audio = AudioSourceData{"mic", 48000, 1, 1.0, false, std::nullopt, true, false, true, {AudioMixerId::Vod}};
    d.virtual_background = VirtualBackgroundImage{"bg.png", BackDrop::GreenScreen, 3u};
    auto text = Source(d).debug_form().compact();
    // Only fragments are checked here, leaving the other device fields free to change. Set
    // optionals print wrapped, so 3u appears as Some(3).
    EXPECT_NE(text.find("mixers: {Vod}"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "virtual_background: Some(Image { path: \"bg.png\", backdrop: Some(GreenScreen), sensitivity: Some(3) })"),
        std::string::npos)
        << text;
    EXPECT_EQ(Source(d).kind(), SourceKind::Devices);
}

}  // namespace
