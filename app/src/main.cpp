#include <cstdio>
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
    shared_lib::logging::info("app", "quillmoor {}", QUILLMOOR_VERSION);
    std::printf("quillmoor %s\n", QUILLMOOR_VERSION);
    return 0;
}
