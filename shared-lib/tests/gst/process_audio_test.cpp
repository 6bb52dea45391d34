#include <gst/gst.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gst_test_support.hpp"
#include "shared_lib/gst/audio/loopback.hpp"
#include "shared_lib/json/codec.hpp"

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

// The socket file appears when the daemon binds it, a moment before it
// listens: the daemon is ready once a connection is accepted.
bool accepts_connections(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return accepted;
}

// A private PulseAudio daemon with one null sink, reached through its own
// socket; the test skips when it cannot start.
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
        std::vector<std::string> env_text{home, runtime, xdg, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawnp(&daemon_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) GTEST_SKIP() << "pulseaudio could not be started (not installed?)";
        bool ready = false;
        for (int i = 0; i < 600 && !(ready = accepts_connections(socket)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ready) {
            std::ifstream log(dir_ / "daemon.log");
            std::string text((std::istreambuf_iterator<char>(log)), {});
            GTEST_SKIP() << "pulseaudio did not accept connections within 30 s: " << text;
        }
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PULSE_SERVER");
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    pid_t daemon_ = 0;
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
    std::vector<SerializableAudioProcess> listed;
    for (int i = 0; i < 600 && listed.empty(); ++i) {  // up to 30 s on a loaded machine
        listed = (*manager)->load_processes().value();
        if (listed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, getpid());
    EXPECT_FALSE(listed[0].name.empty());

    std::atomic<int> buffers{0};
    std::atomic<std::uint32_t> frames{0};
    ASSERT_TRUE((*manager)->start_recording_for_pid(getpid(), [&](const AudioProcessBuffer* b) {
        frames = b->frame_length;
        ++buffers;
    }));
    for (int i = 0; i < 600 && buffers < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(buffers.load(), 3);
    EXPECT_GT(frames.load(), 0u);
    (*manager)->stop_recording();
    const int after_stop = buffers.load();
    gst_test::stop(player.get());
    EXPECT_LE(buffers.load(), after_stop + 1);
}

}  // namespace
