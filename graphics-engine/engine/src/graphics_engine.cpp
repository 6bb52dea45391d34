/*
 * Builds the running graphics engine and turns facade calls into messages for it. Starting makes
 * the device, the frame pipeline and the engine state, moves the state into a tick loop, registers
 * the objects that work on its ticks, gives up the device on the calling thread and runs the loop
 * last. A request then travels over a channel whose receiving end the state holds, and its answer
 * comes back through the reply slot inside the message. The facade shares a redraw flag with the
 * state and wakes the loop through the loop's own wakeup. Once stopped, the facade has no loop and
 * its accessors answer null or zero.
 */
#include "graphics_engine/graphics_engine/options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "graphics_engine/assets/asset_manager.hpp"
#include "graphics_engine/frame/tickable_pipeline.hpp"
#include "graphics_engine/input_handler/input_handler.hpp"
#include "graphics_engine/managed_windows.hpp"
#include "shared_lib/logging/log.hpp"

namespace graphics_engine {

namespace loop = shared_lib::application_loop;
using namespace shared_lib::errors;
using graphics_engine_state::GpuObjects;

namespace {

inline constexpr std::string_view kLogTarget = "graphics_engine::graphics_engine";

// Runs one operation to its end on the calling thread.
template <typename T>
T run_here(boost::asio::awaitable<T> operation) {
    // The spawned coroutine counts as outstanding work of this private context, so run() returns
    // once the coroutine has ended, even if it was suspended in between. The calling thread is
    // blocked for that long, so the operation must not need that same thread for anything else.
    boost::asio::io_context context;
    // Filled in place when the operation completes, so T needs no default constructor.
    std::optional<T> out;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
        boost::asio::detached);
    context.run();
    return std::move(*out);
}

// An overload of its own because std::optional<void> cannot exist; it blocks the caller in the
// same way.
void run_here(boost::asio::awaitable<void> operation) {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, std::move(operation), boost::asio::detached);
    context.run();
}

AppError setup_error(std::string_view message) { return application::create_graphics_error(ErrorCode::Error, message); }

// Hands each presented frame of the surface to the sink, from the first one
// drawn after the page placed a canvas on the window. Before that a frame
// shows nothing the page asked for, only the transparent clear: the window
// keeps its own plain colour under a page that has not painted yet or fades
// its loading screen out, rather than turning black there.
class FramePublisher final : public loop::TickableObject<GraphicsEngineState> {
public:
    FramePublisher(std::string label, gpu::Surface surface, FrameSink sink)
        : id_("FramePublisher_" + label), surface_(std::move(surface)), sink_(std::move(sink)) {}

    Result pre_tick(loop::Duration, loop::SharedData<GraphicsEngineState>) const override { co_return Done{}; }
    Result tick(loop::Duration, loop::SharedData<GraphicsEngineState>) const override { co_return Done{}; }
    Result post_tick(loop::Duration, loop::SharedData<GraphicsEngineState> state) const override {
        // The guard lives until the coroutine returns, so the read-back and the sink both run with
        // the engine state locked. A sink must therefore not wait for anyone who needs that state.
        auto guard = co_await state->write();
        const auto presented = surface_.presented_frames();
        // The surface's running count tells whether this tick presented anything. An unchanged
        // count means the frame was handed on already, so the costly read-back is skipped.
        if (presented == last_) co_return Done{};
        // Noted before the checks below, so a frame they turn away is not offered again. With two
        // frames presented before any canvas is placed, this is 2; placing one sends nothing until
        // the count reaches 3.
        last_ = presented;
        // The flag latches: once a canvas has been placed, frames go on to the sink even when the
        // coordinates become empty again, so the window also gets the frame in which the last
        // canvas has gone.
        if (!placed_ && guard->coordinates.empty()) co_return Done{};
        placed_ = true;
        auto config = surface_.configuration();
        auto bytes = surface_.read_presented_frame();
        // A surface without a configuration or a failed read-back drops this frame without an
        // error; the next presented frame is tried afresh.
        if (!config || !bytes) co_return Done{};
        sink_(config->width, config->height, std::move(*bytes));
        co_return Done{};
    }
    Result on_tick_start(loop::SharedData<GraphicsEngineState>) const override { co_return Done{}; }
    Result on_tick_end(loop::SharedData<GraphicsEngineState>) const override { co_return Done{}; }
    Result on_register(loop::SharedData<GraphicsEngineState>, loop::RuntimeHandle) const override { co_return Done{}; }
    Result on_unregister(loop::SharedData<GraphicsEngineState>) const override { co_return Done{}; }
    std::string id() const override { return id_; }
    // A frame is presented only on a tick that something else asked for.
    std::optional<loop::Duration> next_tick_within() const override { return std::nullopt; }

private:
    using Done = std::expected<void, AppError>;
    std::string id_;
    gpu::Surface surface_;
    FrameSink sink_;
    // Mutable because the loop's interface declares its stage methods const, while the publisher
    // must remember what it has already sent.
    mutable std::uint64_t last_ = 0;
    mutable bool placed_ = false;
};

}  // namespace

// The loop sleeps until a frame would differ: a request, a redraw, a page
// report, new pixels in a source's texture or a renewed texture wakes it;
// while something moves by itself or takes every frame it ticks at its rate.
struct GraphicsEngine::Loop
    : loop::ApplicationLoopExt<GraphicsEngine::Loop, GraphicsEngineState, shared_lib::AppError, true> {
    using ApplicationLoopExt::ApplicationLoopExt;
    // The loop template receives this struct as its first argument and so can reach this hook
    // without a virtual call; the work itself is the state's.
    static boost::asio::awaitable<void> process_messages(GraphicsEngineState& state) {
        co_await state.process_messages();
    }
};

// Each step needs handles from the ones before it, and the first failure returns at once, with the
// handles made so far released by their destructors. The options are taken by non-const reference
// because the media event receiver is moved out of them; the caller still reads the other members
// afterwards.
AppResult<GpuSetup> create_gpu_resources(GraphicsEngineOptions& options,
                                         shared_lib::async::UnboundedReceiver<GraphicsMessage> messages) {
    auto adapter = options.instance.request_adapter({.compatible_surface = &options.surface});
    if (!adapter) return std::unexpected(setup_error("Failed to find an appropriate adapter"));
    const auto wanted = gpu::Features::TimestampQuery | gpu::Features::ShaderF16 | gpu::Features::Bgra8UnormStorage;
    // Requests the overlap of wanted and offered features, since a device request naming an
    // unsupported feature fails. An adapter with timestamp queries and BGRA storage but no 16-bit
    // shader floats still gets a device, with the first two enabled.
    const auto features = static_cast<gpu::Features>(static_cast<std::uint32_t>(adapter->features()) &
                                                     static_cast<std::uint32_t>(wanted));
    const bool bgra_storage = gpu::has(features, gpu::Features::Bgra8UnormStorage);
    const auto caps = options.surface.get_capabilities(*adapter);
    if (std::ranges::find(caps.formats, gpu::TextureFormat::Bgra8Unorm) == caps.formats.end())
        return std::unexpected(setup_error("Failed to use Bgra8Unorm format on the WGPU surface"));
    // The configuration below takes the front element of both lists, which would be undefined on
    // an empty one.
    if (caps.present_modes.empty() || caps.alpha_modes.empty())
        return std::unexpected(setup_error("The surface reports no present mode or alpha mode"));
    auto device = adapter->request_device({.required_features = features, .required_limits = gpu::Limits{}});
    if (!device) return std::unexpected(setup_error("Failed to create device"));
    // A surface or texture side of 0 is invalid in WebGPU, so each side is raised to at least 1: a
    // 0 × 1080 request becomes 1 × 1080.
    const std::uint32_t sw = std::max(options.surface_width, 1u);
    const std::uint32_t sh = std::max(options.surface_height, 1u);
    // CopySrc stands beside RenderAttachment because presented frames are copied back for the
    // frame sink; with RenderAttachment alone they could be drawn but not read.
    if (auto configured = options.surface.configure(
            *device, {.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc,
                      .format = gpu::TextureFormat::Bgra8Unorm,
                      .width = sw,
                      .height = sh,
                      .present_mode = caps.present_modes.front(),
                      .desired_maximum_frame_latency = 2,
                      .alpha_mode = caps.alpha_modes.front()});
        !configured)
        return std::unexpected(configured.error());
    const std::uint32_t ow = std::max(options.output_width, 1u);
    const std::uint32_t oh = std::max(options.output_height, 1u);
    // Made before the output buffer and the pre-render resources, which take their bind group
    // layouts and surface format from it.
    auto pipeline = frame::GpuPipeline::create(options.label, *device, options.surface, ow, oh);
    if (!pipeline) return std::unexpected(pipeline.error());
    pipeline->data_folder = options.data_folder;
    auto output = passes::output_buffer::OutputBuffer::create(*device, ow, oh, pipeline->bind_group_layouts(),
                                                              options.announce_output, options.output_frames);
    if (!output) return std::unexpected(output.error());
    auto pre_render =
        graphics_engine_state::canvas_state::PreRenderResources::create(ow, oh, pipeline->surface_format(), *device);
    if (!pre_render) return std::unexpected(pre_render.error());
    GpuObjects objects{.resources = {.device = *device,
                                     .queue = device->queue(),
                                     .instance = options.instance,
                                     .adapter = *adapter,
                                     .bind_group_layouts = pipeline->bind_group_layouts(),
                                     .blur_bind_group_layouts = pipeline->blur_bind_group_layouts()},
                       .output = std::move(*output),
                       .pre_render = std::move(*pre_render),
                       .bgra8unorm_storage = bgra_storage};
    // Decided by the features requested for the device, not by a fresh look at the adapter.
    // Failing to make these resources leaves the member empty and does not fail the set-up.
    if (bgra_storage) {
        // Without them the main canvas draws its cameras as they come; the
        // failure was logged when it was made.
        auto vb = graphics_engine_state::canvas_state::virtual_background_resources::VirtualBackgroundResources::create(
            *device, pipeline->surface_format());
        if (vb) objects.virtual_background.emplace(std::move(*vb));
    }
    // Gets the clamped sizes rather than those in the options, so that the state agrees with the
    // surface and textures just made.
    auto state = std::make_unique<GraphicsEngineState>(options.label, sw, sh, ow, oh, options.studio, options.media,
                                                       std::move(objects), std::move(messages));
    if (options.app) state->managed_windows = std::make_shared<ManagedWindows>(*options.app);
    state->assets = options.assets;
    state->local_client_id = options.local_client_id;
    state->texture_streams = options.texture_streams;
    // A receiver is moved, not shared: after this the options no longer hold a usable one.
    state->media_events = std::move(options.media_events);
    // Text sources and the asset step's re-layout share one brush.
    if (state->assets) state->brush = state->assets->brush_slot();
    return GpuSetup{.state = std::move(state), .pipeline = std::move(*pipeline)};
}

AppResult<std::shared_ptr<GraphicsEngine>> GraphicsEngine::start(GraphicsEngineOptions options) {
    // The two ends part here: the receiver goes into the engine state, the sender into the facade.
    auto [sender, receiver] = shared_lib::async::unbounded_channel<GraphicsMessage>();
    auto setup = create_gpu_resources(options, std::move(receiver));
    if (!setup) return std::unexpected(setup.error());
    // Refers into the set-up's own object, which is moved from when the loop is built and freed
    // soon after; whatever is needed later has to be copied out before that.
    auto& state = *setup->state;
    if (options.events) {
        // Captured by value so that the callback shares ownership of the bus and does not depend
        // on the options, which end with this function.
        auto events = options.events;
        state.emit = [events](std::string_view name, const std::string& json) { return events->emit(name, json); };
    }
    // A handle kept aside because the state has moved into the loop by the time the device is
    // detached.
    const gpu::Device device = state.gpu_resources->device;
    // Zero, a negative rate or NaN fails the comparison and falls back to 30. A rate of 60 gives a
    // period of 16,666,666 ns, the fraction being cut off.
    const double rate = options.frame_rate > 0 ? options.frame_rate : 30.0;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
    // The same flag the state holds, fetched before the move: the facade sets it and the loop's
    // side sees it.
    auto redraw = state.redraw_requested;
    // The wakeup is the loop's; the state, moved into it, wakes it through a
    // handle of its own. New pixels in a texture it draws and a frame reaching
    // a video texture it shows wake it as a frame does: drawn at once, and the
    // next grid point pushed on so that the grid does not draw it twice.
    auto wake_slot = std::make_shared<std::weak_ptr<loop::app_timer::Wakeup>>();
    // The slot is still empty here, since the wakeup does not exist until the loop is built, and a
    // call before then does nothing. The weak pointer keeps this callback from prolonging the
    // wakeup's life.
    state.wake = [wake_slot] {
        if (auto wakeup = wake_slot->lock()) wakeup->wake_for_frame();
    };
    state.frame_arrived = std::make_shared<const std::function<void()>>([wake_slot] {
        if (auto wakeup = wake_slot->lock()) wakeup->wake_for_frame();
    });
    // Takes the state's contents; from here on it is reached through the loop, not through the
    // local reference.
    auto loop = std::make_unique<Loop>("graphics_engine", period, std::move(state));
    *wake_slot = loop->wakeup();
    // The filter lets renewed video textures wake the loop and leaves other internal events to be
    // picked up on a tick that comes for another reason.
    if (options.texture_streams)
        options.texture_streams->wake_on_internal(loop->wakeup(), [](const auto& event) {
            return std::holds_alternative<shared_lib::media_stream::events::VideoTextureUpdatedEvent>(event);
        });
    // Uses new because the constructor is private and std::make_shared could not call it.
    std::shared_ptr<GraphicsEngine> engine(new GraphicsEngine(options.label, std::move(sender), loop->wakeup()));
    engine->redraw_ = std::move(redraw);
    // From here an early return destroys the engine, and its destructor stops and frees the loop.
    engine->loop_ = std::move(loop);
    setup->state.reset();
    // Registration is finished before the loop runs, so the first tick already finds the pipeline,
    // the input handler and, where there is a sink, the publisher.
    run_here(engine->loop_->register_tickable(
        std::make_unique<frame::BasicTickablePipeline<GraphicsEngineState>>(std::move(setup->pipeline))));
    run_here(engine->loop_->register_tickable(
        std::make_unique<input_handler::InputHandler>(options.label, options.events, engine->loop_->wakeup())));
    if (options.frame_sink)
        run_here(engine->loop_->register_tickable(
            std::make_unique<FramePublisher>(options.label, options.surface, std::move(options.frame_sink))));
    // The loop's thread takes the device over at its first drain.
    if (auto released = device.detach(); !released) return std::unexpected(released.error());
    // The main window's engine ticks on a fixed grid: sleeping a whole period
    // after each frame's work would add that work to every frame's wait, and
    // a camera's newest picture would reach the window that much later.
    run_here(engine->loop_->run(engine->label_ == "main"));
    return engine;
}

// The base class is initialised before the members whatever the list looks like, so the wakeup is
// copied into the handle first and moved into the member afterwards.
GraphicsEngine::GraphicsEngine(std::string label, shared_lib::async::UnboundedSender<GraphicsMessage> sender,
                               std::shared_ptr<shared_lib::application_loop::app_timer::Wakeup> wakeup)
    : EngineHandle(std::move(sender), &channel_closed, wakeup), label_(std::move(label)), wakeup_(std::move(wakeup)) {}

// Blocks until the loop has stopped, on whichever thread drops the last reference; after an
// explicit stop it finds nothing left to do.
GraphicsEngine::~GraphicsEngine() { stop(); }

std::shared_ptr<shared_lib::async::RwLock<GraphicsEngineState>> GraphicsEngine::shared_state() const {
    if (!loop_) return nullptr;
    return run_here(loop_->get_shared_data());
}

// The loop is first stopped to completion and then destroyed, together with its hold on the state.
// The null pointer left behind makes a second call return at once.
void GraphicsEngine::stop() {
    if (!loop_) return;
    run_here(loop_->stop());
    loop_.reset();
}

// Starts from 0 again once stopped; the final count is not kept.
std::uint64_t GraphicsEngine::ticks() const { return loop_ ? loop_->iterations() : 0; }

void GraphicsEngine::redraw() const {
    if (!redraw_ || !wakeup_) return;
    // The flag must be set before the wake: the other way round, the woken tick could run before
    // seeing it and the loop might go back to sleep with the redraw still pending.
    redraw_->store(true);
    wakeup_->wake();
}

// Static so that the constructor can give its address to the handle, which has no engine object to
// call it on.
AppError GraphicsEngine::channel_closed() {
    return application::create_graphics_error(ErrorCode::Error, "Failed to send graphics message, channel closed");
}

NotifyReceiver<void> GraphicsEngine::add_transitions(messages::Transitions scene, messages::Transitions node) const {
    // The request helper supplies the reply slot and the lambda builds the message around it. The
    // lambda moves from this function's parameters by reference, so it has to run at most once and
    // before the call returns.
    return request<void>([&](auto reply) {
        return messages::AddTransitions{std::move(reply), std::move(scene), std::move(node)};
    });
}
NotifyReceiver<messages::SectionSize> GraphicsEngine::calculate_adaptive_text_size(
    std::array<float, 4> color, std::uint32_t width, std::uint32_t height, std::optional<std::string> section_key,
    std::optional<messages::FontQuery> font, std::string text) const {
    return request<messages::SectionSize>([&](auto reply) {
        return messages::CalculateAdaptiveTextSize{std::move(reply),       color,           width,          height,
                                                   std::move(section_key), std::move(font), std::move(text)};
    });
}
NotifyReceiver<messages::SectionSize> GraphicsEngine::calculate_unbounded_text_size(
    float font_size, std::array<float, 4> color, std::optional<std::string> section_key,
    std::optional<messages::FontQuery> font, std::string text) const {
    return request<messages::SectionSize>([&](auto reply) {
        return messages::CalculateUnboundedTextSize{std::move(reply),       font_size,       color,
                                                    std::move(section_key), std::move(font), std::move(text)};
    });
}
NotifyReceiver<messages::ImageAsset> GraphicsEngine::load_image(std::string url) const {
    return request<messages::ImageAsset>([&](auto reply) {
        return messages::LoadImage{std::move(reply), std::move(url)};
    });
}
NotifyReceiver<messages::ImageUpload> GraphicsEngine::upload_image_file(std::string path, std::string team_id) const {
    return request<messages::ImageUpload>([&](auto reply) {
        // Path and team id are both strings, so swapping them would still compile; the order here
        // must follow the message's members.
        return messages::UploadImageFile{std::move(reply), std::move(path), std::move(team_id)};
    });
}
NotifyReceiver<std::optional<messages::FontQuery>> GraphicsEngine::sanitize_font_query(
    messages::FontQuery query) const {
    // The reply type is itself optional: an empty answer is a successful reply without a font
    // query, distinct from an error.
    return request<std::optional<messages::FontQuery>>([&](auto reply) {
        return messages::SanitizeFontQuery{std::move(reply), std::move(query)};
    });
}
NotifyReceiver<void> GraphicsEngine::set_virtual_background_image(std::string source_id, std::string path) const {
    return request<void>([&](auto reply) {
        return messages::SetVirtualBackgroundImage{std::move(reply), std::move(source_id), std::move(path)};
    });
}
NotifyReceiver<void> GraphicsEngine::check_segmentation() const {
    return request<void>([&](auto reply) { return messages::CheckSegmentation{std::move(reply)}; });
}
NotifyReceiver<void> GraphicsEngine::set_window_size(std::uint32_t width, std::uint32_t height) const {
    return request<void>([&](auto reply) { return messages::SetWindowSize{std::move(reply), width, height}; });
}
NotifyReceiver<void> GraphicsEngine::update_node_effects(std::string node_id,
                                                         std::vector<messages::GraphicsEffect> effects,
                                                         std::vector<messages::GraphicsEffect> previous) const {
    return request<void>([&](auto reply) {
        // The new effects come before the previous ones; both lists have the same type, so the
        // compiler would not notice an exchange.
        return messages::UpdateNodeEffects{std::move(reply), std::move(node_id), std::move(effects),
                                           std::move(previous)};
    });
}
NotifyReceiver<void> GraphicsEngine::update_node_uniforms(std::string node_id) const {
    // Carries the id alone, with no new values: the engine has to find the current ones itself
    // when it handles the message.
    return request<void>([&](auto reply) {
        return messages::UpdateNodeUniforms{std::move(reply), std::move(node_id)};
    });
}
NotifyReceiver<void> GraphicsEngine::update_source_resources(std::string source_id) const {
    return request<void>([&](auto reply) {
        return messages::UpdateSourceResources{std::move(reply), std::move(source_id)};
    });
}

}  // namespace graphics_engine
