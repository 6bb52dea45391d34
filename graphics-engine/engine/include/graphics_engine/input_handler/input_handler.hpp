#pragma once

// The tickable object that keeps the canvases where the page reports its
// canvas elements. It listens to "graphics-input" from the engine window's
// page, queues every report that reads (at most 100 wait; a delivery waits
// for room, none is dropped), and at each pre-tick applies what was queued:
// moves canvases, clips those of the scrolling elements panel, creates the
// canvases of new elements (retrying a failed one every tick), removes those
// of vanished elements, places the inspector preview, and advances every
// canvas's glide toward its target.
//
// A report wakes the loop (`wakeup`), which otherwise sleeps until it has
// work; while a failed canvas waits for its retry the loop ticks every period.
//
// Threads: the listener runs on the bus's thread and only reads and hands
// the event to a delivery task on the loop's runtime; the pre-tick runs on
// the loop's thread under the engine state's write lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "graphics_engine/events.hpp"
#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "graphics_engine/input_handler/input_event.hpp"
#include "shared_lib/application_loop/application_loop.hpp"

namespace graphics_engine::input_handler {

inline constexpr std::string_view kLogTarget = "graphics_engine::input_handler";
inline constexpr std::string_view kInputEventName = "graphics-input";
inline constexpr std::size_t kQueueCapacity = 100;

using graphics_engine_state::GraphicsEngineState;
namespace loop = shared_lib::application_loop;

// A panel element cut to the panel's box, with the visible part of its
// texture; the box's width or height is 0 when nothing of it shows.
CanvasCoordinates clip_to_panel(const geometry::PanelElementCoordinates& element, const PanelCoordinates& panel);

class InputHandler final : public loop::TickableObject<GraphicsEngineState> {
public:
    // "InputHandler_" + the label of the window it listens to.
    InputHandler(std::string label, std::shared_ptr<EventBus> events,
                 std::shared_ptr<loop::app_timer::Wakeup> wakeup = nullptr);
    ~InputHandler() override;

    Result pre_tick(loop::Duration delta, loop::SharedData<GraphicsEngineState> state) const override;
    Result tick(loop::Duration, loop::SharedData<GraphicsEngineState>) const override { co_return Done{}; }
    Result post_tick(loop::Duration, loop::SharedData<GraphicsEngineState>) const override { co_return Done{}; }
    Result on_tick_start(loop::SharedData<GraphicsEngineState>) const override { co_return Done{}; }
    Result on_tick_end(loop::SharedData<GraphicsEngineState>) const override;
    Result on_register(loop::SharedData<GraphicsEngineState> state, loop::RuntimeHandle runtime) const override;
    Result on_unregister(loop::SharedData<GraphicsEngineState>) const override;
    std::string id() const override { return id_; }
    std::optional<loop::Duration> next_tick_within() const override;

    struct Shared;

private:
    using Done = std::expected<void, shared_lib::AppError>;
    void unlisten() const;

    std::string id_;
    std::string label_;
    std::shared_ptr<EventBus> events_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace graphics_engine::input_handler
