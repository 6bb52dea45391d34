// The banner list's form, the generic-value form, non-finite numbers and
// random round trips of every kind.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_outcome.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/utils/rand.hpp"

namespace {

using namespace shared_lib::studio::source;
using json_test::kBuffered;
using json_test::kDirect;
namespace json = shared_lib::json;
using shared_lib::media_types::AudioMixerId;

// The expected strings below spell out these values, so a change here must be repeated in
// kBannerMembers and in the positional arrays.
const BannerSource kBanner{"b1", "k1", "Breaking", 1920, 80, 2097152, BannerType::Ticker};
// The members stand in the writer's order and without braces, which lets a test put a tag before
// them, after them or nowhere.
constexpr const char* kBannerMembers =
    R"("id":"b1","key":"k1","content":"Breaking","width":1920,"height":80,"sortOrder":2097152,"bannerType":"ticker")";

TEST(BannerJson, TheBannerListFormCarriesTheTagOnce) {
    const std::string alone = std::string(R"({"type":"banner",)") + kBannerMembers + "}";
    // A banner writes its own tag, unlike a record that relies on the enclosing Source for it.
    // Both routes must therefore give identical text, or the tag would appear twice in one of
    // them.
    EXPECT_EQ(json::to_text(kBanner).value(), alone);
    // The same object inside a source: "type" still once.
    EXPECT_EQ(json::to_text(Source(kBanner)).value(), alone);
    // The studio's banners by id.
    std::map<std::string, BannerSource> banners{{"b1", kBanner}};
    // The map's key repeats the id, but the banner inside still carries its own id member.
    EXPECT_EQ(json::to_text(banners).value(), R"({"b1":)" + alone + "}");

    // Read with "type" skipped like any unknown member, or without it.
    for (const auto* ctx : {&kDirect, &kBuffered}) {
        // Writing after reading puts the tag back in front, so all four inputs in this loop end as
        // the same text.
        EXPECT_EQ(json_test::outcome<BannerSource>(alone, *ctx), "ok " + alone);
        EXPECT_EQ(json_test::outcome<BannerSource>(std::string("{") + kBannerMembers + "}", *ctx), "ok " + alone);
        // Even a tag that names another kind is ignored here, because the caller has already
        // chosen BannerSource; read as a Source, this object would be taken for a scene.
        EXPECT_EQ(json_test::outcome<BannerSource>(std::string("{") + kBannerMembers + R"(,"type":"scene"})", *ctx),
                  "ok " + alone);
        // The array form of a bare banner has seven elements and no tag. Read as a Source, the
        // array would need the tag as an extra first element.
        EXPECT_EQ(json_test::outcome<BannerSource>(R"(["b1","k1","Breaking",1920,80,2097152,"ticker"])", *ctx),
                  "ok " + alone);
    }
    // The last argument is the column of the fault. A short array is noticed at its closing
    // bracket, column 38, and a repeated key at the end of its second appearance, column 14,
    // before its value is read.
    json_test::expect_outcomes<BannerSource>({
        json_test::both(R"(["b1","k1","Breaking",1920,80,2097152])",
                        "invalid length 6, expected struct BannerSource with 7 elements", "38"),
        json_test::both(R"("banner")", "invalid type: string \"banner\", expected struct BannerSource", "8"),
        json_test::both(R"({"id":"b","id":"b"})", "duplicate field `id`", "14"),
        json_test::both(R"({"id":"b","key":"k","content":"c","width":1,"height":1,"sortOrder":1})",
                        "missing field `bannerType`", "69"),
    });
    // The direct reader takes its seven elements and then stops at the eighth, the 1 in column 29.
    // The buffered reader below holds the whole array already, so it can report the full length of
    // 8.
    EXPECT_EQ(json_test::outcome<BannerSource>(R"(["b","k","c",1,1,1,"banner",1])", kDirect),
              "trailing characters at line 1 column 29");
    EXPECT_EQ(json_test::outcome<BannerSource>(R"(["b","k","c",1,1,1,"banner",1])", kBuffered),
              "invalid length 8, expected 7 elements in sequence");
}

TEST(SourceValueForm, KeysSortedAndF32Widened) {
    // An image has no float members, so this first case shows the sorting alone: the tag leads in
    // the text form but falls between "name" and "url" here.
    Source image(ImageSource{"i1", "k1", "Logo", "https://x/y.png", 640, 480});
    auto value = to_value(image);
    ASSERT_TRUE(value);
    std::string out;
    json::Writer w(out);
    json::write_generic(w, *value);
    EXPECT_EQ(
        out, R"({"height":480,"id":"i1","key":"k1","name":"Logo","type":"image","url":"https://x/y.png","width":640})");

    // 1.0 and 0.5 are exact in binary and stay short, while 0.1f and 0.2f show the digits of the
    // nearest f32 once widened to double, 0.10000000149011612 and 0.20000000298023224.
    TextSource t{"t1", "k1", "T", "x", {}, 0.1f, {1.0f, 0.5f, 0.2f, 1.0f}, 10, 20};
    value = to_value(Source(t));
    ASSERT_TRUE(value);
    out.clear();
    json::Writer w2(out);
    json::write_generic(w2, *value);
    EXPECT_EQ(
        out,
        R"({"font)"
        R"(Color":[1.0,0.5,0.20000000298023224,1.0],"fontQuery":{"familyName":"Inter","stretch":"normal","style":"normal","weight":"normal"},)"
        R"("fontSize":0.10000000149011612,"height":20,"id":"t1","key":"k1","name":"T","text":"x","type":"text","width":10})");
    // The text form keeps the f32's own shortest digits.
    EXPECT_NE(json::to_text(Source(t)).value().find(R"("fontSize":0.1,"fontColor":[1.0,0.5,0.2,1.0])"),
              std::string::npos);

    // Absent optionals are left out of the value as well; nested objects are sorted too.
    DevicesSource d{"d",
                    "k",
                    "n",
                    "c",
                    "s",
                    std::nullopt,
                    std::nullopt,
                    VideoSourceData{"cam", 2, 1, 30.0, false, std::nullopt},
                    VirtualBackgroundBlur{},
                    std::nullopt};
    // isExtra, audio and error are empty in this source, and so is the video's muting client; none
    // of them may show up as null.
    value = to_value(Source(d));
    ASSERT_TRUE(value);
    EXPECT_EQ(
        value->dump(),
        R"({"clientId":"c","id":"d","key":"k","name":"n","streamId":"s","type":"devices",)"
        R"("video":{"deviceName":"cam","framerate":30.0,"height":1,"mute":false,"width":2},"virtualBackground":{"type":"Blur"}})");

    // A bare banner converts through its own overload and must keep its tag there too.
    auto banner = to_value(kBanner);
    ASSERT_TRUE(banner);
    EXPECT_EQ((*banner)["type"], "banner");
    EXPECT_EQ((*banner)["sortOrder"], 2097152u);
}

// Nothing non-finite enters a source from JSON, and nothing non-finite is
// written out as if it were a number.
TEST(SourceJson, NonFiniteNumbers) {
    // The head is 141 characters long, so the volume's first character is in column 142. The
    // column numbers expected below depend on this text and shift with any edit to it.
    const std::string audio_head =
        R"({"type":"devices","id":"d","key":"k","name":"n","clientId":"c","streamId":"s","audio":{"deviceName":"m",)"
        R"("sampleRate":1,"channels":1,"volume":)";
    const std::string audio_tail =
        R"(,"mute":false,"echoCancellation":true,"noiseSuppression":true,"autoGainControl":true,"mixers":[]}})";
    // JSON has no NaN or infinity, and a number too large for an f64 fails while parsing.
    const std::string huge = audio_head + "1e400" + audio_tail;
    // The five characters of 1e400 take columns 142 to 146, and the fault is reported at the last
    // one.
    EXPECT_EQ(json_test::outcome<Source>(huge, kDirect), "number out of range at line 1 column 146");
    // N cannot begin a JSON value, so the fault is at column 142. With -Infinity the minus sign is
    // accepted first and the letter after it fails, at column 143.
    EXPECT_EQ(json_test::outcome<Source>(audio_head + "NaN" + audio_tail, kDirect),
              "expected value at line 1 column 142");
    EXPECT_EQ(json_test::outcome<Source>(audio_head + "-Infinity" + audio_tail, kDirect),
              "invalid number at line 1 column 143");
    // Tiny numbers are zero, not failures.
    EXPECT_EQ(json::from_text<Source>(audio_head + "1e-400" + audio_tail)->as<DevicesSource>()->audio->volume, 0.0);
    // An f32 member beyond the f32 range is refused rather than read as infinity.
    const std::string text_head =
        R"({"type":"text","id":"t","key":"k","name":"n","text":"x","fontQuery":{"familyName":"I","weight":"normal","style":"normal","stretch":"normal"},"fontSize":)";
    // The largest f32 is about 3.4e38. Both 1e39 and -3.5e38 are ordinary doubles, so they get
    // through the parser and are refused when the member is converted.
    EXPECT_EQ(json_test::outcome<Source>(text_head + R"(1e39,"fontColor":[0,0,0,1],"width":1,"height":1})", kDirect),
              "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32");
    EXPECT_EQ(json_test::outcome<Source>(text_head + R"(1,"fontColor":[0,-3.5e38,0,1],"width":1,"height":1})", kDirect),
              "invalid value: floating point `-350000000000000000000000000000000000000.0`, expected f32");

    shared_lib::logging::LogCapture logs;
    // The member is the JSON name that both error messages must quote, and the kind is the tag
    // that check_finite adds to it.
    struct Case {
        Source source;
        std::string member;
        std::string kind;
    };
    // The five bad sources cover a double in the audio record, a double in the video record, a
    // single float and floats inside an array, with NaN and both infinities among them. For an
    // array the member is named, not the element.
    AudioSourceData nan_volume = default_screen_audio("m");
    nan_volume.volume = std::numeric_limits<double>::quiet_NaN();
    DevicesSource devices{"d", "k", "n", "c", "s", std::nullopt, nan_volume, std::nullopt, std::nullopt, std::nullopt};
    BrowserSource browser = lower_third();
    browser.video.framerate = std::numeric_limits<double>::infinity();
    TextSource text{"t", "k", "n", "x", {}, std::numeric_limits<float>::infinity(), {0, 0, 0, 1}, 1, 1};
    TextSource colour{"t", "k", "n", "x", {}, 12.0f, {0, std::nanf(""), 0, 1}, 1, 1};
    ShapeSource shape{"s", "k", "n", {0, 0, -std::numeric_limits<float>::infinity(), 1}, 1, 1, ShapeType::Circle};
    const std::vector<Case> cases = {
        {devices, "volume", "devices"}, {browser, "framerate", "browser"}, {text, "fontSize", "text"},
        {colour, "fontColor", "text"},  {shape, "color", "shape"},
    };
    for (const auto& c : cases) {
        // check_finite names the kind and carries the source's id. The writer knows just the
        // member it is writing, hence its different message for the same fault.
        auto checked = check_finite(c.source);
        ASSERT_FALSE(checked) << c.member;
        EXPECT_EQ(checked.error().message(), "Non-finite number for `" + c.member + "` of " + c.kind + " source");
        EXPECT_EQ(checked.error().id(), c.source.id());
        auto written = json::to_text(c.source);
        ASSERT_FALSE(written) << c.member;
        EXPECT_EQ(written.error().message(), "Cannot write a non-finite number as JSON (member `" + c.member + "`)");
        // The generic value is refused as well, so a caller cannot get around the check by
        // choosing the other form.
        EXPECT_FALSE(to_value(c.source));
    }
    EXPECT_TRUE(check_finite(Source(lower_third())));
    EXPECT_TRUE(check_finite(Source(GroupSource{})));
    // A setter's new value, checked before it is stored.
    Source text_source(TextSource{"t", "k", "n", "x", {}, 12.0f, {0, 0, 0, 1}, 1, 1});
    // The source passed in supplies the kind for the message; the value under test is the separate
    // last argument.
    EXPECT_TRUE(require_finite(text_source, "fontSize", 96.0));
    auto refused = require_finite(text_source, "fontSize", std::numeric_limits<double>::quiet_NaN());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Non-finite number for `fontSize` of text source");
    EXPECT_EQ(refused.error().code(), shared_lib::ErrorCode::InvalidType);
}

// Random sources of every kind survive text → read → text unchanged.
class RandomSources {
public:
    // The seed fills the first key byte and the others stay zero. Equal seeds thus repeat the same
    // sources, which makes a failure reproducible.
    explicit RandomSources(std::uint8_t seed) : rng_(shared_lib::utils::rand::Random::from_key(key(seed))) {}

    // The numbers follow the alphabetical order of the tags, from 0 for banner to 12 for text.
    // Members are drawn inside braces, which C++ evaluates from left to right, so the sequence of
    // draws is fixed; moving them into an ordinary function call would lose that guarantee.
    Source make(std::size_t kind) {
        switch (kind) {
            case 0: return BannerSource{str(), str(), str(), u32(), u32(), u32(), pick<BannerType>(2)};
            case 1:
                return BrowserSource{
                    str(), str(), str(), str(), str(), str(), maybe(audio()), video(), maybe(background())};
            case 2: return comment();
            case 3:
                return DevicesSource{str(),
                                     str(),
                                     str(),
                                     str(),
                                     str(),
                                     maybe(flag()),
                                     maybe(audio()),
                                     maybe(video()),
                                     maybe(background()),
                                     maybe(SourceError::DeviceRemovedError)};
            case 4:
                // The duration uses all 64 bits, so values above 2^53, which a double could not
                // hold exactly, are tried as well.
                return FileSource{
                    str(),  str(),           str(),          str(),          str(),  pick<PlaybackState>(3),
                    flag(), rng_.next_u64(), maybe(audio()), maybe(video()), flag(), flag()};
            case 5: return GroupSource{str(), str(), str(), u32(), u32()};
            case 6: return ImageSource{str(), str(), str(), str(), u32(), u32()};
            case 7: return LayoutSource{str(), str(), pick<LayoutName>(13), u32(), u32()};
            case 8: return PlaceholderSource{str(), str(), str(), maybe(str()), str(), flag()};
            case 9: return SceneSource{str(), str(), str(), flag(), u32(), u32(), u32()};
            case 10: {
                using shared_lib::system::types::ScreenCaptureType;
                // The unknown type carries a text of its own. That text is drawn even when another
                // of the four types is picked, so the number of draws does not depend on the pick.
                auto types = std::array{ScreenCaptureType::app(), ScreenCaptureType::display(),
                                        ScreenCaptureType::window(), ScreenCaptureType::unknown(str())};
                return ScreenSource{str(), str(),  str(),  str(),          str(),  types[rng_.next_u32() % 4],
                                    str(), flag(), flag(), maybe(audio()), video()};
            }
            case 11: return ShapeSource{str(), str(), str(), colour(), u32(), u32(), pick<ShapeType>(2)};
            // The default branch serves kind 12 and would also turn a larger number into a text,
            // so a new kind needs its own case.
            default: {
                shared_lib::fonts::FontQuery font{str(), pick<shared_lib::fonts::FontWeight>(9),
                                                  pick<shared_lib::fonts::FontStyle>(3),
                                                  pick<shared_lib::fonts::FontStretch>(9)};
                return TextSource{str(), str(), str(), str(), font, f32(), colour(), u32(), u32()};
            }
        }
    }

private:
    static shared_lib::utils::rand::ChaChaKey key(std::uint8_t seed) {
        shared_lib::utils::rand::ChaChaKey k{};
        k[0] = seed;
        return k;
    }

    bool flag() { return rng_.next_u32() & 1; }
    // The shift of 0 to 31 bits spreads the values over small and large sizes: a shift of 31
    // leaves 0 or 1, a shift of 0 keeps the full range. A shift of 32 would be undefined, and the
    // remainder rules it out.
    std::uint32_t u32() { return rng_.next_u32() >> (rng_.next_u32() % 32); }
    template <typename E>
    E pick(std::uint32_t count) {
        // The enumerators must run from 0 to count - 1 without gaps, or the cast yields a value
        // that has no name to write.
        return static_cast<E>(rng_.next_u32() % count);
    }
    template <typename T>
    std::optional<T> maybe(T value) {
        // The value has been built before the flag is drawn, so its draws are consumed even when
        // the result is empty.
        return flag() ? std::optional<T>(std::move(value)) : std::nullopt;
    }
    // Any finite bit pattern: subnormals, huge and negative values included.
    double f64() {
        // Patterns for NaN and infinity are drawn again, since the writer would refuse them. They
        // are one in 2048 of all doubles, so the loop soon ends.
        for (;;) {
            double v = std::bit_cast<double>(rng_.next_u64());
            if (std::isfinite(v)) return v;
        }
    }
    float f32() {
        for (;;) {
            // For floats the rejected patterns are one in 256.
            float v = std::bit_cast<float>(rng_.next_u32());
            if (std::isfinite(v)) return v;
        }
    }
    std::array<float, 4> colour() { return {f32(), f32(), f32(), f32()}; }
    // Text with characters that need escaping and multi-byte UTF-8.
    std::string str() {
        // Quotes, backslashes and control characters must be escaped, while the UTF-8 pieces pass
        // through. "type", "{" and "]" check that text resembling JSON syntax stays text.
        static constexpr std::string_view kPieces[] = {"a",    "Z",    "0",    " ", "\"", "\\", "/",    "\n", "\t",
                                                       "\x01", "\x1f", "\x7f", "é", "✓",  "😀",  "type", "{",  "]"};
        std::string s;
        // Zero to seven pieces are joined, so about one text in eight is empty.
        for (std::uint32_t n = rng_.next_u32() % 8; n > 0; --n) s += kPieces[rng_.next_u32() % std::size(kPieces)];
        return s;
    }
    VideoSourceData video() { return {str(), u32(), u32(), f64(), flag(), maybe(str())}; }
    AudioSourceData audio() {
        // The set keeps the mixers in their own order, which is also the order written, so the
        // round trip cannot reorder them.
        std::set<AudioMixerId> mixers;
        for (std::uint32_t i = 0; i < 4; ++i)
            if (flag()) mixers.insert(static_cast<AudioMixerId>(i));
        return {str(), u32(), u32(), f64(), flag(), maybe(str()), flag(), flag(), flag(), mixers};
    }
    VirtualBackgroundData background() {
        if (flag()) return VirtualBackgroundBlur{};
        // Both optional members vary independently, giving images with neither, one or both of
        // them.
        return VirtualBackgroundImage{str(), maybe(pick<BackDrop>(2)), maybe(u32())};
    }
    CommentFragment fragment() {
        switch (rng_.next_u32() % 3) {
            case 0: return CommentText{str()};
            case 1: return CommentEmote{str(), str(), maybe(flag())};
            default: return CommentSticker{str(), str(), maybe(flag())};
        }
    }
    CommentSource comment() {
        CommentSource c;
        c.id = str();
        c.key = str();
        c.author = {str(), str(), maybe(str())};
        // Badges can be absent, present but empty, or hold one or two entries. The first two must
        // stay distinct through the round trip.
        if (flag()) {
            c.badges.emplace();
            for (std::uint32_t n = rng_.next_u32() % 3; n > 0; --n)
                c.badges->push_back({str(), str(), pick<BadgeSide>(2)});
        }
        c.comment_id = str();
        c.comment_type = pick<CommentType>(6);
        // Zero to three fragments are drawn, and their order matters because they form a list.
        for (std::uint32_t n = rng_.next_u32() % 4; n > 0; --n) c.fragments.push_back(fragment());
        c.is_example_comment = maybe(flag());
        c.platform = pick<DestinationPlatform>(6);
        c.special_event_details = maybe(CommentSpecialEventDetails{str(), str(), maybe(str()), maybe(flag())});
        c.width = u32();
        c.height = u32();
        return c;
    }

    // One generator feeds all the helpers, so an added or removed draw changes every value drawn
    // after it.
    shared_lib::utils::rand::Random rng_;
};

TEST(SourceJson, RandomSourcesRoundTrip) {
    // The generator lives outside the loops, so each of the 40 rounds continues the sequence and
    // gets new sources instead of repeating the first 13.
    RandomSources random(7);
    for (int round = 0; round < 40; ++round) {
        for (std::size_t kind = 0; kind < 13; ++kind) {
            Source original = random.make(kind);
            auto text = json::to_text(original);
            ASSERT_TRUE(text);
            for (const auto* ctx : {&kDirect, &kBuffered}) {
                auto back = json::from_text<Source>(*text, *ctx);
                ASSERT_TRUE(back) << *text << "\n" << back.error().text();
                // The generator leaves created_at alone, so the read comment's value is copied
                // over before the debug forms are compared. The text was written earlier and is
                // not affected.
                if (auto* c = back->as<CommentSource>()) original.as<CommentSource>()->created_at = c->created_at;
                // The debug forms can reveal a difference that the written text would hide.
                EXPECT_EQ(back->debug_form().compact(), original.debug_form().compact());
                EXPECT_EQ(json::to_text(*back).value(), *text);
            }
            // The generic value holds the same members.
            auto value = to_value(original);
            ASSERT_TRUE(value);
            auto doc = json::Document::parse(*text);
            // Shapes and texts hold f32s, which the value widens.
            if (kind != 11 && kind != 12) {
                // The remaining floats are doubles, which the text form reproduces exactly. An f32
                // of 0.1 would differ: 0.10000000149011612 in the value, but 0.1 when its text is
                // parsed.
                EXPECT_EQ(*value, json::to_generic(doc->root())) << *text;
            }
        }
    }
}

}  // namespace
