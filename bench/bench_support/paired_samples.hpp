#pragma once

// Figures the benchmarks report: a subject measured beside its floor (the
// bare library doing the same work) once per iteration, reported as the
// minimum and median of each side and the ratios between them. Minimums
// show what the code can do on a quiet machine, medians what a loaded one
// gives.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_support {

inline double min_of(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

inline double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

class PairedSamples {
public:
    // Counters are named "<subject_prefix>_min", "<subject_prefix>_median",
    // "<floor_prefix>_min", "<floor_prefix>_median", "ratio_min" and
    // "ratio_median".
    PairedSamples(std::string subject_prefix, std::string floor_prefix)
        : subject_prefix_(std::move(subject_prefix)), floor_prefix_(std::move(floor_prefix)) {}

    void add(double subject, double floor) {
        subject_.push_back(subject);
        floor_.push_back(floor);
    }

    void report(benchmark::State& state) const {
        if (subject_.empty()) return;
        state.counters[subject_prefix_ + "_min"] = min_of(subject_);
        state.counters[subject_prefix_ + "_median"] = median_of(subject_);
        state.counters[floor_prefix_ + "_min"] = min_of(floor_);
        state.counters[floor_prefix_ + "_median"] = median_of(floor_);
        state.counters["ratio_min"] = min_of(subject_) / min_of(floor_);
        state.counters["ratio_median"] = median_of(subject_) / median_of(floor_);
    }

private:
    std::string subject_prefix_;
    std::string floor_prefix_;
    std::vector<double> subject_;
    std::vector<double> floor_;
};

}  // namespace bench_support
