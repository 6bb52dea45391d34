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
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include "audio_tap.hpp"
#include "gst_test_support.hpp"
#include "shared_lib/gst/audio/loopback.hpp"
#include "shared_lib/json/codec.hpp"
#include "support/block_on.hpp"
#include "support/child_processes.hpp"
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

// A tone from another process: gst-launch-1.0 playing to the private
// server until the object ends it.
test_support::InheritingChild tone_player(int frequency) {
    return test_support::InheritingChild({"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true",
                                          "freq=" + std::to_string(frequency), "!", "pulsesink"});
}

// The left channel of each recorded stream, filled on the Pulse thread.
struct Heard {
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::uint32_t, std::vector<float>> left;

    AudioProcessManager::Callback callback() {
        return [this](const AudioProcessBuffer* b) {
            {
                std::lock_guard lock(mutex);
                auto& samples = left[b->stream];
                const auto* frames = reinterpret_cast<const float*>(b->data.data());
                for (std::size_t i = 0; i + 1 < b->data.size() / sizeof(float); i += b->channel_count)
                    samples.push_back(frames[i]);
            }
            arrived.notify_all();
        };
    }
    // Waits for `frames` of one stream whose last half second sounds.
    bool await_tone(std::size_t frames) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& [stream, samples] : left)
                if (samples.size() >= frames && tone_of(samples).level > 0.1) return true;
            return false;
        });
    }

    using Tone = gst_test::Tone;
    static Tone tone_of(const std::vector<float>& samples) { return gst_test::tone_of(samples); }
    // Every stream heard long enough, as its tone.
    std::vector<Tone> tones() {
        std::lock_guard lock(mutex);
        std::vector<Tone> out;
        for (const auto& [stream, samples] : left)
            if (samples.size() >= 24000) out.push_back(tone_of(samples));
        return out;
    }
};

void expect_only(const std::vector<Heard::Tone>& tones, double pitch) {
    ASSERT_FALSE(tones.empty());
    for (const auto& tone : tones) {
        EXPECT_NEAR(tone.pitch, pitch, pitch * 0.03) << "level " << tone.level;
        EXPECT_GT(tone.level, 0.3) << "pitch " << tone.pitch;
    }
}

bool plays(AudioProcessManager& manager, pid_t pid) {
    return test_support::eventually(
        [&] {
            const auto listed = manager.load_processes().value();
            return std::any_of(listed.begin(), listed.end(), [&](const auto& p) { return p.pid == pid; });
        },
        std::chrono::seconds(30));
}

// The program plays its own monitor mix while it records the screen's
// sound: another process's tone, started after the recording, is heard and
// the program's own is not.
TEST_F(ProcessAudioServer, EveryProcessButOursIsRecordedAsItStarts) {
    Heard heard;  // outlives the manager's recording
    auto manager = AudioProcessManager::connect();
    ASSERT_TRUE(manager.has_value()) << manager.error().display();
    auto own = gst_test::launch("audiotestsrc is-live=true freq=1000 ! pulsesink");
    ASSERT_TRUE(gst_test::play(own.get()));
    ASSERT_TRUE(gst_test::settle_in(own.get(), GST_STATE_PLAYING));
    ASSERT_TRUE(plays(**manager, getpid()));

    const pid_t self = getpid();
    ASSERT_TRUE(
        (*manager)->start_recording_matching([self](std::int32_t pid) { return pid != self; }, heard.callback()));
    const auto other = tone_player(440);
    ASSERT_GT(other.pid(), 0);
    EXPECT_TRUE(heard.await_tone(48000));
    (*manager)->stop_recording();
    expect_only(heard.tones(), 440);
    gst_test::stop(own.get());
}

// An application's sound is its own streams: another process playing at
// the same time is not heard, nor the program itself.
TEST_F(ProcessAudioServer, OneProcessIsRecordedWithoutTheOthers) {
    Heard heard;  // outlives the manager's recording
    auto manager = AudioProcessManager::connect();
    ASSERT_TRUE(manager.has_value()) << manager.error().display();
    const auto application = tone_player(440);
    const auto other = tone_player(660);
    ASSERT_GT(application.pid(), 0);
    ASSERT_GT(other.pid(), 0);
    auto own = gst_test::launch("audiotestsrc is-live=true freq=1000 ! pulsesink");
    ASSERT_TRUE(gst_test::play(own.get()));
    ASSERT_TRUE(plays(**manager, application.pid()));
    ASSERT_TRUE(plays(**manager, other.pid()));

    const pid_t wanted = application.pid();
    ASSERT_TRUE(
        (*manager)->start_recording_matching([wanted](std::int32_t pid) { return pid == wanted; }, heard.callback()));
    EXPECT_TRUE(heard.await_tone(48000));
    (*manager)->stop_recording();
    expect_only(heard.tones(), 440);
    gst_test::stop(own.get());
}

// Whole chunks of every stream, summed; a stream short of a chunk waits
// for its next delivery instead of being cut with silence.
TEST(ProcessAudio, StreamsAreMixedByWholeChunks) {
    constexpr std::uint32_t kFrames = 4;
    std::vector<std::vector<float>> out;
    StreamMix mix(
        [&](std::vector<std::uint8_t> bytes) {
            std::vector<float> samples(bytes.size() / sizeof(float));
            std::memcpy(samples.data(), bytes.data(), bytes.size());
            out.push_back(std::move(samples));
        },
        kFrames);
    const auto chunk = [](std::uint32_t stream, std::vector<float> samples) {
        AudioProcessBuffer b;
        b.data.resize(samples.size() * sizeof(float));
        std::memcpy(b.data.data(), samples.data(), b.data.size());
        b.frame_length = static_cast<std::uint32_t>(samples.size() / 2);
        b.channel_count = 2;
        b.stream = stream;
        return b;
    };
    const std::vector<float> ones(8, 1.0f);
    mix.add(chunk(1, {0.5f, 0.5f, 0.5f, 0.5f}));  // half a chunk: nothing yet
    EXPECT_TRUE(out.empty());
    mix.add(chunk(2, ones));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], ones) << "stream 1 waits for the rest of its chunk";
    mix.add(chunk(1, {0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 0.25f}));
    mix.add(chunk(2, ones));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], std::vector<float>(8, 0.5f)) << "stream 1's chunk alone, once whole";
    EXPECT_EQ(out[2], std::vector<float>(8, 1.0f)) << "its rest still waits";

    // Stream 1 has ended: after ten chunks of the other, its rest is heard
    // and it is forgotten.
    for (int i = 0; i < 9; ++i) mix.add(chunk(2, ones));
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[11], ones);
    mix.add(chunk(2, ones));
    EXPECT_EQ(out.back(), std::vector<float>({1.25f, 1.25f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}));
    mix.add(chunk(2, ones));
    EXPECT_EQ(out.back(), ones);

    // A delivery of several chunks gives each of them.
    std::vector<float> three(3 * 8, 0.125f);
    const auto before = out.size();
    mix.add(chunk(3, three));
    EXPECT_EQ(out.size(), before + 3);
}

// A screen share hears the other programs, not this one nor what it
// started; an application's capture, that application and its children.
TEST(ProcessAudio, TheScreensSoundLeavesOutThisProgramAndItsChildren) {
    const test_support::InheritingChild ours;
    const test_support::DetachedChild other({"sleep", "600"});
    ASSERT_GT(ours.pid(), 0);
    ASSERT_GT(other.pid(), 0);
    EXPECT_TRUE(descends_from(ours.pid(), getpid()));
    EXPECT_FALSE(descends_from(other.pid(), getpid()));
    EXPECT_FALSE(descends_from(getppid(), getpid()));
    EXPECT_FALSE(descends_from(1 << 30, getpid())) << "no such process";

    const auto screen = screen_sound_filter(std::nullopt);
    EXPECT_FALSE(screen(getpid()));
    EXPECT_FALSE(screen(ours.pid()));
    EXPECT_TRUE(screen(other.pid()));
    const auto application = screen_sound_filter(getpid());
    EXPECT_TRUE(application(getpid()));
    EXPECT_TRUE(application(ours.pid()));
    EXPECT_FALSE(application(other.pid()));
    const auto nobody = screen_sound_filter(-1);
    EXPECT_FALSE(nobody(other.pid()));
}

}  // namespace
