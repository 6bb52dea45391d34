#pragma once

// The benchmark programmes' entry: Google Benchmark, with an exit status
// that says whether every benchmark ran to its end. A benchmark that stops
// with an error (state.SkipWithError) makes the programme exit 1 once all
// the others have run, so that `make bench` notices it.

#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

namespace bench_support {

class ErrorWatch final : public benchmark::ConsoleReporter {
public:
    ErrorWatch() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.error_occurred) failed_ = true;
        ConsoleReporter::ReportRuns(runs);
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

inline int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ErrorWatch reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}

}  // namespace bench_support
