// The benchmark programme's entry: the process-wide memory settings the
// program itself makes at start-up (app/src/main.cpp), so that the GPU and
// video benchmarks measure frames as the program runs them, then Google
// Benchmark (bench_support::run_benchmarks: exit 1 when a benchmark failed).
// In shared-lib's programme, which holds the page benchmark, started with
// --page-floor it runs that benchmark's floor alone; the other programmes
// share this entry without the page benchmark.

#include <cstdio>
#include <string_view>

#include "bench_support/run.hpp"
#ifdef QUILLMOOR_BENCH_PAGE_FLOOR
#include "page_floor.hpp"
#endif
#include "shared_lib/utils/frame_memory.hpp"

int main(int argc, char** argv) {
#ifdef QUILLMOOR_BENCH_PAGE_FLOOR
    if (argc == 3 && std::string_view(argv[1]) == "--page-floor") page_floor::run_child(argv[2]);
#endif
    if (auto kept = shared_lib::utils::keep_frame_memory(); !kept) {
        std::fprintf(stderr, "%s\n", kept.error().message().c_str());
    }
    return bench_support::run_benchmarks(argc, argv);
}
