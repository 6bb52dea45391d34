#include "shared_lib/application_loop/app_loop_v2/app_loop_v2.hpp"

namespace shared_lib::application_loop::app_loop_v2 {

bool fps_in_range(std::uint16_t fps) { return fps >= kMinFps && fps <= kMaxFps; }

Duration period_for_fps(std::uint16_t fps) {
    auto clamped = std::clamp(fps, kMinFps, kMaxFps);
    return std::chrono::milliseconds(1000 / clamped);
}

}  // namespace shared_lib::application_loop::app_loop_v2
