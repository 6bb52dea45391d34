#pragma once

// The page benchmark's floor, run in a process of its own: the benchmark
// programme started with `--page-floor <url>` runs it, writes one report
// line on standard output and ends.

namespace page_floor {

[[noreturn]] void run_child(const char* url);

}  // namespace page_floor
