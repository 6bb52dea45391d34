/*
 * Records what chosen processes play through PulseAudio and can mix several such streams into one.
 * AudioProcessManager opens record streams on sink monitors, each narrowed to one sink input;
 * libpulse announces their data on its own loop thread, where deliver wraps it in an
 * AudioProcessBuffer and calls the user's callback. A recording takes one process, or follows the
 * streams a process filter accepts as they come and go. StreamMix queues buffers by stream number
 * and sends chunks of equal size to its sink. The loop's lock guards the manager's state, and a
 * manager comes from connect.
 */
#include "shared_lib/gst/audio/loopback.hpp"

#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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

// open_monitor asks for this format whatever the application plays. StreamMix adds samples by
// position and does not look at the rate, so the buffers given to one mix have to share a format.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint8_t kChannels = 2;
// Chunks a quiet stream may miss before it counts as ended.
constexpr unsigned kStaleChunks = 10;

// The parent named in /proc/<pid>/stat; the command name in brackets may
// hold spaces and brackets, so the fields are read after its last ')'.
std::optional<std::int32_t> parent_of(std::int32_t pid) {
    // When the process has ended the file does not open, text stays empty and the result is
    // nullopt. For "41 (a) b) S 7" the scan starts after the last bracket and finds parent 7.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return std::nullopt;
    return static_cast<std::int32_t>(parent);
}

struct SinkInput {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    std::int32_t pid = 0;
    std::string name;
};

// The id arrives as text in the stream's properties, so it is parsed strictly: a missing value, an
// empty string, trailing characters as in "12x", zero and negative numbers give nullopt.
std::optional<std::int32_t> pid_of(const pa_proplist* props) {
    const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

// The chunk size is held in samples: 480 frames of two channels make 960. Zero frames are raised
// to one, because with a size of 0 a queue holding samples would count as full for ever and the
// loop in add would not end.
StreamMix::StreamMix(Sink sink, std::uint32_t chunk_frames)
    : sink_(std::move(sink)), chunk_samples_(static_cast<std::size_t>(std::max(chunk_frames, 1u)) * kChannels) {}

// Queues the buffer under its stream, then emits chunks while some queue holds a full one. A
// shorter queue sits that chunk out; after more than kStaleChunks misses without a new buffer, its
// rest is mixed in, padded with silence. With 960 samples to a chunk, a stream stuck at 400 misses
// ten chunks and gives its 400 to the eleventh. The sink runs on the caller's thread, and sums are
// not clipped.
void StreamMix::add(const AudioProcessBuffer& buffer) {
    auto& pending = pending_[buffer.stream];
    const std::size_t count = buffer.data.size() / sizeof(float);
    const std::size_t had = pending.samples.size();
    pending.samples.resize(had + count);
    if (count > 0) std::memcpy(pending.samples.data() + had, buffer.data.data(), count * sizeof(float));
    pending.skipped = 0;
    const auto ready = [&] {
        return std::any_of(pending_.begin(), pending_.end(),
                           [&](const auto& entry) { return entry.second.samples.size() >= chunk_samples_; });
    };
    while (ready()) {
        std::vector<float> mixed(chunk_samples_, 0.0f);
        for (auto it = pending_.begin(); it != pending_.end();) {
            auto& samples = it->second.samples;
            const bool whole = samples.size() >= chunk_samples_;
            if (whole || ++it->second.skipped > kStaleChunks) {
                const std::size_t taken = std::min(samples.size(), chunk_samples_);
                for (std::size_t i = 0; i < taken; ++i) mixed[i] += samples[i];
                samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
            }
            // Erasing a drained queue may also remove the entry `pending` refers to, so that
            // reference must not be used once the loop has begun.
            it = samples.empty() ? pending_.erase(it) : std::next(it);
        }
        std::vector<std::uint8_t> bytes(mixed.size() * sizeof(float));
        std::memcpy(bytes.data(), mixed.data(), bytes.size());
        sink_(std::move(bytes));
    }
}

// A process counts as its own descendant. With the parents 900, 850, 1, asking whether 900
// descends from 850 is true on the second round; asking for 700 walks up to 1, where the last
// comparison says no.
bool descends_from(std::int32_t pid, std::int32_t ancestor) {
    // Bounded: a parent chain never runs this deep, a loop in a racing
    // /proc read must not hang the caller.
    for (int depth = 0; depth < 128 && pid > 1; ++depth) {
        if (pid == ancestor) return true;
        const auto parent = parent_of(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return pid == ancestor;
}

// With an application, accepts that process and its descendants; without one, accepts all but this
// process and its descendants. A process whose parent cannot be read before a match is no
// descendant, so the first form rejects it and the second accepts it.
std::function<bool(std::int32_t)> screen_sound_filter(std::optional<std::int32_t> application) {
    if (application) return [app = *application](std::int32_t pid) { return descends_from(pid, app); };
    return [self = static_cast<std::int32_t>(getpid())](std::int32_t pid) { return !descends_from(pid, self); };
}

// Every call into libpulse happens with the threaded main loop locked; the
// callbacks run on its thread with the lock held.
struct AudioProcessManager::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // Runs on the loop thread with the lock held, so it must not start a recording or list
    // processes: both wait for that same thread. It stays set after a stop, until the next start
    // replaces it.
    Callback callback;

    // A followed stream's record stream, named by its sink input.
    struct Followed {
        Impl* self = nullptr;
        std::uint32_t input = 0;
        pa_stream* stream = nullptr;
    };
    // Empty unless a matching recording runs, which is how on_event, on_new_input and follow know
    // to do nothing. It is called on the starting thread for listed streams and on the loop thread
    // for announced ones.
    std::function<bool(std::int32_t)> wanted;
    // Keyed by sink input index. The values are pointers because libpulse keeps the address of
    // each Followed as callback data, so the object must not move.
    std::map<std::uint32_t, std::unique_ptr<Followed>> followed;
    bool subscribed = false;

    // The lock is released before the stop, since stopping waits for the loop thread, which needs
    // the lock to finish. Streams go before their context, and the loop that serves both is freed
    // last.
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

    // The callback is removed first, so no later read can reach data its owner is about to free.
    // Clearing the caller's pointer makes a second close do nothing.
    static void close(pa_stream*& s) {
        if (!s) return;
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
    }

    void close_stream() {
        close(stream);
        wanted = nullptr;
        for (auto& [input, f] : followed) close(f->stream);
        followed.clear();
    }

    // The record stream on `monitor` that carries sink input `input` alone;
    // null when the server refuses it.
    pa_stream* open_monitor(std::uint32_t input, const std::string& monitor, pa_stream_request_cb_t on_data,
                            void* data) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        pa_stream* s = pa_stream_new(context, "process capture", &spec, nullptr);
        if (!s) return nullptr;
        // The sink input has to be chosen before the connect; libpulse refuses the call on a
        // connected stream. `data` must stay alive until close.
        pa_stream_set_read_callback(s, on_data, data);
        pa_stream_set_monitor_stream(s, input);
        if (pa_stream_connect_record(s, monitor.empty() ? nullptr : monitor.c_str(), nullptr,
                                     PA_STREAM_ADJUST_LATENCY) != 0)
            close(s);
        return s;
    }

    // An input already followed is skipped, so it may be reported twice. A stream that could not
    // be opened is not kept, and the recording goes on without it.
    void follow(std::uint32_t input, const std::string& monitor) {
        if (!wanted || followed.contains(input)) return;
        auto f = std::make_unique<Followed>(Followed{this, input, nullptr});
        f->stream = open_monitor(input, monitor, &Impl::on_followed_read, f.get());
        if (f->stream) followed.emplace(input, std::move(f));
    }

    void unfollow(std::uint32_t input) {
        auto it = followed.find(input);
        if (it == followed.end()) return;
        close(it->second->stream);
        followed.erase(it);
    }

    // A new sink input is looked up, then its sink's monitor, each answer
    // arriving on the loop thread; nothing here may wait for the loop.
    static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<Impl*>(data);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT || !self->wanted) return;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->unfollow(index);
            return;
        }
        if (kind != PA_SUBSCRIPTION_EVENT_NEW) return;
        if (auto* op = pa_context_get_sink_input_info(c, index, &Impl::on_new_input, self)) pa_operation_unref(op);
    }

    static void on_new_input(pa_context* c, const pa_sink_input_info* info, int eol, void* data) {
        auto* self = static_cast<Impl*>(data);
        // The answer is one call with the info and a closing one with eol set, or only the latter
        // on failure. The recording may have stopped since the request, hence the check of wanted.
        if (eol != 0 || !info || !self->wanted) return;
        const auto pid = pid_of(info->proplist);
        if (!pid || !self->wanted(*pid)) return;
        struct Pending {
            Impl* self;
            std::uint32_t input;
        };
        // Carries the input index over to the second answer. The request owns it: the lambda frees
        // it on its last call, or the code below does when no request could be made.
        auto* pending = new Pending{self, info->index};
        auto* op = pa_context_get_sink_info_by_index(
            c, info->sink,
            [](pa_context*, const pa_sink_info* sink, int last, void* p) {
                auto* pend = static_cast<Pending*>(p);
                if (last == 0 && sink && sink->monitor_source_name)
                    pend->self->follow(pend->input, sink->monitor_source_name);
                // Called once with the sink and once at the end (or only at
                // the end when the sink has gone).
                if (last != 0) delete pend;
            },
            pending);
        if (op)
            pa_operation_unref(op);
        else
            delete pending;
    }

    // Runs an operation to its end; the loop must be locked.
    void await(pa_operation* op) {
        // Waiting gives up the lock so the loop thread can run the callback, which has to signal
        // to wake this thread. Other callbacks signal the same loop, so the state is checked after
        // each wake. A null operation counts as finished and leaves the caller's result at its
        // initial value.
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    // Blocks until the list is complete, which lets ctx and out live on this stack. Streams
    // without a usable process id are left out; the name is the binary, else the application name,
    // else empty.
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

    // Gives an empty string when the sink has gone or the lookup fails.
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

    // A recording of one process passes 0 as the stream number; followed streams pass their sink
    // input, which keeps them apart in a StreamMix.
    static void on_read(pa_stream* s, size_t, void* data) { static_cast<Impl*>(data)->deliver(s, 0); }
    static void on_followed_read(pa_stream* s, size_t, void* data) {
        auto* f = static_cast<Followed*>(data);
        f->self->deliver(s, f->input);
    }

    // Takes fragments until none is left; without its drop, the same fragment would come back at
    // the next peek. A frame is two floats, 8 bytes, so 3840 bytes are 480 frames. The callback
    // gets a pointer to a local, good only during the call.
    void deliver(pa_stream* s, std::uint32_t input) {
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
            buffer.stream = input;
            // A hole in the stream (no bytes) still has to be dropped.
            if (bytes && callback) callback(&buffer);
            pa_stream_drop(s);
        }
    }
};

AudioProcessManager::AudioProcessManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioProcessManager::~AudioProcessManager() = default;

// Blocks until the context is ready, has failed or the deadline passes. On an error return impl is
// destroyed and its destructor waits for the loop thread, so the lock has to be released before
// that.
AppResult<std::unique_ptr<AudioProcessManager>> AudioProcessManager::connect(std::chrono::milliseconds answer_within) {
    auto impl = std::make_unique<Impl>();
    impl->loop = pa_threaded_mainloop_new();
    impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), "quillmoor");
    pa_context_set_state_callback(
        impl->context,
        [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        impl->loop);
    // Taken before the thread starts, so no callback runs until the wait below releases it and no
    // state change slips by unseen.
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
    // The event points at `deadline` on this stack, so it has to go before the function returns.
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

// A process with several streams is listed once, under the name of the first.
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

// Records the first stream listed for the process and no other. The previous recording ends before
// the search, so it is gone even when the result is NotFound.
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
    impl_->callback = std::move(callback);
    // Only this process's stream, not the whole sink mix.
    impl_->stream = impl_->open_monitor(target->index, monitor, &Impl::on_read, impl_.get());
    const bool failed = impl_->stream == nullptr;
    const std::string reason = pa_strerror(pa_context_errno(impl_->context));
    pa_threaded_mainloop_unlock(impl_->loop);
    if (failed) {
        return std::unexpected(create_audio_error(ErrorCode::Error, "Failed to start recording", std::to_string(pid),
                                                  ErrorCause::named("PulseError", reason)));
    }
    return {};
}

// Follows accepted streams that play now and those that start later. A refused subscription fails
// the call; a single stream that cannot be opened does not.
AppResult<void> AudioProcessManager::start_recording_matching(std::function<bool(std::int32_t pid)> wanted,
                                                              Callback callback) {
    pa_threaded_mainloop_lock(impl_->loop);
    impl_->close_stream();
    // Both are set before the first wait, because await releases the lock and events handled
    // meanwhile already use them.
    impl_->callback = std::move(callback);
    impl_->wanted = std::move(wanted);
    bool subscribed = impl_->subscribed;
    if (!subscribed) {
        pa_context_set_subscribe_callback(impl_->context, &Impl::on_event, impl_.get());
        struct Ctx {
            Impl* self;
            bool ok = false;
        } ctx{impl_.get()};
        impl_->await(pa_context_subscribe(
            impl_->context, PA_SUBSCRIPTION_MASK_SINK_INPUT,
            [](pa_context*, int success, void* data) {
                auto* c = static_cast<Ctx*>(data);
                c->ok = success != 0;
                pa_threaded_mainloop_signal(c->self->loop, 0);
            },
            &ctx));
        subscribed = impl_->subscribed = ctx.ok;
    }
    const std::string reason = pa_strerror(pa_context_errno(impl_->context));
    if (!subscribed) {
        impl_->close_stream();
        pa_threaded_mainloop_unlock(impl_->loop);
        return std::unexpected(create_audio_error(ErrorCode::Error, "Failed to start recording", std::nullopt,
                                                  ErrorCause::named("PulseError", reason)));
    }
    // Subscribed first, listed second: a stream that starts in between is
    // both announced and listed, and followed once.
    for (const auto& input : impl_->sink_inputs())
        if (impl_->wanted(input.pid)) impl_->follow(input.index, impl_->monitor_of(input.sink));
    pa_threaded_mainloop_unlock(impl_->loop);
    return {};
}

// Callbacks need the lock, so when another thread calls this, none is running on return and none
// follows until the next start. The connection and the subscription stay.
void AudioProcessManager::stop_recording() {
    pa_threaded_mainloop_lock(impl_->loop);
    impl_->close_stream();
    pa_threaded_mainloop_unlock(impl_->loop);
}

}  // namespace shared_lib::gst::audio::loopback
