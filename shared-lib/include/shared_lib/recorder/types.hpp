#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The recorder state that the web interface and the local controller set.
namespace shared_lib::recorder {

enum class RecorderStatus : std::uint8_t { Live, Stopped, Ended };

inline constexpr std::array<std::string_view, 3> kRecorderStatusNames{"live", "stopped", "ended"};

}  // namespace shared_lib::recorder
