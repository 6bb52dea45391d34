/*
 * Pins the text that debug output and logging produce. The first tests cover the leaves, numbers
 * and quoted strings, and the next nests them in records and lists and prints one tree both
 * compactly and indented. The logging tests check which level applies to a target and what a
 * capture collects. The filter is shared state, so a test that changes it has to put the default
 * back.
 */
#include <gtest/gtest.h>

#include <limits>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using shared_lib::debug::DebugForm;

TEST(DebugForm, FloatsInShortestForm) {
    struct Case {
        double v;
        bool is_f32;
        const char* text;
    };
    // The text is the shortest that reads back as the same value in its own width, so 0.1 as a
    // float prints "0.1" and not its longer double expansion. Whole numbers keep ".0". Exponents
    // begin at 1e16, with 1e15 still written out, and small values such as 1.5e-7 use them while
    // 0.0001 does not.
    const Case cases[] = {
        {30.0, true, "30.0"},
        {0.1, true, "0.1"},
        {0.1, false, "0.1"},
        {1e20, false, "1e20"},
        {1.5e-7, false, "1.5e-7"},
        {0.0001, false, "0.0001"},
        {-2.5, true, "-2.5"},
        {0.0, true, "0.0"},
        {1e16, false, "1e16"},
        {1e15, false, "1000000000000000.0"},
        {16777216.0, true, "16777216.0"},
    };
    for (const auto& c : cases) {
        auto text =
            c.is_f32 ? shared_lib::debug::float_text(static_cast<float>(c.v)) : shared_lib::debug::double_text(c.v);
        EXPECT_EQ(text, c.text) << c.v;
    }
    EXPECT_EQ(shared_lib::debug::double_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(DebugForm, StringsAreQuotedAndEscaped) {
    EXPECT_EQ(shared_lib::debug::quote("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\te\"");
    EXPECT_EQ(shared_lib::debug::quote("é"), "\"é\"");
    // Control characters without a short escape are written as their hexadecimal code in braces,
    // while the accented letter above stays as it is.
    EXPECT_EQ(shared_lib::debug::quote(std::string("\x01", 1)), "\"\\u{1}\"");
}

TEST(DebugForm, CompactAndPrettyNesting) {
    auto inner = DebugForm::record("Point");
    inner.field("x", DebugForm::f32(1.0f)).field("y", DebugForm::none());
    auto list = DebugForm::list();
    list.item(DebugForm::integer(1)).item(DebugForm::some(DebugForm::str("a")));
    auto outer = DebugForm::record("Outer");
    // An empty list stays "[]" on one line even in the indented form, and a record without fields
    // prints as its bare name with no braces. The indented form ends every entry with a comma, the
    // compact form puts commas only between entries.
    outer.field("p", inner).field("l", list).field("e", DebugForm::list()).field("u", DebugForm::record("Unit"));
    EXPECT_EQ(outer.compact(), "Outer { p: Point { x: 1.0, y: None }, l: [1, Some(\"a\")], e: [], u: Unit }");
    EXPECT_EQ(outer.pretty(),
              "Outer {\n"
              "    p: Point {\n"
              "        x: 1.0,\n"
              "        y: None,\n"
              "    },\n"
              "    l: [\n"
              "        1,\n"
              "        Some(\n"
              "            \"a\",\n"
              "        ),\n"
              "    ],\n"
              "    e: [],\n"
              "    u: Unit,\n"
              "}");
}

TEST(Logging, FilterDirectivesLongestPrefixWins) {
    shared_lib::logging::set_filter("info,shared_lib::gpu=error,shared_lib::gpu::texture=debug");
    using L = shared_lib::logging::Level;
    EXPECT_EQ(shared_lib::logging::level_for("app"), L::info);
    EXPECT_EQ(shared_lib::logging::level_for("shared_lib::gpu"), L::err);
    EXPECT_EQ(shared_lib::logging::level_for("shared_lib::gpu::device"), L::err);
    EXPECT_EQ(shared_lib::logging::level_for("shared_lib::gpu::texture"), L::debug);
    // Prefixes match whole "::" segments, so "gpux" does not fall under the "gpu" directive and
    // gets the general info level.
    EXPECT_EQ(shared_lib::logging::level_for("shared_lib::gpux"), L::info);
    shared_lib::logging::set_filter(shared_lib::logging::kDefaultFilter);
    EXPECT_EQ(shared_lib::logging::level_for("shared_lib::gpu"), L::err);
    EXPECT_EQ(shared_lib::logging::level_for("shared_lib::application_loop"), L::debug);
}

TEST(Logging, CaptureSeesRecordsOfItsLifetimeOnly) {
    shared_lib::logging::info("test::capture", "before");
    shared_lib::logging::LogCapture capture;
    shared_lib::logging::info("test::capture", "value {}", 7);
    // The default filter admits only errors for this target, so the debug record is dropped before
    // the capture could see it.
    shared_lib::logging::debug("shared_lib::gpu", "filtered out");
    EXPECT_EQ(capture.count("value 7"), 1u);
    EXPECT_EQ(capture.count("before"), 0u);
    EXPECT_FALSE(capture.contains("filtered out"));
}

}  // namespace
