/*
 * Feeds the frames of a GStreamer source into textures that a renderer on another GPU device
 * samples, one double buffer per key. A frame passes a probe behind the queue that drops it when
 * nobody wants it, then, with CPU conversion, a probe before the upload that keeps its pixels in
 * memory, and finally the sink callback, which copies it into the spares, swaps them in and wakes
 * the readers. Coroutines add textures to the mutex-guarded map that these streaming-thread steps
 * consult. Pipeline, probes and callback are set up before activation starts the flow; clones
 * share all of it.
 */
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gl/gl.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "gst/object_name.hpp"
#include "gst/video/bridge/frame_support.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/latency_probe.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::gst::video::bridge {

using errors::application::create_graphics_error;
using pipeline::GstreamerPipeline;
using pipeline::PipelineState;

namespace {

constexpr std::string_view kGlTextureSourceTarget = kGlTextureSourceLogTarget;

// The textures handed out, one double buffer per key. Readers (the source's
// coroutines) hold the mutex only to look up or replace entries; the frame
// callback holds it only to take a snapshot and to swap copied frames in.
struct TextureEntry {
    detail::DoubleBuffer buffer;
    // Written to by the frame callback and held by the receiver of the texture too: it says
    // whether the texture is shown or read in memory, which decides how far a frame travels.
    std::shared_ptr<TextureDemand> demand;
};

// The mutex guards both the entries and the counter. The methods do not lock it themselves, so a
// caller must already hold it; locking inside them would deadlock every present caller.
struct TextureMap {
    std::mutex mutex;
    // In the order the keys were first handed out.
    std::vector<std::pair<VideoTextureKey, TextureEntry>> entries;
    // Counts the textures handed out.
    std::uint64_t handed_out = 0;

    // The textures that are shown: a frame is copied into these only.
    std::vector<detail::DoubleBuffer> shown_buffers() const {
        // Returns copies of the buffers, so that the caller can release the mutex and still have
        // something to copy a frame into.
        std::vector<detail::DoubleBuffer> shown;
        shown.reserve(entries.size());
        for (const auto& [key, entry] : entries)
            if (entry.demand->shown()) shown.push_back(entry.buffer);
        return shown;
    }
    bool any_shown() const {
        return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.second.demand->shown(); });
    }
    // The textures whose frames the renderer reads in memory.
    std::vector<std::shared_ptr<TextureDemand>> read_in_memory() const {
        std::vector<std::shared_ptr<TextureDemand>> readers;
        for (const auto& [key, entry] : entries)
            if (entry.demand->read_in_memory()) readers.push_back(entry.demand);
        return readers;
    }
};

// What decides whether a frame goes past the queue: the textures, and
// whether the source keeps its frames in memory for readers there.
struct FrameFilter {
    std::shared_ptr<TextureMap> textures;
    // Set when the source has a stash, which is when it converts on the CPU. Without one, a reader
    // in memory does not keep frames flowing.
    bool in_memory = false;
};

// Before the conversion and upload: a frame that no shown texture would
// take, and that nobody reads in memory, goes no further. A live source's
// next frame follows within its frame time once a texture is shown again.
GstPadProbeReturn drop_unseen_frame(GstPad*, GstPadProbeInfo*, gpointer data) {
    const auto& filter = *static_cast<FrameFilter*>(data);
    auto& textures = *filter.textures;
    std::lock_guard lock(textures.mutex);
    // Example: with CPU conversion and one texture that is hidden but read in memory, the frame
    // passes; with GPU conversion the same texture lets it be dropped, as no copy in memory would
    // come of it.
    const bool wanted = textures.any_shown() || (filter.in_memory && !textures.read_in_memory().empty());
    return wanted ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// The frames in memory of a source that converts on the CPU: the probe
// before the upload keeps each frame here, and the sample callback that
// follows on the same streaming thread publishes it once the texture holds
// that frame, so that both show the same one. While no texture is shown
// and the renderer reads the frames in memory only, the probe publishes
// each frame itself and it is not uploaded at all (8 MB a 1080p frame).
struct FrameStash {
    // Handed to the receivers of textures when they are created, so the same tap has to stay in
    // place for the life of the source.
    std::shared_ptr<CpuFrameTap> tap = std::make_shared<CpuFrameTap>();
    std::shared_ptr<TextureMap> textures;
    // Guards the pending frame and the noted size. It is taken only after the mutex of the texture
    // map has been released, so the two are never held together and need no order between them.
    std::mutex mutex;
    std::optional<CpuFrame> pending;
    // The size of the last frame that reached the sink: a frame of another
    // size goes on to it, which notes the size and tells the renderer.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> sink_size;
};

// What the frame callback holds: shared with the source, never the source
// itself (the sink would otherwise keep its own pipeline alive).
struct FrameTarget {
    async::RuntimeHandle runtime;
    SharedVideoSettings settings;
    std::shared_ptr<TextureMap> textures;
    gl_interop::EglContext context;
    std::shared_ptr<TextureEventEmitter> emitter;
    // Null when the conversion runs on the GPU; the callback then skips everything to do with
    // frames in memory.
    std::shared_ptr<FrameStash> stash;
    std::string name;  // the latency trace's track
    detail::FailureLog copy_log{kGlTextureSourceTarget, "Failed to synchronize texture",
                                "Texture synchronization works again"};
};

// Runs on the sink pad of the upload. Whatever it cannot describe as a packed frame of four bytes
// per pixel goes on untouched, so a failure here costs the copy in memory but not the texture.
GstPadProbeReturn stash_frame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& stash = **static_cast<std::shared_ptr<FrameStash>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Returns a reference of its own, which each way out below has to give back.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (buffer == nullptr || caps == nullptr) {
        if (caps != nullptr) gst_caps_unref(caps);
        return GST_PAD_PROBE_OK;
    }
    GstVideoInfo video_info;
    const bool known = gst_video_info_from_caps(&video_info, caps);
    gst_caps_unref(caps);
    if (!known) return GST_PAD_PROBE_OK;
    bool blue_first = false;
    // The four layouts differ for a reader only in whether blue or red comes first, so one flag is
    // enough to describe them.
    switch (GST_VIDEO_INFO_FORMAT(&video_info)) {
        case GST_VIDEO_FORMAT_RGBA:
        case GST_VIDEO_FORMAT_RGBx: break;
        case GST_VIDEO_FORMAT_BGRA:
        case GST_VIDEO_FORMAT_BGRx: blue_first = true; break;
        default: return GST_PAD_PROBE_OK;
    }
    // On the heap because the mapping must outlive this call: readers may hold the frame long
    // after the buffer has moved on.
    auto* mapped = new GstVideoFrame;
    // The mapping holds a reference of the buffer until the frame is let go.
    if (!gst_video_frame_map(mapped, &video_info, buffer, GST_MAP_READ)) {
        delete mapped;
        return GST_PAD_PROBE_OK;
    }
    // The last holder of the frame unmaps the buffer and frees the mapping, on whichever thread
    // that happens. The failed mapping above is deleted by hand because this owner does not exist
    // yet.
    std::shared_ptr<const void> owner(mapped, [](GstVideoFrame* f) {
        gst_video_frame_unmap(f);
        delete f;
    });
    // The pixels point into the mapping that the owner keeps alive; nothing is copied. Rows may be
    // padded, so a reader has to step by the stride and not by four times the width.
    CpuFrame frame{.owner = owner,
                   .pixels = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(mapped, 0)),
                   .width = static_cast<std::uint32_t>(GST_VIDEO_FRAME_WIDTH(mapped)),
                   .height = static_cast<std::uint32_t>(GST_VIDEO_FRAME_HEIGHT(mapped)),
                   .stride = static_cast<std::uint32_t>(GST_VIDEO_FRAME_PLANE_STRIDE(mapped, 0)),
                   .blue_first = blue_first};
    std::vector<std::shared_ptr<TextureDemand>> readers;
    {
        std::lock_guard lock(stash.textures->mutex);
        // The list stays empty while any texture is shown, which sends the frame on to the upload
        // so that texture and memory show the same picture.
        if (!stash.textures->any_shown()) readers = stash.textures->read_in_memory();
    }
    {
        std::lock_guard lock(stash.mutex);
        // An empty size differs from every frame, so the first one always goes on. Example: after
        // 1280 × 720, a 1920 × 1080 frame is kept as pending and uploaded; the callback notes the
        // new size, and the next 1920 × 1080 frame can be published right here.
        if (readers.empty() || stash.sink_size != std::pair(frame.width, frame.height)) {
            stash.pending = std::move(frame);
            return GST_PAD_PROBE_OK;
        }
        // A frame still pending is older than this one; left in place, it could be published later
        // and take readers back in time.
        stash.pending.reset();
        stash.tap->publish(std::move(frame));
    }
    // Told after the mutex is released, so a woken reader does not run into it.
    tell_frame_arrived(readers);
    return GST_PAD_PROBE_DROP;
}

// Runs on the streaming thread for each frame that reaches the sink. A frame that cannot be pulled
// or settings that cannot be locked end the stream with an error, whereas a failed copy is only
// logged and the next frame gets its chance.
GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
    auto& target = *static_cast<FrameTarget*>(data);
    auto frame = detail::pull_gl_frame(sink, kGlTextureSourceTarget);
    if (!frame) return GST_FLOW_ERROR;

    bool resized = false;
    // The stored size follows the frames that really arrive. Frames of an unchanged size leave the
    // flag false, so the event at the end is sent on a change and not per frame.
    auto stored = detail::write_settings(target.runtime, target.settings, [&](VideoSettings& settings) {
        if (settings.width == frame->width && settings.height == frame->height) return;
        settings.width = frame->width;
        settings.height = frame->height;
        logging::debug(kGlTextureSourceTarget, "Updated video settings: {}", settings.debug_form().compact());
        resized = true;
    });
    if (!stored) return GST_FLOW_ERROR;

    std::vector<detail::DoubleBuffer> copied;
    {
        std::lock_guard lock(target.textures->mutex);
        copied = target.textures->shown_buffers();
    }
    // With no texture shown the frame is copied nowhere, but its readers in
    // memory still take it and a new size is still told.
    AppResult<void> result{};
    // Done without the mutex, so texture creation and the readers' lookups are not held up by the
    // GPU copy. The entries may change meanwhile, which is why they are read anew below.
    if (!copied.empty()) result = detail::copy_into_spares(target.context, frame->buffer(), copied);
    std::vector<VideoTextureKey> keys;
    std::vector<std::shared_ptr<TextureDemand>> refreshed;
    {
        std::lock_guard lock(target.textures->mutex);
        // Passes the entries as they are now beside those copied: a key whose buffer was replaced
        // during the copy matches nothing and is left alone.
        if (result && !copied.empty()) {
            std::vector<detail::DoubleBuffer> current;
            for (const auto& [key, entry] : target.textures->entries) current.push_back(entry.buffer);
            result = detail::swap_in(current, copied);
        }
        for (const auto& [key, entry] : target.textures->entries) {
            keys.push_back(key);
            // An entry counts as refreshed if its buffer was among those copied, or if it takes
            // its frames from memory. One replaced during the copy is not woken for a frame its
            // new buffer never got, unless it reads in memory.
            const bool took = std::find(copied.begin(), copied.end(), entry.buffer) != copied.end() ||
                              (target.stash && entry.demand->read_in_memory());
            if (result && took) refreshed.push_back(entry.demand);
        }
    }
    // With nothing shown no copy was tried, and the default success must not be logged as a
    // recovery from earlier failures.
    if (!copied.empty()) {
        target.copy_log.note(result);
        if (result && debug::latency_trace::enabled()) {
            // Without a clock time for the buffer there is no key to tie the trace's stages
            // together, so the mark is left out.
            if (auto key =
                    buffer_clock_time(GST_ELEMENT(sink), gst_sample_get_segment(frame->sample), frame->buffer())) {
                debug::latency_trace::mark(debug::latency_trace::Stage::Uploaded, target.name, *key);
                for (const auto& demand : refreshed) demand->note_frame(target.name, *key);
            }
        }
    }
    if (target.stash) {
        std::lock_guard lock(target.stash->mutex);
        // Published only when the copy went well, so memory never runs ahead of the texture. The
        // pending frame is let go either way, which also releases its mapped buffer.
        if (result && target.stash->pending) target.stash->tap->publish(std::move(*target.stash->pending));
        target.stash->pending.reset();
        target.stash->sink_size = std::pair(frame->width, frame->height);
    }
    // Only now: the renderer woken draws this frame, and its CPU copy with it.
    tell_frame_arrived(refreshed);
    if (result && resized && target.emitter) {
        for (const auto& key : keys) {
            // One event per key, shown or not, each with an id of its own. It carries the size of
            // the frame, which for a preview may be larger than its texture.
            target.emitter->send_source_resized(
                {key, shared_lib::utils::rand::random_id(), frame->width, frame->height});
        }
    }
    return GST_FLOW_OK;
}

}  // namespace

// Held through a shared pointer by the source and its clones, so a change made through one of them
// is seen by the others.
struct GlTextureSource::State {
    std::shared_ptr<TextureEventEmitter> emitter;
    std::shared_ptr<GstreamerPipeline> pipeline;
    GstRef<GstElement> app_sink;
    // Set only for a chain that scales, which here means a graph-driven source.
    GstRef<GstElement> size_filter;
    GstRef<GstElement> caps_filter;
    SharedVideoSettings video_settings;
    std::shared_ptr<TextureMap> textures;
    gl_interop::SharedGLContext shared_gl_context;
    async::RuntimeHandle runtime;
    TextureSourceBehaviour behaviour;
    std::shared_ptr<FrameStash> stash;
};

std::string_view debug_name(TextureSourceBehaviour behaviour) {
    switch (behaviour) {
        case TextureSourceBehaviour::Static: return "Static";
        case TextureSourceBehaviour::MediaDriven: return "MediaDriven";
        case TextureSourceBehaviour::GraphDriven: return "GraphDriven";
    }
    return "Static";
}

GstCaps* texture_source_caps(const VideoSettings& settings, TextureSourceBehaviour behaviour) {
    return settings.to_gl_caps(behaviour);
}

// Builds the whole pipeline but does not start it; frames flow once it is activated. A step that
// fails returns its error, and what was built up to then is released by its owners.
AppResult<GlTextureSource> GlTextureSource::from_gst_element(
    std::string name, std::shared_ptr<TextureEventEmitter> emitter, GstElement* source, VideoSettings settings,
    async::RuntimeHandle runtime, TextureSourceBehaviour behaviour, const gpu::Device& share_with) {
    const bool graph_driven = behaviour == TextureSourceBehaviour::GraphDriven;
    auto pipeline = GstreamerPipeline::create(
        {.name = name + "::gl-pipeline", .use_shared_clock = false, .disable_start_time = graph_driven});
    if (!pipeline) return std::unexpected(pipeline.error());

    // Created from the renderer's device, so that textures made in this context can be sampled
    // there.
    auto context = gl_interop::EglContext::create(share_with, name + "::gl-context");
    if (!context) return std::unexpected(context.error());
    auto shared = gl_interop::create_shared_gl_context(std::move(*context));
    if (!shared) return std::unexpected(shared.error());

    auto caps = detail::OwnedCaps(texture_source_caps(settings, behaviour));
    const auto conversion = detail::conversion_for(share_with.adapter_info().name);
    auto chain = detail::make_gl_chain(caps.get(), detail::scaling_for(behaviour), conversion);
    if (!chain) return std::unexpected(chain.error());

    if (auto built = detail::add_and_link(**pipeline, source, *chain); !built) return std::unexpected(built.error());

    auto state = std::make_shared<State>(State{
        .emitter = std::move(emitter),
        .pipeline = std::move(*pipeline),
        .app_sink = chain->app_sink,
        .size_filter = chain->size_filter,
        .caps_filter = chain->caps_filter,
        .video_settings = std::make_shared<async::RwLock<VideoSettings>>(std::move(settings)),
        .textures = std::make_shared<TextureMap>(),
        .shared_gl_context = std::move(*shared),
        .runtime = std::move(runtime),
        .behaviour = behaviour,
        .stash = conversion == detail::Conversion::Cpu ? std::make_shared<FrameStash>() : nullptr,
    });
    // Has to happen before the probe is attached, since the probe locks this map without checking
    // for null.
    if (state->stash) state->stash->textures = state->textures;
    if (state->stash) {
        // The frames reach the upload in memory, converted: they are kept
        // for the work that runs on the CPU.
        for (const auto& element : chain->elements) {
            GstElementFactory* factory = gst_element_get_factory(element.get());
            // Compares the factory's name, which is fixed for the kind of element, whereas an
            // element's own name may be chosen freely.
            if (factory == nullptr || std::string_view(GST_OBJECT_NAME(factory)) != "glupload") continue;
            GstPad* pad = gst_element_get_static_pad(element.get(), "sink");
            if (pad == nullptr) continue;
            // The probe owns this extra reference and deletes it when it is removed, so the stash
            // lives as long as frames can reach it.
            auto* stash = new std::shared_ptr<FrameStash>(state->stash);
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stash_frame, stash,
                              [](gpointer data) { delete static_cast<std::shared_ptr<FrameStash>*>(data); });
            gst_object_unref(pad);
        }
    }
    // The source pad of the chain's first element, the queue: dropping here spares the rate,
    // scaling, conversion and upload steps, while the producer in front of the queue still runs
    // freely.
    if (GstPad* queued = gst_element_get_static_pad(chain->elements.front().get(), "src")) {
        auto* filter = new FrameFilter{state->textures, state->stash != nullptr};
        gst_pad_add_probe(queued, GST_PAD_PROBE_TYPE_BUFFER, drop_unseen_frame, filter,
                          [](gpointer data) { delete static_cast<FrameFilter*>(data); });
        gst_object_unref(queued);
    }
    // Elements that work with GL ask their neighbours for a context. The answer gives them the
    // shared one, so that uploaded frames and the textures they are copied into belong together.
    if (auto answered = gl_interop::answer_gl_context_queries(state->app_sink.get(), "sink", state->shared_gl_context);
        !answered) {
        return std::unexpected(answered.error());
    }
    // The entry of the queue, ahead of the dropping probe, so the trace also covers the time a
    // frame waits in the queue.
    if (GstPad* head = gst_element_get_static_pad(chain->elements.front().get(), "sink")) {
        trace_pad(head, debug::latency_trace::Stage::Queued, name);
        gst_object_unref(head);
    }
    // Zeroed so that the callbacks not set here stay null and are skipped. The sink copies the
    // struct, so a local one is enough.
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_new_sample;
    // The sink owns the target and deletes it through the function below. The target holds parts
    // of the state but not the state itself, which owns the pipeline and would close a cycle.
    gst_app_sink_set_callbacks(
        GST_APP_SINK(state->app_sink.get()), &callbacks,
        new FrameTarget{state->runtime, state->video_settings, state->textures, state->shared_gl_context.egl_context,
                        state->emitter, state->stash, name},
        [](gpointer data) { delete static_cast<FrameTarget*>(data); });
    logging::debug(kGlTextureSourceTarget, "Created texture source {} ({})", name, debug_name(behaviour));
    return GlTextureSource(std::move(name), std::move(state));
}

AppResult<GlTextureSource> GlTextureSource::from_file_channel(std::string name,
                                                              std::shared_ptr<TextureEventEmitter> emitter,
                                                              VideoSettings settings, async::RuntimeHandle runtime,
                                                              const std::string& channel,
                                                              const gpu::Device& share_with) {
    // The largest timeout: the element never switches to its black fallback frames.
    auto source = gst_element(ElementSpec("intervideosrc")
                                  .property("do-timestamp", true)
                                  .property("timeout", std::uint64_t{18446744073709551615ULL})
                                  .property("channel", channel));
    if (!source) return std::unexpected(source.error());
    // Media-driven, so frames keep the size the channel delivers and later calls to change the
    // video settings have no effect.
    return from_gst_element(std::move(name), std::move(emitter), source->get(), std::move(settings), std::move(runtime),
                            TextureSourceBehaviour::MediaDriven, share_with);
}

// Makes a fresh double buffer for the key. Asking again for the same key replaces its entry: the
// texture handed out before keeps its last content but gets no further frames.
boost::asio::awaitable<AppResult<VideoTexture>> GlTextureSource::create_video_texture(VideoTextureKey key,
                                                                                      gpu::Device device,
                                                                                      gpu::Queue /*queue*/) {
    auto settings = co_await state_->video_settings->read();
    const auto width = settings->width;
    const auto height = settings->height;
    const auto& context = state_->shared_gl_context.egl_context;
    // Checked before anything is made, as a texture of this context would be of no use to a device
    // that does not share with it.
    if (!context.shares_with(device)) {
        co_return std::unexpected(create_graphics_error(
            ErrorCode::Error, "The device does not share textures with the texture source " + name_));
    }
    // Example: at 1920 × 1080 the programme gets a texture of that size and another canvas one of
    // 640 × 360, while the result below reports 1920 × 1080 for both.
    const auto [texture_width, texture_height] = detail::texture_size_for(key, width, height);
    auto buffer = detail::make_double_buffer(context, name_, texture_width, texture_height);
    if (!buffer) co_return std::unexpected(buffer.error());
    auto demand = std::make_shared<TextureDemand>();
    {
        std::lock_guard lock(state_->textures->mutex);
        auto& entries = state_->textures->entries;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
        // The entry keeps its place, so the order remains that of the first request for each key.
        if (it != entries.end()) {
            it->second = TextureEntry{*buffer, demand};
        } else {
            entries.emplace_back(std::move(key), TextureEntry{*buffer, demand});
        }
        // Counts replacements as well, so it can exceed the number of entries.
        ++state_->textures->handed_out;
    }
    // The map stored its own copy of the buffer above, so moving the front out leaves the entry
    // whole. The tap is null for a source that converts on the GPU.
    co_return VideoTexture{
        std::move(buffer->front), width, height, std::nullopt, state_->stash ? state_->stash->tap : nullptr,
        std::move(demand)};
}

bool GlTextureSource::is_active() const { return state_->pipeline->current_state() == PipelineState::Playing; }

boost::asio::awaitable<AppResult<void>> GlTextureSource::activate() {
    co_return state_->pipeline->set_state(PipelineState::Playing);
}

// Leaves the map alone: textures already handed out stay registered and are filled again after the
// next activation.
boost::asio::awaitable<AppResult<void>> GlTextureSource::deactivate() {
    co_return state_->pipeline->set_state(PipelineState::Null);
}

// Points into the shared state, so it is valid only as long as this source or a clone of it lives.
const std::shared_ptr<GstreamerPipeline>* GlTextureSource::pipeline() const { return &state_->pipeline; }

std::unique_ptr<VideoTextureSource> GlTextureSource::dyn_clone() const {
    return std::unique_ptr<VideoTextureSource>(new GlTextureSource(name_, state_));
}

SharedVideoSettings GlTextureSource::settings() const { return state_->video_settings; }

boost::asio::awaitable<AppResult<void>> GlTextureSource::set_video_settings(VideoSettings settings) {
    auto stored = co_await state_->video_settings->write();
    // Besides sparing needless work, the check on the behaviour protects the code below: other
    // sources have no size filter to set.
    if (state_->behaviour != TextureSourceBehaviour::GraphDriven || *stored == settings) co_return AppResult<void>{};
    *stored = std::move(settings);
    // The size filter after the scaler holds the size (see the chain).
    auto caps = detail::OwnedCaps(texture_source_caps(*stored, state_->behaviour));
    auto size = detail::OwnedCaps(detail::size_caps(caps.get()));
    // The property takes its own reference of the caps, so both owners may release theirs on
    // return. The pipeline need not be stopped; the scaler settles on the new size with the frames
    // that follow.
    g_object_set(state_->size_filter.get(), "caps", size.get(), nullptr);
    logging::debug(kGlTextureSourceTarget, "Updated {} video settings: {}", name_, stored->debug_form().compact());
    co_return AppResult<void>{};
}

bool GlTextureSource::any_shown() const {
    std::lock_guard lock(state_->textures->mutex);
    return state_->textures->any_shown();
}

std::uint64_t GlTextureSource::textures_handed_out() const {
    std::lock_guard lock(state_->textures->mutex);
    return state_->textures->handed_out;
}

TextureSourceBehaviour GlTextureSource::behaviour() const { return state_->behaviour; }
// Lent, not given: a caller that keeps the element beyond the source's life has to take a
// reference.
GstElement* GlTextureSource::app_sink() const { return state_->app_sink.get(); }

debug::DebugForm GlTextureSource::debug_form() const {
    auto form = debug::DebugForm::record("GlTextureSource");
    // Counted in a scope of its own, so the mutex is free again before the pipeline and the
    // context are asked for their forms.
    std::size_t keys = 0;
    {
        std::lock_guard lock(state_->textures->mutex);
        keys = state_->textures->entries.size();
    }
    form.field("media_stream_emitter",
               state_->emitter ? debug::DebugForm::atom("MediaStreamEmitter") : debug::DebugForm::none())
        .field("name", debug::DebugForm::str(name_))
        .field("pipeline", state_->pipeline->debug_form())
        .field("app_sink", debug::DebugForm::str(object_name(state_->app_sink.get())))
        .field("video_settings", debug::DebugForm::atom("RwLock { .. }"))
        .field("wgpu_textures", debug::DebugForm::atom(fmt::format("{{ {} textures }}", keys)))
        .field("shared_gl_context", state_->shared_gl_context.debug_form())
        .field("runtime_handle", debug::DebugForm::atom("Handle"))
        .field("behavior", debug::DebugForm::atom(std::string(debug_name(state_->behaviour))));
    return form;
}

}  // namespace shared_lib::gst::video::bridge
