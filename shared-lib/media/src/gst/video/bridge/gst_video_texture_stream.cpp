#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "gst/video/bridge/frame_support.hpp"
#include "shared_lib/debug/latency_trace.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/gst/pad.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"

namespace shared_lib::gst::video::bridge {

using pipeline::GstreamerPipeline;

namespace {

constexpr std::string_view kGstVideoTextureStreamTarget = kTextureStreamLogTarget;

constexpr double kFrameRate = 30.0;
constexpr GstClockTime kFrameDuration = static_cast<GstClockTime>(GST_SECOND / kFrameRate);
// A texture read on its frames is read at most this often: a source that
// draws faster than the stream's rate (the encoder drops what comes faster)
// is not read back for every frame it draws.
constexpr GstClockTime kFrameReadSpacing = kFrameDuration * 3 / 4;

GstCaps* frame_caps(std::uint32_t width, std::uint32_t height) {
    const auto fps = media_stream::video::fps_to_fraction(kFrameRate);
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                               static_cast<gint>(width), "height", G_TYPE_INT, static_cast<gint>(height), "framerate",
                               GST_TYPE_FRACTION, fps.numerator, fps.denominator, nullptr);
}

GstCaps* stream_caps(const gpu::Texture& texture, bool with_colorimetry) {
    GstCaps* caps = frame_caps(texture.width(), texture.height());
    if (with_colorimetry) gst_caps_set_simple(caps, "colorimetry", G_TYPE_STRING, "sRGB", nullptr);
    return caps;
}

OwnedValue caps_value(GstCaps* caps) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_CAPS);
    g_value_take_boxed(&value, caps);
    return OwnedValue(std::move(value));
}

}  // namespace

// What one installed need-data callback holds: the texture of its time and
// the context it is read through.
struct GstVideoTextureStream::ReadBack {
    gl_interop::EglContext context;
};

// Counts the frames that reached a texture, for the stream that reads it:
// told by the texture's source on its streaming thread, waited on by the
// stream's need-data callback on its own. The stream's source lets a wait go
// as soon as it is told to stop or flush (`set_released`), so that a
// pipeline going down never waits on a texture that gets no more frames.
struct GstVideoTextureStream::FrameSignal {
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t count = 0;
    bool released = false;

    void notify() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        arrived.notify_all();
    }
    void set_released(bool release) {
        {
            std::lock_guard lock(mutex);
            released = release;
        }
        arrived.notify_all();
    }
    // Waits until the count passes `seen`, `limit` at most; none when the
    // stream's source is stopping or flushing, or its pad already flushes,
    // before or during the wait.
    std::optional<std::uint64_t> wait_after(std::uint64_t seen, std::chrono::nanoseconds limit, GstPad* source) {
        std::unique_lock lock(mutex);
        const auto stopping = [&] { return released || GST_PAD_IS_FLUSHING(source); };
        arrived.wait_for(lock, limit, [&] { return count != seen || stopping(); });
        if (stopping()) return std::nullopt;
        return count;
    }
};

namespace {

// The stream's application source: an appsrc that also lets the frame wait
// of its need-data callback go when it is unlocked, as a base source is on
// a flushing seek, a flush-start event and every stop, before the stop
// waits for the streaming thread.
struct QmTextureStreamSrc {
    GstAppSrc parent;
    // Guards the fields below.
    std::mutex* mutex;
    bool unlocked;
    std::weak_ptr<GstVideoTextureStream::FrameSignal>* frames;
};
struct QmTextureStreamSrcClass {
    GstAppSrcClass parent_class;
};

G_DEFINE_TYPE(QmTextureStreamSrc, qm_texture_stream_src, GST_TYPE_APP_SRC)

constexpr const char* kTextureStreamSrcFactory = "quillmoortexturestreamsrc";

void set_stream_src_unlocked(GstBaseSrc* src, bool unlocked) {
    auto* self = reinterpret_cast<QmTextureStreamSrc*>(src);
    std::lock_guard lock(*self->mutex);
    self->unlocked = unlocked;
    if (auto frames = self->frames->lock()) frames->set_released(unlocked);
}

gboolean qm_texture_stream_src_unlock(GstBaseSrc* src) {
    set_stream_src_unlocked(src, true);
    return GST_BASE_SRC_CLASS(qm_texture_stream_src_parent_class)->unlock(src);
}

gboolean qm_texture_stream_src_unlock_stop(GstBaseSrc* src) {
    set_stream_src_unlocked(src, false);
    return GST_BASE_SRC_CLASS(qm_texture_stream_src_parent_class)->unlock_stop(src);
}

void qm_texture_stream_src_finalize(GObject* object) {
    auto* self = reinterpret_cast<QmTextureStreamSrc*>(object);
    delete self->frames;
    delete self->mutex;
    G_OBJECT_CLASS(qm_texture_stream_src_parent_class)->finalize(object);
}

void qm_texture_stream_src_init(QmTextureStreamSrc* self) {
    self->mutex = new std::mutex;
    self->unlocked = false;
    self->frames = new std::weak_ptr<GstVideoTextureStream::FrameSignal>;
}

void qm_texture_stream_src_class_init(QmTextureStreamSrcClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = qm_texture_stream_src_finalize;
    auto* base = GST_BASE_SRC_CLASS(klass);
    base->unlock = qm_texture_stream_src_unlock;
    base->unlock_stop = qm_texture_stream_src_unlock_stop;
}

bool register_texture_stream_src() {
    static const bool registered =
        gst_element_register(nullptr, kTextureStreamSrcFactory, GST_RANK_NONE, qm_texture_stream_src_get_type());
    return registered;
}

// The frame count the source's wait is let go on from now on, released at
// once when the source is unlocked now.
void release_on_unlock(GstElement* src, const std::shared_ptr<GstVideoTextureStream::FrameSignal>& frames) {
    auto* self = reinterpret_cast<QmTextureStreamSrc*>(src);
    std::lock_guard lock(*self->mutex);
    *self->frames = frames;
    if (frames) frames->set_released(self->unlocked);
}

}  // namespace

namespace {

// Frame buffers of one size that come back when downstream drops them: a
// fresh 8 MB allocation per 1080p frame would be faulted in page by page on
// every read (glibc returns such memory to the kernel, in a streaming
// thread's arena even below the mmap threshold).
class FramePool {
public:
    explicit FramePool(std::size_t frame_bytes) : pool_(gst_buffer_pool_new()) {
        GstStructure* config = gst_buffer_pool_get_config(pool_);
        gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(frame_bytes), 2, 0);
        active_ = gst_buffer_pool_set_config(pool_, config) && gst_buffer_pool_set_active(pool_, TRUE);
    }
    // Buffers still downstream keep the pool's memory until they return.
    ~FramePool() {
        if (active_) gst_buffer_pool_set_active(pool_, FALSE);
        gst_object_unref(pool_);
    }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A buffer of the pool, or a fresh one when the pool could not start.
    GstBuffer* acquire(std::size_t frame_bytes) {
        GstBuffer* buffer = nullptr;
        if (active_ && gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) == GST_FLOW_OK) return buffer;
        return gst_buffer_new_allocate(nullptr, frame_bytes, nullptr);
    }

private:
    GstBufferPool* pool_;
    bool active_ = false;
};

struct NeedData {
    std::shared_ptr<GstVideoTextureStream::ReadBack> read_back;
    gpu::Texture texture;
    // Null: the texture is read at the stream's rate.
    std::shared_ptr<GstVideoTextureStream::FrameSignal> frames;
    std::chrono::nanoseconds unchanged_limit{};
    // The frame count of the last read; none before the first, which reads
    // at once.
    std::optional<std::uint64_t> frames_read;
    // The stream's producer: while none of its consumers takes frames the
    // texture is not read, the last frame read standing in for it.
    GstRef<GstElement> inter_sink;
    GstBuffer* last = nullptr;
    ~NeedData() {
        if (last != nullptr) gst_buffer_unref(last);
    }
    std::size_t frame_bytes = static_cast<std::size_t>(texture.width()) * texture.height() * 4;
    FramePool pool{frame_bytes};
    detail::FailureLog read_log{kGstVideoTextureStreamTarget, "Failed to create CMSampleBufferRef from wgpu texture",
                                "Reading the texture back works again"};
    // The running time the next frame is due at. The texture is read no
    // earlier and frames are stamped no earlier, so the source reads it at
    // the stream's rate, not as fast as it can.
    GstClockTime next_due = 0;
    // The base time `next_due` counts from. A restarted pipeline takes a new
    // one and its running time starts again near zero; a due time kept from
    // the run before would hold every frame back by the whole earlier run.
    GstClockTime due_base = GST_CLOCK_TIME_NONE;
    std::string track;  // the latency trace's
};

// The clock time of the element's clock now, and its base time; none when
// it does not run on a clock.
std::optional<std::pair<GstClockTime, GstClockTime>> clock_now(GstElement* element, GstClock** clock_out) {
    GstClock* clock = gst_element_get_clock(element);
    const GstClockTime base = gst_element_get_base_time(element);
    const GstClockTime now = clock != nullptr ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
    if (clock_out != nullptr) {
        *clock_out = clock;
    } else if (clock != nullptr) {
        gst_object_unref(clock);
    }
    if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) return std::nullopt;
    return std::pair{now, base};
}

void on_need_data(GstAppSrc* src, guint /*length*/, gpointer data) {
    auto& need = *static_cast<NeedData*>(data);
    GstElement* element = GST_ELEMENT(src);
    // A texture whose source tells of its frames is read as each one
    // comes: on the stream's own schedule, a frame would wait for the next
    // read, up to a frame's time. A texture left unchanged is read again
    // after a while, so that the stream goes on. Any other texture is read
    // when its frame is due, not when the slot before left: read at once,
    // the frame would wait up to a frame's time at the sink and leave that
    // much older than the texture.
    GstClock* clock = nullptr;
    if (need.frames) {
        GstPad* source = GST_BASE_SRC_PAD(GST_BASE_SRC(src));
        const auto read = need.frames_read ? need.frames->wait_after(*need.frames_read, need.unchanged_limit, source)
                                           : need.frames->wait_after(0, std::chrono::nanoseconds{0}, source);
        // Stopping or flushing: nothing pushed now would be taken.
        if (!read) return;
        need.frames_read = *read;
    }
    // Nor sooner than its due time after the read before: at the stream's
    // rate, or, read on its frames, at most a little faster than it.
    if (auto started = clock_now(element, &clock); started && clock != nullptr) {
        const auto [now, base] = *started;
        if (base == need.due_base && now - base < need.next_due) {
            GstClockID due = gst_clock_new_single_shot_id(clock, base + need.next_due);
            gst_clock_id_wait(due, nullptr);
            gst_clock_id_unref(due);
        }
    }
    if (clock != nullptr) gst_object_unref(clock);
    // Stamped with the time it is read at: what the texture held then.
    auto read_at = clock_now(element, nullptr);
    if (!read_at) {
        logging::error(kGstVideoTextureStreamTarget, "Failed to get clock time, not pushing buffer");
        return;
    }
    GstBuffer* buffer = nullptr;
    if (need.last != nullptr && !inter::has_takers(need.inter_sink.get())) {
        // Nobody takes it: a copy that shares the last frame's memory keeps
        // the stream's pace, and reads nothing back.
        buffer = gst_buffer_copy(need.last);
    } else {
        buffer = need.pool.acquire(need.frame_bytes);
        // Waits for the renderer's last submitted draw into the texture (its
        // fence), so the frame is never one drawn halfway.
        auto read = gl_interop::read_texture_into(need.read_back->context, need.texture, buffer);
        need.read_log.note(read);
        if (!read) {
            gst_buffer_unref(buffer);
            return;
        }
        if (need.last != nullptr) gst_buffer_unref(need.last);
        need.last = gst_buffer_ref(buffer);
    }
    const auto [now, base] = *read_at;
    if (base != need.due_base) {
        need.due_base = base;
        need.next_due = 0;
    }
    // Stamped with the time it was read at. Read on its frames, a frame is
    // not stamped a whole frame after the one before: a source a little
    // early now and then would push every later stamp ahead of its read,
    // and a sink that syncs would hold each frame back by the earliest
    // arrival seen so far.
    const GstClockTime pts = std::max(now - base, need.next_due);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = kFrameDuration;
    need.next_due = pts + (need.frames ? kFrameReadSpacing : kFrameDuration);
    debug::latency_trace::mark(debug::latency_trace::Stage::ReadBack, need.track, base + pts);
    const GstFlowReturn flow = gst_app_src_push_buffer(src, buffer);
    if (flow != GST_FLOW_OK)
        logging::error(kGstVideoTextureStreamTarget, "Failed to push buffer to appsrc: {}", gst_flow_get_name(flow));
}

}  // namespace

namespace {

// A fed stream's frames wait here while the consumer takes a bunch: at
// most this many, the oldest giving way.
constexpr std::uint64_t kFedQueuedFrames = 15;
// How far ahead of its draw time a frame of a bunch may be stamped. A
// producer faster than the frame rate for longer (the renderer ticks at once
// when woken) has the frames that would go further dropped: stamping them
// back at their draw times would put them behind those already sent.
constexpr GstClockTime kFedMaxLead = 4 * kFrameDuration;

}  // namespace

struct GstVideoTextureStream::Fed {
    std::mutex mutex;  // guards all below
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t frame_bytes = 0;
    std::unique_ptr<FramePool> pool;
    GstClockTime next_due = 0;
    GstClockTime due_base = GST_CLOCK_TIME_NONE;
};

namespace {

struct StreamParts {
    std::shared_ptr<GstreamerPipeline> pipeline;
    GstRef<GstElement> app_src;
    GstRef<GstElement> inter_sink;
};

// appsrc ! queue ! quillmoorintersink under the key's name, on the shared
// clock, the live source starting with `caps`. A read stream's source holds
// one frame and blocks its reader when full; a fed one never blocks its
// feeder (the renderer's thread): a consumer that falls a bunch behind loses
// the oldest frames, not the renderer its rate.
AppResult<StreamParts> build_stream(const std::string& key_text, GstCaps* caps, bool fed) {
    if (!register_texture_stream_src())
        return std::unexpected(errors::application::create_generic_error(
            ErrorCode::Error, fmt::format("Failed to register the {} element", kTextureStreamSrcFactory)));
    ElementSpec app_src_spec(kTextureStreamSrcFactory);
    app_src_spec.property("caps", caps_value(caps))
        .property_from_str("stream-type", "stream")
        .property_from_str("format", "time")
        .property("block", !fed)
        .property("is-live", true)
        .property("max-buffers", fed ? kFedQueuedFrames : std::uint64_t{1})
        .property_from_str("leaky-type", "downstream");
    if (fed) app_src_spec.property("max-bytes", std::uint64_t{0});
    auto pipeline = GstreamerPipeline::create(
        {.name = "video_texture_stream::" + key_text, .use_shared_clock = true, .disable_start_time = false});
    if (!pipeline) return std::unexpected(pipeline.error());
    auto app_src = gst_element(std::move(app_src_spec));
    if (!app_src) return std::unexpected(app_src.error());
    auto queue = gst_element(ElementSpec("queue"));
    if (!queue) return std::unexpected(queue.error());
    auto inter_sink = gst_element(ElementSpec(inter::kSinkFactory).property("producer-name", key_text));
    if (!inter_sink) return std::unexpected(inter_sink.error());
    GstElement* chain[] = {app_src->get(), queue->get(), inter_sink->get()};
    if (auto added = (*pipeline)->add_elements(chain); !added) return std::unexpected(added.error());
    if (auto linked = link_elements(chain); !linked) return std::unexpected(linked.error());
    return StreamParts{std::move(*pipeline), std::move(*app_src), std::move(*inter_sink)};
}

}  // namespace

AppResult<std::unique_ptr<GstVideoTextureStream>> GstVideoTextureStream::create(
    media_stream::MediaTrackKey key, gpu::Texture texture, const gpu::Device& device,
    const std::shared_ptr<TextureDemand>& frames, std::chrono::nanoseconds unchanged_limit) {
    auto stream = std::unique_ptr<GstVideoTextureStream>(new GstVideoTextureStream());
    stream->unchanged_limit_ = unchanged_limit;
    stream->follow_frames(frames);
    stream->key_text_ = key.to_string();
    auto parts = build_stream(stream->key_text_, stream_caps(texture, true), false);
    if (!parts) return std::unexpected(parts.error());
    auto context = gl_interop::EglContext::create(device, "video_texture_stream::" + stream->key_text_);
    if (!context) return std::unexpected(context.error());
    stream->key_ = std::move(key);
    stream->app_src_ = std::move(parts->app_src);
    stream->pipeline_ = std::move(parts->pipeline);
    stream->inter_sink_ = std::move(parts->inter_sink);
    stream->texture_ = std::move(texture);
    stream->read_back_ = std::make_shared<ReadBack>(ReadBack{std::move(*context)});
    if (auto installed = stream->set_callbacks(); !installed) return std::unexpected(installed.error());
    return stream;
}

AppResult<std::unique_ptr<GstVideoTextureStream>> GstVideoTextureStream::create_fed(media_stream::MediaTrackKey key,
                                                                                    std::uint32_t width,
                                                                                    std::uint32_t height) {
    auto stream = std::unique_ptr<GstVideoTextureStream>(new GstVideoTextureStream());
    stream->key_text_ = key.to_string();
    auto parts = build_stream(stream->key_text_, frame_caps(width, height), true);
    if (!parts) return std::unexpected(parts.error());
    stream->key_ = std::move(key);
    stream->app_src_ = std::move(parts->app_src);
    stream->pipeline_ = std::move(parts->pipeline);
    stream->inter_sink_ = std::move(parts->inter_sink);
    stream->fed_ = std::make_unique<Fed>();
    stream->set_frame_size(width, height);
    return stream;
}

void GstVideoTextureStream::set_frame_size(std::uint32_t width, std::uint32_t height) {
    if (!fed_) return;
    std::lock_guard lock(fed_->mutex);
    if (fed_->width == width && fed_->height == height) return;
    fed_->width = width;
    fed_->height = height;
    fed_->frame_bytes = static_cast<std::size_t>(width) * height * 4;
    fed_->pool = std::make_unique<FramePool>(fed_->frame_bytes);
    GstCaps* caps = frame_caps(width, height);
    gst_app_src_set_caps(GST_APP_SRC(app_src_.get()), caps);
    gst_caps_unref(caps);
}

bool GstVideoTextureStream::push_frame(std::span<const std::byte> bgra, std::uint32_t width, std::uint32_t height,
                                       std::chrono::steady_clock::time_point drawn_at) {
    if (!fed_) return false;
    GstElement* element = app_src_.get();
    std::lock_guard lock(fed_->mutex);
    auto& fed = *fed_;
    if (width != fed.width || height != fed.height || bgra.size() != fed.frame_bytes) return false;
    if (GST_STATE(element) != GST_STATE_PLAYING) return false;
    GstClock* clock = gst_element_get_clock(element);
    const GstClockTime base = gst_element_get_base_time(element);
    const GstClockTime now = clock != nullptr ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
    if (clock != nullptr) gst_object_unref(clock);
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - drawn_at);
    const GstClockTime since = static_cast<GstClockTime>(std::max<std::int64_t>(age.count(), 0));
    if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base + since) return false;
    const GstClockTime drawn = now - base - since;
    if (base != fed.due_base) {
        fed.due_base = base;
        fed.next_due = 0;
    }
    const GstClockTime pts = std::max(drawn, fed.next_due);
    if (pts > drawn + kFedMaxLead) return false;
    GstBuffer* buffer = fed.pool->acquire(fed.frame_bytes);
    gst_buffer_fill(buffer, 0, bgra.data(), bgra.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = kFrameDuration;
    fed.next_due = pts + kFrameDuration;
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(element), buffer);
    if (flow != GST_FLOW_OK) {
        logging::error(kGstVideoTextureStreamTarget, "Failed to push buffer to appsrc: {}", gst_flow_get_name(flow));
        return false;
    }
    return true;
}

GstVideoTextureStream::~GstVideoTextureStream() {
    // The callback holds the texture and context: drop it with the stream.
    if (app_src_ && !fed_) {
        GstAppSrcCallbacks none{};
        gst_app_src_set_callbacks(GST_APP_SRC(app_src_.get()), &none, nullptr, nullptr);
    }
    pipeline_.reset();
}

AppResult<void> GstVideoTextureStream::set_callbacks() {
    if (fed_) return {};  // a fed stream reads nothing
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = on_need_data;
    auto* need = new NeedData{read_back_, texture_, frame_signal_, unchanged_limit_, std::nullopt, inter_sink_};
    need->track = key_text_;
    release_on_unlock(app_src_.get(), frame_signal_);
    gst_app_src_set_callbacks(GST_APP_SRC(app_src_.get()), &callbacks, need,
                              [](gpointer data) { delete static_cast<NeedData*>(data); });
    return {};
}

void GstVideoTextureStream::follow_frames(const std::shared_ptr<TextureDemand>& frames) {
    if (!frames) {
        frame_signal_.reset();
        return;
    }
    frame_signal_ = std::make_shared<FrameSignal>();
    // The source holds the listener; a stream that went leaves it a count
    // that nobody waits on.
    frames->stream_frames_to(
        std::make_shared<const std::function<void()>>([signal = std::weak_ptr<FrameSignal>(frame_signal_)] {
            if (auto held = signal.lock()) held->notify();
        }));
}

AppResult<void> GstVideoTextureStream::follow_texture(gpu::Texture texture, const gpu::Device& device) {
    if (!read_back_->context.shares_with(device)) {
        auto context = gl_interop::EglContext::create(device, "video_texture_stream::" + key_text_);
        if (!context) return std::unexpected(context.error());
        read_back_ = std::make_shared<ReadBack>(ReadBack{std::move(*context)});
    }
    texture_ = std::move(texture);
    GstCaps* caps = stream_caps(texture_, false);
    gst_app_src_set_caps(GST_APP_SRC(app_src_.get()), caps);
    gst_caps_unref(caps);
    if (auto installed = set_callbacks(); !installed) return installed;
    return {};
}

AppResult<void> GstVideoTextureStream::update_resources(gpu::Texture texture, const gpu::Device& device,
                                                        media_stream::MediaTrackKey key,
                                                        const std::shared_ptr<TextureDemand>& frames) {
    logging::debug(kGstVideoTextureStreamTarget, "Updating resources for video texture stream: {}", key_text_);
    if (fed_) {
        set_frame_size(texture.width(), texture.height());
    } else {
        follow_frames(frames);
        if (auto reread = follow_texture(std::move(texture), device); !reread) return reread;
    }
    if (key != key_) {
        key_text_ = key.to_string();
        logging::debug(kGstVideoTextureStreamTarget, "Updating key for video texture stream: {}", key_text_);
        key_ = std::move(key);
        g_object_set(inter_sink_.get(), "producer-name", key_text_.c_str(), nullptr);
    }
    return {};
}

}  // namespace shared_lib::gst::video::bridge

namespace shared_lib::gst::video::traits {

boost::asio::awaitable<AppResult<GstRef<GstPad>>> RecorderBinExt::request_source_pad(std::string identifier) const {
    auto pad = request_pad_simple(tee(), "src_%u");
    if (!pad) co_return std::unexpected(pad.error());
    co_await pads().insert(identifier, *pad);
    logging::debug(kLogTarget, "New source pad requested: {}", identifier);
    co_return std::move(*pad);
}

}  // namespace shared_lib::gst::video::traits
