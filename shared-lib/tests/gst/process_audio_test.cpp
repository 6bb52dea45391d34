#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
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
#include "support/pulse_server.hpp"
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

// A sound server that takes the connection (the kernel queues it on the
// listening socket) and never says a word.
TEST(ProcessAudio, SilentServerIsGivenUpOnWithTheServerNamed) {
    const fs::path path = fs::temp_directory_path() / ("quillmoor-silent-pulse-" + std::to_string(getpid()));
    fs::remove(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_un address = test_support::unix_address(path.string());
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

// A private PulseAudio daemon with one null sink; a missing daemon fails
// the test unless the machine declares it.
class ProcessAudioServer : public ::testing::Test {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        if (auto why = pulse_.start()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);
    }
    void TearDown() override { pulse_.stop(); }

    test_support::PulseServer pulse_;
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
