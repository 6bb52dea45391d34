#pragma once

// What the engines that own tick loops give them: names, periods, frame rates
// and the identifiers of the objects they register. The engines themselves
// live in their own modules and use these.

#include <chrono>
#include <optional>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::application_loop::owners {

using Duration = std::chrono::nanoseconds;

// Graphics engine: precise timing exactly for the engine named "main".
inline constexpr std::string_view kMainGraphicsEngineName = "main";
inline constexpr double kDefaultGraphicsFrameRate = 30.0;

inline constexpr std::string_view kAudioEngineLoopName = "audio-engine";
inline constexpr Duration kAudioEngineTickPeriod{16'666'667};
inline constexpr std::string_view kAudioEnginePipelineMonitorId = "AudioEnginePipelineMonitor";

inline constexpr Duration kRecorderTickPeriod = std::chrono::seconds(1);
inline constexpr std::string_view kRecorderPipelineMonitorId = "RecorderPipelineMonitor";

// 1 / frame rate seconds to the nearest nanosecond (30 when none is given).
// A rate that is not a finite number above zero is refused.
AppResult<Duration> graphics_tick_period(std::optional<double> frame_rate);

bool graphics_loop_precise(std::string_view engine_name);

}  // namespace shared_lib::application_loop::owners
