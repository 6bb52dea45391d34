// The test programme's entry: the process-wide memory settings the program
// itself makes at start-up (app/src/main.cpp), then GoogleTest. The GPU tests
// measure against them (DeviceTest.FreedFrameMemoryStaysWithTheProcess).

#include <gtest/gtest.h>

#include <cstdio>

#include "shared_lib/utils/frame_memory.hpp"

int main(int argc, char** argv) {
    if (auto kept = shared_lib::utils::keep_frame_memory(); !kept) {
        std::fprintf(stderr, "%s\n", kept.error().message().c_str());
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
