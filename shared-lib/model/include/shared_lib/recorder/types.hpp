#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "shared_lib/json/fwd.hpp"

// The recorder state that the web interface and the local controller set.
namespace shared_lib::recorder {

enum class RecorderStatus : std::uint8_t { Live, Stopped, Ended };

inline constexpr std::array<std::string_view, 3> kRecorderStatusNames{"live", "stopped", "ended"};

const json::EnumSpec<RecorderStatus>& json_enum(std::type_identity<RecorderStatus>);

}  // namespace shared_lib::recorder
