#include "shared_lib/gst/audio/loopback.hpp"

#include <pulse/pulseaudio.h>

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::audio::loopback {

using errors::ErrorCause;
using errors::application::create_audio_error;

const json::RecordSpec<SerializableAudioProcess>& json_record(std::type_identity<SerializableAudioProcess>) {
    static const json::RecordSpec<SerializableAudioProcess> spec{
        "SerializableAudioProcess",
        {json::field<&SerializableAudioProcess::pid>("pid"), json::field<&SerializableAudioProcess::name>("name")}};
    return spec;
}

std::string audio_buffer_report(const AudioProcessBuffer& buffer) {
    return fmt::format("Received audio buffer with frame length: {}, sample_rate: {}", buffer.frame_length,
                       buffer.sample_rate);
}

void print_audio_buffer(const AudioProcessBuffer* buffer) {
    if (!buffer) return;
    std::printf("%s\n", audio_buffer_report(*buffer).c_str());
}

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint8_t kChannels = 2;

struct SinkInput {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    std::int32_t pid = 0;
    std::string name;
};

std::optional<std::int32_t> pid_of(const pa_proplist* props) {
    const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

// Every call into libpulse happens with the threaded main loop locked; the
// callbacks run on its thread with the lock held.
struct AudioProcessManager::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Callback callback;

    ~Impl() {
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        close_stream();
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    void close_stream() {
        if (!stream) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    // Runs an operation to its end; the loop must be locked.
    void await(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    std::vector<SinkInput> sink_inputs() {
        std::vector<SinkInput> out;
        struct Ctx {
            Impl* self;
            std::vector<SinkInput>* out;
        } ctx{this, &out};
        await(pa_context_get_sink_input_info_list(
            context,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                auto* c = static_cast<Ctx*>(data);
                if (eol == 0 && info) {
                    if (auto pid = pid_of(info->proplist)) {
                        const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
                        const char* app = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
                        c->out->push_back({info->index, info->sink, *pid, binary ? binary : app ? app : ""});
                    }
                }
                pa_threaded_mainloop_signal(c->self->loop, 0);
            },
            &ctx));
        return out;
    }

    std::string monitor_of(std::uint32_t sink) {
        struct Ctx {
            Impl* self;
            std::string name;
        } ctx{this, {}};
        await(pa_context_get_sink_info_by_index(
            context, sink,
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* c = static_cast<Ctx*>(data);
                if (eol == 0 && info && info->monitor_source_name) c->name = info->monitor_source_name;
                pa_threaded_mainloop_signal(c->self->loop, 0);
            },
            &ctx));
        return ctx.name;
    }

    static void on_read(pa_stream* s, size_t, void* data) {
        auto* self = static_cast<Impl*>(data);
        const void* bytes = nullptr;
        size_t length = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &bytes, &length) == 0 && length > 0) {
            AudioProcessBuffer buffer;
            if (bytes)
                buffer.data.assign(static_cast<const std::uint8_t*>(bytes),
                                   static_cast<const std::uint8_t*>(bytes) + length);
            buffer.frame_length = static_cast<std::uint32_t>(length / (sizeof(float) * kChannels));
            buffer.sample_rate = kRate;
            buffer.channel_count = kChannels;
            // A hole in the stream (no bytes) still has to be dropped.
            if (bytes && self->callback) self->callback(&buffer);
            pa_stream_drop(s);
        }
    }
};

AudioProcessManager::AudioProcessManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioProcessManager::~AudioProcessManager() = default;

AppResult<std::unique_ptr<AudioProcessManager>> AudioProcessManager::connect(std::chrono::milliseconds answer_within) {
    auto impl = std::make_unique<Impl>();
    impl->loop = pa_threaded_mainloop_new();
    impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), "quillmoor");
    pa_context_set_state_callback(
        impl->context,
        [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        impl->loop);
    pa_threaded_mainloop_lock(impl->loop);
    pa_threaded_mainloop_start(impl->loop);
    int failed = pa_context_connect(impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);

    // libpulse waits far longer for a server that took the connection and
    // never replies; the deadline is a time event on the loop's own thread.
    struct Deadline {
        pa_threaded_mainloop* loop;
        bool passed = false;
    } deadline{impl->loop};
    const auto usec =
        static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(answer_within).count());
    pa_time_event* timer = pa_context_rttime_new(
        impl->context, pa_rtclock_now() + usec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* d = static_cast<Deadline*>(data);
            d->passed = true;
            pa_threaded_mainloop_signal(d->loop, 0);
        },
        &deadline);

    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    while (failed == 0 && !deadline.passed) {
        state = pa_context_get_state(impl->context);
        if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
        pa_threaded_mainloop_wait(impl->loop);
    }
    if (timer) pa_threaded_mainloop_get_api(impl->loop)->time_free(timer);
    const std::string reason = pa_strerror(pa_context_errno(impl->context));
    // Read after the reason: asking for the server sets the error number
    // when there is none yet.
    const char* server = pa_context_get_server(impl->context);
    const std::string server_name = server ? server : "(default)";
    pa_threaded_mainloop_unlock(impl->loop);
    if (state != PA_CONTEXT_READY && deadline.passed) {
        return std::unexpected(create_audio_error(
            ErrorCode::Timeout, fmt::format("The sound server {} did not answer within {:g} s", server_name,
                                            static_cast<double>(answer_within.count()) / 1000.0)));
    }
    if (failed != 0 || state != PA_CONTEXT_READY) {
        return std::unexpected(create_audio_error(ErrorCode::Disconnected, "Failed to connect to the audio server",
                                                  std::nullopt, ErrorCause::named("PulseError", reason)));
    }
    return std::unique_ptr<AudioProcessManager>(new AudioProcessManager(std::move(impl)));
}

AppResult<std::vector<SerializableAudioProcess>> AudioProcessManager::load_processes() {
    pa_threaded_mainloop_lock(impl_->loop);
    auto inputs = impl_->sink_inputs();
    pa_threaded_mainloop_unlock(impl_->loop);
    std::vector<SerializableAudioProcess> out;
    for (const auto& input : inputs) {
        const bool listed = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.pid == input.pid; });
        if (!listed) out.push_back({input.pid, input.name});
    }
    return out;
}

AppResult<void> AudioProcessManager::start_recording_for_pid(std::int32_t pid, Callback callback) {
    pa_threaded_mainloop_lock(impl_->loop);
    impl_->close_stream();
    std::optional<SinkInput> target;
    for (const auto& input : impl_->sink_inputs()) {
        if (input.pid == pid) {
            target = input;
            break;
        }
    }
    if (!target) {
        pa_threaded_mainloop_unlock(impl_->loop);
        return std::unexpected(
            create_audio_error(ErrorCode::NotFound, "No audio stream found for process", std::to_string(pid)));
    }
    const std::string monitor = impl_->monitor_of(target->sink);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    impl_->stream = pa_stream_new(impl_->context, "process capture", &spec, nullptr);
    impl_->callback = std::move(callback);
    pa_stream_set_read_callback(impl_->stream, &Impl::on_read, impl_.get());
    // Only this process's stream, not the whole sink mix.
    pa_stream_set_monitor_stream(impl_->stream, target->index);
    const int failed = pa_stream_connect_record(impl_->stream, monitor.empty() ? nullptr : monitor.c_str(), nullptr,
                                                PA_STREAM_ADJUST_LATENCY);
    const std::string reason = pa_strerror(pa_context_errno(impl_->context));
    if (failed != 0) impl_->close_stream();
    pa_threaded_mainloop_unlock(impl_->loop);
    if (failed != 0) {
        return std::unexpected(create_audio_error(ErrorCode::Error, "Failed to start recording", std::to_string(pid),
                                                  ErrorCause::named("PulseError", reason)));
    }
    return {};
}

void AudioProcessManager::stop_recording() {
    pa_threaded_mainloop_lock(impl_->loop);
    impl_->close_stream();
    pa_threaded_mainloop_unlock(impl_->loop);
}

}  // namespace shared_lib::gst::audio::loopback
