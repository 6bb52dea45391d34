/*
 * Prints the version if the first argument is "--version"; otherwise runs the program.
 */
#include <cstdio>
#include <string_view>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::printf("quillmoor %s\n", QUILLMOOR_VERSION);
        return 0;
    }
    return app::run_program(argc, argv);
}
