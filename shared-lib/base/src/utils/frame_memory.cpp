#include "shared_lib/utils/frame_memory.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace shared_lib::utils {

namespace {

bool tuned_by_environment(const char* tunable) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
}

}  // namespace

// Both settings keep memory that every frame allocates and frees inside the
// process, where the next frame reuses it without page faults:
// - M_TOP_PAD: the GL driver (llvmpipe) allocates and frees its per-frame
//   command memory on the CPU, some 40 KB for each draw whose uniforms change
//   (about 20 MB for a frame of 500 quads). With glibc's default trimming
//   every frame hands that memory back to the kernel and the next one takes a
//   page fault for every 4 KB of it again, which costs more than the draws.
//   A 64 MB pad stays at the top of each heap when it shrinks.
// - M_MMAP_THRESHOLD: a 1080p frame (8 MB as RGBA, 16 MB at 16 bits a
//   channel) and llvmpipe's pixel buffers for it are above glibc's default
//   threshold, so each is a fresh mmap that the kernel zeroes and faults in
//   page by page, and munmaps again when the frame is freed. Whenever a
//   buffer pool cannot recycle its buffers (GL uploads of frames a rate or
//   conversion element copied) that is every frame, and the GL thread spends
//   most of its time in memset and page faults. At 32 MB (glibc's largest
//   threshold on 64-bit) frames up to 4K RGBA come from the heap and return
//   to it. Setting the threshold also stops glibc from moving it on its own.
// - M_ARENA_MAX: with frames on the heap, every thread that frees one leaves
//   the memory in the heap (arena) it came from, and glibc gives each new
//   thread an arena of its own, up to eight per core. Each recording and
//   stream starts threads of its own (the recorder's runtime, the streaming
//   threads of its pipeline), so their frames spread over ever more heaps
//   that no later frame reuses and that no trim can shrink past the memory
//   still used between them: the process grew by some 40 MB a 1080p
//   recording for good. Four heaps are reused by every pipeline after it.
AppResult<void> keep_frame_memory() {
    if constexpr (!kGlibcMalloc) return {};
    std::string refused;
    if (!tuned_by_environment("glibc.malloc.top_pad") && mallopt(M_TOP_PAD, 64 << 20) != 1) {
        refused = "top pad";
    }
    if (!tuned_by_environment("glibc.malloc.mmap_threshold") && mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1) {
        refused += refused.empty() ? "mmap threshold" : " and mmap threshold";
    }
    if (!tuned_by_environment("glibc.malloc.arena_max") && mallopt(M_ARENA_MAX, 4) != 1) {
        refused += refused.empty() ? "arena limit" : " and arena limit";
    }
    if (refused.empty()) return {};
    return std::unexpected(
        errors::application::create_generic_error(ErrorCode::Error, "Failed to set the malloc " + refused));
}

void give_back_frame_memory() {
    if constexpr (kGlibcMalloc) malloc_trim(0);
}

}  // namespace shared_lib::utils
