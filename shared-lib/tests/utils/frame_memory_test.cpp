#include <gtest/gtest.h>

#include "shared_lib/utils/frame_memory.hpp"

namespace {

// Start-up reports a refusal as an error line on standard output, before the
// test executable lists its tests: in a sanitized build, whose allocator takes
// no glibc options, that line was read as the name of a test. Repeating the
// settings is harmless (glibc takes each arena's lock to change them).
TEST(FrameMemory, EveryBuildTakesTheStartUpSettings) {
    const auto kept = shared_lib::utils::keep_frame_memory();
    EXPECT_TRUE(kept.has_value()) << kept.error().message();
}

}  // namespace
