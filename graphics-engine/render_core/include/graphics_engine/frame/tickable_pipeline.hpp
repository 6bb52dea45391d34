#pragma once

// The frame pipeline as an object of the graphics engine's tick loop: each
// stage takes the loop state's write lock for its whole length and runs the
// pipeline's stage under it; registration builds the pipelines. The loop's
// state is a `FrameState` or a record built on one (the engine state).
//
// Threads: the GL device belongs to one thread. Registration runs where the
// device is current; the stages run on the loop's thread, which takes the
// device over on its first stage when no thread holds it (the owner
// `detach`es it after registering). A stage on a thread that cannot have the
// device fails with the GPU layer's error.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "graphics_engine/frame/gpu_pipeline.hpp"
#include "shared_lib/application_loop/application_loop.hpp"

namespace graphics_engine::frame {

namespace loop = shared_lib::application_loop;

// Makes the device current on the calling thread when no thread holds it.
AppResult<void> take_device(const gpu::Device& device);

template <typename S>
requires std::is_base_of_v<FrameState, S>
class BasicTickablePipeline final : public loop::TickableObject<S> {
public:
    using Result = typename loop::TickableObject<S>::Result;

    explicit BasicTickablePipeline(GpuPipeline pipeline)
        : pipeline_(std::make_shared<GpuPipeline>(std::move(pipeline))), id_(pipeline_->id()) {}

    Result pre_tick(loop::Duration delta, loop::SharedData<S> state) const override {
        auto guard = co_await state->write();
        if (auto taken = take_device(pipeline_->device()); !taken) co_return taken;
        co_return pipeline_->pre_tick(*guard, delta);
    }
    Result tick(loop::Duration delta, loop::SharedData<S> state) const override {
        auto guard = co_await state->write();
        if (auto taken = take_device(pipeline_->device()); !taken) co_return taken;
        auto ticked = pipeline_->tick(*guard, delta);
        // A failed frame is tried again one period on.
        again_.store(!ticked || GpuPipeline::wants_next_tick(*guard), std::memory_order_relaxed);
        co_return ticked;
    }
    Result post_tick(loop::Duration, loop::SharedData<S>) const override { co_return Done{}; }
    Result on_tick_start(loop::SharedData<S>) const override { co_return Done{}; }
    Result on_tick_end(loop::SharedData<S>) const override { co_return Done{}; }
    Result on_register(loop::SharedData<S> state, loop::RuntimeHandle) const override {
        if (auto taken = take_device(pipeline_->device()); !taken) co_return taken;
        auto registered = pipeline_->on_register();
        auto guard = co_await state->write();
        guard->segmentation_unavailable = pipeline_->network_error();
        co_return registered;
    }
    Result on_unregister(loop::SharedData<S>) const override { co_return Done{}; }
    std::string id() const override { return id_; }
    // Until something moves by itself or takes every frame, the next frame
    // waits for a change to wake the loop (a request, a redraw, new pixels).
    std::optional<loop::Duration> next_tick_within() const override {
        if (again_.load(std::memory_order_relaxed)) return loop::Duration::zero();
        return std::nullopt;
    }

    // For the loop's owner, which recovers it with `as_any`; only between stages.
    GpuPipeline& pipeline() const { return *pipeline_; }

private:
    using Done = std::expected<void, shared_lib::AppError>;

    std::shared_ptr<GpuPipeline> pipeline_;
    std::string id_;
    mutable std::atomic<bool> again_{true};
};

using TickablePipeline = BasicTickablePipeline<FrameState>;

}  // namespace graphics_engine::frame
