/*
 * Describes a media file together with its playback settings and optional audio and video tracks.
 * The playback state is printed by using its numeric value as an index into the name table, so
 * both lists share one order.
 */
#pragma once

// A media file played back.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/studio/source/common.hpp"

namespace shared_lib::studio::source {

enum class PlaybackState : std::uint8_t { Playing, Stopped, Paused };
inline constexpr std::array<std::string_view, 3> kPlaybackStateNames{"Playing", "Stopped", "Paused"};
inline debug::DebugForm debug_form_of(PlaybackState v) {
    return debug::DebugForm::atom(std::string(kPlaybackStateNames[static_cast<std::size_t>(v)]));
}

struct FileSource {
    std::string id;
    std::string stream_id;
    std::string client_id;
    std::string key;
    std::string name;
    // Value-initialised to Playing, the enumerator with value 0; a record meant to start idle must
    // set it.
    PlaybackState playback_state{};
    bool looping = false;
    // In 32 bits, milliseconds would wrap after about 49.7 days.
    std::uint64_t duration_ms = 0;
    std::optional<AudioSourceData> audio;
    std::optional<VideoSourceData> video;
    bool restart_when_shown = false;
    bool hide_when_done = false;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const FileSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
