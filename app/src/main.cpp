#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared_lib/logging/log.hpp"

// The application shell is not built yet: the program starts its logging,
// says which version it is and exits.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quillmoor %s\n", QUILLMOOR_VERSION);
        return 0;
    }
    shared_lib::logging::init({});
    // Process-wide, before any frame is drawn: the GL driver (llvmpipe)
    // allocates and frees its per-frame command memory on the CPU, some 40 KB
    // for each draw whose uniforms change (about 20 MB for a frame of 500
    // quads). With glibc's default trimming every frame hands that memory
    // back to the kernel and the next one takes a page fault for every 4 KB
    // of it again, which costs more than the draws. M_TOP_PAD keeps a 64 MB
    // cushion at the top of each heap when it shrinks, so frames reuse it. An
    // explicit glibc.malloc.top_pad tunable in GLIBC_TUNABLES wins.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables == nullptr || std::strstr(tunables, "glibc.malloc.top_pad") == nullptr) {
        if (mallopt(M_TOP_PAD, 64 << 20) != 1) shared_lib::logging::warn("app", "Failed to set the malloc top pad");
    }
    shared_lib::logging::info("app", "quillmoor {}", QUILLMOOR_VERSION);
    std::printf("quillmoor %s\n", QUILLMOOR_VERSION);
    return 0;
}
