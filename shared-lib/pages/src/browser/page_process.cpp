/*
 * Starts a helper process for a page, exchanges packets with it over a socket and replaces it when
 * it ends. start() launches the helper, sends Create and waits for the reader thread to report
 * Ready or a failure. The reader polls the socket and a stop event, passes notices to the sink and
 * calls relaunch() once the socket gives out. mutex_ guards the current helper, the counters and
 * the closing flag, and it is released while the sink runs or an old helper is waited for. close()
 * ends the reader first and then collects the helper.
 */
#include "page_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/logging/log.hpp"

extern char** environ;

namespace shared_lib::browser::detail {

using errors::ErrorCode;
using errors::application::create_generic_error;
namespace logging = shared_lib::logging;

namespace {

constexpr std::string_view kLogTarget = "shared_lib::browser::process_manager";
// The first descriptor after stdin, stdout and stderr; the helper learns the number from its
// command line.
constexpr int kChildSocketFd = 3;

// True once fd is readable, which for a pidfd means that the process has ended. A timeout and a
// poll error both give false.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

PageProcess::PageProcess(std::filesystem::path helper, std::string id, std::function<wire::Create()> create,
                         PageSink& sink)
    : helper_path_(std::move(helper)), id_(std::move(id)), create_(std::move(create)), sink_(sink) {}

PageProcess::~PageProcess() { close(); }

AppResult<PageProcess::Helper> PageProcess::spawn() const {
    auto pair = wire::socket_pair();
    if (!pair) return std::unexpected(pair.error());
    // dup2 onto itself would keep close-on-exec set.
    wire::Fd child = std::move(pair->second);
    // The duplicate is made before reset() lets go of the old descriptor, and it lands on 4 or
    // higher.
    if (child.get() == kChildSocketFd) child.reset(::fcntl(kChildSocketFd, F_DUPFD_CLOEXEC, kChildSocketFd + 1));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added. The socket has to reach 3 before everything
    // from 4 up is closed, or it would be closed too.
    posix_spawn_file_actions_adddup2(&actions, child.get(), kChildSocketFd);
    // Nothing else of ours leaks into the helper.
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildSocketFd + 1);
    const std::string program = helper_path_.string();
    const std::string socket_switch = std::string(wire::kSocketFdSwitch) + std::to_string(kChildSocketFd);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(socket_switch.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0)
        return std::unexpected(create_generic_error(
            ErrorCode::Error, std::string("Failed to start the page helper: ") + std::strerror(spawned), id_));
    Helper helper;
    helper.pid = pid;
    // If no pidfd can be had, reap() skips the grace period and kills the helper at once.
    helper.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    helper.socket = std::move(pair->first);
    return helper;
}

AppResult<void> PageProcess::start() {
    {
        std::lock_guard lock(mutex_);
        auto helper = spawn();
        if (!helper) return std::unexpected(helper.error());
        current_ = std::move(*helper);
        launches_ = 1;
        // create_ runs with mutex_ held, so it must not call back into send(), with_process() or
        // pid(), which would lock it again.
        send_locked(create_());
    }
    // Has to exist before the reader starts, since the reader polls it without a lock.
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    reader_ = std::thread([this] { read_loop(); });
    bool ready = false;
    std::optional<std::string> failure;
    {
        std::unique_lock lock(mutex_);
        // Three outcomes: Ready arrived, a failure was stored, or neither within the limit, which
        // is reported as Timeout.
        changed_.wait_for(lock, kReadyTimeout, [&] { return ready_ > 0 || failure_.has_value(); });
        ready = ready_ > 0;
        failure = failure_;
    }
    if (ready) return {};
    // Joins the reader and collects the helper. closing_ is not reset, so a failed start is final
    // for this object.
    close();
    std::optional<errors::ErrorCause> cause;
    if (failure) cause = create_generic_error(ErrorCode::Error, *failure).as_cause();
    return std::unexpected(create_generic_error(failure ? ErrorCode::Error : ErrorCode::Timeout,
                                                "Failed to create browser", id_, std::move(cause)));
}

void PageProcess::send_locked(const wire::Command& command) {
    if (!current_.socket) {
        logging::log(kLogTarget, logging::Level::debug, "Page {}: no helper runs, command dropped", id_);
        return;
    }
    // A helper that just died is noticed by the reader, which starts a new one.
    if (auto sent = wire::send_packet(current_.socket.get(), wire::encode(command)); !sent)
        logging::log(kLogTarget, logging::Level::debug, "Page {}: {}", id_, sent.error().message());
}

void PageProcess::send(const wire::Command& command) {
    std::lock_guard lock(mutex_);
    send_locked(command);
}

void PageProcess::with_process(const std::function<std::vector<wire::Command>()>& change) {
    std::lock_guard lock(mutex_);
    // While relaunch() has no current helper these commands are dropped, so a lasting change must
    // also show in what create_ returns afterwards.
    for (const auto& command : change()) send_locked(command);
}

void PageProcess::read_loop() {
    auto next_idle = std::chrono::steady_clock::now() + sink_.idle_period();
    while (true) {
        int socket;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            // The number stays valid after the unlock: while the reader runs, only relaunch()
            // replaces the helper, on this same thread, and close() takes it after the join.
            socket = current_.socket.get();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_idle) {
            sink_.on_idle();
            next_idle = now + sink_.idle_period();
        }
        // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. The
        // clamp below matters too, as poll takes a negative timeout as no limit.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_idle - now);
        pollfd entries[2] = {{socket, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        // The stop event is looked at before the socket, so close() does not wait for queued
        // packets to be handled.
        if (ready < 0 || entries[1].revents != 0) return;
        if (entries[0].revents == 0) continue;
        if (read_one(socket)) continue;
        if (!relaunch()) return;
    }
}

bool PageProcess::read_one(int socket) {
    auto packet = wire::receive_packet(socket);
    if (!packet) {
        logging::log(kLogTarget, logging::Level::warn, "Page {}: {}", id_, packet.error().message());
        return false;
    }
    if (!*packet) return false;
    auto notice = wire::decode_notice((*packet)->bytes);
    // A notice that cannot be decoded is skipped and the helper kept; only a failed or ended
    // socket returns false.
    if (!notice) {
        logging::log(kLogTarget, logging::Level::warn, "Page {}: notice refused: {}", id_, notice.error().message());
        return true;
    }
    if (std::holds_alternative<wire::Ready>(*notice)) {
        std::lock_guard lock(mutex_);
        ++ready_;
        changed_.notify_all();
    } else if (auto* failed = std::get_if<wire::Failed>(&*notice)) {
        logging::log(kLogTarget, logging::Level::err, "Page {}: the helper failed: {}", id_, failed->message);
        std::lock_guard lock(mutex_);
        failure_ = failed->message;
        changed_.notify_all();
    } else if (auto* segment = std::get_if<wire::FrameSegment>(&*notice)) {
        if ((*packet)->fd) sink_.on_segment(std::move((*packet)->fd), segment->bytes);
    } else if (auto* frame = std::get_if<wire::Frame>(&*notice)) {
        // A frame shows that this helper works, so the count towards giving up starts again.
        failed_launches_ = 0;
        sink_.on_frame(*frame);
        // Sent after on_frame has returned, as the helper may then reuse the slot. send() locks
        // mutex_, so it must not be held here.
        send(wire::FrameDone{frame->sequence});
    } else if (auto* audio = std::get_if<wire::Audio>(&*notice)) {
        sink_.on_audio(*audio);
    } else if (auto* loaded = std::get_if<wire::Loaded>(&*notice)) {
        sink_.on_loaded(*loaded);
    }
    return true;
}

void PageProcess::reap(Helper& helper, std::chrono::milliseconds grace) {
    if (helper.pid < 0) return;
    // The pid cannot be given to another process before waitpid collects it, so the kill reaches
    // this helper or its zombie.
    if (!helper.pidfd || !wait_readable(helper.pidfd.get(), grace)) ::kill(helper.pid, SIGKILL);
    int status = 0;
    while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {}
    helper = Helper{};
}

bool PageProcess::relaunch() {
    Helper old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(current_);
        // Moving a Helper copies the plain pid number. Without this reset pid() would still report
        // the old process, and close() would try to reap it a second time.
        current_ = Helper{};
    }
    // Its socket is closed: it has ended or is about to.
    reap(old, kExitTimeout);
    sink_.on_relaunch();
    std::lock_guard lock(mutex_);
    // close() may have run while the old helper was being reaped; a helper started now would miss
    // its Close command.
    if (closing_) return false;
    if (ready_ == 0) {
        // Keeps the message of an earlier Failed notice, which says more than this general one,
        // and wakes start().
        failure_ = failure_.value_or("The page helper ended before its page was created");
        changed_.notify_all();
        return false;
    }
    // After a frame the count is 0. That helper's end makes it 1, and up to three new ones follow;
    // when the third also ends without a frame the count is 4 and the reader stops.
    if (++failed_launches_ > kMaxFailedLaunches) {
        logging::log(kLogTarget, logging::Level::err,
                     "Page {}: the helper ended {} times without showing the page; giving up", id_, kMaxFailedLaunches);
        return false;
    }
    logging::log(kLogTarget, logging::Level::warn, "Page {}: the helper ended; starting a new one", id_);
    auto helper = spawn();
    if (!helper) return false;
    current_ = std::move(*helper);
    ++launches_;
    send_locked(create_());
    changed_.notify_all();
    return true;
}

void PageProcess::close() {
    {
        std::lock_guard lock(mutex_);
        // A later call returns at once, even if the first is still waiting for the helper.
        if (closing_) return;
        closing_ = true;
        send_locked(wire::Close{});
    }
    if (stop_) {
        const std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
    }
    // A sink callback must not call close(), since it runs on the thread joined here. The helper
    // is taken only afterwards, when the reader can no longer replace it.
    if (reader_.joinable()) reader_.join();
    Helper helper;
    {
        std::lock_guard lock(mutex_);
        helper = std::move(current_);
        current_ = Helper{};
    }
    reap(helper, kExitTimeout);
}

pid_t PageProcess::pid() const {
    std::lock_guard lock(mutex_);
    return current_.pid;
}

std::uint64_t PageProcess::launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

// Ready notices add up across helpers, so after one relaunch a count of 2 waits for the second
// page. A stored failure does not end the wait early.
bool PageProcess::wait_for_ready(std::uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready_ >= count; });
}

}  // namespace shared_lib::browser::detail
