#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "shared_lib/json/fwd.hpp"

namespace shared_lib::media_types {

// The audio engine's mixers: one mixed output per target, plus the monitor
// mixer that plays locally. The text form names the mixer's pipeline and
// elements, and is the client identifier of the recorder's audio input.
enum class AudioMixerId : std::uint8_t { Vod, Streaming, Twitch, Monitor };

inline constexpr std::array<std::string_view, 4> kAudioMixerIdNames{"vod", "streaming", "twitch", "monitor"};

inline std::string_view to_string(AudioMixerId id) { return kAudioMixerIdNames[static_cast<std::size_t>(id)]; }

// JSON: the text form; buffered documents may name a mixer by its position.
const json::EnumSpec<AudioMixerId>& json_enum(std::type_identity<AudioMixerId>);

}  // namespace shared_lib::media_types
