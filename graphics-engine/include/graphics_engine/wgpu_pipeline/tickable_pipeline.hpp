#pragma once

// The frame pipeline as an object of the graphics engine's tick loop: each
// stage takes the frame state's write lock for its whole length and runs the
// pipeline's stage under it; registration builds the pipelines.
//
// Threads: the GL device belongs to one thread. Registration runs where the
// device is current; the stages run on the loop's thread, which takes the
// device over on its first stage when no thread holds it (the owner
// `detach`es it after registering). A stage on a thread that cannot have the
// device fails with the GPU layer's error.

#include <memory>
#include <mutex>
#include <string>

#include "graphics_engine/wgpu_pipeline/wgpu_pipeline.hpp"
#include "shared_lib/application_loop/application_loop.hpp"

namespace graphics_engine::wgpu_pipeline {

namespace loop = shared_lib::application_loop;

class TickablePipeline final : public loop::TickableObject<FrameState> {
public:
    explicit TickablePipeline(WgpuPipeline pipeline)
        : pipeline_(std::make_shared<WgpuPipeline>(std::move(pipeline))), id_(pipeline_->id()) {}

    Result pre_tick(loop::Duration delta, loop::SharedData<FrameState> state) const override;
    Result tick(loop::Duration delta, loop::SharedData<FrameState> state) const override;
    Result post_tick(loop::Duration, loop::SharedData<FrameState>) const override { co_return Done{}; }
    Result on_tick_start(loop::SharedData<FrameState>) const override { co_return Done{}; }
    Result on_tick_end(loop::SharedData<FrameState>) const override { co_return Done{}; }
    Result on_register(loop::SharedData<FrameState> state, loop::RuntimeHandle runtime) const override;
    Result on_unregister(loop::SharedData<FrameState>) const override { co_return Done{}; }
    std::string id() const override { return id_; }

    // For the loop's owner, which recovers it with `as_any`; only between stages.
    WgpuPipeline& pipeline() const { return *pipeline_; }

private:
    using Done = std::expected<void, shared_lib::AppError>;
    // Makes the device current on the calling thread when no thread holds it.
    AppResult<void> take_device() const;

    std::shared_ptr<WgpuPipeline> pipeline_;
    std::string id_;
};

}  // namespace graphics_engine::wgpu_pipeline
