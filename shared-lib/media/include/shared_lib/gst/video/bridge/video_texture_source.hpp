#pragma once

// What the media stream manager holds for every video track: a source of GPU
// textures fed by media, the key of each texture it renders into, and the
// notice it sends when the frame size changes. Implementations: the GStreamer
// texture source (gl_texture_source.hpp) and the capture texture source
// (capture_texture_source.hpp).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/debug/latency_trace.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"
#include "shared_lib/utils/math/canvas_key.hpp"

namespace shared_lib::gst::pipeline {
class GstreamerPipeline;
}

namespace shared_lib::gst::video::bridge {

using media_stream::video::TextureSourceBehaviour;
using media_stream::video::VideoSettings;

// The identity of one texture a source renders into: one canvas (node and
// source within it) on one GPU device.
struct VideoTextureKey {
    shared_lib::utils::math::CanvasKey canvas_key;
    std::string source_id;
    std::uint32_t device_id = 0;

    bool operator==(const VideoTextureKey&) const = default;
    debug::DebugForm debug_form() const;
};

// {"canvas_key":{…},"source_id":"…","device_id":n}, or the three values as an array.
const json::RecordSpec<VideoTextureKey>& json_record(std::type_identity<VideoTextureKey>);

// A frame as it is in memory before its upload: rows of `stride` bytes of
// four-byte pixels, red first or blue first. `owner` keeps the pixels.
struct CpuFrame {
    std::shared_ptr<const void> owner;
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    bool blue_first = false;
    // Counts the source's frames from 1.
    std::uint64_t sequence = 0;
};

// The newest frame of a source that converts its frames on the CPU, for
// work that runs there beside the texture (the virtual background's
// network on a software renderer) and so needs no read-back. Written by a
// streaming thread, read from any.
//
// A listener hears of each frame as it is published, on the streaming
// thread, outside the tap's lock: work that must see every frame (one per
// camera frame, whatever the renderer's pace) starts from there instead of
// from the renderer's next frame, which may come after the camera's next.
// It must return at once.
class CpuFrameTap {
public:
    using Listener = std::function<void(const CpuFrame&)>;

    // Tells this tap from every other of the process, as its address
    // cannot once a tap has gone and another took its place (never 0).
    std::uint64_t id() const { return id_; }

    void publish(CpuFrame frame) {
        std::shared_ptr<const Listener> listener;
        {
            std::lock_guard lock(mutex_);
            frame.sequence = ++count_;
            latest_ = frame;
            listener = listener_;
        }
        if (listener && *listener) (*listener)(frame);
    }
    std::optional<CpuFrame> latest() const {
        std::lock_guard lock(mutex_);
        if (count_ == 0) return std::nullopt;
        return latest_;
    }
    // One listener at a time: a new one takes the place of the last, an
    // empty one leaves none.
    void listen(Listener listener) const {
        auto held = std::make_shared<const Listener>(std::move(listener));
        std::lock_guard lock(mutex_);
        listener_ = std::move(held);
    }

private:
    mutable std::mutex mutex_;
    CpuFrame latest_;
    std::uint64_t count_ = 0;
    mutable std::shared_ptr<const Listener> listener_;
    std::uint64_t id_ = next_id();

    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> taps{0};
        return taps.fetch_add(1, std::memory_order_relaxed) + 1;
    }
};

// Whether the renderer shows what one texture holds. The renderer marks the
// textures it draws (or reads) while it draws a frame and settles the marks
// once that frame is drawn; the texture source reads `shown` on its
// streaming thread and copies no frame into a texture that nobody shows,
// and uploads nothing while none of its textures is shown. A texture the
// renderer lets go of (its canvas closed, its source left the canvas, a
// newer texture took its place) is `release`d: no frame settles it any more.
// A texture that leaves the renderer some other way (an outgoing stream of
// it) is `pin`ned shown. A texture whose frames the renderer reads only in
// memory (CpuFrameTap: the virtual background's CPU path, which draws its
// own composite in the camera's place) is `read_in_memory`: its source
// keeps publishing frames to the tap but uploads none for it. Any thread.
class TextureDemand {
public:
    bool shown() const { return pinned_.load(std::memory_order_relaxed) || shown_.load(std::memory_order_relaxed); }
    // The frames are wanted in memory, not (unless shown) in the texture.
    bool read_in_memory() const { return in_memory_.load(std::memory_order_relaxed); }
    void pin() { pinned_.store(true, std::memory_order_relaxed); }
    bool pinned() const { return pinned_.load(std::memory_order_relaxed); }
    // Drawn (or read, from the texture or in memory) by the renderer's last
    // frame, or new: being pinned does not count.
    bool drawn() const { return shown_.load(std::memory_order_relaxed) || read_in_memory(); }
    // Drawn (or read) in the frame being drawn.
    void mark() {
        marked_.store(true, std::memory_order_relaxed);
        if (debug::latency_trace::enabled()) {
            std::lock_guard lock(listener_mutex_);
            drawn_ = noted_;
        }
    }
    // Its frames in memory were read in the frame being drawn.
    void mark_read_in_memory() { marked_in_memory_.store(true, std::memory_order_relaxed); }
    // The frame is drawn: shown (read in memory) when it was marked so in
    // it. True when that changed whether the texture is shown.
    bool settle() {
        in_memory_.store(marked_in_memory_.exchange(false, std::memory_order_relaxed), std::memory_order_relaxed);
        const bool marked = marked_.exchange(false, std::memory_order_relaxed);
        return shown_.exchange(marked, std::memory_order_relaxed) != marked;
    }
    // The renderer draws the texture no more: not shown from now on (unless pinned).
    void release() {
        marked_.store(false, std::memory_order_relaxed);
        shown_.store(false, std::memory_order_relaxed);
        marked_in_memory_.store(false, std::memory_order_relaxed);
        in_memory_.store(false, std::memory_order_relaxed);
    }
    // Who is told that a new frame is in the texture: the renderer that
    // draws it, so that a live frame is drawn as it comes instead of waiting
    // for the renderer's next tick. The renderer sets it; the texture source
    // tells it (`tell_frame_arrived`) on its streaming thread after each frame.
    using FrameListener = std::shared_ptr<const std::function<void()>>;
    void listen_for_frames(const FrameListener& listener) {
        std::lock_guard lock(listener_mutex_);
        listener_ = listener;
    }
    // And the stream that reads the texture out for another pipeline (a
    // published texture), which reads each frame as it comes instead of on
    // a schedule of its own that a frame would wait for.
    void stream_frames_to(const FrameListener& listener) {
        std::lock_guard lock(listener_mutex_);
        stream_listener_ = listener;
    }
    // The renderer to tell of a new frame: none while it does not draw the
    // texture, also when the texture is pinned (its frames go to the other
    // participants, and a renderer woken for them would draw nothing new).
    FrameListener drawn_listener() const {
        if (!drawn()) return nullptr;
        std::lock_guard lock(listener_mutex_);
        return listener_;
    }
    // The stream to tell of each frame, drawn or not.
    FrameListener stream_listener() const {
        std::lock_guard lock(listener_mutex_);
        return stream_listener_;
    }

    // For the latency trace (shared_lib/debug/latency_trace.hpp): the
    // newest frame in the texture, its track and key, which its source
    // notes as it uploads it; and the one the renderer took as it marked
    // the texture, which it tells once the frame it drew shows it (a frame
    // uploaded meanwhile waits for the next).
    struct NotedFrame {
        std::string track;
        std::uint64_t key = 0;
    };
    void note_frame(std::string_view track, std::uint64_t key) {
        std::lock_guard lock(listener_mutex_);
        noted_ = NotedFrame{std::string(track), key};
    }
    std::optional<NotedFrame> drawn_frame() const {
        std::lock_guard lock(listener_mutex_);
        return drawn_;
    }

private:
    mutable std::mutex listener_mutex_;
    std::optional<NotedFrame> noted_;
    std::optional<NotedFrame> drawn_;
    FrameListener listener_;
    FrameListener stream_listener_;
    // A new texture is shown until a frame has been drawn without it.
    std::atomic<bool> shown_{true};
    std::atomic<bool> marked_{false};
    std::atomic<bool> pinned_{false};
    std::atomic<bool> in_memory_{false};
    std::atomic<bool> marked_in_memory_{false};
};

// Tells each renderer that draws one of `demands`, and each stream that
// reads one out, that a frame has just reached them: once per renderer,
// however many of its textures (the programme's, a preview's) took the frame.
void tell_frame_arrived(const std::vector<std::shared_ptr<TextureDemand>>& demands);

// A texture handed to the renderer, with its size and, when the answering
// side keeps tracks (the media stream manager does), the track whose frames
// fill it: what an outgoing stream of the texture is published as. `frames`
// is there when the source's frames are in memory before their upload.
struct VideoTexture {
    gpu::Texture texture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<media_stream::MediaTrackKey> track;
    std::shared_ptr<const CpuFrameTap> frames;
    // Null when the source copies every frame whoever looks.
    std::shared_ptr<TextureDemand> demand;
};

// The payload of the media event sourceResized: the texture's key, a fresh
// random identifier and the new frame size.
struct SourceTextureUpdate {
    VideoTextureKey id;
    std::string key;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const SourceTextureUpdate&) const = default;
};

// The part of the media stream emitter that texture sources use. Called from
// GStreamer streaming threads and runtime workers; must not block.
class TextureEventEmitter {
public:
    virtual ~TextureEventEmitter() = default;
    virtual void send_source_resized(const SourceTextureUpdate& update) = 0;
};

// A source whose capture target and options change without a rebuild.
class ScreenCaptureUpdatable {
public:
    virtual ~ScreenCaptureUpdatable() = default;
    // `capture_type` is "app", "display" or "window".
    virtual boost::asio::awaitable<AppResult<void>> update_screen_capture(std::string capture_id,
                                                                          std::string capture_type, bool show_cursor,
                                                                          bool enable_audio, bool hide_current_app) = 0;
};

using SharedVideoSettings = std::shared_ptr<async::RwLock<VideoSettings>>;

// Shared by threads: every operation may be called from any runtime worker.
class VideoTextureSource {
public:
    virtual ~VideoTextureSource() = default;

    // A texture of `device`'s share group that receives every frame from now
    // on under `key`. The device is only used to check the share group: the
    // texture is made on the source's own context (a GL device belongs to its
    // thread). The queue is not used.
    virtual boost::asio::awaitable<AppResult<VideoTexture>> create_video_texture(VideoTextureKey key,
                                                                                 gpu::Device device,
                                                                                 gpu::Queue queue) = 0;
    virtual bool is_active() const = 0;
    virtual boost::asio::awaitable<AppResult<void>> activate() = 0;
    virtual boost::asio::awaitable<AppResult<void>> deactivate() = 0;
    // The pipeline behind the source, when there is one.
    virtual const std::shared_ptr<pipeline::GstreamerPipeline>* pipeline() const = 0;
    virtual std::unique_ptr<VideoTextureSource> dyn_clone() const = 0;
    virtual SharedVideoSettings settings() const = 0;
    virtual void api() const {}
    virtual boost::asio::awaitable<AppResult<void>> set_video_settings(VideoSettings settings) = 0;
    virtual ScreenCaptureUpdatable* as_screen_capture_updatable() { return nullptr; }
    virtual debug::DebugForm debug_form() const = 0;
};

std::size_t hash_value(const VideoTextureKey& key);

}  // namespace shared_lib::gst::video::bridge

template <>
struct std::hash<shared_lib::gst::video::bridge::VideoTextureKey> {
    std::size_t operator()(const shared_lib::gst::video::bridge::VideoTextureKey& key) const noexcept {
        return shared_lib::gst::video::bridge::hash_value(key);
    }
};
