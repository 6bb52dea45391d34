#include "graphics_engine/wgpu_pipeline/tickable_pipeline.hpp"

#include <thread>

namespace graphics_engine::wgpu_pipeline {

AppResult<void> TickablePipeline::take_device() const {
    const auto& device = pipeline_->device();
    const auto owner = device.owner_thread();
    if (owner == std::this_thread::get_id()) return {};
    // A foreign owner is refused by `attach` with the layer's error.
    return device.attach();
}

TickablePipeline::Result TickablePipeline::pre_tick(loop::Duration delta, loop::SharedData<FrameState> state) const {
    auto guard = co_await state->write();
    if (auto taken = take_device(); !taken) co_return taken;
    co_return pipeline_->pre_tick(*guard, delta);
}

TickablePipeline::Result TickablePipeline::tick(loop::Duration delta, loop::SharedData<FrameState> state) const {
    auto guard = co_await state->write();
    if (auto taken = take_device(); !taken) co_return taken;
    co_return pipeline_->tick(*guard, delta);
}

TickablePipeline::Result TickablePipeline::on_register(loop::SharedData<FrameState>, loop::RuntimeHandle) const {
    if (auto taken = take_device(); !taken) co_return taken;
    co_return pipeline_->on_register();
}

}  // namespace graphics_engine::wgpu_pipeline
