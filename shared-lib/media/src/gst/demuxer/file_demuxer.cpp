/*
 * Plays one file through a playbin3 pipeline, hands its sound and picture to inter-element
 * channels, and reports position and state to a sink. `create` checks the source against the
 * probed streams, builds the pipeline, waits for the stream to start and then launches a polling
 * coroutine. That coroutine and the demuxer's methods meet in the `Shared` block, whose position
 * and state both sides write. The coroutine holds the pipeline weakly and ends once it is gone.
 * The control methods change the pipeline first and record the new state only when that succeeded.
 */
#include "shared_lib/gst/demuxer/file_demuxer.hpp"

#include <gst/gst.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "gst/element_thread.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/build_slowdown.hpp"

namespace shared_lib::gst::demuxer {

using errors::application::create_generic_error;
using media_stream::MediaStreamKey;
using pipeline::GstreamerPipeline;
using pipeline::PipelineState;
using pipeline::WeakGstreamerPipeline;
using studio::source::FileSource;
using studio::source::PlaybackState;

namespace {

constexpr std::uint64_t kEndWindowMs = 100;
constexpr std::uint64_t kReportStepMs = 1000;
constexpr auto kPollPeriod = std::chrono::milliseconds(200);

// Subtracting the smaller from the larger keeps the unsigned result from wrapping.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Whether `position` is at the end of a file of `duration`. A duration of 0
// means the probe found none: such a file has no known end.
bool within_end(std::uint64_t position, std::uint64_t duration, bool inclusive) {
    if (duration == 0) return false;
    // The window reaches to both sides of the duration, so a position slightly past it counts as
    // the end too. With a duration of 10000, position 9900 is at the end when inclusive and not
    // yet when exclusive.
    const std::uint64_t d = distance(position, duration);
    return inclusive ? d <= kEndWindowMs : d < kEndWindowMs;
}

// How long a file's stream may take to start once its pipeline is set going,
// and how long one attempt waits before the pipeline is started again.
constexpr std::chrono::seconds kStreamStartLimit{10};
// Before stretching, attempts begin at about 0, 3, 6 and 9 seconds, and the last one is cut short
// by the 10 second limit.
constexpr std::chrono::seconds kStreamStartAttempt{3};

AppError invalid(std::string_view message, const MediaStreamKey& key) {
    return create_generic_error(ErrorCode::Error, message, key.to_string());
}

OwnedValue element_value(GstElement* element) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_ELEMENT);
    // The value takes its own reference to the element, so the caller's may go while the spec
    // still carries the sink.
    g_value_set_object(&v, element);
    return OwnedValue(std::move(v));
}

// What the signal handler needs, held apart from the demuxer: the shared pointer keeps the flags
// alive for as long as the handler stays connected, even if the demuxer goes first.
struct AboutToFinish {
    std::shared_ptr<FileDemuxer::Shared> shared;
    std::string uri;
};

// GStreamer calls this from a streaming thread, so it touches just the shared looping flag and its
// own copy of the URI. When not looping it queues nothing, and the file runs to its end.
void on_about_to_finish(GstElement* playbin, gpointer data) {
    auto* self = static_cast<AboutToFinish*>(data);
    // Queues the same file to follow without a gap.
    if (self->shared->looping.load()) g_object_set(playbin, "uri", self->uri.c_str(), nullptr);
}

// Polls the pipeline for its position, acts on the end of the file and tells the sink about
// progress. Its arguments are its own copies, so it never reaches back into the demuxer.
boost::asio::awaitable<void> event_loop(WeakGstreamerPipeline weak, std::shared_ptr<FileDemuxer::Shared> shared,
                                        MediaStreamKey key, std::shared_ptr<FileUpdateSink> emitter) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::uint64_t last_position = 0;
    int last_status = shared->state.load();
    bool near_end = false;
    for (;;) {
        // Taken anew on each pass and released at its end, so that the loop does not keep a
        // dropped pipeline alive for good.
        auto strong = weak.upgrade_pipeline();
        if (!strong) {
            logging::debug(kLogTarget, "FileDemuxer pipeline has been dropped, stopping event loop");
            co_return;
        }
        const auto started = std::chrono::steady_clock::now();
        // The state as this pass found it. If the pass itself stops the file, the next one sees a
        // difference from `last_status` and reports it.
        const int s0 = shared->state.load();

        // Stays empty when the query fails, for instance while the pipeline is still starting. The
        // last known position then stands and no end handling runs.
        std::optional<std::int64_t> queried;
        GstElement* element = strong->get();
        // The lambda writes to a local by reference, which holds because the query is awaited
        // before that local goes out of scope.
        boost::asio::awaitable<void> query = on_element_thread(element, [element, &queried] {
            gint64 ns = 0;
            if (gst_element_query_position(element, GST_FORMAT_TIME, &ns) && ns >= 0) queried = ns;
        });
        co_await std::move(query);

        if (queried) {
            const std::uint64_t p = static_cast<std::uint64_t>(*queried) / 1'000'000;
            const std::uint64_t d = shared->duration.load();
            // Positions inside the end window are not stored as they are: a looping file keeps its
            // last one until it starts over, and others jump to the full duration below.
            if (!within_end(p, d, false)) {
                shared->position.store(p);
                near_end = false;
            } else if (shared->looping.load()) {
                // A looping file paused near its end is left alone. Restarting it here would set
                // it playing again.
                if (file_stream_state_from(s0) == FileStreamState::Playing) {
                    // Two polls in a row at the end: the gapless requeue did
                    // not take, so start over by hand.
                    if (!near_end) {
                        near_end = true;
                    } else {
                        logging::debug(kLogTarget, "Manually looping file demuxer");
                        shared->position.store(0);
                        // Going down to Null discards the old stream, so Playing begins from the
                        // start of the file. A failure is logged and the loop goes on polling.
                        for (PipelineState state : {PipelineState::Null, PipelineState::Playing}) {
                            if (auto r = weak.set_state(state); !r) {
                                logging::error(kLogTarget, "Failed to play pipeline: {}", r.error().display());
                            }
                        }
                        near_end = false;
                    }
                }
            } else {
                near_end = false;
                // Storing the exact duration lets `play` and `handle_node_update` recognise a
                // finished file later. The pipeline is merely paused although the state says
                // Stopped, and further polls at the end write the same values again.
                shared->position.store(d);
                shared->state.store(static_cast<int>(FileStreamState::Stopped));
                if (auto r = weak.set_state(PipelineState::Paused); !r) {
                    logging::error(kLogTarget, "Failed to pause pipeline: {}", r.error().display());
                }
            }
        }

        // Both are read again, since the branches above or a control method may have changed them
        // during the query.
        const std::uint64_t position = shared->position.load();
        const FileStreamState status = file_stream_state_from(shared->state.load());
        // Once per whole second crossed, either way: a short looping file
        // that starts over lands within a second of the last report, and
        // must still be reported.
        if (distance(position, last_position) >= kReportStepMs || position < last_position || s0 != last_status) {
            emitter->file_updated({key, position, status});
            // Rounding down keeps reports on whole seconds: at 3150 after a report at 2000 it
            // stores 3000, so the next is due at 4000 and not at 4150.
            last_position = position / kReportStepMs * kReportStepMs;
            last_status = s0;
        }

        const auto spent = std::chrono::steady_clock::now() - started;
        // The time spent on the pass counts towards the period. A pass that took longer than 200
        // ms is followed by the next one at once.
        if (spent < kPollPeriod) {
            timer.expires_after(kPollPeriod - spent);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
}

}  // namespace

std::string_view to_string(FileStreamState state) {
    switch (state) {
        case FileStreamState::Paused: return "Paused";
        case FileStreamState::Playing: return "Playing";
        case FileStreamState::Stopped: break;
    }
    return "Stopped";
}

// Turns the number kept in the shared block back into a state. The 1 and 2 must match the enum's
// own values, because the state is written there with a plain cast; other numbers read as Stopped.
FileStreamState file_stream_state_from(int number) {
    if (number == 1) return FileStreamState::Paused;
    if (number == 2) return FileStreamState::Playing;
    return FileStreamState::Stopped;
}

FileStreamState file_stream_state_from(PlaybackState state) {
    switch (state) {
        case PlaybackState::Playing: return FileStreamState::Playing;
        case PlaybackState::Paused: return FileStreamState::Paused;
        case PlaybackState::Stopped: break;
    }
    return FileStreamState::Stopped;
}

PlaybackState playback_state_of(FileStreamState state) {
    switch (state) {
        case FileStreamState::Playing: return PlaybackState::Playing;
        case FileStreamState::Paused: return PlaybackState::Paused;
        case FileStreamState::Stopped: break;
    }
    return PlaybackState::Stopped;
}

debug::DebugForm FileUpdateEvent::debug_form() const {
    auto f = debug::DebugForm::record("InternalFileUpdateEvent");
    f.field("media_stream_key", media_stream_key.debug_form());
    f.field("position_ms", debug::DebugForm::unsigned_integer(position_ms));
    f.field("state", debug::DebugForm::atom(std::string(to_string(state))));
    return f;
}

// An empty optional inside a success means the source wants no video, which is different from an
// error. Callers have to test both levels.
AppResult<std::optional<FileVideoTrack>> FileDemuxer::validate_video_data(
    const std::unordered_map<std::string, media_stream::video::VideoSettings>& video_streams, const FileSource& source,
    const MediaStreamKey& key) {
    if (!source.video) return std::optional<FileVideoTrack>{};
    if (video_streams.empty())
        return std::unexpected(invalid("Video source specified, but no video stream found in file", key));
    if (!key.video_track) return std::unexpected(invalid("Video track key mismatch", key));
    // With several video streams this takes whichever the unordered map yields first, so the
    // choice follows no particular order.
    return std::optional<FileVideoTrack>(
        FileVideoTrack{*key.video_track, video_streams.begin()->second, *source.video});
}

// Builds the demuxer and returns it once its stream has started, blocking the calling thread until
// then. Each failure returns early, and the half-built object cleans up what it already holds.
AppResult<std::unique_ptr<FileDemuxer>> FileDemuxer::create(const FileSource& source, utils::GstFileUri uri,
                                                            MediaStreamKey key, std::span<const NodeVisibility> nodes,
                                                            async::RuntimeHandle runtime,
                                                            std::shared_ptr<FileUpdateSink> emitter,
                                                            std::shared_ptr<utils::file_probe::FileProbe> probe,
                                                            const utils::MediaProbeData& probed) {
    // The source is checked against the probe before any GStreamer object is made. The track keys
    // tested here are dereferenced further down without another check.
    if (source.audio) {
        if (probed.audio_streams.empty()) {
            return std::unexpected(invalid("Audio source specified, but no audio stream found in file", key));
        }
        if (!key.audio_track) return std::unexpected(invalid("Audio track key mismatch", key));
    }
    auto video = validate_video_data(probed.video_streams, source, key);
    if (!video) return std::unexpected(video.error());

    std::unique_ptr<FileDemuxer> self(new FileDemuxer());
    self->uri_ = std::move(uri);
    self->name_ = key.to_string();
    auto pipeline = GstreamerPipeline::create({.name = self->name_, .use_shared_clock = true});
    if (!pipeline) return std::unexpected(pipeline.error());
    self->pipeline_ = std::move(*pipeline);

    ElementSpec playbin("playbin3");
    playbin.property("uri", self->uri_.text());
    if (source.audio) {
        const std::string channel = key.audio_track->to_string();
        auto sink = gst_element(ElementSpec("interaudiosink").property("channel", channel));
        if (!sink) return std::unexpected(sink.error());
        playbin.property("audio-sink", element_value(sink->get()));
        // The bridge is opened on the same channel name the sink writes to. That shared name ties
        // this audio to the mute and volume settings applied here.
        auto bridge = audio::GstAudioBridge::from_channel(channel, false, channel);
        if (!bridge) return std::unexpected(bridge.error());
        if (auto muted = bridge->set_mute(source.audio->mute); !muted) return std::unexpected(muted.error());
        if (auto set = bridge->set_volume(static_cast<float>(source.audio->volume)); !set) {
            return std::unexpected(set.error());
        }
        self->audio_ = std::move(*bridge);
    }
    if (*video) {
        auto sink = gst_element(ElementSpec("intervideosink").property("channel", (*video)->channel()));
        if (!sink) return std::unexpected(sink.error());
        playbin.property("video-sink", element_value(sink->get()));
        // Moved out only after its channel name has gone into the sink above.
        self->video_ = std::move(**video);
    }
    auto element = gst_element(std::move(playbin));
    if (!element) return std::unexpected(element.error());
    self->playbin_ = std::move(*element);
    if (auto added = self->pipeline_->add_element(self->playbin_.get()); !added) return std::unexpected(added.error());

    // The shared values are filled in before the handler is connected and the pipeline set going,
    // because the handler can run on another thread from then on.
    self->shared_->looping.store(source.looping);
    self->shared_->state.store(static_cast<int>(file_stream_state_from(source.playback_state)));
    self->shared_->duration.store(probed.duration);
    self->shared_->position.store(0);
    // The handler's data belongs to the signal connection: the destroy callback deletes it when
    // the connection is removed or playbin goes.
    g_signal_connect_data(
        self->playbin_.get(), "about-to-finish", G_CALLBACK(on_about_to_finish),
        new AboutToFinish{self->shared_, self->uri_.text()},
        [](gpointer data, GClosure*) { delete static_cast<AboutToFinish*>(data); }, GConnectFlags{});

    for (const auto& node : nodes) {
        if (node.active) self->visible_nodes_.insert(node.id);
    }
    // Playing needs both the request and at least one active node. Otherwise the pipeline starts
    // in Paused, which still loads the file and so still brings the stream start awaited below.
    const bool start_playing = source.playback_state == PlaybackState::Playing && !self->visible_nodes_.empty();
    const auto first_state = start_playing ? PipelineState::Playing : PipelineState::Paused;
    if (auto started = self->pipeline_->set_state(first_state); !started) return std::unexpected(started.error());

    auto bus = self->pipeline_->bus();
    if (!bus) return std::unexpected(bus.error());
    // Until the stream starts or the pipeline fails: a busy machine can take
    // seconds between two of the pipeline's messages, so the limit is on the
    // whole start, not on the wait for each message. On GStreamer 1.22 a
    // playbin3 now and then never pre-rolls (it stays on its way to paused
    // with its streams found, about once in a hundred starts on a busy
    // machine); started again, it does: an attempt that brought no stream
    // start is taken back and made again while there is time.
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto deadline = now() + shared_lib::utils::stretched(kStreamStartLimit);
    auto attempt_ends = now() + shared_lib::utils::stretched(kStreamStartAttempt);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(deadline, attempt_ends) - now());
        // The bus takes an unsigned time, so a negative remainder would turn into an enormous
        // wait. With no time left the pop is skipped and handled as a missing message.
        GstMessage* message =
            left.count() > 0 ? gst_bus_timed_pop(bus->get(), static_cast<GstClockTime>(left.count())) : nullptr;
        // Silence with time left on the overall limit means just this attempt ran out. Going
        // through Null makes the second state change a fresh start, and the next attempt gets its
        // full wait again.
        if (!message && now() < deadline) {
            logging::warn(kLogTarget, "{}: its stream did not start, starting it again", self->name_);
            if (auto stopped = self->pipeline_->set_state(PipelineState::Null); !stopped)
                return std::unexpected(stopped.error());
            if (auto started = self->pipeline_->set_state(first_state); !started)
                return std::unexpected(started.error());
            attempt_ends = now() + shared_lib::utils::stretched(kStreamStartAttempt);
            continue;
        }
        if (!message) return std::unexpected(invalid("Failed to pre-roll pipeline", key));
        // The type is read first because the popped message is ours to release and may be freed by
        // the unref. Messages other than a stream start or an error are dropped, and the wait
        // continues.
        const auto type = GST_MESSAGE_TYPE(message);
        gst_message_unref(message);
        if (type == GST_MESSAGE_STREAM_START) break;
        // An error stops the pipeline: its stream will not start.
        if (type == GST_MESSAGE_ERROR) return std::unexpected(invalid("Failed to pre-roll pipeline", key));
    }

    // The key moves last, since the error paths above still need it. The event loop copies these
    // members when it is spawned, so they must be set before it starts.
    self->key_ = std::move(key);
    self->runtime_ = std::move(runtime);
    self->emitter_ = std::move(emitter);
    self->probe_ = std::move(probe);
    self->start_event_loop();
    return self;
}

FileDemuxer::~FileDemuxer() {
    // playbin3 (GStreamer 1.22) can deadlock when set to NULL while it is
    // still typefinding a freshly started file: let a pending start settle
    // (bounded) before the pipeline's last owner stops it.
    if (pipeline_) gst_element_get_state(pipeline_->element(), nullptr, nullptr, 5 * GST_SECOND);
}

// Nothing waits for the detached coroutine. It ends by itself at the first poll that finds the
// pipeline gone.
void FileDemuxer::start_event_loop() {
    boost::asio::co_spawn(runtime_->executor(), event_loop(WeakGstreamerPipeline(*pipeline_), shared_, key_, emitter_),
                          boost::asio::detached);
}

// Reports straight away instead of at the next poll. After a state change the event loop may
// report the same state once more.
void FileDemuxer::send(std::uint64_t position, FileStreamState state) const {
    emitter_->file_updated({key_, position, state});
}

// Keeps the set of nodes showing this file and acts when it becomes empty or stops being so. With
// two nodes visible, hiding one changes nothing, hiding the second pauses a playing file, and
// showing either again plays it.
AppResult<void> FileDemuxer::handle_node_update(const FileSource& source, const NodeVisibility& node, bool removed) {
    // Remembered before the set changes, so that a further node appearing beside a visible one
    // does not trigger another play.
    const bool was_empty = visible_nodes_.empty();
    if (removed || !node.active) {
        visible_nodes_.erase(node.id);
    } else {
        visible_nodes_.insert(node.id);
    }
    if (visible_nodes_.empty() && state() == FileStreamState::Playing) {
        if (auto paused = pipeline_->set_state(PipelineState::Paused); !paused) return paused;
        shared_->state.store(static_cast<int>(FileStreamState::Paused));
        send(position_ms(), FileStreamState::Paused);
        return {};
    }
    if (was_empty && !visible_nodes_.empty()) {
        if (source.restart_when_shown) {
            // `play` seeks to the stored position, so setting it to 0 is what makes the file start
            // over.
            shared_->position.store(0);
            return play();
        }
        // A file that has played to its end stays there.
        if (!within_end(position_ms(), duration_ms(), true)) return play();
    }
    return {};
}

// Resumes from the stored position, or from the beginning when the file had reached its end. The
// seek or reset comes before Playing, so that playback does not first run on from the old place.
AppResult<void> FileDemuxer::play() {
    gchar* current = nullptr;
    // GLib returns a copy of the string, possibly null, which has to be freed here. The comparison
    // is made before that.
    g_object_get(playbin_.get(), "uri", &current, nullptr);
    const bool same = current && uri_.text() == current;
    g_free(current);
    if (!same) {
        g_object_set(playbin_.get(), "uri", uri_.text().c_str(), nullptr);
    } else if (!within_end(position_ms(), duration_ms(), true)) {
        // A pipeline still on its way to its first picture (shown and hidden
        // again at once, on a busy machine) refuses a seek; it stands where
        // it started, and plays on from there rather than not at all.
        if (auto sought = pipeline_->seek_simple(position_ms()); sought) {
            send(position_ms(), state());
        } else {
            logging::warn(kLogTarget, "{} plays on from where it stands: {}", name_, sought.error().display());
        }
    } else {
        // At the end there is nothing left to play, so the pipeline is taken down and given its
        // file again. The stored position must return to 0 too, or the next call would still take
        // the file for finished.
        if (auto stopped = pipeline_->set_state(PipelineState::Null); !stopped) return stopped;
        g_object_set(playbin_.get(), "uri", uri_.text().c_str(), nullptr);
        shared_->position.store(0);
    }
    if (auto playing = pipeline_->set_state(PipelineState::Playing); !playing) return playing;
    // Recorded only once the pipeline accepted the change. After a failure the old state stands
    // and no event is sent.
    shared_->state.store(static_cast<int>(FileStreamState::Playing));
    send(position_ms(), FileStreamState::Playing);
    return {};
}

AppResult<void> FileDemuxer::pause() {
    if (auto paused = pipeline_->set_state(PipelineState::Paused); !paused) return paused;
    shared_->state.store(static_cast<int>(FileStreamState::Paused));
    send(position_ms(), FileStreamState::Paused);
    return {};
}

AppResult<void> FileDemuxer::stop() {
    if (auto stopped = pipeline_->set_state(PipelineState::Null); !stopped) return stopped;
    shared_->state.store(static_cast<int>(FileStreamState::Stopped));
    send(0, FileStreamState::Stopped);
    return {};
}

// Keeps the current state, so a paused file stays paused at its new place. The position is stored
// at once because `play` and `pause` may use it before the next poll.
AppResult<void> FileDemuxer::seek(std::uint64_t position_ms) {
    if (auto sought = pipeline_->seek_simple(position_ms); !sought) return sought;
    shared_->position.store(position_ms);
    send(position_ms, state());
    return {};
}

debug::DebugForm FileDemuxer::debug_form() const {
    auto f = debug::DebugForm::record("FileDemuxer");
    f.field("key", key_.debug_form());
    f.field("name", debug::DebugForm::str(name_));
    f.field("uri", uri_.debug_form());
    f.field("audio", audio_ ? debug::DebugForm::some(audio_->debug_form()) : debug::DebugForm::none());
    f.field("video", video_ ? debug::DebugForm::some(video_->key.debug_form()) : debug::DebugForm::none());
    f.field("state", debug::DebugForm::integer(shared_->state.load()));
    return f;
}

}  // namespace shared_lib::gst::demuxer
