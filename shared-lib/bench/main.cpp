// The benchmark programme's entry: the process-wide memory setting the
// program itself makes at start-up (app/src/main.cpp), so that the GPU
// benchmarks measure frames as the program runs them, then Google Benchmark.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>

int main(int argc, char** argv) {
    // The GL driver (llvmpipe) allocates and frees its per-frame command
    // memory on the CPU, some 40 KB for each draw whose uniforms change. With
    // glibc's default trimming every frame hands that memory back to the
    // kernel and the next one faults it in again page by page, which costs
    // more than the draws. M_TOP_PAD keeps 64 MB at the top of each heap.
    if (mallopt(M_TOP_PAD, 64 << 20) != 1) std::fputs("Failed to set the malloc top pad\n", stderr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
