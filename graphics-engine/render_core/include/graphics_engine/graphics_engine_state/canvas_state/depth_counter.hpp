#pragma once

// The depth of the next quad of a pass. Every pass starts at 0.9999999 (two
// representable steps below 1.0) against a depth buffer cleared to 1.0 with
// the test "less"; each draw lowers it by the texture's depth extent, so
// later draws lie in front. A pass that runs below zero draws the rest at
// 0.0 and reports it once, when it ends.

#include <algorithm>
#include <string_view>

namespace graphics_engine::graphics_engine_state::canvas_state {

inline constexpr std::string_view kDepthCounterLogTarget =
    "graphics_engine::graphics_engine_state::canvas_state::depth_counter";

struct DepthCounter {
    static constexpr float kStart = 0.99999988f;
    float value = kStart;

    float depth() const { return std::max(value, 0.0f); }
    void lower(float extent) { value -= extent; }
    // Logs "Depth limit reached! " with the value when it is negative.
    void report() const;
};

}  // namespace graphics_engine::graphics_engine_state::canvas_state
