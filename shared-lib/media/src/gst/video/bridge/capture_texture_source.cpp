/*
 * Captures a display, a window, an application's windows or a camera with GStreamer and hands the
 * frames to canvases as GPU textures. build links the capture element to a GL chain that ends in
 * an app sink, whose callback copies a frame into the spare texture and then swaps it in. The
 * callback, the probe before the upload and the source's methods share a Holder, guarded by its
 * mutex. create_video_texture registers a key and a TextureDemand there, and while no demand is
 * shown the probe drops the frames. A frame of another size replaces the textures, which the
 * emitter, if there is one, announces.
 */
#include "shared_lib/gst/video/bridge/capture_texture_source.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include "gst/video/bridge/frame_support.hpp"
#include "shared_lib/gst/capture/app_capture.hpp"
#include "shared_lib/gst/capture/screen_share.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::gst::video::bridge {

using errors::application::create_generic_error;
using errors::application::create_graphics_error;
using pipeline::GstreamerPipeline;
using pipeline::PipelineState;

namespace {

constexpr std::string_view kCaptureTextureSourceTarget = kCaptureTextureSourceLogTarget;

// The one texture of the source (with its spare), the size of the frames it
// holds and the keys it was handed out under, in the order first asked for,
// each with whether the canvas that asked shows it. Readers (the source's
// coroutines), the frame callback and the probe before the upload hold the
// mutex only to read or replace these; GPU work runs outside it.
struct Holder {
    std::mutex mutex;
    detail::DoubleBuffer buffer;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Matched with `demands` by index: keys[i] was handed out with demands[i]. Both grow together
    // in create_video_texture, and neither may be reordered or shortened alone.
    std::vector<VideoTextureKey> keys;
    std::vector<std::shared_ptr<TextureDemand>> demands;  // one per key

    // The caller must hold the mutex. With no demands registered the answer is false.
    bool any_shown() const {
        return std::ranges::any_of(demands, [](const auto& demand) { return demand->shown(); });
    }
};

// Before the conversion and upload: a frame that no canvas shows goes no
// further. The capture's next frame, taken after the texture is shown again,
// is the first to pass: the screen as it is then, within one frame time.
GstPadProbeReturn drop_unseen_capture(GstPad*, GstPadProbeInfo*, gpointer data) {
    // `data` points to a shared_ptr on the heap, hence the double dereference. The probe owns that
    // reference, so the holder lives as long as the probe.
    auto& holder = **static_cast<std::shared_ptr<Holder>*>(data);
    std::lock_guard lock(holder.mutex);
    // A dropped buffer is no error to the element that pushed it, so the capture keeps running
    // while nothing is shown.
    return holder.any_shown() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// What the sink's callback works with; the app sink owns it and deletes it with its callbacks. It
// holds single handles and not the State: the State owns the pipeline and with it the sink, so a
// reference back would form a cycle that is never released.
struct CaptureFrameTarget {
    std::string name;
    async::RuntimeHandle runtime;
    std::shared_ptr<Holder> holder;
    gl_interop::EglContext context;
    std::shared_ptr<TextureEventEmitter> emitter;
    detail::FailureLog copy_log{kCaptureTextureSourceTarget, "Failed to synchronize texture",
                                "Texture synchronization works again"};
};

// A frame of a new size: a new texture, filled before it is installed, and
// announced under every key it was handed out under. Every canvas that shows
// the source (the programme, a card's preview) holds the old texture, which
// takes no more frames, until it asks again.
AppResult<void> install_resized(CaptureFrameTarget& target, const detail::GlFrame& frame) {
    // The GPU work is done before the holder is touched. If creating or filling the texture fails,
    // the old buffer and the old size stay installed, so the next frame of the new size comes here
    // again.
    auto fresh = detail::make_double_buffer(target.context, target.name, frame.width, frame.height);
    if (!fresh) return std::unexpected(fresh.error());
    // Nobody samples the new front yet: the frame goes straight into it.
    const gpu::Texture front[] = {fresh->front};
    if (auto copied = gl_interop::copy_from_gl_memory(target.context, frame.buffer(), front); !copied) return copied;
    std::vector<VideoTextureKey> keys;
    {
        std::lock_guard lock(target.holder->mutex);
        auto& holder = *target.holder;
        holder.buffer = std::move(*fresh);
        holder.width = frame.width;
        holder.height = frame.height;
        // Copied so that the events can be posted without the mutex. A key that is added after
        // this point gets the new texture from create_video_texture anyway.
        keys = holder.keys;
    }
    // A camera has no emitter, as from_camera passes null. The new texture is installed by now, so
    // a missing listener still counts as success.
    if (!target.emitter || !target.runtime || target.runtime->is_shut_down()) return {};
    for (auto& key : keys) {
        SourceTextureUpdate update{std::move(key), shared_lib::utils::rand::random_id(), frame.width, frame.height};
        // This runs on a GStreamer streaming thread, so the event is sent from the runtime's
        // executor. The closure owns its emitter and update and needs nothing of `target` later.
        boost::asio::post(target.runtime->executor(),
                          [emitter = target.emitter, update] { emitter->send_source_resized(update); });
    }
    return {};
}

GstFlowReturn on_captured_frame(GstAppSink* sink, gpointer data) {
    auto& target = *static_cast<CaptureFrameTarget*>(data);
    auto frame = detail::pull_gl_frame(sink, kCaptureTextureSourceTarget);
    // An error return ends the streaming, unlike a failed texture copy below, which is merely
    // noted.
    if (!frame) return GST_FLOW_ERROR;
    detail::DoubleBuffer current;
    bool same_size = false;
    {
        std::lock_guard lock(target.holder->mutex);
        // Copies the handles, so that the GPU copy below runs without the mutex and readers are
        // not held up.
        current = target.holder->buffer;
        same_size = target.holder->width == frame->width && target.holder->height == frame->height;
    }
    AppResult<void> result;
    std::vector<std::shared_ptr<TextureDemand>> refreshed;
    if (!same_size) {
        result = install_resized(target, *frame);
    } else {
        const detail::DoubleBuffer copied[] = {current};
        result = detail::copy_into_spares(target.context, frame->buffer(), copied);
        if (result) {
            // The holder may have been given another buffer during the copy, for instance by
            // set_video_settings. It is therefore read again under the lock, and swap_in gets both
            // the live buffer and the one that was filled. If it fails, no renderer is told of a
            // new frame.
            std::lock_guard lock(target.holder->mutex);
            const detail::DoubleBuffer live[] = {target.holder->buffer};
            result = detail::swap_in(live, copied);
            if (result) refreshed = target.holder->demands;
        }
    }
    // The outcome goes to the log and the callback still returns OK, so a frame that could not be
    // copied does not stop the capture.
    target.copy_log.note(result);
    // The renderers that draw the texture; a frame of a new size is announced
    // instead, and its new texture asked for.
    tell_frame_arrived(refreshed);
    return GST_FLOW_OK;
}

// Points ximagesrc at the target.
AppResult<void> aim(GstElement* capture, const ScreenCaptureTarget& target) {
    // Stays 0 for a display, which ximagesrc takes as the whole root window. It is 64 bits wide
    // because g_object_set reads its variable arguments by the property's type and converts
    // nothing.
    guint64 xid = 0;
    if (target.capture_type == "window") {
        std::string_view id = target.capture_id;
        int base = 10;
        // from_chars knows no prefix, so it is cut off here and the base chosen by it: "0x2a" and
        // "42" both give 42.
        if (id.starts_with("0x") || id.starts_with("0X")) {
            id.remove_prefix(2);
            base = 16;
        }
        auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), xid, base);
        // Refuses an empty number, one too large for 64 bits, trailing characters and 0. "42abc"
        // stops before the end; 0 would capture the whole screen instead of a window.
        if (ec != std::errc() || end != id.data() + id.size() || xid == 0) {
            return std::unexpected(
                create_generic_error(ErrorCode::InvalidType, "Invalid window id: " + target.capture_id));
        }
        if (!shared_lib::gst::capture::x11_window_exists(target.x11_display, xid)) {
            return std::unexpected(create_generic_error(ErrorCode::NotFound, "Window not found: " + target.capture_id));
        }
    } else if (target.capture_type == "app") {
        return std::unexpected(
            create_generic_error(ErrorCode::InvalidType, "An application is not captured by ximagesrc"));
    } else if (target.capture_type != "display") {
        return std::unexpected(
            create_generic_error(ErrorCode::Unsupported, "Unsupported screen capture type: " + target.capture_type));
    }
    // Reached after the checks have passed, so a refused target leaves the element as it was.
    // update_screen_capture counts on this when it restarts the old capture after an error.
    g_object_set(capture, "xid", xid, "show-pointer", target.show_cursor ? TRUE : FALSE, nullptr);
    if (!target.x11_display.empty()) g_object_set(capture, "display-name", target.x11_display.c_str(), nullptr);
    return {};
}

// The element that captures the target: ximagesrc for a display or a
// window, our own composition of its windows for an application.
AppResult<GstRef<GstElement>> capture_element(const ScreenCaptureTarget& target) {
    if (target.capture_type == "app") {
        auto pid = capture::parse_app_id(target.capture_id);
        if (!pid) return std::unexpected(pid.error());
        return capture::app_capture_element(target.x11_display, *pid);
    }
    // With use-damage off, ximagesrc fetches the full image for each frame instead of just the
    // regions reported as changed.
    auto capture = gst_element(ElementSpec("ximagesrc").property("use-damage", false));
    if (!capture) return std::unexpected(capture.error());
    if (auto aimed = aim(capture->get(), target); !aimed) return std::unexpected(aimed.error());
    return capture;
}

}  // namespace

// Shared between a source and its clones, since dyn_clone copies the pointer: activating, resizing
// or retargeting one of them acts on all.
struct CaptureTextureSource::State {
    std::string name;
    async::RuntimeHandle runtime;
    std::shared_ptr<GstreamerPipeline> pipeline;
    GstRef<GstElement> capture;
    GstRef<GstElement> chain_head;  // what the capture feeds
    GstRef<GstElement> size_filter;
    GstRef<GstElement> caps_filter;
    GstRef<GstElement> app_sink;
    // The settings as asked for. The size in the holder is that of the current textures, and for a
    // screen the two may differ, because there the frames decide.
    SharedVideoSettings video_settings;
    std::shared_ptr<Holder> holder;
    gl_interop::SharedGLContext gl;
    std::shared_ptr<TextureEventEmitter> emitter;
    // Also tells the two kinds of source apart: is_active, set_video_settings,
    // as_screen_capture_updatable and update_screen_capture branch on it.
    std::optional<ScreenCaptureTarget> screen;  // absent for cameras
};

namespace {

AppResult<std::shared_ptr<CaptureTextureSource::State>> build(async::RuntimeHandle runtime, std::string name,
                                                              GstRef<GstElement> capture, VideoSettings settings,
                                                              TextureSourceBehaviour behaviour,
                                                              std::shared_ptr<TextureEventEmitter> emitter,
                                                              const gpu::Device& share_with) {
    // Builds and links everything but leaves the pipeline stopped: from_camera starts it itself, a
    // screen share waits for activate(). A failure at any step returns early, and the local owners
    // release what was made so far.
    auto pipeline = GstreamerPipeline::create({.name = name + "::capture-pipeline"});
    if (!pipeline) return std::unexpected(pipeline.error());
    auto context = gl_interop::EglContext::create(share_with, name + "::gl-context");
    if (!context) return std::unexpected(context.error());
    auto gl = gl_interop::create_shared_gl_context(std::move(*context));
    if (!gl) return std::unexpected(gl.error());
    auto caps = detail::OwnedCaps(texture_source_caps(settings, behaviour));
    auto chain = detail::make_gl_chain(caps.get(), detail::scaling_for(behaviour),
                                       detail::conversion_for(share_with.adapter_info().name));
    if (!chain) return std::unexpected(chain.error());
    if (auto built = detail::add_and_link(**pipeline, capture.get(), *chain); !built) {
        return std::unexpected(built.error());
    }
    auto holder = std::make_shared<Holder>();
    // Reads the size from `settings`, which is moved into the state further down; this has to stay
    // ahead of that move.
    auto first = detail::make_double_buffer(gl->egl_context, name, settings.width, settings.height);
    if (!first) return std::unexpected(first.error());
    holder->buffer = std::move(*first);
    holder->width = settings.width;
    holder->height = settings.height;
    {
        // Until a texture is handed out nobody shows one: the capture's
        // frames wait for the first canvas.
        auto pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(chain->elements.front().get(), "sink"));
        if (!pad)
            return std::unexpected(
                create_generic_error(ErrorCode::Error, "The capture chain of " + name + " has no input"));
        // The probe gets a heap-held reference of its own, which the notify function deletes when
        // the probe is removed.
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, drop_unseen_capture,
                          new std::shared_ptr<Holder>(holder),
                          [](gpointer data) { delete static_cast<std::shared_ptr<Holder>*>(data); });
    }

    // The runtime, holder, emitter and settings are moved from here on, so the code below takes
    // them from `state`.
    auto state = std::make_shared<CaptureTextureSource::State>(CaptureTextureSource::State{
        .name = name,
        .runtime = std::move(runtime),
        .pipeline = std::move(*pipeline),
        .capture = std::move(capture),
        .chain_head = chain->elements.front(),
        .size_filter = chain->size_filter,
        .caps_filter = chain->caps_filter,
        .app_sink = chain->app_sink,
        .video_settings = std::make_shared<async::RwLock<VideoSettings>>(std::move(settings)),
        .holder = std::move(holder),
        .gl = std::move(*gl),
        .emitter = std::move(emitter),
        .screen = std::nullopt,
    });
    if (auto answered = gl_interop::answer_gl_context_queries(state->app_sink.get(), "sink", state->gl); !answered) {
        return std::unexpected(answered.error());
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_captured_frame;
    // The app sink copies the callbacks struct, so the local one may go out of scope. The new
    // target passes to the sink, which deletes it through the notify function.
    gst_app_sink_set_callbacks(
        GST_APP_SINK(state->app_sink.get()), &callbacks,
        new CaptureFrameTarget{name, state->runtime, state->holder, state->gl.egl_context, state->emitter},
        [](gpointer data) { delete static_cast<CaptureFrameTarget*>(data); });
    return state;
}

}  // namespace

namespace {

// With the pipeline stopped: the new target's element in place of the old one.
AppResult<void> replace_capture(CaptureTextureSource::State& state, const ScreenCaptureTarget& target) {
    // Made before the old element is touched: a target that is refused here leaves the pipeline
    // linked as it was, ready to be started again.
    auto fresh = capture_element(target);
    if (!fresh) return std::unexpected(fresh.error());
    // Removing the element drops the bin's reference, but state.capture still holds one, so the
    // old element lives until it is assigned over below. It must be in the Null state by then,
    // which is why the pipeline is stopped first.
    gst_element_unlink(state.capture.get(), state.chain_head.get());
    if (!gst_bin_remove(GST_BIN(state.pipeline->element()), state.capture.get()))
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to remove the capture of " + state.name));
    state.capture = std::move(*fresh);
    if (auto added = state.pipeline->add_element(state.capture.get()); !added) return added;
    if (!gst_element_link(state.capture.get(), state.chain_head.get()))
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to link the capture of " + state.name));
    return {};
}

}  // namespace

AppResult<CaptureTextureSource> CaptureTextureSource::from_screen_share(async::RuntimeHandle runtime,
                                                                        const media_stream::MediaTrackKey& key,
                                                                        ScreenCaptureTarget target, std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        std::shared_ptr<TextureEventEmitter> emitter,
                                                                        const gpu::Device& share_with) {
    auto capture = capture_element(target);
    if (!capture) return std::unexpected(capture.error());
    // Width and height describe just the first texture. A captured frame of another size goes
    // through install_resized, which makes a texture to fit and announces it.
    VideoSettings settings{.mimetype = media_types::VideoMimeType::Raw,
                           .width = width,
                           .height = height,
                           .framerate = 30.0,
                           .bitrate = 8000,
                           .format = media_types::VideoColorFormat::Bgra,
                           .stream_id = std::nullopt};
    auto name = key.to_string();
    // `name` is passed as a copy because it is still needed for the source below.
    auto state = build(std::move(runtime), name, std::move(*capture), std::move(settings),
                       TextureSourceBehaviour::MediaDriven, std::move(emitter), share_with);
    if (!state) return std::unexpected(state.error());
    (*state)->screen = std::move(target);
    return CaptureTextureSource(std::move(name), std::move(*state));
}

AppResult<CaptureTextureSource> CaptureTextureSource::from_camera(async::RuntimeHandle runtime,
                                                                  const media_stream::MediaTrackKey& key,
                                                                  const std::string& device_path,
                                                                  VideoSettings settings,
                                                                  const gpu::Device& share_with) {
    auto capture = gst_element(ElementSpec("v4l2src").property("device", device_path));
    if (!capture) return std::unexpected(capture.error());
    auto name = key.to_string();
    auto state = build(std::move(runtime), name, std::move(*capture), std::move(settings),
                       TextureSourceBehaviour::GraphDriven, nullptr, share_with);
    if (!state) return std::unexpected(state.error());
    // A camera starts at once, unlike a screen share. Its frames are dropped by the probe until
    // create_video_texture has handed out a texture.
    if (auto started = (*state)->pipeline->set_state(PipelineState::Playing); !started) {
        return std::unexpected(started.error());
    }
    return CaptureTextureSource(std::move(name), std::move(*state));
}

// Does no more than log: the pipeline goes with the last owner of the state, which may be a clone.
// A source that was moved from has no state and stays silent.
CaptureTextureSource::~CaptureTextureSource() {
    if (state_) logging::debug(kCaptureTextureSourceTarget, "MetalTextureSource {} dropped", name_);
}

boost::asio::awaitable<AppResult<VideoTexture>> CaptureTextureSource::create_video_texture(VideoTextureKey key,
                                                                                           gpu::Device device,
                                                                                           gpu::Queue /*queue*/) {
    if (!state_->gl.egl_context.shares_with(device)) {
        co_return std::unexpected(create_graphics_error(
            ErrorCode::Error, "The device does not share textures with the texture source " + name_));
    }
    // Held until the coroutine returns. No co_await may be added below: the coroutine could resume
    // on another thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(state_->holder->mutex);
    auto& holder = *state_->holder;
    if (!holder.buffer.front) {
        co_return std::unexpected(create_graphics_error(ErrorCode::Error, "Failed to get metal texture"));
    }
    // A key asked for again (after a resize) is a new texture of its canvas:
    // shown until a frame is drawn without it, as every new texture is.
    auto demand = std::make_shared<TextureDemand>();
    if (auto it = std::ranges::find(holder.keys, key); it != holder.keys.end()) {
        // Suppose the second canvas asks again after a resize: its key is found at index 1 and
        // demands[1] is replaced. The demand of its old texture then no longer counts in
        // any_shown, so that texture cannot keep the capture going.
        holder.demands[static_cast<std::size_t>(it - holder.keys.begin())] = demand;
    } else {
        holder.keys.push_back(std::move(key));
        holder.demands.push_back(demand);
    }
    // The front texture and its size are read under one lock, so they belong together even if a
    // resize follows at once.
    co_return VideoTexture{holder.buffer.front, holder.width, holder.height, std::nullopt, nullptr, std::move(demand)};
}

bool CaptureTextureSource::any_shown() const {
    std::lock_guard lock(state_->holder->mutex);
    return state_->holder->any_shown();
}

// On loan from the state: replace_capture puts another element in its place, so the pointer should
// not be kept across update_screen_capture.
GstElement* CaptureTextureSource::capturing_element() const { return state_->capture.get(); }

// A screen source counts as active whether or not its pipeline runs; a camera does so while its
// pipeline is Playing.
bool CaptureTextureSource::is_active() const {
    return state_->screen || state_->pipeline->current_state() == PipelineState::Playing;
}

boost::asio::awaitable<AppResult<void>> CaptureTextureSource::activate() {
    co_return state_->pipeline->set_state(PipelineState::Playing);
}

boost::asio::awaitable<AppResult<void>> CaptureTextureSource::deactivate() {
    // Null makes the elements let go of their resources, such as the camera device. The holder
    // keeps its textures and keys, so activate() can carry on with them.
    co_return state_->pipeline->set_state(PipelineState::Null);
}

std::unique_ptr<VideoTextureSource> CaptureTextureSource::dyn_clone() const {
    return std::unique_ptr<VideoTextureSource>(new CaptureTextureSource(name_, state_));
}

SharedVideoSettings CaptureTextureSource::settings() const { return state_->video_settings; }

boost::asio::awaitable<AppResult<void>> CaptureTextureSource::set_video_settings(VideoSettings settings) {
    // The write lock is held to the end, so two calls at the same time are carried out one after
    // the other.
    auto stored = co_await state_->video_settings->write();
    *stored = std::move(settings);
    // The size of a screen's frames comes from the capture itself and is handled by
    // install_resized, so the settings are just recorded.
    if (state_->screen) co_return AppResult<void>{};
    auto buffer = detail::make_double_buffer(state_->gl.egl_context, name_, stored->width, stored->height);
    if (!buffer) co_return std::unexpected(buffer.error());
    {
        // The new buffer was made before the lock was taken, which keeps the GPU work outside it.
        // Buffer and size change in one step, since on_captured_frame compares the size to decide
        // whether the buffer fits.
        std::lock_guard lock(state_->holder->mutex);
        state_->holder->buffer = std::move(*buffer);
        state_->holder->width = stored->width;
        state_->holder->height = stored->height;
    }
    auto caps = detail::OwnedCaps(texture_source_caps(*stored, TextureSourceBehaviour::GraphDriven));
    auto size = detail::OwnedCaps(detail::size_caps(caps.get()));
    // The new size takes effect through size_filter; caps_filter is left here as build() set it.
    g_object_set(state_->size_filter.get(), "caps", size.get(), nullptr);
    co_return AppResult<void>{};
}

// Null for a camera, so a caller can test the pointer to learn whether the target can be changed.
ScreenCaptureUpdatable* CaptureTextureSource::as_screen_capture_updatable() { return state_->screen ? this : nullptr; }

boost::asio::awaitable<AppResult<void>> CaptureTextureSource::update_screen_capture(std::string capture_id,
                                                                                    std::string capture_type,
                                                                                    bool show_cursor, bool enable_audio,
                                                                                    bool hide_current_app) {
    if (!state_->screen) {
        co_return std::unexpected(create_generic_error(
            ErrorCode::InvalidType, "This is not a screen capture source - cannot perform screen capture update"));
    }
    logging::debug(kCaptureTextureSourceTarget,
                   "[MetalTextureSource] Performing seamless screen capture update: id={}, type={}, cursor={}, "
                   "audio={}, hide_app={}",
                   capture_id, capture_type, show_cursor, enable_audio, hide_current_app);
    // Works on a copy: the X11 display carries over from the current target, and the stored one
    // stays unchanged until the new one has been accepted.
    ScreenCaptureTarget target = *state_->screen;
    target.capture_id = std::move(capture_id);
    target.capture_type = std::move(capture_type);
    target.show_cursor = show_cursor;
    // ximagesrc reads its target when it starts: a running capture restarts,
    // also one still on its way to Playing (its frames may already flow).
    const bool running = state_->pipeline->target_state() == PipelineState::Playing;
    if (running) {
        // If the pipeline cannot be stopped, the update ends here with the old target still
        // recorded.
        if (auto stopped = state_->pipeline->set_state(PipelineState::Null); !stopped) co_return stopped;
    }
    // An application's capture is an element of its own: to or from one, or
    // to another application, the capture element is replaced.
    auto aimed = target.capture_type == "app" || state_->screen->capture_type == "app"
                     ? replace_capture(*state_, target)
                     : aim(state_->capture.get(), target);
    // Going from a display to a window re-aims the same ximagesrc; going from an application to a
    // display replaces the element. The target is recorded after success alone, because the next
    // update chooses between the two ways by its type.
    if (aimed) state_->screen = std::move(target);
    if (running) {
        // Done even if the new target was refused, so that a mistyped window id merely interrupts
        // the running capture. The refusal is returned afterwards, unless the restart fails too:
        // then that error is the one reported.
        if (auto started = state_->pipeline->set_state(PipelineState::Playing); !started) co_return started;
    }
    if (!aimed) co_return aimed;
    logging::debug(kCaptureTextureSourceTarget,
                   "[MetalTextureSource] Seamless screen capture update completed successfully");
    co_return AppResult<void>{};
}

debug::DebugForm CaptureTextureSource::debug_form() const {
    auto form = debug::DebugForm::record("CaptureTextureSource");
    std::size_t keys = 0;
    {
        // The lock covers just the count and is released before the pipeline's own debug form is
        // built.
        std::lock_guard lock(state_->holder->mutex);
        keys = state_->holder->keys.size();
    }
    form.field("name", debug::DebugForm::str(name_))
        .field("video_settings", debug::DebugForm::atom("RwLock { .. }"))
        .field("pipeline", state_->pipeline->debug_form())
        .field("screen_capture", debug::DebugForm::boolean(state_->screen.has_value()))
        .field("texture_keys", debug::DebugForm::atom(fmt::format("{{ {} keys }}", keys)));
    return form;
}

}  // namespace shared_lib::gst::video::bridge
