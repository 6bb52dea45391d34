#pragma once

// The process-wide allocator settings a program that moves video frames and
// drives a software GL driver needs, made once at start-up.
//
// Thread contract: call from `main` before any other thread starts (mallopt
// is not meant to race with allocations in other threads).

#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::utils {

// Keeps frame-sized memory with the process instead of handing it back to the
// kernel after every frame (see frame_memory.cpp for the two glibc settings
// and why). A setting that GLIBC_TUNABLES names explicitly is left to it. An
// error names the setting glibc refused; the others are still made.
AppResult<void> keep_frame_memory();

}  // namespace shared_lib::utils
