#pragma once

// The graphics engine's facade: the one handle the rest of the program holds.
// A request puts one `GraphicsMessage` with a fresh reply slot on the
// engine's unbounded channel and returns the slot's receiving half at once;
// the engine's loop answers it at the start of its next tick. A caller may
// drop the receiver; the request is still carried out.
//
// `start` builds everything: the GPU device on the window surface, the
// engine state with its main canvas, the frame pipeline and the input
// handler on a tick loop of their own thread.
//
// A request wakes the loop: its tick starts at once instead of at the end of
// the period, so that the change is drawn one tick after it arrives.
//
// Threads: requests from any thread, never waiting. `start` and `stop` block
// the calling thread (the shell calls them once each, off the main thread).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphics_engine/events.hpp"
#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "shared_lib/application_loop/app_timer/app_timer.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/gpu/surface.hpp"

namespace webview {
class Application;
}

namespace graphics_engine {

namespace gpu = shared_lib::gpu;
using graphics_engine_state::GpuResources;
using graphics_engine_state::GraphicsEngineState;
using graphics_engine_state::GraphicsMessage;
using graphics_engine_state::StudioSource;
using shared_lib::AppResult;
using shared_lib::utils::sync::NotifyReceiver;
namespace messages = graphics_engine_state::messages;

// Receives each frame presented on the window surface (bgra8unorm rows from
// the top), on the engine's thread, right after the frame.
using FrameSink = std::function<void(std::uint32_t width, std::uint32_t height, std::vector<std::byte> bgra)>;

struct GraphicsEngineOptions {
    // The engine window's label: the input handler listens to its page.
    std::string label = "main";
    // Made beforehand for the window (a headless surface without one).
    gpu::Instance instance;
    gpu::Surface surface;
    StudioSource studio;
    graphics_engine_state::MediaLookup media;
    // The media side's internal events (video textures made anew); none
    // where no media runs.
    std::optional<shared_lib::async::BroadcastReceiver<shared_lib::media_stream::events::InternalMediaStreamEvent>>
        media_events;
    // The run's asset manager, shared with the application state.
    std::shared_ptr<assets::AssetManager> assets;
    std::shared_ptr<EventBus> events;
    // Where the panel windows the page asks for open; none without it.
    webview::Application* app = nullptr;
    // Where the output texture is announced (the recorder's video track).
    gpu_pipeline::output_buffer::OutputAnnouncer announce_output;
    // Where every frame drawn into the output texture goes while it wants
    // them (the recorder's video track), with the time it was drawn.
    gpu_pipeline::output_buffer::OutputFrameSink output_frames;
    // Where the main canvas's own video sources are announced as outgoing
    // texture streams to publish (the media stream manager's emitter).
    std::shared_ptr<const shared_lib::media_stream::events::MediaStreamEmitter> texture_streams;
    FrameSink frame_sink;
    // Where the segmentation network's parameters are installed; without
    // them (or without a folder) blur and picture backgrounds are refused
    // and only the greenscreen key runs.
    std::optional<std::filesystem::path> data_folder;
    // This participant's client id: background pictures are read from disk
    // for its own cameras only (another participant's path names a file on
    // that participant's machine, never one of ours to open).
    std::string local_client_id;
    std::uint32_t surface_width = 1920;
    std::uint32_t surface_height = 1080;
    std::uint32_t output_width = 1920;
    std::uint32_t output_height = 1080;
    double frame_rate = 60.0;
};

// What set-up makes: the engine state and the frame pipeline.
struct GpuSetup {
    std::unique_ptr<GraphicsEngineState> state;
    gpu_pipeline::GpuPipeline pipeline;
};

// The device on the surface and everything drawn with it; the device is
// current on the calling thread afterwards. Fails with "Failed to find an
// appropriate adapter", "Failed to use Bgra8Unorm format on the WGPU surface",
// "Failed to create device" or the error of the part that could not be made.
AppResult<GpuSetup> create_gpu_resources(GraphicsEngineOptions& options,
                                         shared_lib::async::UnboundedReceiver<GraphicsMessage> messages);

class GraphicsEngine : public std::enable_shared_from_this<GraphicsEngine> {
public:
    static AppResult<std::shared_ptr<GraphicsEngine>> start(GraphicsEngineOptions options);
    ~GraphicsEngine();
    GraphicsEngine(const GraphicsEngine&) = delete;
    GraphicsEngine& operator=(const GraphicsEngine&) = delete;

    // Stops the loop and drops the engine state: queued requests answer
    // "Failed to receive notification, channel closed", later ones "Failed
    // to send graphics message, channel closed".
    void stop();

    const std::string& label() const { return label_; }
    // The engine state behind the loop's lock (null once stopped); whoever
    // locks it holds up the next frame stage.
    std::shared_ptr<shared_lib::async::RwLock<GraphicsEngineState>> shared_state() const;

    // Queues the message; a closed channel answers through a fresh receiver.
    template <typename T>
    NotifyReceiver<T> send(GraphicsMessage message, NotifyReceiver<T> receiver) const {
        if (sender_.send(std::move(message))) {
            // Handled on a tick started now rather than at the next one due.
            if (wakeup_) wakeup_->wake();
            return receiver;
        }
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<T>();
        std::move(tx).send(std::unexpected(channel_closed()));
        return std::move(rx);
    }

    // Draws every canvas again on a tick started now, changed or not: for
    // whoever reads the next frame back (a screenshot, a test).
    void redraw() const;

    NotifyReceiver<void> add_transitions(messages::Transitions scene, messages::Transitions node) const;
    NotifyReceiver<messages::SectionSize> calculate_adaptive_text_size(std::array<float, 4> color, std::uint32_t width,
                                                                       std::uint32_t height,
                                                                       std::optional<std::string> section_key,
                                                                       std::optional<messages::FontQuery> font,
                                                                       std::string text) const;
    NotifyReceiver<messages::SectionSize> calculate_unbounded_text_size(float font_size, std::array<float, 4> color,
                                                                        std::optional<std::string> section_key,
                                                                        std::optional<messages::FontQuery> font,
                                                                        std::string text) const;
    NotifyReceiver<messages::ImageAsset> load_image(std::string url) const;
    NotifyReceiver<std::optional<messages::FontQuery>> sanitize_font_query(messages::FontQuery query) const;
    NotifyReceiver<void> set_virtual_background_image(std::string source_id, std::string path) const;
    // Succeeds when blur and image replacement can run: the frame pipeline
    // has a segmentation network.
    NotifyReceiver<void> check_segmentation() const;
    NotifyReceiver<void> set_window_size(std::uint32_t width, std::uint32_t height) const;
    NotifyReceiver<void> update_node_effects(std::string node_id, std::vector<messages::GraphicsEffect> effects,
                                             std::vector<messages::GraphicsEffect> previous) const;
    NotifyReceiver<void> update_node_uniforms(std::string node_id) const;
    NotifyReceiver<void> update_source_resources(std::string source_id) const;
    NotifyReceiver<messages::ImageUpload> upload_image_file(std::string path, std::string team_id) const;

    struct Loop;

private:
    GraphicsEngine(std::string label, shared_lib::async::UnboundedSender<GraphicsMessage> sender);
    static shared_lib::AppError channel_closed();

    std::string label_;
    shared_lib::async::UnboundedSender<GraphicsMessage> sender_;
    std::shared_ptr<shared_lib::application_loop::app_timer::Wakeup> wakeup_;
    std::shared_ptr<std::atomic<bool>> redraw_;
    std::unique_ptr<Loop> loop_;
};

}  // namespace graphics_engine
