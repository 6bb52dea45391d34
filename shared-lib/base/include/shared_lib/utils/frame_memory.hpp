#pragma once

// The process-wide allocator settings a program that moves video frames and
// drives a software GL driver needs, made once at start-up.
//
// Thread contract: call from `main` before any other thread starts (mallopt
// is not meant to race with allocations in other threads).

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/utils/sanitizers.hpp"

namespace shared_lib::utils {

// Whether glibc's malloc serves this build. A sanitizer brings an allocator of
// its own, which glibc's options and statistics do not reach.
#if defined(QUILLMOOR_ASAN) || defined(QUILLMOOR_TSAN) || defined(QUILLMOOR_MSAN)
inline constexpr bool kGlibcMalloc = false;
#else
inline constexpr bool kGlibcMalloc = true;
#endif

// Keeps frame-sized memory with the process instead of handing it back to the
// kernel after every frame, in a few heaps that every pipeline reuses (see
// frame_memory.cpp for the three glibc settings and why). A setting that
// GLIBC_TUNABLES names explicitly is left to it, and under a sanitizer's
// allocator there is nothing to set. An error names the setting glibc
// refused; the others are still made.
AppResult<void> keep_frame_memory();

// Hands the free memory of every heap back to the kernel, pad included. What
// keep_frame_memory keeps is meant for the next frame of a running pipeline;
// when a pipeline ends (a recording, a stream), the frames its threads freed
// sit in heaps that no frame reuses soon, the process would keep them for
// good, and each new recording would add its own. Any thread; it takes each
// heap's lock in turn, so call it once an output has ended, not per frame.
void give_back_frame_memory();

}  // namespace shared_lib::utils
