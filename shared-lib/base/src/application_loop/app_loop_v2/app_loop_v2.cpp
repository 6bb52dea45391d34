/*
 * Turns a frame rate that may change while a loop runs into that loop's tick period. The rate is
 * read again on each call, and one out of range is clamped and logged only when it differs from
 * the last rate seen.
 */
#include "shared_lib/application_loop/app_loop_v2/app_loop_v2.hpp"

#include <algorithm>
#include <chrono>

namespace shared_lib::application_loop::app_loop_v2 {

bool fps_in_range(std::uint16_t fps) { return fps >= kMinFps && fps <= kMaxFps; }

Duration period_for_fps(std::uint16_t fps) {
    auto clamped = std::clamp(fps, kMinFps, kMaxFps);
    // Integer division drops the fraction, so a clamped rate of 60 gives 16 ms.
    return std::chrono::milliseconds(1000 / clamped);
}

Duration FrameRatePeriod::now() {
    const std::uint16_t fps = fps_->load();
    const Duration period = period_for_fps(fps);
    if (seen_ != fps) {
        seen_ = fps;
        if (!fps_in_range(fps))
            logging::warn(kLogTarget, "Application loop {}: frame rate {} is outside {}..={}; using a period of {} ms",
                          loop_name_, fps, kMinFps, kMaxFps,
                          std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
    }
    return period;
}

}  // namespace shared_lib::application_loop::app_loop_v2
