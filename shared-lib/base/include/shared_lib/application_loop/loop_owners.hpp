#pragma once

// What the audio engine and the recorder give the tick loops they own:
// names, periods and the identifiers of the objects they register. The
// engines themselves live in their own modules and use these.

#include <chrono>
#include <string_view>

namespace shared_lib::application_loop::owners {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kAudioEngineLoopName = "audio-engine";
inline constexpr Duration kAudioEngineTickPeriod{16'666'667};
inline constexpr std::string_view kAudioEnginePipelineMonitorId = "AudioEnginePipelineMonitor";

inline constexpr Duration kRecorderTickPeriod = std::chrono::seconds(1);
inline constexpr std::string_view kRecorderPipelineMonitorId = "RecorderPipelineMonitor";

}  // namespace shared_lib::application_loop::owners
