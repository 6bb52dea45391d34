/*
 * Checks the text, debug and JSON forms of the values that describe a capturable screen, window or
 * app. Writing is compared with exact text, so member order and the leaving out of absent members
 * are part of what is tested. Reading goes through a table in which accepted input is shown as its
 * rewritten JSON after "ok", and refused input as the error message. Objects and arrays are both
 * accepted as input, while the output is an object.
 */
#include <gtest/gtest.h>

#include "json/json_outcome.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/system/screen_capture.hpp"

namespace {

using namespace shared_lib::system::types;
using json_test::both;
using json_test::expect_outcomes;

// Text that matches no known kind is kept and comes back unchanged. Matching is case-sensitive:
// "Window" becomes Unknown, yet still prints as "Window".
TEST(ScreenCaptureType, TextRoundTrips) {
    for (const char* text : {"app", "display", "window", "Window", "", "monitor"}) {
        auto t = ScreenCaptureType::from_text(text);
        EXPECT_EQ(t.to_string(), text);
    }
    EXPECT_EQ(ScreenCaptureType::from_text("window").kind(), ScreenCaptureType::Kind::Window);
    EXPECT_EQ(ScreenCaptureType::from_text("Window").kind(), ScreenCaptureType::Kind::Unknown);
    EXPECT_EQ(ScreenCaptureType::from_text("monitor").debug_form().compact(), "Unknown(\"monitor\")");
    EXPECT_EQ(ScreenCaptureType::app().debug_form().compact(), "App");
}

// Written in the exact member order and spacing that the writer produces, so the same string can
// be pasted into both inputs and expected outputs below.
const std::string kDisplay =
    R"({"name":"Built-in","type":"displaySource","id":"d0","dedupeId":"built-in","api":"Unknown",)"
    R"("videoCaps":[],"isLoopback":false,"isDefault":false})";

TEST(ScreenCaptureInfo, WrittenWithoutAbsentMembers) {
    ScreenCaptureInfo display{"1", ScreenCaptureType::display(), "Screen 1", std::nullopt, std::nullopt, std::nullopt,
                              true};
    display.display_info =
        shared_lib::json::from_text<shared_lib::media_types::SerializableMediaDevice>(kDisplay).value();
    EXPECT_EQ(shared_lib::json::to_text(display).value(),
              R"({"id":"1","type":"display","name":"Screen 1","displayInfo":)" + kDisplay + R"(,"isActive":true})");
    // An unknown type is written as an object, {"unknown":"tab"}, where a known one is a plain
    // string. That keeps the two apart when the text is read back.
    ScreenCaptureInfo window{"0x2a",       ScreenCaptureType::unknown("tab"),
                             "Editor",     WindowCaptureInfo{42, "/usr/bin/editor", "notes.txt"},
                             std::nullopt, "iVBORw0KGgo=",
                             false};
    EXPECT_EQ(shared_lib::json::to_text(window).value(),
              R"({"id":"0x2a","type":{"unknown":"tab"},"name":"Editor",)"
              R"("windowInfo":{"pid":42,"executablePath":"/usr/bin/editor","title":"notes.txt"},)"
              R"("thumbnail":"iVBORw0KGgo=","isActive":false})");
}

TEST(ScreenCaptureInfo, Reading) {
    // The first two rows share this result: keys in another order, nulls, an unknown key and the
    // array form all end up as the same object, with the null members dropped.
    const std::string window_written =
        R"(ok {"id":"7","type":"window","name":"W","windowInfo":{"pid":1,"executablePath":"/x","title":"t"},)"
        R"("isActive":false})";
    // The number beside an error is the column where reading stopped. A missing field is noticed
    // at the closing brace of its own object: 37 is the whole input's length, while 81 is the end
    // of the inner windowInfo. A duplicate is noticed right after the second key, at 14, before
    // its value is read. An array that is too long gives two different messages, so that row
    // spells out both. The bare string "unknown" is refused because that variant has to carry its
    // text.
    expect_outcomes<ScreenCaptureInfo>({
        both(R"({"isActive":false,"thumbnail":null,"displayInfo":null,"windowInfo":{"title":"t","pid":1,)"
             R"("executablePath":"/x"},"name":"W","type":"window","id":"7","more":0})",
             window_written),
        both(R"(["7","window","W",[1,"/x","t"],null,null,false])", window_written),
        both(R"(["1","display","S",null,)" + kDisplay + R"(,null,true])",
             R"(ok {"id":"1","type":"display","name":"S","displayInfo":)" + kDisplay + R"(,"isActive":true})"),
        both(R"({"id":"7","type":"window","name":"W"})", "missing field `isActive`", "37"),
        both(R"({"id":"7","type":"window","name":"W","windowInfo":{"pid":1,"executablePath":"/x"},"isActive":true})",
             "missing field `title`", "81"),
        both(R"({"id":"7","id":"8"})", "duplicate field `id`", "14"),
        both(R"({"id":"7","type":"window","name":3,"isActive":true})", "invalid type: integer `3`, expected a string",
             "34"),
        both(R"({"id":"7","type":"window","name":"W","isActive":"yes"})",
             "invalid type: string \"yes\", expected a boolean", "53"),
        both(R"(["7","window","W",null,null,null])",
             "invalid length 6, expected struct ScreenCaptureInfo with 7 elements", "33"),
        {R"(["7","window","W",null,null,null,true,1])", "trailing characters at line 1 column 39",
         "invalid length 8, expected 7 elements in sequence"},
        both(R"({"id":"7","type":"unknown","name":"W","isActive":true})",
             "invalid type: unit variant, expected newtype variant", "26"),
    });
}
}  // namespace
