// The benchmark programme's entry: the process-wide memory settings the
// program itself makes at start-up (app/src/main.cpp), so that the GPU and
// video benchmarks measure frames as the program runs them, then Google
// Benchmark.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "shared_lib/utils/frame_memory.hpp"

int main(int argc, char** argv) {
    if (auto kept = shared_lib::utils::keep_frame_memory(); !kept) {
        std::fprintf(stderr, "%s\n", kept.error().message().c_str());
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
