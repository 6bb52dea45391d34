#include <gst/gst.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "gst_test_support.hpp"
#include "shared_lib/gst/audio/loopback.hpp"
#include "shared_lib/json/codec.hpp"
#include "support/block_on.hpp"
#include "support/requirements.hpp"

extern char** environ;

namespace {

using namespace shared_lib::gst::audio::loopback;
namespace fs = std::filesystem;

TEST(ProcessAudio, ProcessListJsonAndBufferReport) {
    EXPECT_EQ(shared_lib::json::to_text(std::vector<SerializableAudioProcess>{}).value(), "[]");
    EXPECT_EQ(shared_lib::json::to_text(std::vector<SerializableAudioProcess>{{42, "Lecteur é"}, {7, "b"}}).value(),
              R"([{"pid":42,"name":"Lecteur é"},{"pid":7,"name":"b"}])");
    EXPECT_EQ(audio_buffer_report({.data = {}, .frame_length = 1024, .sample_rate = 48000.0}),
              "Received audio buffer with frame length: 1024, sample_rate: 48000");
    EXPECT_EQ(audio_buffer_report({.data = {}, .frame_length = 1, .sample_rate = 44100.5}),
              "Received audio buffer with frame length: 1, sample_rate: 44100.5");
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A sound server that takes the connection (the kernel queues it on the
// listening socket) and never says a word.
TEST(ProcessAudio, SilentServerIsGivenUpOnWithTheServerNamed) {
    const fs::path path = fs::temp_directory_path() / ("quillmoor-silent-pulse-" + std::to_string(getpid()));
    fs::remove(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_un address = unix_address(path.string());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    ASSERT_EQ(listen(fd, 4), 0);
    const std::string server = "unix:" + path.string();
    setenv("PULSE_SERVER", server.c_str(), 1);

    auto manager = AudioProcessManager::connect(std::chrono::milliseconds(300));

    unsetenv("PULSE_SERVER");
    close(fd);
    fs::remove(path);
    ASSERT_FALSE(manager.has_value());
    EXPECT_EQ(manager.error().code(), shared_lib::ErrorCode::Timeout);
    EXPECT_EQ(manager.error().message(), "The sound server " + server + " did not answer within 0.3 s");
}

// The daemon's notice on $NOTIFY_SOCKET ("READY=1"), sent once its modules
// are loaded and its socket listens; false when `limit` passes first.
bool await_ready(int notify_fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable{notify_fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
        char notice[256];
        const ssize_t n = recv(notify_fd, notice, sizeof(notice), 0);
        if (n > 0 && std::string_view(notice, static_cast<std::size_t>(n)).find("READY=1") != std::string_view::npos)
            return true;
    }
}

// A private PulseAudio daemon with one null sink, reached through its own
// socket; a missing daemon fails the test unless the machine declares it.
class ProcessAudioServer : public ::testing::Test {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        dir_ = fs::temp_directory_path() / ("quillmoor-pulse-" + std::to_string(getpid()));
        fs::create_directories(dir_ / "runtime");
        const std::string socket = (dir_ / "native").string();
        const std::string home = "HOME=" + dir_.string();
        const std::string runtime = "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string();
        const std::string xdg = "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string();
        const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket;
        std::vector<std::string> args{"pulseaudio",     "--daemonize=no", "-n", "--exit-idle-time=-1",
                                      "--disable-shm=yes", "--load=" + protocol,
                                      "--load=module-null-sink sink_name=quillmoor_test"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string notify = (dir_ / "notify").string();
        notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(notify_fd_, 0);
        const sockaddr_un notify_address = unix_address(notify);
        ASSERT_EQ(bind(notify_fd_, reinterpret_cast<const sockaddr*>(&notify_address), sizeof(notify_address)), 0)
            << std::strerror(errno);
        std::vector<std::string> env_text{home, runtime, xdg, "PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + notify};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawnp(&daemon_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) QUILLMOOR_MISSING(test_support::Component::Pulse, "pulseaudio could not be started");
        if (!await_ready(notify_fd_, std::chrono::seconds(30))) {
            std::ifstream log(dir_ / "daemon.log");
            std::string text((std::istreambuf_iterator<char>(log)), {});
            QUILLMOOR_MISSING(test_support::Component::Pulse, "pulseaudio was not ready within 30 s: " + text);
        }
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PULSE_SERVER");
        if (notify_fd_ >= 0) close(notify_fd_);
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    pid_t daemon_ = 0;
    int notify_fd_ = -1;
};

TEST_F(ProcessAudioServer, ListsAPlayingProcessAndCapturesItsAudio) {
    auto manager = AudioProcessManager::connect();
    ASSERT_TRUE(manager.has_value()) << manager.error().display();
    EXPECT_TRUE((*manager)->load_processes().value().empty());

    auto missing = (*manager)->start_recording_for_pid(getpid(), [](const AudioProcessBuffer*) {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), shared_lib::ErrorCode::NotFound);

    auto player = gst_test::launch("audiotestsrc is-live=true ! pulsesink");
    ASSERT_TRUE(gst_test::play(player.get()));
    // While it negotiates, pulsesink opens a short-lived probe stream of the
    // same process; only once the player plays is the listed stream the one
    // that lasts.
    ASSERT_TRUE(gst_test::settle_in(player.get(), GST_STATE_PLAYING));
    // The manager announces no new stream: the listing is polled.
    std::vector<SerializableAudioProcess> listed;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            listed = (*manager)->load_processes().value();
            return !listed.empty();
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, getpid());
    EXPECT_FALSE(listed[0].name.empty());

    // Counted on the Pulse main-loop thread.
    std::mutex mutex;
    std::condition_variable arrived;
    int buffers = 0;
    std::uint32_t frames = 0;
    ASSERT_TRUE((*manager)->start_recording_for_pid(getpid(), [&](const AudioProcessBuffer* b) {
        {
            std::lock_guard lock(mutex);
            frames = b->frame_length;
            ++buffers;
        }
        arrived.notify_all();
    }));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return buffers >= 3; }));
        EXPECT_GT(frames, 0u);
    }
    (*manager)->stop_recording();
    const int after_stop = [&] {
        std::lock_guard lock(mutex);
        return buffers;
    }();
    gst_test::stop(player.get());
    std::lock_guard lock(mutex);
    EXPECT_LE(buffers, after_stop + 1);
}

}  // namespace
