/*
 * Checks how enums, a struct and a variant with a payload are read from and written to JSON, down
 * to the exact error text. The tests go through two helpers: read_error parses a text and runs the
 * type's Codec on its root, and write serialises a value. Reading happens in Direct or Buffered
 * mode. In the error texts compared here, Direct ones end with a line and column and Buffered ones
 * do not, and the bare variant indexes that succeed are read in Buffered mode.
 */
#include <gtest/gtest.h>

#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"
#include "shared_lib/media_types/media_formats.hpp"
#include "shared_lib/recorder/types.hpp"
#include "shared_lib/system/screen_capture.hpp"

namespace {

using namespace shared_lib;
using json::Mode;
using json::ReadContext;

// Reads `text` as T in the given mode; the error text, or empty on success.
template <typename T>
std::string read_error(std::string_view text, Mode mode, T* out = nullptr) {
    // A parse failure and a codec failure both come back as plain text, so the string alone has to
    // tell them apart. The value is read into a local and copied to out only on success; after a
    // failure the caller's variable keeps what it held, which matters where a test reuses one
    // variable.
    auto doc = json::Document::parse(text);
    if (!doc) return doc.error().text();
    T value{};
    auto status = json::Codec<T>::read(ReadContext(mode), doc->root(), value);
    if (!status) return status.error().text();
    if (out) *out = value;
    return "";
}

template <typename T>
std::string write(const T& v) {
    return json::to_text(v).value();
}

TEST(MediaJson, MixerIds) {
    media_types::AudioMixerId id{};
    EXPECT_EQ(read_error<media_types::AudioMixerId>(R"("monitor")", Mode::Direct, &id), "");
    EXPECT_EQ(id, media_types::AudioMixerId::Monitor);
    EXPECT_EQ(write(id), R"("monitor")");
    // Names must match exactly, capitals included. Column 9 is the closing quote, as the token
    // with both quotes is nine characters long.
    EXPECT_EQ(read_error<media_types::AudioMixerId>(R"("Monitor")", Mode::Direct),
              "unknown variant `Monitor`, expected one of `vod`, `streaming`, `twitch`, `monitor` at line 1 column 9");
    // Buffered mode also takes a variant index, counted from zero in the order the error text
    // lists the names: 2 is twitch, after vod and streaming, and 4 is one past the end.
    EXPECT_EQ(read_error<media_types::AudioMixerId>("2", Mode::Buffered, &id), "");
    EXPECT_EQ(id, media_types::AudioMixerId::Twitch);
    EXPECT_EQ(read_error<media_types::AudioMixerId>("4", Mode::Buffered),
              "invalid value: integer `4`, expected variant index 0 <= i < 4");
    EXPECT_NE(read_error<media_types::AudioMixerId>("2", Mode::Direct), "");
}

TEST(MediaJson, RecorderStatusAndSourceTypes) {
    recorder::RecorderStatus st{};
    EXPECT_EQ(read_error<recorder::RecorderStatus>(R"("stopped")", Mode::Direct, &st), "");
    EXPECT_EQ(st, recorder::RecorderStatus::Stopped);
    // A variant without data may also be a one-key object whose value is null. The 1 given to live
    // further down breaks that rule and is refused.
    EXPECT_EQ(read_error<recorder::RecorderStatus>(R"({"ended":null})", Mode::Direct, &st), "");
    EXPECT_EQ(st, recorder::RecorderStatus::Ended);
    EXPECT_EQ(read_error<recorder::RecorderStatus>(R"("paused")", Mode::Buffered),
              "unknown variant `paused`, expected one of `live`, `stopped`, `ended`");
    EXPECT_EQ(read_error<recorder::RecorderStatus>(R"({"live":1})", Mode::Buffered),
              "invalid type: integer `1`, expected unit");
    media_stream::MediaStreamSourceType t{};
    EXPECT_EQ(read_error<media_stream::MediaStreamSourceType>(R"("inboundWebrtc")", Mode::Buffered, &t), "");
    EXPECT_EQ(t, media_stream::MediaStreamSourceType::InboundWebrtc);
    EXPECT_EQ(read_error<media_stream::MediaStreamSourceType>("5", Mode::Buffered, &t), "");
    EXPECT_EQ(t, media_stream::MediaStreamSourceType::File);
    // The snake_case spelling is not a name of this enum. Comparing against the empty string only
    // demands some error, without fixing its text.
    EXPECT_NE(read_error<media_stream::MediaStreamSourceType>(R"("inbound_webrtc")", Mode::Buffered), "");
}

TEST(MediaJson, FormatEnumsRoundTrip) {
    // Enumerators are made by casting the table index, so they must be numbered from zero without
    // gaps, in table order. The whole table is covered, last entry included.
    for (std::size_t i = 0; i < media_types::kVideoMimeTypeNames.size(); ++i) {
        auto v = static_cast<media_types::VideoMimeType>(i);
        media_types::VideoMimeType back{};
        EXPECT_EQ(read_error<media_types::VideoMimeType>(write(v), Mode::Direct, &back), "");
        EXPECT_EQ(back, v);
    }
    EXPECT_NE(read_error<media_types::VideoMimeType>(R"("h264")", Mode::Direct), "");
    media_types::VideoColorFormat f{};
    EXPECT_EQ(read_error<media_types::VideoColorFormat>(R"("rgba")", Mode::Direct, &f), "");
    EXPECT_NE(read_error<media_types::VideoColorFormat>(R"("Rgba")", Mode::Direct), "");
    // Spelling is set per enum: this one keeps its capitals in JSON, while VideoColorFormat is
    // written in lower case.
    EXPECT_EQ(write(media_types::AudioStreamLayout::NonInterleaved), R"("NonInterleaved")");
}

TEST(MediaJson, FontQueries) {
    // The whole text is compared, so this fixes the key order as well as the defaults, and shows
    // that default values are still written.
    EXPECT_EQ(write(fonts::FontQuery{}),
              R"({"familyName":"Inter","weight":"normal","style":"normal","stretch":"normal"})");
    struct Case {
        const char* text;
        const char* error;
    };
    // The first two cases show that unknown keys are skipped and that an array is read by
    // position. Weights are strings, with 400 and 700 spelled normal and bold, so "700" fails as a
    // name and a bare 700 as a type. Columns count from 1: "700" fills columns 28 to 32 and the
    // error points at its closing quote, while the bare number is reported at its first digit, 28.
    // The repeated style is reported at the second key, before the missing fields are noticed.
    const Case cases[] = {
        {R"({"familyName":"A","weight":"bold","style":"italic","stretch":"condensed","extra":[1]})", ""},
        {R"(["A","bold","italic","condensed"])", ""},
        {R"({"familyName":"A","weight":"700","style":"normal","stretch":"normal"})",
         "unknown variant `700`, expected one of `100`, `200`, `300`, `normal`, `500`, `600`, `bold`, `800`, `900` at "
         "line 1 column 32"},
        {R"({"familyName":"A","weight":700,"style":"normal","stretch":"normal"})",
         "expected value at line 1 column 28"},
        {R"({"familyName":"A","weight":"Bold","style":"normal","stretch":"normal"})",
         "unknown variant `Bold`, expected one of `100`, `200`, `300`, `normal`, `500`, `600`, `bold`, `800`, `900` at "
         "line 1 column 33"},
        {R"({"familyName":"A","weight":"bold","style":"normal"})", "missing field `stretch` at line 1 column 51"},
        {R"({"familyName":"A","style":"normal","style":"normal"})", "duplicate field `style` at line 1 column 42"},
        {R"(["A","bold","italic"])", "invalid length 3, expected struct FontQuery with 4 elements at line 1 column 21"},
    };
    for (const auto& c : cases) {
        fonts::FontQuery q;
        EXPECT_EQ(read_error<fonts::FontQuery>(c.text, Mode::Direct, &q), c.error) << c.text;
    }
    fonts::FontQuery q;
    // The loop compares only error texts, so the first case is read again for its values.
    // ASSERT_EQ ends the test on failure, before the defaults in q could be compared.
    ASSERT_EQ(read_error<fonts::FontQuery>(cases[0].text, Mode::Direct, &q), "");
    EXPECT_EQ(q.weight, fonts::FontWeight::Bold);
    EXPECT_EQ(q.stretch, fonts::FontStretch::Condensed);
}

TEST(MediaJson, ScreenCaptureTypes) {
    using system::types::ScreenCaptureType;
    // Variants without data are written as bare strings; unknown carries a string and so becomes a
    // one-key object.
    EXPECT_EQ(write(ScreenCaptureType::window()), R"("window")");
    EXPECT_EQ(write(ScreenCaptureType::unknown("monitor")), R"({"unknown":"monitor"})");
    // The value is empty for inputs that must fail, and then only the error text is compared.
    struct Case {
        const char* text;
        Mode mode;
        std::optional<ScreenCaptureType> value;
        const char* error;
    };
    // Index 2 selects window, but index 3 selects unknown, which needs a string that neither a
    // bare index nor a bare name supplies. An unlisted name such as "monitor" is not folded into
    // unknown; it has to be wrapped in the object form.
    const Case cases[] = {
        {R"({"unknown":"monitor"})", Mode::Direct, ScreenCaptureType::unknown("monitor"), ""},
        {R"("app")", Mode::Direct, ScreenCaptureType::app(), ""},
        {R"({"display":null})", Mode::Direct, ScreenCaptureType::display(), ""},
        {"2", Mode::Buffered, ScreenCaptureType::window(), ""},
        {R"("unknown")", Mode::Buffered, std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {"3", Mode::Buffered, std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"({"unknown":5})", Mode::Buffered, std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"app":"x"})", Mode::Buffered, std::nullopt, "invalid type: string \"x\", expected unit"},
        {R"("monitor")", Mode::Buffered, std::nullopt,
         "unknown variant `monitor`, expected one of `app`, `display`, `window`, `unknown`"},
    };
    for (const auto& c : cases) {
        ScreenCaptureType t;
        EXPECT_EQ(read_error<ScreenCaptureType>(c.text, c.mode, &t), c.error) << c.text;
        if (c.value) {
            EXPECT_EQ(t, *c.value) << c.text;
        }
    }
}

}  // namespace
