// The test programme's entry: the process-wide memory setting the program
// itself makes at start-up (app/src/main.cpp), then GoogleTest.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>

int main(int argc, char** argv) {
    // As in the program: the GL driver (llvmpipe) allocates and frees its
    // per-frame command memory on the CPU, some 40 KB for each draw whose
    // uniforms change. With glibc's default trimming every frame hands that
    // memory back to the kernel and the next one faults it in again page by
    // page. M_TOP_PAD keeps 64 MB at the top of each heap when it shrinks.
    // The GPU tests measure against this setting
    // (DeviceTest.FreedFrameMemoryStaysWithTheProcess).
    if (mallopt(M_TOP_PAD, 64 << 20) != 1) std::fputs("Failed to set the malloc top pad\n", stderr);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
