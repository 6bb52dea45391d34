#pragma once

// The `quillmoor` executable started as a child process with an environment
// of the test's choosing (temporary XDG folders, a private display); its
// standard output and error are read line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app_test {

class Program {
public:
    Program(const std::string& executable, const std::map<std::string, std::string>& environment,
            const std::vector<std::string>& arguments = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            std::vector<std::string> entries;
            for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
            // A sanitized build reads its options (suppression files, leak
            // checks), GLib's allocator choice and the page engine's
            // collector choice from these.
            for (const char* name :
                 {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "G_SLICE", "JSC_useConcurrentGC"}) {
                const char* value = getenv(name);
                if (value != nullptr && !environment.contains(name)) entries.push_back(std::string(name) + "=" + value);
            }
            std::vector<char*> env;
            for (auto& entry : entries) env.push_back(entry.data());
            env.push_back(nullptr);
            std::vector<std::string> words{executable};
            words.insert(words.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (auto& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            execve(executable.c_str(), argv.data(), env.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    // Reads output until a line contains `text` (true) or the output ends or
    // the time passes (false).
    bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (output_.find(text, scanned_) != std::string::npos) {
                scanned_ = output_.find(text, scanned_) + text.size();
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(left)) return false;
        }
    }

    // Waits for the process to end and returns its exit status (-signal when killed).
    int wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (read_some(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {}
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1000;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return *status_;
    }

    // The exit status once the process has ended, reading its output
    // meanwhile; nothing when it still runs after `limit`.
    std::optional<int> exit_within(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                while (read_some(std::chrono::milliseconds(1))) {}
                return status_;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // At the end of the output, the pipe answers at once until the process is reaped.
            if (!read_some(std::min(left, std::chrono::milliseconds(20))))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Reads output until `done` holds or the time passes (false): the
    // program must not block on a full pipe while the test waits on
    // something else it does.
    template <typename F>
    bool read_until(F done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            read_some(std::min(left, std::chrono::milliseconds(100)));
        }
        return true;
    }

    const std::string& output() const { return output_; }

private:
    bool read_some(std::chrono::milliseconds limit) {
        if (limit.count() <= 0) return false;
        pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char buffer[4096];
        const auto n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::size_t scanned_ = 0;
    std::optional<int> status_;
};

}  // namespace app_test
