// The webview benchmarks' entry: a private X server for GTK and WebKitGTK,
// then Google Benchmark (exit 1 when a benchmark failed).

#include <cstdio>
#include <cstdlib>

#include "bench_support/run.hpp"
#include "support/xvfb_server.hpp"

int main(int argc, char** argv) {
    test_support::XvfbServer display("1024x768x24");
    if (display.display().empty()) {
        std::fprintf(stderr, "webview benchmarks need Xvfb, which could not be started\n");
        return 1;
    }
    setenv("DISPLAY", display.display().c_str(), 1);
    // As in the tests: containers rarely allow WebKit's sandbox; software GL.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "true", 1);
    return bench_support::run_benchmarks(argc, argv);
}
