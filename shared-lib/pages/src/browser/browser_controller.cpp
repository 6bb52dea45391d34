/*
 * Carries a page's frames from shared memory into an appsrc and its sound into an audio bridge,
 * and turns calls on the controller into commands for the helper. State is the sink that the page
 * process calls back: a segment is mapped first, frames are then read from it, and the idle check
 * repeats the last frame when a texture needs it. Callers and the reader thread meet in the
 * settings, the audio bridge and the frame count, each under its own mutex. Creation brings the
 * pipeline to playing before it starts the helper, and destruction goes the other way round.
 */
#include "shared_lib/browser/browser_controller.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "page_process.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::browser::browser_controller {

using errors::ErrorCode;
using errors::application::create_generic_error;
using gst::pipeline::PipelineState;
namespace logging = shared_lib::logging;

namespace {

// The rate at which a still page is repeated: the wanted rate, within reason.
std::uint32_t repeat_rate(std::uint32_t wanted) { return std::clamp<std::uint32_t>(wanted == 0 ? 30 : wanted, 1, 240); }

// The caller owns the returned caps and must unref them. The rate is the repeat rate, not the
// paint rate: a wanted 0 gives 30/1 and a wanted 500 gives 240/1.
GstCaps* frame_caps(std::uint32_t width, std::uint32_t height, std::uint32_t framerate) {
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                               static_cast<gint>(width), "height", G_TYPE_INT, static_cast<gint>(height), "framerate",
                               GST_TYPE_FRACTION, static_cast<gint>(repeat_rate(framerate)), 1, nullptr);
}

// Drops one reference instead of freeing, because copies queued in the pipeline may still share
// the pixel memory.
struct BufferUnref {
    void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
using BufferRef = std::unique_ptr<GstBuffer, BufferUnref>;

// A frame segment of the helper, mapped read-only.
class Mapping {
public:
    // Maps the segment only after checking that it holds the announced bytes and cannot get
    // smaller, since reading a mapping beyond the end of its file raises SIGBUS. The mapping stays
    // valid after the descriptor is closed.
    static AppResult<std::shared_ptr<Mapping>> map(const wire::Fd& fd, std::uint64_t bytes) {
        auto refuse = [](std::string message) {
            return std::unexpected(create_generic_error(ErrorCode::InvalidType, message));
        };
        struct stat info {};
        // Zero bytes are refused here because mmap rejects an empty length.
        if (bytes == 0 || ::fstat(fd.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) < bytes)
            return refuse("Page frame segment smaller than announced");
        // The size check above holds for later reads only if the file is sealed against shrinking.
        // A descriptor that does not support seals yields -1 and is refused too.
        const int seals = ::fcntl(fd.get(), F_GET_SEALS);
        if (seals < 0 || !(seals & F_SEAL_SHRINK)) return refuse("Page frame segment can shrink");
        void* data = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (data == MAP_FAILED) return refuse(std::string("Failed to map page frame segment: ") + std::strerror(errno));
        // The constructor is private, so make_shared cannot reach it. From here the shared pointer
        // owns the mapping and its last release unmaps it.
        return std::shared_ptr<Mapping>(new Mapping(static_cast<const std::byte*>(data), bytes));
    }
    ~Mapping() { ::munmap(const_cast<std::byte*>(data_), size_); }
    std::span<const std::byte> bytes() const { return {data_, size_}; }

private:
    Mapping(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
    const std::byte* data_;
    std::size_t size_;
};

// Must describe exactly what the helper sends, because on_audio hands the sample bytes on without
// converting them.
media_stream::audio::AudioSettings page_audio_settings() {
    media_stream::audio::AudioSettings settings;
    settings.format = media_types::AudioDataFormat::F32LE;
    settings.sample_rate = wire::kAudioRate;
    settings.channels = wire::kAudioChannels;
    settings.layout = media_types::AudioStreamLayout::Interleaved;
    return settings;
}

}  // namespace

// Raises low rates only: 30 becomes 60, while 144 stays 144. Repeats of a still page use
// repeat_rate instead, which also has an upper bound.
std::uint32_t page_framerate(std::uint32_t wanted) { return std::max<std::uint32_t>(wanted, 60); }

// The process is declared last and so destroyed first, while the members its callbacks use still
// exist. The process also keeps a plain pointer to this object, so a State must stay at one
// address; moving the unique_ptr that owns it is fine.
struct BrowserController::State final : detail::PageSink {
    std::string id;
    std::string name;
    PageContext context;

    mutable std::mutex settings_mutex;
    BrowserSettings settings;
    PageAddress address;

    gst::GstRef<GstElement> app_source;
    std::optional<gst::video::bridge::GlTextureSource> texture;

    // Guards the bridge between on_audio on the reader thread and the callers that make or copy
    // it.
    mutable std::mutex audio_mutex;
    std::optional<gst::audio::GenericAudioBridge> audio;

    // The reader thread's own.
    std::shared_ptr<Mapping> segment;
    // The size last announced to the appsrc. create fills it in from the clamped settings, so a
    // first frame of that size needs no new caps.
    std::uint32_t caps_width = 0;
    std::uint32_t caps_height = 0;
    BufferRef last_frame;
    std::chrono::steady_clock::time_point last_push;
    // Whether the renderer shows one of the page's textures, as the helper
    // was last told; read under the process lock when a helper starts.
    std::atomic<bool> shown{true};
    // The reader thread's own: what the last idle check found, and the
    // repeats of the last frame still to come.
    static constexpr int kRepeats = 2;
    // Starts false, so a first idle check that finds the page shown and a frame at hand pushes
    // that frame again.
    bool seen_before = false;
    std::uint64_t textures_seen = 0;
    int repeats_left = 0;

    mutable std::mutex frames_mutex;
    mutable std::condition_variable frames_changed;
    std::uint64_t frames = 0;

    std::unique_ptr<detail::PageProcess> process;

    // Built from the present settings rather than those given at creation, so a helper started
    // later gets the current address, size, sound and visibility.
    wire::Create create_command() const {
        std::lock_guard lock(settings_mutex);
        return wire::Create{.url = address.url,
                            .width = wire::clamp_page_side(settings.width),
                            .height = wire::clamp_page_side(settings.height),
                            .framerate = page_framerate(settings.framerate),
                            .enable_audio = settings.enable_audio,
                            .local_files = address.local_files,
                            .shown = shown.load()};
    }

    std::uint32_t framerate() const {
        std::lock_guard lock(settings_mutex);
        return settings.framerate;
    }

    // The appsrc takes ownership of the copy, so the caller keeps its own reference and can push
    // the same frame again.
    void push(GstBuffer* frame) {
        // A shallow copy: appsrc stamps it, the pixels stay shared.
        gst_app_src_push_buffer(GST_APP_SRC(app_source.get()), gst_buffer_copy(frame));
        last_push = std::chrono::steady_clock::now();
    }

    // A segment that cannot be mapped also drops the previous one: the frames that follow refer to
    // the new segment and must not be read from the old memory.
    void on_segment(wire::Fd fd, std::uint64_t bytes) override {
        auto mapped = Mapping::map(fd, bytes);
        if (!mapped) {
            logging::log(kHandlersLogTarget, logging::Level::warn, "Page {}: {}", id, mapped.error().message());
            segment.reset();
            return;
        }
        segment = std::move(*mapped);
    }

    void on_frame(const wire::Frame& frame) override {
        // There is no segment before the first one arrives, after a refused one, or after a
        // relaunch until the new helper sends its own.
        if (!segment) return;
        auto pixels = wire::frame_pixels(segment->bytes(), frame);
        if (!pixels) {
            logging::log(kHandlersLogTarget, logging::Level::warn, "Page {}: frame refused: {}", id,
                         pixels.error().message());
            return;
        }
        // The pixels are copied out because the mapping is shared memory that goes away with its
        // segment, while last_frame and the queued buffers must outlive it.
        BufferRef buffer(gst_buffer_new_allocate(nullptr, pixels->size(), nullptr));
        gst_buffer_fill(buffer.get(), 0, pixels->data(), pixels->size());
        // New caps must reach the appsrc before the first buffer of the new size, or that buffer
        // would be read with the old dimensions. The appsrc keeps its own reference, so ours is
        // released.
        if (frame.width != caps_width || frame.height != caps_height) {
            GstCaps* caps = frame_caps(frame.width, frame.height, framerate());
            gst_app_src_set_caps(GST_APP_SRC(app_source.get()), caps);
            gst_caps_unref(caps);
            caps_width = frame.width;
            caps_height = frame.height;
        }
        push(buffer.get());
        // A fresh frame restarts the repeats, so the count always belongs to the newest frame.
        repeats_left = kRepeats;
        last_frame = std::move(buffer);
        // Only the counter needs this lock; the pixel work above is done before taking it, so
        // waiting callers do not hold up a frame.
        std::lock_guard lock(frames_mutex);
        ++frames;
        frames_changed.notify_all();
    }

    // Packets are dropped while no bridge exists. The floats are copied bytewise: 1024 stereo
    // frames are 2048 samples, or 8192 bytes.
    void on_audio(const wire::Audio& packet) override {
        std::lock_guard lock(audio_mutex);
        if (!audio) return;
        std::vector<std::uint8_t> bytes(packet.samples.size() * sizeof(float));
        std::memcpy(bytes.data(), packet.samples.data(), bytes.size());
        if (auto pushed = audio->push_sample(std::move(bytes)); !pushed)
            logging::log(kHandlersLogTarget, logging::Level::debug,
                         "Could not send cef audio sample to audio bridge: {}", pushed.error().display());
    }

    // Reports a change of visibility to the helper, then decides whether the last frame must go
    // out again. The bookkeeping is updated before the early return, so changes are noticed even
    // while there is nothing to push.
    void on_idle() override {
        const bool seen = texture->any_shown();
        const auto handed_out = texture->textures_handed_out();
        const bool new_texture = handed_out != textures_seen;
        textures_seen = handed_out;
        if (seen != shown.load()) {
            // The flag is set under the process lock together with its command, so a helper start,
            // which reads the flag under that lock, cannot fall between the two.
            process->with_process([&] {
                shown = seen;
                return std::vector<wire::Command>{wire::SetShown{seen}};
            });
        }
        // Keeps the previous answer for the test below: hidden at the last check and shown now
        // means the page has just come back.
        const bool was_seen = std::exchange(seen_before, seen);
        if (!seen || !last_frame) return;
        // A still page paints nothing new: a texture made since its last
        // frame, or one shown again, takes that frame now.
        if (new_texture || !was_seen) {
            push(last_frame.get());
            repeats_left = kRepeats;
            return;
        }
        // The upload's rate filter may hold a frame until the next one
        // comes: a few repeats after the last push let it through, and then
        // a still page costs nothing.
        if (repeats_left > 0 && std::chrono::steady_clock::now() - last_push >= idle_period()) {
            // At a wanted rate of 25 the period is 40 ms, so a still page gets two repeats, each
            // at least 40 ms after the push before it, and then none until a new frame, a new
            // texture or a return to view resets the count.
            push(last_frame.get());
            --repeats_left;
        }
    }

    // Whole milliseconds: a wanted 30 gives 33, and the highest repeat rate, 240, gives 4, so the
    // result never reaches zero. Takes the settings lock through framerate().
    std::chrono::milliseconds idle_period() const override {
        return std::chrono::milliseconds(1000 / repeat_rate(framerate()));
    }

    // The old mapping belongs to the helper that is gone. last_frame is kept, so textures can
    // still be given a picture until the new helper paints.
    void on_relaunch() override { segment.reset(); }

    // Makes the bridge once and does nothing on later calls. The lock is held throughout, so two
    // callers at the same time cannot make two bridges. Turning sound off leaves the bridge in
    // place for the next time.
    AppResult<void> ensure_audio_bridge() {
        std::lock_guard lock(audio_mutex);
        if (audio) return {};
        auto bridge = gst::audio::GenericAudioBridge::create(name, page_audio_settings(), context.runtime);
        if (!bridge)
            return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to create BrowserController", id,
                                                        bridge.error().as_cause()));
        audio.emplace(std::move(*bridge));
        return {};
    }
};

BrowserController::BrowserController(std::unique_ptr<State> state) : state_(std::move(state)) {}

AppResult<std::unique_ptr<BrowserController>> BrowserController::create(std::string id, BrowserSettings settings,
                                                                        PageContext context) {
    // Checked before anything is built, so a refused address starts neither a pipeline nor a
    // helper.
    auto address = check_page_address(settings.url, context.local_pages);
    if (!address) return std::unexpected(address.error());
    auto state = std::make_unique<State>();
    state->id = id;
    state->name = "browser::" + id;
    state->settings = settings;
    state->address = std::move(*address);
    state->context = std::move(context);

    auto failed = [&](const AppError& cause) {
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Failed to create BrowserController", id, cause.as_cause()));
    };
    GstElement* source = gst_element_factory_make("appsrc", (state->name + "::frames").c_str());
    if (!source) return failed(create_generic_error(ErrorCode::NotFound, "No appsrc element"));
    // A new element carries a floating reference; sinking it gives State a reference of its own,
    // which push relies on for as long as the page lives.
    state->app_source = gst::GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(source)));
    const auto width = wire::clamp_page_side(settings.width);
    const auto height = wire::clamp_page_side(settings.height);
    GstCaps* caps = frame_caps(width, height, settings.framerate);
    // Live, stamped on arrival; when the uploader falls behind, old frames go.
    g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-buffers",
                 static_cast<guint64>(2), "leaky-type", 2 /* downstream */, nullptr);
    gst_caps_unref(caps);
    state->caps_width = width;
    state->caps_height = height;

    gst::video::bridge::VideoSettings video{.width = width,
                                            .height = height,
                                            .framerate = static_cast<double>(repeat_rate(settings.framerate)),
                                            .bitrate = 0};
    auto texture = gst::video::bridge::GlTextureSource::from_gst_element(
        state->name, state->context.emitter, source, video, state->context.runtime,
        gst::video::bridge::TextureSourceBehaviour::MediaDriven, state->context.share_with);
    if (!texture) return failed(texture.error());
    state->texture.emplace(std::move(*texture));
    // Playing before the helper starts, so the pipeline can already take the page's first frame.
    if (auto playing = (*state->texture->pipeline())->set_state(PipelineState::Playing); !playing)
        return failed(playing.error());
    if (settings.enable_audio) {
        if (auto bridge = state->ensure_audio_bridge(); !bridge) return std::unexpected(bridge.error());
    }

    // The pointer stays good when the unique_ptr moves into the controller below, because the
    // State itself does not move.
    auto* raw = state.get();
    state->process = std::make_unique<detail::PageProcess>(
        raw->context.helper, id, [raw] { return raw->create_command(); }, *raw);
    if (auto started = state->process->start(); !started) return std::unexpected(started.error());
    logging::log(kLogTarget, logging::Level::debug, "BrowserController {} created", id);
    return std::unique_ptr<BrowserController>(new BrowserController(std::move(state)));
}

BrowserController::~BrowserController() {
    // Close the page first, then stop the pipeline its frames go into.
    state_->process->close();
    if (state_->texture) (void)(*state_->texture->pipeline())->set_state(PipelineState::Null);
    logging::log(kLogTarget, logging::Level::debug, "BrowserController {} Dropped", state_->id);
}

const std::string& BrowserController::id() const { return state_->id; }
const std::string& BrowserController::name() const { return state_->name; }

BrowserSettings BrowserController::settings() const {
    std::lock_guard lock(state_->settings_mutex);
    return state_->settings;
}

// The steps that can fail, the address check and the making of the bridge, come before any setting
// is touched, so an error leaves the settings as they were.
AppResult<void> BrowserController::update_settings(BrowserSettings wanted) {
    const auto current = settings();
    std::optional<PageAddress> address;
    if (wanted.url != current.url) {
        auto checked = check_page_address(wanted.url, state_->context.local_pages);
        if (!checked) return std::unexpected(checked.error());
        address = std::move(*checked);
    }
    // The bridge must exist before the helper is told to capture, or the first packets would be
    // dropped in on_audio.
    if (wanted.enable_audio && !current.enable_audio) {
        if (auto bridge = state_->ensure_audio_bridge(); !bridge) return std::unexpected(bridge.error());
    }
    // Runs under the process lock and takes the settings lock inside it, the order that must be
    // kept everywhere. Settings and commands change together: going from 1280x720 to 1920x1080
    // with the same address and sound yields a single Resize, and no difference yields an empty
    // list.
    state_->process->with_process([&] {
        std::vector<wire::Command> commands;
        std::lock_guard lock(state_->settings_mutex);
        auto& settings = state_->settings;
        if (address) {
            settings.url = wanted.url;
            state_->address = *address;
            commands.emplace_back(wire::Load{address->url, address->local_files});
        }
        if (wanted.width != settings.width || wanted.height != settings.height) {
            // The size is stored as asked for and clamped only in the command, so settings()
            // returns the caller's own numbers; create_command clamps them again for a new helper.
            settings.width = wanted.width;
            settings.height = wanted.height;
            commands.emplace_back(
                wire::Resize{wire::clamp_page_side(wanted.width), wire::clamp_page_side(wanted.height)});
        }
        if (wanted.enable_audio != settings.enable_audio) {
            settings.enable_audio = wanted.enable_audio;
            commands.emplace_back(wire::SetAudio{wanted.enable_audio});
        }
        return commands;
    });
    return {};
}

AppResult<void> BrowserController::execute_javascript(std::string_view script) {
    // The limit counts bytes, not characters; a script of exactly the limit is accepted.
    if (script.size() > wire::kMaxScriptBytes)
        return std::unexpected(create_generic_error(ErrorCode::InvalidType, "Script too long", state_->id));
    state_->process->send(wire::RunScript{std::string(script)});
    return {};
}

void BrowserController::close_browser() { state_->process->close(); }

gst::video::bridge::GlTextureSource& BrowserController::texture_source() { return *state_->texture; }

// Empty until sound has been enabled once; after that it stays filled even when capturing is
// turned off.
std::optional<gst::audio::GenericAudioBridge> BrowserController::audio_bridge() const {
    std::lock_guard lock(state_->audio_mutex);
    return state_->audio;
}

int BrowserController::helper_pid() const { return state_->process->pid(); }
std::uint64_t BrowserController::helper_launches() const { return state_->process->launches(); }

std::uint64_t BrowserController::frames_received() const {
    std::lock_guard lock(state_->frames_mutex);
    return state_->frames;
}

// The count runs over the controller's whole life and is not reset by a relaunch, so a number
// already reached returns true at once. On timeout the result is whether the count has been
// reached by then.
bool BrowserController::wait_for_frames(std::uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->frames_mutex);
    return state_->frames_changed.wait_for(lock, limit, [&] { return state_->frames >= count; });
}

bool BrowserController::wait_for_page(std::uint64_t launches, std::chrono::milliseconds limit) const {
    return state_->process->wait_for_ready(launches, limit);
}

debug::DebugForm BrowserController::debug_form() const {
    auto form = debug::DebugForm::record("BrowserController");
    // settings() returns a copy made under its lock, so the form is built without holding it.
    form.field("id", debug::DebugForm::str(state_->id))
        .field("name", debug::DebugForm::str(state_->name))
        .field("settings", settings().debug_form());
    return form;
}

}  // namespace shared_lib::browser::browser_controller
