#pragma once

// What starting the graphics engine takes (`GraphicsEngineOptions`) and what
// its set-up makes (`GpuSetup`), with the facade: for whoever starts the
// engine. Whoever only holds the facade includes `graphics_engine.hpp`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphics_engine/events.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/gpu/surface.hpp"

namespace webview {
class Application;
}

namespace graphics_engine {

namespace gpu = shared_lib::gpu;
using graphics_engine_state::StudioSource;

// Receives each frame presented on the window surface (bgra8unorm rows from
// the top), on the engine's thread, right after the frame; none before the
// page has placed a canvas on the window.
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
    passes::output_buffer::OutputAnnouncer announce_output;
    // Where every frame drawn into the output texture goes while it wants
    // them (the recorder's video track), with the time it was drawn.
    passes::output_buffer::OutputFrameSink output_frames;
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
    frame::GpuPipeline pipeline;
};

// The device on the surface and everything drawn with it; the device is
// current on the calling thread afterwards. Fails with "Failed to find an
// appropriate adapter", "Failed to use Bgra8Unorm format on the WGPU surface",
// "Failed to create device" or the error of the part that could not be made.
AppResult<GpuSetup> create_gpu_resources(GraphicsEngineOptions& options,
                                         shared_lib::async::UnboundedReceiver<GraphicsMessage> messages);

}  // namespace graphics_engine
