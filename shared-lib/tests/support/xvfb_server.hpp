#pragma once

// A private X server (Xvfb) for tests that need X11: started on a free
// display number, stopped with the object.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test_support {

class XvfbServer {
public:
    explicit XvfbServer(const char* screen = "64x64x24") {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            // The server goes with the test process, even one that crashed,
            // and holds none of its output streams (a reader of the test's
            // output would otherwise wait for the server too).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            auto fd = std::to_string(fds[1]);
            // -noreset: the server would otherwise reset when its last client
            // leaves and refuse a test's next connection while it does.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the display number once it accepts connections, then a
        // newline in a second write; it treats a failure of either write as
        // fatal, so the pipe stays open until the newline has arrived.
        std::string number;
        char c = 0;
        while (true) {
            ssize_t n = read(fds[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            number.push_back(c);
        }
        close(fds[0]);
        if (c == '\n' && !number.empty()) display_ = ":" + number;
    }
    ~XvfbServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", or empty when the server could not be started.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace test_support
