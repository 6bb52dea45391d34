/*
 * Covers the application error type in its three renderings: display text, debug form and the JSON
 * handed to a caller. Creating an error also writes a log record, so a capture has to exist before
 * the error is made. The last test turns that log target off and checks that the error itself is
 * still complete.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace shared_lib::errors;
using namespace shared_lib::errors::application;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;

TEST(AppError, GenericErrorDisplayAndLogRecord) {
    LogCapture capture;
    auto err = create_generic_error(ErrorCode::Error, "Missing auth token");
    EXPECT_EQ(err.display(),
              "Error: Error(InnerError { error_code: Error, error_type: Application, message: \"Missing auth token\", "
              "error: None, id: None })");
    // Creating the error is the only action here, so exactly one record at error level proves that
    // construction logs once. Its message is the indented debug form, while display uses the
    // compact one after a prefix.
    auto records = capture.records(std::string(kLogTarget), Level::err);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "Error(\n"
              "    InnerError {\n"
              "        error_code: Error,\n"
              "        error_type: Application,\n"
              "        message: \"Missing auth token\",\n"
              "        error: None,\n"
              "        id: None,\n"
              "    },\n"
              ")");
}

TEST(AppError, InvokeErrorJsonIsSortedAndOmitsCause) {
    struct Case {
        AppError err;
        std::string json;
    };
    // Most categories nest the fields under the name of the error code, but Graph nests them under
    // "inner". Keys come out in alphabetical order, and a missing identifier is written as null
    // rather than left out. The audio case carries the cause "boom", which must not appear in the
    // JSON although the debug form shows causes.
    Case cases[] = {
        {create_generic_error(ErrorCode::Error, "Missing auth token"),
         R"({"Generic":{"Error":{"errorCode":"Error","errorType":"Application","id":null,"message":"Missing auth token"}}})"},
        {create_graph_error(ErrorCode::NotFound, "No source audio found", "src1"),
         R"({"Graph":{"inner":{"errorCode":"NotFound","errorType":"Graph","id":"src1","message":"No source audio found"}}})"},
        {create_audio_error(ErrorCode::Timeout, "", std::nullopt, ErrorCause::text("boom")),
         R"({"Audio":{"Timeout":{"errorCode":"Timeout","errorType":"Audio","id":null,"message":""}}})"},
        {create_device_error(ErrorCode::Disconnected, "gone", "d"),
         R"({"Device":{"Disconnected":{"errorCode":"Disconnected","errorType":"Device","id":"d","message":"gone"}}})"},
        {create_graphics_error(ErrorCode::Unsupported, "x"),
         R"({"Graphics":{"Unsupported":{"errorCode":"Unsupported","errorType":"Graphics","id":null,"message":"x"}}})"},
        {create_recorder_error(ErrorCode::NotImplemented, "y"),
         R"({"Recorder":{"NotImplemented":{"errorCode":"NotImplemented","errorType":"Recorder","id":null,"message":"y"}}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.into_invoke_error().dump(), c.json);
}

TEST(AppError, DebugFormShowsCauseAndIdentifier) {
    auto err = create_generic_error(ErrorCode::InvalidType, "", "abc", ErrorCause::text("bad"));
    EXPECT_EQ(err.debug_form().compact(),
              "Generic(InvalidType(InnerError { error_code: InvalidType, error_type: Application, message: \"\", "
              "error: Some(\"bad\"), id: Some(\"abc\") }))");
    auto graph = create_graph_error(ErrorCode::NotFound, "n");
    EXPECT_EQ(graph.code(), ErrorCode::NotFound);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the text open.
    EXPECT_EQ(graph.display().rfind("Graph Error: GraphError { inner: InnerError { error_code: NotFound", 0), 0u);
}

TEST(AppError, DisabledErrorLevelWritesNothing) {
    LogCapture capture;
    shared_lib::logging::set_filter("debug,shared_lib::errors::application=off");
    auto err = create_generic_error(ErrorCode::Error, "quiet");
    // The default filter returns before the expectations run, so it is back in place whatever they
    // find.
    shared_lib::logging::set_filter(shared_lib::logging::kDefaultFilter);
    EXPECT_TRUE(capture.records(std::string(kLogTarget)).empty());
    EXPECT_EQ(err.message(), "quiet");
}

}  // namespace
