#pragma once

// The processes this test process started under a name (as the kernel keeps
// it: cut to 15 characters) and has not yet reaped, ended ones included.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

inline std::set<pid_t> running_children(std::string_view name) {
    std::set<pid_t> found;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = 0;
        try {
            pid = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold blanks and brackets.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state = 0;
        pid_t parent = 0;
        std::istringstream rest(line.substr(close + 2));
        rest >> state >> parent;
        if (parent == self && line.substr(open + 1, close - open - 1) == name) found.insert(pid);
    }
    return found;
}

}  // namespace test_support
