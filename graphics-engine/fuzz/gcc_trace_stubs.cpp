// g++ traces floating-point comparisons as well; libFuzzer takes none, so
// every fuzz target built by g++ links these empty hooks.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}
