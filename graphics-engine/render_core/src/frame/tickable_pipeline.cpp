#include "graphics_engine/frame/tickable_pipeline.hpp"

#include <thread>

namespace graphics_engine::frame {

AppResult<void> take_device(const gpu::Device& device) {
    if (device.owner_thread() == std::this_thread::get_id()) return {};
    // A foreign owner is refused by `attach` with the layer's error.
    return device.attach();
}

}  // namespace graphics_engine::frame
