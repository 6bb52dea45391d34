#include "gst/video/bridge/frame_support.hpp"

#include <gtest/gtest.h>

#include "shared_lib/logging/log.hpp"

namespace {

using namespace shared_lib;

// A frame copy that keeps failing is logged when it starts failing and when
// it works again, not on every frame.
TEST(FailureLogTest, LogsOncePerChangeOfState) {
    constexpr std::string_view kTarget = "shared_lib::gst::video::bridge::gl_texture_source";
    gst::video::bridge::detail::FailureLog log(kTarget, "Failed to synchronize texture",
                                               "Texture synchronization works again");
    const AppResult<void> ok;
    const AppResult<void> failed =
        std::unexpected(errors::application::create_graphics_error(ErrorCode::Error, "no copy"));
    logging::LogCapture logs;
    for (const auto* result : {&ok, &failed, &failed, &failed, &ok, &ok, &failed, &failed}) log.note(*result);
    auto errors = logs.records(kTarget, logging::Level::err);
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_TRUE(errors[0].message.starts_with("Failed to synchronize texture: ")) << errors[0].message;
    EXPECT_NE(errors[0].message.find("no copy"), std::string::npos) << errors[0].message;
    EXPECT_EQ(logs.count("Texture synchronization works again"), 1U);
}

}  // namespace
