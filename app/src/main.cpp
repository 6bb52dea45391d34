#include <cstdio>
#include <cstring>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/frame_memory.hpp"

// The application shell is not built yet: the program starts its logging,
// says which version it is and exits.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quillmoor %s\n", QUILLMOOR_VERSION);
        return 0;
    }
    shared_lib::logging::init({});
    // Process-wide, before any frame is drawn and before other threads start.
    if (auto kept = shared_lib::utils::keep_frame_memory(); !kept) {
        shared_lib::logging::warn("app", "{}", kept.error().message());
    }
    shared_lib::logging::info("app", "quillmoor {}", QUILLMOOR_VERSION);
    std::printf("quillmoor %s\n", QUILLMOOR_VERSION);
    return 0;
}
