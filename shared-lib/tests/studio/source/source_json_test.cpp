/*
 * Pins the JSON form of a Source: the text the writer emits, the variations the reader accepts and
 * the wording of its errors. A text goes through the reader, directly or from a buffered value,
 * and on success is written again, so one string shows both what was understood and how it is
 * normalised. Fixtures in the writer's form must come back unchanged, whereas the accepted
 * variations come back in that form. The remaining tables pair a faulty text with its message and,
 * where the fault has a position, its column.
 */
#include "shared_lib/studio/source/source_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_outcome.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace shared_lib::studio::source;
using json_test::both;
using json_test::kBuffered;
using json_test::kDirect;
using json_test::ModeCase;
namespace json = shared_lib::json;

// The result is "ok " followed by the rewritten text, or the error message. Buffered reading is
// the default, so a test that depends on direct reading has to pass kDirect.
std::string outcome(std::string_view text, const json::ReadContext& ctx = kBuffered) {
    return json_test::outcome<Source>(text, ctx);
}

// Shared records as they are written.
const std::string kVideo = R"({"deviceName":"FaceTime HD","width":1280,"height":720,"framerate":29.97,"mute":false})";
// The framerate must be spelled 60.0. The writer gives whole floats a fraction, so 60 would be
// read but would not come back the same.
const std::string kVideoFull =
    R"({"deviceName":"/media/clip.mp4","width":3840,"height":2160,"framerate":60.0,"mute":true,"mutedByClientId":"c2"})";
// An empty mixer set is written as [] and not left out, unlike the muting client, which is absent
// here because it has no value.
const std::string kAudio =
    R"({"deviceName":"Mic","sampleRate":48000,"channels":1,"volume":1.0,"mute":false,"echoCancellation":true,)"
    R"("noiseSuppression":true,"autoGainControl":true,"mixers":[]})";
// The four mixers stand in the set's own order; listed in another order they would be read and
// then written back sorted. The escaped quotes in the device name check that strings are escaped
// in nested records too.
const std::string kAudioFull =
    R"({"deviceName":"Mic \"USB\"","sampleRate":44100,"channels":2,"volume":0.35,"mute":true,"mutedByClientId":"c9",)"
    R"("echoCancellation":false,"noiseSuppression":false,"autoGainControl":false,"mixers":["vod","streaming","twitch","monitor"]})";

// The kind is stored beside the text so that a tag mapped to the wrong type is caught, even if
// that type happened to write the same members.
struct Fixture {
    SourceKind kind;
    std::string text;
};

// One minimal and one full object per kind, exactly as the writer emits them.
std::vector<Fixture> fixtures() {
    // New entries must use the writer's form: tag first, members in declaration order, no spaces,
    // floats with a fraction. The limits are deliberate inputs: 4294967295 is the largest u32 and
    // 18446744073709551615 the largest u64, which would be rounded if it passed through a double.
    // "isExtra":false shows that a present false is kept apart from an absent member, and
    // 0.33333334 is the shortest text that gives back its f32. An unknown capture type becomes an
    // object because it carries a text; the named ones are plain strings.
    return {
        {SourceKind::Banner,
         R"({"type":"banner","id":"b1","key":"k1","content":"<b>Live</b>","width":1920,"height":80,"sortOrder":1048576,"bannerType":"banner"})"},
        {SourceKind::Banner,
         R"({"type":"banner","id":"b2","key":"k2","content":"","width":0,"height":4294967295,"sortOrder":0,"bannerType":"ticker"})"},
        {SourceKind::Browser,
         R"({"type":"browser","id":"w1","streamId":"s1","clientId":"c1","key":"k1","name":"Page","url":"https://example.com/a?b=1","video":)" +
             kVideo + "}"},
        {SourceKind::Browser,
         R"({"type":"browser","id":"w2","streamId":"","clientId":"","key":"k2","name":"Ünïcode ✓","url":"file:///tmp/x.html","audio":)" +
             kAudioFull + R"(,"video":)" + kVideoFull + R"(,"virtualBackground":{"type":"Blur"}})"},
        {SourceKind::Devices,
         R"({"type":"devices","id":"d1","key":"k1","name":"Cam","clientId":"c1","streamId":"s1"})"},
        {SourceKind::Devices,
         R"({"type":"devices","id":"d2","key":"k2","name":"Cam","clientId":"c1","streamId":"s1","isExtra":false,"audio":)" +
             kAudio + R"(,"video":)" + kVideo +
             R"(,"virtualBackground":{"type":"Image","path":"/bg/beach.png","backdrop":"GreenScreen","sensitivity":40},"error":"deviceRemovedError"})"},
        {SourceKind::Devices,
         R"({"type":"devices","id":"d3","key":"k3","name":"Cam","clientId":"c1","streamId":"s1","isExtra":true,"virtualBackground":{"type":"Image","path":"p.png"}})"},
        {SourceKind::File,
         R"({"type":"file","id":"f1","streamId":"s1","clientId":"c1","key":"k1","name":"Clip","playbackState":"stopped","looping":false,"durationMs":0,"restartWhenShown":false,"hideWhenDone":false})"},
        {SourceKind::File,
         R"({"type":"file","id":"f2","streamId":"s1","clientId":"c1","key":"k1","name":"Clip","playbackState":"paused","looping":true,"durationMs":18446744073709551615,"audio":)" +
             kAudio + R"(,"video":)" + kVideoFull + R"(,"restartWhenShown":true,"hideWhenDone":true})"},
        {SourceKind::Group, R"({"type":"group","id":"g1","key":"k1","name":"Group","width":640,"height":360})"},
        {SourceKind::Image,
         R"({"type":"image","id":"i1","key":"k1","name":"Logo","url":"https://cdn.example.com/logo.png","width":4294967295,"height":0})"},
        {SourceKind::Layout, R"({"type":"layout","id":"l1","key":"k1","name":"solo","width":1920,"height":1080})"},
        {SourceKind::Layout,
         R"({"type":"layout","id":"l2","key":"k1","name":"spotlightRight","width":1280,"height":720})"},
        {SourceKind::Placeholder,
         R"({"type":"placeholder","id":"p1","key":"k1","name":"Guest","linkId":"src1","assigned":false})"},
        {SourceKind::Placeholder,
         R"({"type":"placeholder","id":"p2","key":"k1","name":"Guest","headline":"CEO, Example Inc.","linkId":"","assigned":true})"},
        {SourceKind::Scene,
         R"({"type":"scene","id":"sc1","key":"k1","name":"Dynamic Scene","dynamic":true,"width":1920,"height":1080,"sortOrder":3145728})"},
        {SourceKind::Screen,
         R"({"type":"screen","id":"sr1","clientId":"c1","streamId":"s1","key":"k1","captureId":"0","captureType":"display","name":"Screen","showCursor":true,"hideCurrentApp":false,"video":)" +
             kVideo + "}"},
        {SourceKind::Screen,
         R"({"type":"screen","id":"sr2","clientId":"c1","streamId":"s1","key":"k1","captureId":"tab-7","captureType":{"unknown":"tab"},"name":"Tab","showCursor":false,"hideCurrentApp":true,"audio":)" +
             kAudioFull + R"(,"video":)" + kVideo + "}"},
        {SourceKind::Shape,
         R"({"type":"shape","id":"sh1","key":"k1","name":"Box","color":[1.0,0.5,0.0,1.0],"width":100,"height":50,"shapeType":"rectangle"})"},
        {SourceKind::Shape,
         R"({"type":"shape","id":"sh2","key":"k1","name":"Dot","color":[1.5,-0.25,0.1,0.33333334],"width":8,"height":8,"shapeType":"circle"})"},
        {SourceKind::Text,
         R"({"type":"text","id":"t1","key":"k1","name":"Title","text":"Hello\tworld\n\"quoted\" \\ \u0001","fontQuery":{"familyName":"Inter","weight":"bold","style":"italic","stretch":"semi-condensed"},"fontSize":48.0,"fontColor":[0.1,0.2,0.3,1.0],"width":300,"height":60})"},
        {SourceKind::Text,
         R"({"type":"text","id":"t2","key":"k1","name":"","text":"","fontQuery":{"familyName":"","weight":"100","style":"normal","stretch":"normal"},"fontSize":12.5,"fontColor":[0.0,0.0,0.0,0.0],"width":0,"height":0})"},
    };
}

TEST(SourceJson, EveryKindWritesBackByteForByte) {
    for (const auto& f : fixtures()) {
        // The direct reader works on the text as it arrives and the buffered one on a value held
        // in memory. Their results must agree here, so neither path can drift from the other.
        for (const auto* ctx : {&kDirect, &kBuffered}) {
            auto source = json::from_text<Source>(f.text, *ctx);
            // The lines below dereference the source, so a failed read has to end the test here;
            // the text is printed to show which fixture it was.
            ASSERT_TRUE(source) << f.text << "\n" << source.error().text();
            // The kind is checked separately because equal text alone does not say which type
            // holds the members.
            EXPECT_EQ(source->kind(), f.kind) << f.text;
            EXPECT_EQ(json::to_text(*source).value(), f.text);
        }
    }
}

TEST(SourceJson, TheTagMayStandAnywhere) {
    // With the tag last, the reader has to hold six members before it knows which type they belong
    // to. Direct mode is used because there the members arrive ahead of the tag.
    EXPECT_EQ(outcome(R"({"id":"i1","key":"k","name":"n","url":"u","width":1,"height":2,"type":"image"})", kDirect),
              R"(ok {"type":"image","id":"i1","key":"k","name":"n","url":"u","width":1,"height":2})");
    // The order of the input is not remembered: height comes first here and last in the output,
    // since writing follows the declaration.
    EXPECT_EQ(outcome(R"({"height":360,"name":"G","type":"group","id":"g","width":640,"key":"k"})", kDirect),
              R"(ok {"type":"group","id":"g","key":"k","name":"G","width":640,"height":360})");
    // Members a kind does not name are skipped whatever they hold, and not written back.
    EXPECT_EQ(
        outcome(R"({"type":"shape","cornerRadius":{"x":[1,2]},"id":"s","key":"k","name":"n","color":[0,0,0,1],)"
                R"("width":1,"height":1,"shapeType":"circle","Width":"x","createdAt":5})"),
        R"(ok {"type":"shape","id":"s","key":"k","name":"n","color":[0.0,0.0,0.0,1.0],"width":1,"height":1,"shapeType":"circle"})");
}

TEST(SourceJson, PositionalForms) {
    // The first element is the tag and the rest are members in declaration order, with null
    // holding the place of an absent optional. Lengths are counted without the tag:
    // ["group","g","k","G",640] has five elements and is reported as length 4. Too few and too
    // many elements have different wording, "struct GroupSource with 5 elements" against "5
    // elements in sequence". Elements are read in turn, so an inner fault comes first: the devices
    // array ending in a five-element video is itself two short, yet the message is about the
    // video.
    const std::vector<ModeCase> cases = {
        both(R"(["group","g","k","G",640,360])",
             R"(ok {"type":"group","id":"g","key":"k","name":"G","width":640,"height":360})"),
        both(R"([5,"g","k","G",640,360])",
             R"(ok {"type":"group","id":"g","key":"k","name":"G","width":640,"height":360})"),
        both(R"(["group","g","k","G",640])", "invalid length 4, expected struct GroupSource with 5 elements"),
        both(R"(["group","g","k","G",640,360,1])", "invalid length 6, expected 5 elements in sequence"),
        both(R"(["placeholder","p","k","n",null,"l",true])",
             R"(ok {"type":"placeholder","id":"p","key":"k","name":"n","linkId":"l","assigned":true})"),
        both(
            R"(["banner","b","k","c",1,2,3,"ticker"])",
            R"(ok {"type":"banner","id":"b","key":"k","content":"c","width":1,"height":2,"sortOrder":3,"bannerType":"ticker"})"),
        both(
            R"(["devices","d","k","n","c","s",null,null,["cam",1,2,30,false,null],["Blur"],null])",
            R"(ok {"type":"devices","id":"d","key":"k","name":"n","clientId":"c","streamId":"s","video":{"deviceName":"cam","width":1,"height":2,"framerate":30.0,"mute":false},"virtualBackground":{"type":"Blur"}})"),
        both(
            R"(["devices","d","k","n","c","s",null,null,null,["Image","p",null,7],null])",
            R"(ok {"type":"devices","id":"d","key":"k","name":"n","clientId":"c","streamId":"s","virtualBackground":{"type":"Image","path":"p","sensitivity":7}})"),
        both(R"(["devices","d","k","n","c","s",null,null,null,["Blur","x"],null])",
             "invalid length 1, expected 0 elements in sequence"),
        both(R"(["devices","d","k","n","c","s",null,null,null,["Image","p"],null])",
             "invalid length 1, expected struct variant VirtualBackgroundData::Image with 3 elements"),
        both(R"(["devices","d","k","n","c","s",null,null,["cam",1,2,30,false]])",
             "invalid length 5, expected struct VideoSourceData with 6 elements"),
        both(R"(["devices","d","k","n","c","s",null,["m",1,1,1,false,null,true,true,true]])",
             "invalid length 9, expected struct AudioSourceData with 10 elements"),
        both(
            R"(["file","f","s","c","k","n","paused",false,5,null,null,false,true])",
            R"(ok {"type":"file","id":"f","streamId":"s","clientId":"c","key":"k","name":"n","playbackState":"paused","looping":false,"durationMs":5,"restartWhenShown":false,"hideWhenDone":true})"),
        both(R"(["file","f","s","c","k","n","paused",false,5,null,null,false])",
             "invalid length 11, expected struct FileSource with 12 elements"),
        both(R"(["file","f","s","c","k","n","paused",false,5,null,null,false,true,1])",
             "invalid length 13, expected 12 elements in sequence"),
        both(R"(["file","f","s","c","k","n","paused",null,5,null,null,false,true])",
             "invalid type: unit value, expected a boolean"),
        both(R"(["screen","s","c","st","k","0","window","n",true,false])",
             "invalid length 9, expected struct ScreenSource with 11 elements"),
        both(R"(["browser","w","s","c","k","n","u"])",
             "invalid length 6, expected struct BrowserSource with 9 elements"),
        both(R"(["comment","c","k",["a","A",null]])",
             "invalid length 3, expected struct CommentSource with 12 elements"),
        both(R"(["text","t","k","n","x",["Inter","bold","normal","normal"],12,[1,1,1,1],3])",
             "invalid length 8, expected struct TextSource with 9 elements"),
        both(R"(["shape","s","k","n",[1,1,1,1],1,1])", "invalid length 6, expected struct ShapeSource with 7 elements"),
        both(R"(["image","i","k","n","u",1])", "invalid length 5, expected struct ImageSource with 6 elements"),
        both(R"(["layout","l","k","solo",1])", "invalid length 4, expected struct LayoutSource with 5 elements"),
        both(R"(["scene","s","k","n",true,1,1])", "invalid length 6, expected struct SceneSource with 7 elements"),
        both(R"(["placeholder","p","k","n",null,"l"])",
             "invalid length 5, expected struct PlaceholderSource with 6 elements"),
        both(R"(["banner","b","k","c",1,2,3])", "invalid length 6, expected struct BannerSource with 7 elements"),
    };
    // Tag indexes are taken from held values only.
    for (const auto& c : cases) {
        // Held values accept the whole table, including the case whose tag is a number.
        EXPECT_EQ(outcome(c.text, kBuffered), c.buffered) << c.text;
        // The index 5 stands for group in a held value. Direct text refuses it, as the envelope
        // test shows, so this case is left out of the direct run.
        if (c.text.starts_with("[5,")) continue;
        EXPECT_EQ(outcome(c.text, kDirect), c.direct) << c.text;
    }
}

// The order is that of the variant indexes as well, counted from 0: banner is 0, group is 5 and
// text is 12. A new kind placed in the middle would shift the indexes after it.
constexpr const char* kAllTags =
    "expected one of `banner`, `browser`, `comment`, `devices`, `file`, `group`, `image`, `layout`, `placeholder`, "
    "`scene`, `screen`, `shape`, `text`";

// The envelope is the tag together with the object or array around it. Its faults are found while
// the outer text is still being read, so they have a column, unlike faults in the members.
TEST(SourceJson, EnvelopeFaults) {
    // The third argument is the column of the fault. A missing tag is known only at the closing
    // brace, column 10 of {"id":"a"}, and a repeated one at the end of the second key, column 22.
    // A wrong literal or number is reported after it has been read, so null ends in column 12, but
    // an array is refused before its bracket is taken, in column 8. In {"id":5,"type":"nope"} the
    // id has the wrong type too, and still the tag's fault is the one reported.
    json_test::expect_outcomes<Source>({
        both(R"({"id":"a"})", "missing field `type`", "10"),
        both("[]", "missing field `type`", "2"),
        both(R"({"type":"group","type":"group"})", "duplicate field `type`", "22"),
        both(R"({"type":"Image"})", std::string("unknown variant `Image`, ") + kAllTags, "15"),
        both(R"({"type":"Banner","id":"b"})", std::string("unknown variant `Banner`, ") + kAllTags, "16"),
        both(R"({"type":null})", "invalid type: unit value, expected variant identifier", "12"),
        both(R"({"type":true})", "invalid type: boolean `true`, expected variant identifier", "12"),
        both(R"({"type":2.0})", "invalid type: floating point `2.0`, expected variant identifier", "11"),
        both(R"({"type":["group"]})", "invalid type: sequence, expected variant identifier", "8"),
        both(R"("group")", "invalid type: string \"group\", expected internally tagged enum Source", "7"),
        both("null", "invalid type: unit value, expected internally tagged enum Source", "4"),
        // The tag is found before any member is read.
        both(R"({"id":5,"type":"nope"})", std::string("unknown variant `nope`, ") + kAllTags, "21"),
    });
    // A variant index is a held value's form; text read directly names kinds only.
    EXPECT_EQ(outcome(R"({"type":13})"), "invalid value: integer `13`, expected variant index 0 <= i < 13");
    // Index 6 is the seventh name in the list, image, and the written text uses the name. The 13
    // tried above is the first number past the end.
    EXPECT_EQ(outcome(R"({"type":6,"id":"i","key":"k","name":"n","url":"u","width":1,"height":1})"),
              R"(ok {"type":"image","id":"i","key":"k","name":"n","url":"u","width":1,"height":1})");
    // The same index is refused in direct text at column 9, where the digit stands. Both outcomes
    // are pinned so that a change to one mode cannot slip into the other.
    EXPECT_EQ(outcome(R"({"type":6})", kDirect),
              "invalid type: integer `6`, expected variant identifier at line 1 column 9");
}

// Faults inside a kind's members: the content is held, so both modes word
// them alike and without position. The first fault met wins.
TEST(SourceJson, MemberFaultsAndTheirOrder) {
    // Values are checked as they are met, and missing members only at the end, so most cases can
    // leave out everything but the faulty member: {"type":"group","width":-1} complains of the -1,
    // not of the absent id. When several are missing, the first in declaration order is named; a
    // scene without width and sortOrder reports width. A number with a fraction or exponent counts
    // as floating point even if whole, so 3e1 is refused as 30.0. 4294967296 is one above the u32
    // limit, and 18446744073709551616, one above the u64 limit, has already become a rounded
    // double when it is refused.
    json_test::expect_outcomes<Source>({
        // Missing: the first required member in declaration order.
        both(R"({"type":"scene","id":"s","key":"k","name":"n","dynamic":true,"height":1})", "missing field `width`"),
        both(R"({"type":"scene","id":"s","key":"k","name":"n","dynamic":true})", "missing field `width`"),
        both(R"({"type":"scene","id":"s","key":"k","name":"n","width":1,"height":1,"sortOrder":1})",
             "missing field `dynamic`"),
        both(
            R"({"type":"file","id":"f","streamId":"s","clientId":"c","key":"k","name":"n","playbackState":"playing","durationMs":1,"restartWhenShown":true})",
            "missing field `looping`"),
        both(R"({"type":"placeholder","id":"p","key":"k","name":"n","linkId":"l"})", "missing field `assigned`"),
        both(R"({"type":"placeholder","id":"p","key":"k","name":"n","assigned":true})", "missing field `linkId`"),
        both(R"({"type":"browser","id":"w","streamId":"s","clientId":"c","key":"k","name":"n","video":)" + kVideo + "}",
             "missing field `url`"),
        both(
            R"({"type":"screen","id":"s","clientId":"c","streamId":"s","key":"k","captureId":"1","captureType":"app","name":"n","showCursor":true,"hideCurrentApp":true})",
            "missing field `video`"),
        // A key in another letter case is not the member.
        both(R"({"type":"group","id":"g","key":"k","name":"n","Width":1,"height":1})", "missing field `width`"),
        // Repeated members fail at once, even with equal values, before a later missing one.
        both(R"({"type":"group","width":1,"width":1})", "duplicate field `width`"),
        both(R"({"type":"browser","url":"u","url":"u"})", "duplicate field `url`"),
        // A wrong value fails where it stands, before duplicates and missing members after it.
        both(R"({"type":"group","id":5,"id":"x"})", "invalid type: integer `5`, expected a string"),
        both(R"({"type":"group","id":null})", "invalid type: unit value, expected a string"),
        both(
            R"({"type":"screen","id":"s","clientId":"c","streamId":"s","key":"k","captureId":"1","captureType":"app","name":"n","showCursor":true,"hideCurrentApp":true,"video":null})",
            "invalid type: unit value, expected struct VideoSourceData"),
        both(R"({"type":"scene","dynamic":"yes"})", "invalid type: string \"yes\", expected a boolean"),
        // Unsigned 32-bit members.
        both(R"({"type":"group","width":1920.0})", "invalid type: floating point `1920.0`, expected u32"),
        both(R"({"type":"group","width":3e1})", "invalid type: floating point `30.0`, expected u32"),
        both(R"({"type":"group","width":30.5})", "invalid type: floating point `30.5`, expected u32"),
        both(R"({"type":"group","width":-1})", "invalid value: integer `-1`, expected u32"),
        both(R"({"type":"group","width":4294967296})", "invalid value: integer `4294967296`, expected u32"),
        both(R"({"type":"group","width":"1"})", "invalid type: string \"1\", expected u32"),
        // Unsigned 64-bit duration.
        both(R"({"type":"file","durationMs":-1})", "invalid value: integer `-1`, expected u64"),
        both(R"({"type":"file","durationMs":1.5})", "invalid type: floating point `1.5`, expected u64"),
        both(R"({"type":"file","durationMs":"1000"})", "invalid type: string \"1000\", expected u64"),
        both(R"({"type":"file","durationMs":18446744073709551616})",
             "invalid type: floating point `18446744073709552000.0`, expected u64"),
        // Enumerations.
        both(R"({"type":"file","playbackState":"Playing"})",
             "unknown variant `Playing`, expected one of `playing`, `stopped`, `paused`"),
        both(R"({"type":"shape","shapeType":"square"})", "unknown variant `square`, expected `rectangle` or `circle`"),
        both(R"({"type":"shape","shapeType":"Circle"})", "unknown variant `Circle`, expected `rectangle` or `circle`"),
        both(R"({"type":"banner","bannerType":"Ticker"})", "unknown variant `Ticker`, expected `banner` or `ticker`"),
        both(R"({"type":"layout","name":"grid"})",
             "unknown variant `grid`, expected one of `solo`, `soloMargin`, `group`, `cropped`, `cinema`, `newsLeft`, "
             "`newsRight`, `screenLeft`, `screenRight`, `spotlightLeft`, `spotlightRight`, `pipTop`, `pipBottom`"),
        both(R"({"type":"layout","name":"Solo"})",
             "unknown variant `Solo`, expected one of `solo`, `soloMargin`, `group`, `cropped`, `cinema`, `newsLeft`, "
             "`newsRight`, `screenLeft`, `screenRight`, `spotlightLeft`, `spotlightRight`, `pipTop`, `pipBottom`"),
        both(R"({"type":"devices","error":"DeviceRemovedError"})",
             "unknown variant `DeviceRemovedError`, expected `deviceRemovedError`"),
        both(R"({"type":"file","playbackState":{"paused":null,"playing":null}})",
             "invalid value: map, expected map with a single key"),
        both(R"({"type":"file","playbackState":1})", "invalid type: integer `1`, expected string or map"),
        both(R"({"type":"file","playbackState":{"paused":1}})", "invalid type: integer `1`, expected unit"),
        // Colours.
        both(R"({"type":"shape","color":[1,0,0]})", "invalid length 3, expected an array of length 4"),
        both(R"({"type":"shape","color":[1,0,0,1,0]})", "invalid length 5, expected 4 elements in sequence"),
        both(R"({"type":"shape","color":"#ff0000"})",
             "invalid type: string \"#ff0000\", expected an array of length 4"),
        both(R"({"type":"text","fontColor":[1,0,"0",1]})", "invalid type: string \"0\", expected f32"),
        both(R"({"type":"text","fontSize":"12"})", "invalid type: string \"12\", expected f32"),
        // Nested records.
        both(R"({"type":"devices","video":{"deviceName":"c","width":1,"height":1,"mute":false}})",
             "missing field `framerate`"),
        both(R"({"type":"devices","audio":{"deviceName":"m","sampleRate":1,"channels":1,"volume":1,"mute":false,)"
             R"("echoCancellation":true,"noiseSuppression":true,"autoGainControl":true}})",
             "missing field `mixers`"),
        both(R"({"type":"devices","audio":{"mixers":["vod","Vod"]}})",
             "unknown variant `Vod`, expected one of `vod`, `streaming`, `twitch`, `monitor`"),
        both(R"({"type":"devices","audio":{"mixers":null}})", "invalid type: unit value, expected a sequence"),
        both(R"({"type":"devices","virtualBackground":{"type":"Image"}})", "missing field `path`"),
        both(R"({"type":"devices","virtualBackground":{"type":"blur"}})",
             "unknown variant `blur`, expected `Blur` or `Image`"),
        both(R"({"type":"devices","virtualBackground":{"path":"p"}})", "missing field `type`"),
        both(R"({"type":"devices","virtualBackground":"Blur"})",
             "invalid type: string \"Blur\", expected internally tagged enum VirtualBackgroundData"),
        both(R"({"type":"devices","virtualBackground":{"type":"Image","path":"p","backdrop":"greenScreen"}})",
             "unknown variant `greenScreen`, expected `GreenScreen` or `BlueScreen`"),
        both(R"({"type":"text","fontQuery":{"familyName":"Inter","weight":"normal","style":"normal"}})",
             "missing field `stretch`"),
        both(R"({"type":"screen","captureType":"unknown"})", "invalid type: unit variant, expected newtype variant"),
    });
}

// These inputs are valid but not in the writer's form. The first write normalises them, so
// comparing the output with the input, as the fixture test does, would fail for nearly all of
// them.
TEST(SourceJson, ValueFormsThatReadAndWriteBackChanged) {
    // The object is left open on purpose: a case appends its members and the closing brace, and
    // devices + "}" is the smallest complete source.
    const std::string devices = R"({"type":"devices","id":"d","key":"k","name":"n","clientId":"c","streamId":"s")";
    // A case states the accepted text and the form expected after one read and one write.
    struct Case {
        std::string text;
        std::string written;
    };
    // Two rules explain most entries. What equals absence or is unknown disappears: null
    // optionals, members beside a Blur tag, and a width on a devices source, even with a nested
    // object in it. What has several spellings is reduced to one: {"paused":null} becomes
    // "paused", 30 becomes 30.0, and the mixers ["monitor","vod","vod"] become ["vod","monitor"].
    // Tags given by index are written as names, so a background of type 1 comes back as Image and
    // a source of type 2 as comment.
    const std::vector<Case> cases = {
        // Null optionals read as absent and never come back out.
        {devices + R"(,"isExtra":null,"audio":null,"video":null,"virtualBackground":null,"error":null})",
         devices + "}"},
        {R"({"type":"placeholder","id":"p","key":"k","name":"n","headline":null,"linkId":"l","assigned":false})",
         R"({"type":"placeholder","id":"p","key":"k","name":"n","linkId":"l","assigned":false})"},
        // An enumeration given as its single-key object.
        {devices + R"(,"error":{"deviceRemovedError":null}})", devices + R"(,"error":"deviceRemovedError"})"},
        {devices + R"(,"error":{"deviceRemovedError":{}}})", devices + R"(,"error":"deviceRemovedError"})"},
        // A mixer set holds each mixer once, in its own order.
        {devices +
             R"(,"audio":{"deviceName":"m","sampleRate":1,"channels":1,"volume":2,"mute":false,"echoCancellation":true,)"
             R"("noiseSuppression":true,"autoGainControl":true,"mixers":["monitor","vod","vod"]}})",
         devices +
             R"(,"audio":{"deviceName":"m","sampleRate":1,"channels":1,"volume":2.0,"mute":false,"echoCancellation":true,)"
             R"("noiseSuppression":true,"autoGainControl":true,"mixers":["vod","monitor"]}})"},
        // Whole numbers are read into floats and written with their fraction.
        {devices +
             R"(,"video":{"deviceName":"c","width":1,"height":1,"framerate":30,"mute":false,"mutedByClientId":null}})",
         devices + R"(,"video":{"deviceName":"c","width":1,"height":1,"framerate":30.0,"mute":false}})"},
        {R"({"type":"shape","id":"s","key":"k","name":"n","color":[1,0,0,1],"width":1,"height":1,"shapeType":"circle"})",
         R"({"type":"shape","id":"s","key":"k","name":"n","color":[1.0,0.0,0.0,1.0],"width":1,"height":1,"shapeType":"circle"})"},
        {R"({"type":"text","id":"t","key":"k","name":"n","text":"x","fontQuery":{"familyName":"Inter","weight":"normal","style":"normal","stretch":"normal"},"fontSize":48,"fontColor":[1,1,1,1],"width":1,"height":1})",
         R"({"type":"text","id":"t","key":"k","name":"n","text":"x","fontQuery":{"familyName":"Inter","weight":"normal","style":"normal","stretch":"normal"},"fontSize":48.0,"fontColor":[1.0,1.0,1.0,1.0],"width":1,"height":1})"},
        // A blur holds nothing: members beside its tag are dropped.
        {devices + R"(,"virtualBackground":{"path":"x","type":"Blur"}})",
         devices + R"(,"virtualBackground":{"type":"Blur"}})"},
        {devices + R"(,"virtualBackground":{"sensitivity":null,"type":"Image","path":"x","backdrop":null}})",
         devices + R"(,"virtualBackground":{"type":"Image","path":"x"}})"},
        {devices + R"(,"virtualBackground":{"type":1,"path":"x","backdrop":{"BlueScreen":null},"sensitivity":0}})",
         devices + R"(,"virtualBackground":{"type":"Image","path":"x","backdrop":"BlueScreen","sensitivity":0}})"},
        {R"({"type":"file","id":"f","streamId":"s","clientId":"c","key":"k","name":"n","playbackState":{"paused":null},"looping":false,"durationMs":1,"restartWhenShown":false,"hideWhenDone":false})",
         R"({"type":"file","id":"f","streamId":"s","clientId":"c","key":"k","name":"n","playbackState":"paused","looping":false,"durationMs":1,"restartWhenShown":false,"hideWhenDone":false})"},
        // Members the kind does not name, whatever they hold.
        {devices + R"(,"width":{"a":[1,{"b":null}]},"height":-1})", devices + "}"},
        // A held value may name its kind by position.
        {R"({"type":2,"id":"c","key":"k","author":{"id":"a","name":"n"},"commentId":"m","commentType":"text","fragments":[],"platform":"youtube","width":1,"height":1})",
         R"({"type":"comment","id":"c","key":"k","author":{"id":"a","name":"n"},"commentId":"m","commentType":"text","fragments":[],"platform":"youtube","width":1,"height":1})"},
        {R"({"type":"layout","id":"l","key":"k","name":"group","width":1,"height":1})",
         R"({"type":"layout","id":"l","key":"k","name":"group","width":1,"height":1})"},
    };
    // Buffered reading is needed because some cases give a tag as a number, which direct text does
    // not accept.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), "ok " + c.written) << c.text;
}

TEST(SourceJson, FloatsAndColoursAreNotRangeChecked) {
    // 1.5 and -0.25 are outside the usual 0 to 1 range of a colour component and must reach the
    // source unclamped. A reader that limited them would silently alter stored colours.
    auto shape = json::from_text<Source>(
        R"({"type":"shape","id":"s","key":"k","name":"n","color":[1.5,-0.25,0,1],"width":1,"height":1,"shapeType":"circle"})");
    ASSERT_TRUE(shape);
    // Exact comparison works because these four numbers have exact binary forms; a component such
    // as 0.1 would have to be compared with its f32 value.
    EXPECT_EQ(shape->as<ShapeSource>()->color, (std::array<float, 4>{1.5f, -0.25f, 0.0f, 1.0f}));
    // f32 members take the nearest float.
    auto text = json::from_text<Source>(
        R"({"type":"text","id":"t","key":"k","name":"n","text":"x","fontQuery":{"familyName":"I","weight":"normal","style":"normal","stretch":"normal"},)"
        R"("fontSize":0.1000000001,"fontColor":[0,0,0,1],"width":1,"height":1})");
    ASSERT_TRUE(text);
    // Floats near 0.1 are about 7e-9 apart, so 0.1000000001 lies closest to the same f32 as 0.1.
    // The extra digits are rounded away and are not treated as a fault.
    EXPECT_EQ(text->as<TextSource>()->font_size, 0.1f);
}

// The fixtures contain just two arrangements, so this loop covers the names that they leave out.
TEST(SourceJson, LayoutNamesRoundTrip) {
    // The bound is the number of arrangements, which must be numbered from 0 without gaps. One
    // added at the end is not tested until the bound is raised.
    for (std::size_t i = 0; i < 13; ++i) {
        // The name is the arrangement itself and not free text, so the id, key and size can be
        // fixed while it varies.
        Source layout(LayoutSource{"l", "k", static_cast<LayoutName>(i), 1, 1});
        auto back = json::from_text<Source>(json::to_text(layout).value());
        ASSERT_TRUE(back);
        // The enumerators are compared, not the texts, so two arrangements sharing one spelling
        // would be noticed when the later one is read back as the earlier.
        EXPECT_EQ(back->as<LayoutSource>()->name, static_cast<LayoutName>(i));
    }
}

// The page counts as local because of its content, not its owner, so losing or altering a member
// such as the name or key on the way through JSON could make it remote.
TEST(SourceJson, LowerThirdPageRoundTripsAndStaysLocal) {
    auto text = json::to_text(Source(lower_third())).value();
    auto back = json::from_text<Source>(text);
    ASSERT_TRUE(back);
    // The comparison builds a second page, so it also requires lower_third() to return equal
    // values on repeated calls.
    EXPECT_EQ(*back->as<BrowserSource>(), lower_third());
    // The id passed in is an arbitrary one. A browser source judged by its client id would be
    // remote to it, so false shows that the page was recognised after reading.
    EXPECT_FALSE(back->is_remote("someone"));
}

}  // namespace
