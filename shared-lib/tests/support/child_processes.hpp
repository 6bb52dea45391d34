#pragma once

// Child processes and the descriptors a process holds, as /proc shows them:
// which children a process started (under a name, as the kernel keeps it:
// cut to 15 characters; ended ones not yet reaped included), what each of
// a process's descriptors points at, and whether it is close-on-exec.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

// The processes whose parent is `parent`, with their names.
inline std::map<pid_t, std::string> children_of(pid_t parent) {
    std::map<pid_t, std::string> found;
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
        pid_t ppid = 0;
        std::istringstream rest(line.substr(close + 2));
        rest >> state >> ppid;
        if (ppid == parent) found.emplace(pid, line.substr(open + 1, close - open - 1));
    }
    return found;
}

inline std::set<pid_t> running_children(std::string_view name) {
    std::set<pid_t> found;
    for (const auto& [pid, comm] : children_of(::getpid()))
        if (comm == name) found.insert(pid);
    return found;
}

// Descriptor number -> what it points at ("socket:[1234]", a path, ...).
inline std::map<int, std::string> open_descriptors(pid_t pid) {
    std::map<int, std::string> found;
    std::error_code ec;
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(it->path(), link_error);
        if (!link_error) found.emplace(std::stoi(it->path().filename().string()), target.string());
    }
    return found;
}

// Whether the descriptor is closed when the process starts a program; none
// when it is gone.
inline std::optional<bool> close_on_exec(pid_t pid, int fd) {
    std::ifstream info(std::filesystem::path("/proc") / std::to_string(pid) / "fdinfo" / std::to_string(fd));
    std::string key;
    while (info >> key) {
        if (key != "flags:") continue;
        unsigned long flags = 0;
        info >> std::oct >> flags;
        return (flags & 02000000UL) != 0;  // O_CLOEXEC
    }
    return std::nullopt;
}

// The "socket:[inode]" names of the TCP sockets of the process's network
// namespace (listening and connected, IPv4 and IPv6).
inline std::set<std::string> tcp_sockets(pid_t pid) {
    std::set<std::string> found;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "net" / table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            for (int i = 0; i < 10 && fields >> field; ++i) {}
            if (!field.empty()) found.insert("socket:[" + field + "]");
        }
    }
    return found;
}

// A real program started by this process with every descriptor it may
// inherit (`sleep 600` unless told), ended with the object.
class InheritingChild {
public:
    explicit InheritingChild(std::vector<std::string> args = {"sleep", "600"}) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // posix_spawn returns once the program runs: what it holds now is
        // what it inherited.
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~InheritingChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    InheritingChild(const InheritingChild&) = delete;
    InheritingChild& operator=(const InheritingChild&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A real program that is not this process's descendant (started through a
// child that ends at once, so the system adopts it), as another application
// the user runs would be; killed with the object.
class DetachedChild {
public:
    explicit DetachedChild(std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t middle = ::fork();
        if (middle == 0) {
            const pid_t program = ::fork();
            if (program == 0) {
                std::vector<char*> argv;
                for (auto& arg : args) argv.push_back(arg.data());
                argv.push_back(nullptr);
                ::execvp(argv[0], argv.data());
                ::_exit(127);
            }
            const ssize_t written = ::write(fds[1], &program, sizeof(program));
            ::_exit(written == sizeof(program) ? 0 : 1);
        }
        ::close(fds[1]);
        pid_t program = -1;
        if (middle > 0 && ::read(fds[0], &program, sizeof(program)) == sizeof(program)) pid_ = program;
        ::close(fds[0]);
        if (middle > 0) ::waitpid(middle, nullptr, 0);
    }
    ~DetachedChild() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    DetachedChild(const DetachedChild&) = delete;
    DetachedChild& operator=(const DetachedChild&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace test_support
