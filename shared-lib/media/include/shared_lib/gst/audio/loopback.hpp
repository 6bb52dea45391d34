#pragma once

// Per-process audio: the processes that are playing audio right now, and the
// capture of one of them, on the PulseAudio server (sink inputs found by
// their "application.process.id"; a recording is a record stream on the
// monitor of that sink input alone). The audio engine owns one manager
// behind its lock; the recording callback runs on the Pulse main-loop
// thread, once per chunk.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/record.hpp"

namespace shared_lib::gst::audio::loopback {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::audio::bridge::loopback";

// {"pid": 1234, "name": "player"}; a list is a JSON array in listing order.
struct SerializableAudioProcess {
    std::int32_t pid = 0;
    std::string name;
    bool operator==(const SerializableAudioProcess&) const = default;
};
const json::RecordSpec<SerializableAudioProcess>& json_record(std::type_identity<SerializableAudioProcess>);

// One chunk of captured audio: 32-bit float, interleaved.
struct AudioProcessBuffer {
    std::vector<std::uint8_t> data;
    std::uint32_t frame_length = 0;
    double sample_rate = 0.0;
    std::uint32_t channel_count = 0;
    bool is_interleaved = true;
    // The sink input it was played by: a recording of several streams
    // delivers each one's chunks apart, for the receiver to mix.
    std::uint32_t stream = 0;
};

// "Received audio buffer with frame length: 1024, sample_rate: 48000"
std::string audio_buffer_report(const AudioProcessBuffer& buffer);
// The recording callback the audio engine hands over: writes the report line
// to standard output; a null buffer is ignored.
void print_audio_buffer(const AudioProcessBuffer* buffer);

// Sums the chunks of several recorded streams into one stream of chunks of
// `chunk_frames` frames (stereo float), handed to the sink as bytes. A
// stream contributes once it holds a whole chunk, so one that delivers a
// little late is delayed rather than cut with silence; one that has said
// nothing for ten chunks (it ended) has its rest mixed in and is dropped.
// Not thread-safe: the recording callback runs on one thread.
class StreamMix {
public:
    using Sink = std::function<void(std::vector<std::uint8_t>)>;
    explicit StreamMix(Sink sink, std::uint32_t chunk_frames = 960);
    void add(const AudioProcessBuffer& buffer);

private:
    struct Pending {
        std::vector<float> samples;
        unsigned skipped = 0;
    };
    Sink sink_;
    std::size_t chunk_samples_;
    std::map<std::uint32_t, Pending> pending_;
};

// Whether `pid` is `ancestor` or descends from it (read from /proc; a
// process that has gone descends from nothing).
bool descends_from(std::int32_t pid, std::int32_t ancestor);

// The processes a screen share hears: for an application's capture
// (`application`), that application and the processes it started; else every
// process but this program and the processes it started (its own playback
// must not come back into what it records).
std::function<bool(std::int32_t)> screen_sound_filter(std::optional<std::int32_t> application);

class AudioProcessManager {
public:
    using Callback = std::function<void(const AudioProcessBuffer*)>;

    // Connects to the default server (PULSE_SERVER, else the user's). A
    // server that has not answered within `answer_within` is given up on
    // (Timeout, naming the server), so a hung daemon cannot hang the caller.
    static AppResult<std::unique_ptr<AudioProcessManager>> connect(
        std::chrono::milliseconds answer_within = std::chrono::seconds(5));
    ~AudioProcessManager();
    AudioProcessManager(const AudioProcessManager&) = delete;
    AudioProcessManager& operator=(const AudioProcessManager&) = delete;

    // One entry per process with at least one playing stream, in the
    // server's order; the name is the process's binary (or its application
    // name when the binary is not given).
    AppResult<std::vector<SerializableAudioProcess>> load_processes();
    // Replaces a running recording. NotFound when the process plays nothing.
    AppResult<void> start_recording_for_pid(std::int32_t pid, Callback callback);
    // Replaces a running recording with one of every stream whose process
    // `wanted` accepts, those playing now and those that start later; a
    // stream that ends stops being recorded. Nothing playing is no error.
    // A screen share's sound is every process but the program's own (its
    // monitor mix must not come back into what it records); an
    // application's, that process alone.
    AppResult<void> start_recording_matching(std::function<bool(std::int32_t pid)> wanted, Callback callback);
    void stop_recording();

    struct Impl;

private:
    explicit AudioProcessManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace shared_lib::gst::audio::loopback
