/*
 * Pins the JSON form of comment sources, from whole comments down to badges, fragments and authors
 * read alone. Texts are glued together from a shared head and tail, parsed in direct or buffered
 * mode, written out again and compared as strings, so an outcome is either "ok" with the rewritten
 * text or the exact error. The cases cover three concerns: canonical text must come back
 * unchanged, looser input must be normalised, and bad input must fail with a fixed message. The
 * creation time is tested separately because it is set by reading and does not appear in the text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/json_outcome.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/studio/source/source_json.hpp"

namespace {

using namespace shared_lib::studio::source;
using json_test::both;
using json_test::kBuffered;
using json_test::kDirect;
namespace json = shared_lib::json;

// Leaves the object open after the author, so whatever follows must begin with a comma and finally
// close the brace.
const std::string kHead = R"({"type":"comment","id":"c1","key":"k1","author":{"id":"a1","name":"Viewer"})";
// Starts with a comma and closes the object, so it fits directly after any complete member.
const std::string kTail = R"(,"platform":"youtube","width":400,"height":120})";
// Built from the two strings above, which must stay defined before it: within one file such
// constants are initialised in order of declaration.
const std::string kMinimal =
    kHead + R"(,"commentId":"m1","commentType":"text","fragments":[{"type":"text","text":"Hi"}])" + kTail;

// A comment around the given fragments.
std::string with_fragments(const std::string& fragments) {
    // The argument is pasted in as raw JSON, which lets the fault cases pass null or malformed
    // fragments as easily as a proper list.
    return kHead + R"(,"commentId":"m1","commentType":"text","fragments":)" + fragments + kTail;
}

// Members are listed in the order the writer uses, since any other order would come back changed.
// The texts run from no optional members to all of them, and show that an explicit false and an
// empty badge list are written rather than dropped. The height 4294967295 is the largest value 32
// unsigned bits can hold.
TEST(CommentJson, WritesBackByteForByte) {
    const std::vector<std::string> texts = {
        kMinimal,
        R"({"type":"comment","id":"c2","key":"k2","author":{"id":"a1","name":"Viewer","picture":"https://img.example/a.png"},)"
        R"("badges":[{"url":"https://img.example/mod.png","alt":"Moderator","side":"left"},{"url":"","alt":"","side":"right"}],)"
        R"("commentId":"m2","commentType":"superChat","fragments":[{"type":"text","text":"Hi \"all\"\n"},)"
        R"({"type":"emote","url":"https://e.example/1.png","alt":":wave:","animated":true},)"
        R"({"type":"sticker","url":"https://s.example/1.gif","alt":"sticker"}],"isExampleComment":false,"platform":"twitch",)"
        R"("specialEventDetails":{"backgroundColor":"#ff0000","backgroundColorSecondary":"#00ff00","extraText":"$5.00","isTextWhite":true},)"
        R"("width":0,"height":4294967295})",
        kHead + R"(,"badges":[],"commentId":"","commentType":"memberMilestone","fragments":[],"platform":"customrtmp",)"
                R"("specialEventDetails":{"backgroundColor":"","backgroundColorSecondary":""},"width":1,"height":1})",
    };
    for (const auto& text : texts) {
        // Both modes must agree on canonical text; they take separate contexts and could otherwise
        // drift apart unnoticed.
        for (const auto* ctx : {&kDirect, &kBuffered}) {
            EXPECT_EQ(json_test::outcome<Source>(text, *ctx), "ok " + text);
        }
    }
    // Every comment type and platform.
    for (auto type : {"memberMilestone", "membershipGift", "newMember", "superChat", "superSticker", "text"}) {
        // Six types by six platforms gives 36 combinations, so each spelling is checked in reading
        // and in writing.
        for (auto platform : {"customrtmp", "facebook", "linkedin", "twitch", "xtwitter", "youtube"}) {
            std::string text = kHead + R"(,"commentId":"m","commentType":")" + type +
                               R"(","fragments":[],"platform":")" + platform + R"(","width":1,"height":1})";
            EXPECT_EQ(json_test::outcome<Source>(text, kBuffered), "ok " + text);
        }
    }
}

// Here input and output differ on purpose. An unknown member such as createdAt is ignored, members
// may come in any order, and a platform may be a one-key map. Positional arrays turn into objects:
// ["#1","#2",null,false] fills the two colours, skips the extra text because of its null, and sets
// isTextWhite. In a positional fragment the first element is the tag, by name or index, so [0,"c"]
// is a text fragment.
TEST(CommentJson, OptionalMembersAndAlternativeForms) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        // Absent and null optionals are absent; an empty badge list is kept.
        {kHead + R"(,"badges":null,"commentId":"m1","commentType":"text","fragments":[],"isExampleComment":null,)"
                 R"("platform":"youtube","specialEventDetails":null,"width":400,"height":120,"createdAt":12345})",
         kHead +
             R"(,"commentId":"m1","commentType":"text","fragments":[],"platform":"youtube","width":400,"height":120})"},
        {R"({"type":"comment","id":"c1","key":"k1","author":{"picture":null,"name":"Viewer","id":"a1"},"commentId":"m1",)"
         R"("commentType":"text","fragments":[],"platform":{"twitch":null},"width":400,"height":120})",
         kHead +
             R"(,"commentId":"m1","commentType":"text","fragments":[],"platform":"twitch","width":400,"height":120})"},
        // Fragments: tag anywhere, extra members dropped, null "animated" absent, positional forms.
        {with_fragments(
             R"([{"text":"a","type":"text","url":"u","alt":"x"},{"type":"emote","url":"u","alt":"a","animated":null},)"
             R"(["sticker","u","a",false],["text","b"],[0,"c"]])"),
         with_fragments(
             R"([{"type":"text","text":"a"},{"type":"emote","url":"u","alt":"a"},)"
             R"({"type":"sticker","url":"u","alt":"a","animated":false},{"type":"text","text":"b"},{"type":"text","text":"c"}])")},
        // Positional nested records.
        {R"({"type":"comment","id":"c1","key":"k1","author":["a1","Viewer",null],"badges":[["u","a","right"]],"commentId":"m1",)"
         R"("commentType":"text","fragments":[],"platform":"youtube","specialEventDetails":["#1","#2",null,false],"width":400,"height":120})",
         kHead +
             R"(,"badges":[{"url":"u","alt":"a","side":"right"}],"commentId":"m1","commentType":"text","fragments":[],)"
             R"("platform":"youtube","specialEventDetails":{"backgroundColor":"#1","backgroundColorSecondary":"#2","isTextWhite":false},"width":400,"height":120})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_test::outcome<Source>(c.text, kBuffered), "ok " + c.written) << c.text;
}

// Bad values are reported as soon as they are met, ahead of members that are missing altogether.
// That is why many cases here are incomplete comments that still expect an error about one value:
// "SuperChat" is refused although fragments, width and height are absent too.
TEST(CommentJson, Faults) {
    // Fills the members between the head and the platform, so the cases that use it can leave out
    // just the last ones.
    const std::string body = R"(,"commentId":"m1","commentType":"text","fragments":[])";
    // Lengths in the messages do not count the tag. The positional comment has twelve elements
    // including "comment" and is reported as length 11 of 12; ["text"] is reported as length 0.
    // When several members are missing, the one declared first is named, so width comes before
    // height.
    json_test::expect_outcomes<Source>({
        // Required members in declaration order.
        both(kHead + R"(,"commentId":"m","platform":"youtube","width":1,"height":1})", "missing field `commentType`"),
        both(kHead + body + R"(,"platform":"youtube"})", "missing field `width`"),
        both(kHead + body + R"(,"platform":"youtube","width":1})", "missing field `height`"),
        both(R"({"type":"comment","id":"c","key":"k"})", "missing field `author`"),
        both(R"({"type":"comment","author":{"name":"n"}})", "missing field `id`"),
        both(R"(["comment","c","k",["a","n",null],null,"m","text",[],null,"youtube",null,400])",
             "invalid length 11, expected struct CommentSource with 12 elements"),
        // Enumerations match their spellings exactly.
        both(kHead + R"(,"commentId":"m","commentType":"SuperChat"})",
             "unknown variant `SuperChat`, expected one of `memberMilestone`, `membershipGift`, `newMember`, "
             "`superChat`, "
             "`superSticker`, `text`"),
        both(kHead + R"(,"platform":"twitter"})",
             "unknown variant `twitter`, expected one of `customrtmp`, `facebook`, `linkedin`, `twitch`, `xtwitter`, "
             "`youtube`"),
        both(kHead + R"(,"platform":"Twitch"})",
             "unknown variant `Twitch`, expected one of `customrtmp`, `facebook`, `linkedin`, `twitch`, `xtwitter`, "
             "`youtube`"),
        both(R"({"type":"comment","badges":[{"url":"u","alt":"a","side":"Left"}]})",
             "unknown variant `Left`, expected `left` or `right`"),
        both(R"({"type":"comment","badges":[{"url":"u","alt":"a"}]})", "missing field `side`"),
        both(R"({"type":"comment","badges":[["u","a"]]})",
             "invalid length 2, expected struct CommentBadge with 3 elements"),
        both(R"({"type":"comment","badges":{}})", "invalid type: map, expected a sequence"),
        both(R"({"type":"comment","author":"a"})", "invalid type: string \"a\", expected struct CommentAuthor"),
        // Fragments.
        both(with_fragments("null"), "invalid type: unit value, expected a sequence"),
        both(with_fragments(R"([{"text":"a"}])"), "missing field `type`"),
        both(with_fragments(R"([{"type":"image","url":"u"}])"),
             "unknown variant `image`, expected one of `text`, `emote`, `sticker`"),
        both(with_fragments(R"([{"type":"text","type":"text","text":"a"}])"), "duplicate field `type`"),
        both(with_fragments(R"([{"type":3}])"), "invalid value: integer `3`, expected variant index 0 <= i < 3"),
        both(with_fragments(R"([{"type":"text"}])"), "missing field `text`"),
        both(with_fragments(R"([{"type":"emote","alt":"a"}])"), "missing field `url`"),
        both(with_fragments(R"([{"type":"sticker","url":"u"}])"), "missing field `alt`"),
        both(with_fragments(R"([{"type":"emote","url":"u","alt":"a","animated":"yes"}])"),
             "invalid type: string \"yes\", expected a boolean"),
        both(with_fragments(R"([["text"]])"),
             "invalid length 0, expected struct variant CommentFragment::Text with 1 element"),
        both(with_fragments(R"([["emote","u"]])"),
             "invalid length 1, expected struct variant CommentFragment::Emote with 3 elements"),
        both(with_fragments(R"([["sticker","u","a",null,1]])"), "invalid length 4, expected 3 elements in sequence"),
        both(with_fragments(R"(["text"])"),
             "invalid type: string \"text\", expected internally tagged enum CommentFragment"),
        // Special-event details.
        both(R"({"type":"comment","specialEventDetails":{"backgroundColor":"#1"}})",
             "missing field `backgroundColorSecondary`"),
        both(
            R"({"type":"comment","specialEventDetails":{"backgroundColor":"#1","backgroundColorSecondary":"#2","isTextWhite":1}})",
            "invalid type: integer `1`, expected a boolean"),
    });
}

// The two clock readings bracket both reads, which shows that the stamps come from the steady
// clock at the time of reading and not from a default or from the text.
TEST(CommentJson, EveryReadIsStampedWithTheClock) {
    auto before = std::chrono::steady_clock::now();
    auto first = json::from_text<Source>(kMinimal);
    auto second = json::from_text<Source>(kMinimal);
    auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(first && second);
    // These references point into first and second, which must stay alive until the last
    // comparison below.
    const auto& a = *first->as<CommentSource>();
    const auto& b = *second->as<CommentSource>();
    EXPECT_LE(before, a.created_at);
    EXPECT_LT(a.created_at, b.created_at);
    EXPECT_LE(b.created_at, after);
    // The stamps differ but the texts are equal, so the creation time is not written; a comment
    // saved and read back gets a new one.
    EXPECT_EQ(json::to_text(*first).value(), json::to_text(*second).value());
    // A copy keeps the time of its original; a read gives a new one.
    Source copy = *first;
    EXPECT_EQ(copy.as<CommentSource>()->created_at, a.created_at);
    auto positional =
        json::from_text<Source>(R"(["comment","c","k",["a","n",null],null,"m","text",[],null,"youtube",null,1,1])");
    ASSERT_TRUE(positional);
    // The array form goes through the stamping as well. Its 13 elements are the tag and the twelve
    // members.
    EXPECT_LE(b.created_at, positional->as<CommentSource>()->created_at);
}

// Direct mode adds positions to its errors. In the badge with a fourth element, column 18 is where
// the surplus 1 stands, after three elements have been accepted.
TEST(CommentJson, RecordsStandAlone) {
    // The records also serve on their own (the active comment's parts, change payloads).
    EXPECT_EQ(json_test::outcome<CommentBadge>(R"(["u","a","right"])", kDirect),
              R"(ok {"url":"u","alt":"a","side":"right"})");
    EXPECT_EQ(json_test::outcome<CommentBadge>(R"(["u","a","right",1])", kDirect),
              "trailing characters at line 1 column 18");
    EXPECT_EQ(json_test::outcome<CommentFragment>(R"({"alt":"a","url":"u","type":"emote"})", kDirect),
              R"(ok {"type":"emote","url":"u","alt":"a"})");
    // A fragment read directly on its own takes only a name as its tag and refuses the number by
    // type, at column 9 where the 2 stands. Inside a comment, as in the faults above, a numeric
    // tag is treated as a variant index and fails only when out of range.
    EXPECT_EQ(json_test::outcome<CommentFragment>(R"({"type":2})", kDirect),
              "invalid type: integer `2`, expected variant identifier at line 1 column 9");
    EXPECT_EQ(json_test::outcome<CommentAuthor>(R"({"id":"a","name":"n","picture":null})", kDirect),
              R"(ok {"id":"a","name":"n"})");
}

}  // namespace
