#pragma once

// Whether another thread of this process is blocked in the kernel: for a test
// that must act while a thread waits (a receiver parked on a channel, a timer
// asleep), where the code under test offers no event that says so. The
// kernel's view in /proc is polled; nothing else can be awaited for it.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "support/block_on.hpp"

namespace test_support {

// State S: asleep until an event (a futex, a poll, a timer, a signal).
inline bool thread_sleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "tid (name) S ...": the name may hold spaces and parentheses.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

inline bool await_thread_asleep(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually([tid] { return thread_sleeps(tid); }, limit);
}

}  // namespace test_support
