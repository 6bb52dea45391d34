#pragma once

// The audio avatar of a camera that shows no picture: a dark background of
// the camera's size, centred on it the participant's picture or a disc in the
// theme's colour with their initials, and behind that a translucent voice
// disc that pulses while they speak. Built as run-time sources and nodes
// (never written, never sent), all hung under the camera's devices source.
//
// Pure builders: nothing here locks, measures or loads; the caller hands in
// the measured initials and the loaded picture's size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/source/devices.hpp"
#include "shared_lib/studio/state/settings.hpp"

namespace shared_lib::studio::audio_avatars {

// The identifiers of the overlay of camera `source_id`.
std::string background_id(std::string_view source_id);     // "bg_avatar_" + id
std::string picture_id(std::string_view source_id);        // "avatar_" + id
std::string initials_disc_id(std::string_view source_id);  // "ini_bg_avatar_" + id
std::string initials_text_id(std::string_view source_id);  // "ini_avatar_" + id
// "voice_avatar" + id, with no separator: the id the studio listener looks up
// to pulse the disc with the camera's audio levels.
std::string voice_id(std::string_view source_id);

// The measured initials (their text laid out at a known font size).
struct InitialsMeasure {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float font_size = 0.0f;
};

// The participant's loaded picture.
struct Picture {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The initials of a display name: no word, none; one word, its first two
// characters; more, the first character of the first and of the last word.
// Words are split at Unicode white space; nothing is upper-cased.
std::string initials_of(std::string_view display_name);

// The initials disc (its text only with initials and a measurement of a
// size that can be scaled), parented to the background of `source_id` in a
// camera of `camera` size.
graph::SourceGraph create_avatar_initials_subgraph(std::string_view source_id,
                                                   std::pair<std::uint32_t, std::uint32_t> camera,
                                                   const std::string& initials, const state::Theme& theme,
                                                   const std::optional<InitialsMeasure>& measure);

// The whole overlay of the camera: the picture when one is given (of a
// size other than zero), else the initials disc. A camera without video
// fails: `InvalidType` "Failed to get video size, device source does not
// have video" (naming the source).
AppResult<graph::SourceGraph> create_audio_avatar_subgraph(const source::DevicesSource& devices,
                                                           const std::string& initials, const state::Theme& theme,
                                                           const std::optional<InitialsMeasure>& measure,
                                                           const std::optional<Picture>& picture);

}  // namespace shared_lib::studio::audio_avatars
