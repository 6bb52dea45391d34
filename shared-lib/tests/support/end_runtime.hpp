#pragma once

// Ends a test's runtime: its workers stop and are waited for, and when the
// test held the last handle the runtime goes here, with the tasks it still
// held, so that nothing of it runs on after the test and into the end of the
// process (where it would meet what the exit has already destroyed).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/utils/build_slowdown.hpp"

namespace test_support {

inline void end_runtime(std::shared_ptr<shared_lib::async::Runtime>& runtime) {
    if (!runtime) return;
    EXPECT_TRUE(runtime->shutdown(shared_lib::utils::stretched(std::chrono::seconds(20))))
        << "the runtime's workers did not end";
    runtime.reset();
}

}  // namespace test_support
