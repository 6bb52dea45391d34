// The benchmark programme's entry: the process-wide memory settings the
// program itself makes at start-up (app/src/main.cpp), so that the GPU and
// video benchmarks measure frames as the program runs them, then Google
// Benchmark (bench_support::run_benchmarks: exit 1 when a benchmark failed).
// Started with --page-floor, it runs the page benchmark's floor alone.

#include <cstdio>
#include <string_view>

#include "bench_support/run.hpp"
#include "page_floor.hpp"
#include "shared_lib/utils/frame_memory.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--page-floor") page_floor::run_child(argv[2]);
    if (auto kept = shared_lib::utils::keep_frame_memory(); !kept) {
        std::fprintf(stderr, "%s\n", kept.error().message().c_str());
    }
    return bench_support::run_benchmarks(argc, argv);
}
