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
// the period, so that the change is drawn one tick after it arrives. With
// nothing changing the loop sleeps: it ticks at its frame rate only while
// something moves by itself (a transition, a canvas gliding) or takes every
// frame (a recording, a stream), and otherwise when a change wakes it (a
// request, a redraw, a page report, a source's new pixels), at most once a
// period, and once a second regardless.
//
// Threads: requests from any thread, never waiting. `start` and `stop` block
// the calling thread (the shell calls them once each, off the main thread).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphics_engine/messages/messages.hpp"
#include "shared_lib/application_loop/app_timer/app_timer.hpp"
#include "shared_lib/application_loop/engine_handle.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/errors/app_error.hpp"

// The facade names the engine's state and its start-up options only; their
// headers (graphics_engine_state/graphics_engine_state.hpp,
// graphics_engine/graphics_engine/options.hpp) are for whoever reads the one or
// starts the engine.
namespace graphics_engine::graphics_engine_state {
struct GpuResources;
class GraphicsEngineState;
}  // namespace graphics_engine::graphics_engine_state

namespace graphics_engine {

struct GraphicsEngineOptions;

using graphics_engine_state::GpuResources;
using graphics_engine_state::GraphicsEngineState;
using messages::GraphicsMessage;
using shared_lib::AppResult;
using shared_lib::utils::sync::NotifyReceiver;
namespace messages = messages;

// `send` queues a message; a closed channel answers "Failed to send graphics
// message, channel closed" through a fresh receiver.
class GraphicsEngine : public std::enable_shared_from_this<GraphicsEngine>,
                       public shared_lib::application_loop::EngineHandle<GraphicsMessage> {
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

    // Draws every canvas again on a tick started now, changed or not: for
    // whoever reads the next frame back (a screenshot, a test).
    void redraw() const;
    // The loop's ticks so far, drawn or not: what an idle engine costs.
    std::uint64_t ticks() const;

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
    // Every request wakes the loop: it is handled on a tick started now
    // rather than at the next one due.
    GraphicsEngine(std::string label, shared_lib::async::UnboundedSender<GraphicsMessage> sender,
                   std::shared_ptr<shared_lib::application_loop::app_timer::Wakeup> wakeup);
    static shared_lib::AppError channel_closed();

    std::string label_;
    std::shared_ptr<shared_lib::application_loop::app_timer::Wakeup> wakeup_;
    std::shared_ptr<std::atomic<bool>> redraw_;
    std::unique_ptr<Loop> loop_;
};

}  // namespace graphics_engine
