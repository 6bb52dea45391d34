#pragma once

// One page helper process and its supervision. A thread of its own reads the
// helper's notices and hands them to the sink; when the helper dies it starts
// a new one and re-creates the page from the current Create command, until
// the process is closed or the helper fails to come up kMaxFailedLaunches
// times in a row.
//
// Threads: `send`, `with_process` and `close` may be called from any thread;
// the sink is called on the reader thread only. `with_process` and a relaunch
// take the same lock, so a command sent under it reaches the helper that
// holds the page, old or new.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared_lib/browser/wire.hpp"

namespace shared_lib::browser::detail {

inline constexpr std::chrono::seconds kReadyTimeout{30};
inline constexpr int kMaxFailedLaunches = 3;
// How long a helper gets to exit after Close before it is killed.
inline constexpr std::chrono::seconds kExitTimeout{2};

class PageSink {
public:
    virtual ~PageSink() = default;
    virtual void on_segment(wire::Fd fd, std::uint64_t bytes) = 0;
    // Returns when the frame's slot may be handed back.
    virtual void on_frame(const wire::Frame& frame) = 0;
    virtual void on_audio(const wire::Audio& audio) = 0;
    virtual void on_loaded(const wire::Loaded& loaded) = 0;
    // Nothing arrived for `idle_period()`.
    virtual void on_idle() = 0;
    virtual std::chrono::milliseconds idle_period() const = 0;
    // A new helper starts: frames of the old one's segment are gone.
    virtual void on_relaunch() = 0;
};

class PageProcess {
public:
    // `create` gives the command that makes the page in a new helper; it is
    // called under the process lock.
    PageProcess(std::filesystem::path helper, std::string id, std::function<wire::Create()> create, PageSink& sink);
    ~PageProcess();
    PageProcess(const PageProcess&) = delete;
    PageProcess& operator=(const PageProcess&) = delete;

    // Starts the first helper and waits for its page, up to kReadyTimeout.
    AppResult<void> start();
    // Sends a command to the current helper; dropped (with a debug line) while
    // no helper runs.
    void send(const wire::Command& command);
    // Runs `change` under the process lock; the commands it returns go to
    // the current helper.
    void with_process(const std::function<std::vector<wire::Command>()>& change);
    // Ends the helper (Close, then SIGKILL after kExitTimeout) and the reader.
    void close();

    // The current helper's process id, or -1.
    pid_t pid() const;
    // How many helpers have been started.
    std::uint64_t launches() const;
    // Waits until at least `count` helpers have had their page created.
    bool wait_for_ready(std::uint64_t count, std::chrono::milliseconds limit) const;

private:
    struct Helper {
        pid_t pid = -1;
        wire::Fd pidfd;
        wire::Fd socket;
    };
    AppResult<Helper> spawn() const;
    void send_locked(const wire::Command& command);
    void read_loop();
    // Handles one packet; false when the helper is gone.
    bool read_one(int socket);
    void reap(Helper& helper, std::chrono::milliseconds grace);
    // Starts the next helper after the current one ended; false when the
    // reader should stop.
    bool relaunch();

    std::filesystem::path helper_path_;
    std::string id_;
    std::function<wire::Create()> create_;
    PageSink& sink_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Helper current_;
    std::uint64_t launches_ = 0;
    std::uint64_t ready_ = 0;
    // Relaunches since the last frame; touched by the reader thread only.
    int failed_launches_ = 0;
    std::optional<std::string> failure_;
    bool closing_ = false;
    wire::Fd stop_;  // an eventfd that wakes the reader
    std::thread reader_;
};

}  // namespace shared_lib::browser::detail
