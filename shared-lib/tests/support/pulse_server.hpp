/*
 * Starts a real daemon in a temporary folder, waits until it announces itself over a datagram
 * socket, and then points this process's environment at it. `start` acquires the folder, notify
 * socket and process in that order and may return early at each step; `stop`, also run by the
 * destructor, releases whatever was acquired. PULSE_SERVER is set for the whole process, so
 * clients must connect after `start` succeeds and before `stop`.
 */
#pragma once

// A private PulseAudio daemon with one null sink ("quillmoor_test"), reached
// through its own socket; PULSE_SERVER points at it while it runs. A daemon
// that cannot start is reported through QUILLMOOR_MISSING by the caller.
//
//     test_support::PulseServer pulse;
//     if (auto why = pulse.start()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The zeroed structure and the copy limit of one less than the array keep `sun_path`
// null-terminated; a longer path is cut.
inline sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// The daemon's notice on $NOTIFY_SOCKET ("READY=1"), sent once its modules
// are loaded and its socket listens; false when `limit` passes first.
inline bool await_ready(int notify_fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out anew each round, so notices without READY=1 do not extend the limit. Less
        // than a whole millisecond left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable{notify_fd, POLLIN, 0};
        // A poll error gives false just as a timeout does.
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
        char notice[256];
        // On a datagram socket one call takes one whole notice, so the text is never split over
        // two reads.
        const ssize_t n = recv(notify_fd, notice, sizeof(notice), 0);
        if (n > 0 && std::string_view(notice, static_cast<std::size_t>(n)).find("READY=1") != std::string_view::npos)
            return true;
    }
}

class PulseServer {
public:
    PulseServer() = default;
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer() { stop(); }

    // Nothing when the daemon is ready; otherwise why not.
    std::optional<std::string> start() {
        namespace fs = std::filesystem;
        // A fresh folder each time: a process id is reused, and a folder left
        // by a test that died keeps its bound notify socket.
        std::string pattern = (fs::temp_directory_path() / "quillmoor-pulse-XXXXXX").string();
        // `mkdtemp` writes the chosen name over the X's in place, so `pattern` holds the real path
        // afterwards.
        if (mkdtemp(pattern.data()) == nullptr) return std::string("no daemon folder: ") + std::strerror(errno);
        dir_ = pattern;
        fs::create_directories(dir_ / "runtime");
        const std::string socket = (dir_ / "native").string();
        const std::string home = "HOME=" + dir_.string();
        const std::string runtime = "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string();
        const std::string xdg = "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string();
        const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket;
        // `-n` skips the default startup script, leaving just the two modules loaded here. Without
        // daemonizing, the spawned pid stays that of the daemon, which `stop` relies on to signal
        // and reap it, and the negative idle time keeps it alive while no client is connected.
        std::vector<std::string> args{"pulseaudio",
                                      "--daemonize=no",
                                      "-n",
                                      "--exit-idle-time=-1",
                                      "--disable-shm=yes",
                                      "--load=" + protocol,
                                      "--load=module-null-sink sink_name=quillmoor_test"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string notify = (dir_ / "notify").string();
        // Bound before the daemon is spawned, so its notice has somewhere to arrive and waits in
        // the queue even if it comes before the poll.
        notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (notify_fd_ < 0) return std::string("no notify socket: ") + std::strerror(errno);
        const sockaddr_un notify_address = unix_address(notify);
        if (bind(notify_fd_, reinterpret_cast<const sockaddr*>(&notify_address), sizeof(notify_address)) != 0)
            return std::string("notify socket not bound: ") + std::strerror(errno);
        // This is the daemon's entire environment: nothing of the test's own variables is passed
        // on.
        std::vector<std::string> env_text{home, runtime, xdg, "PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + notify};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT, 0644);
        // Comes after the open of descriptor 1, so that errors land in the same log as normal
        // output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawnp(&daemon_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // `posix_spawnp` returns the error instead of setting errno, and may leave the pid
        // undefined; 0 tells `stop` there is no process to end.
        if (spawned != 0) {
            daemon_ = 0;
            return std::string("pulseaudio could not be started");
        }
        // The log goes into the message now because `stop` deletes it with the folder. The daemon
        // may still be running here and is ended by `stop`.
        if (!await_ready(notify_fd_, std::chrono::seconds(30))) {
            std::ifstream log(dir_ / "daemon.log");
            std::string text((std::istreambuf_iterator<char>(log)), {});
            return "pulseaudio was not ready within 30 s: " + text;
        }
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        return std::nullopt;
    }

    // May be called again, or after a `start` that failed halfway: each descriptor and pid is
    // swapped for its empty value as it is released.
    void stop() {
        unsetenv("PULSE_SERVER");
        if (notify_fd_ >= 0) close(std::exchange(notify_fd_, -1));
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            // Blocks until the daemon has exited, which leaves no zombie and means it no longer
            // writes to the folder removed next.
            waitpid(std::exchange(daemon_, 0), nullptr, 0);
        }
        // The overload with an error code does not throw on a failed removal, which matters
        // because the destructor comes through here.
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

private:
    // An empty path, pid 0 and descriptor -1 each mean there is nothing to release.
    std::filesystem::path dir_;
    pid_t daemon_ = 0;
    int notify_fd_ = -1;
};

}  // namespace test_support
