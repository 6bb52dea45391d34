/*
 * Supplies the audio, video and background settings that source records embed by value. Equality
 * is defined throughout, down to the empty blur record, because a defaulted comparison in an
 * enclosing record needs it from its members. Debug output goes through debug_form_of overloads,
 * with enum names looked up by numeric value.
 */
#pragma once

// Media records shared by the source kinds with audio or video.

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
#include "shared_lib/media_types/audio_mixer_id.hpp"

namespace shared_lib::studio::source {

enum class BackDrop : std::uint8_t { GreenScreen, BlueScreen };
inline constexpr std::array<std::string_view, 2> kBackDropNames{"GreenScreen", "BlueScreen"};
inline debug::DebugForm debug_form_of(BackDrop v) {
    return debug::DebugForm::atom(std::string(kBackDropNames[static_cast<std::size_t>(v)]));
}

enum class SourceError : std::uint8_t { DeviceRemovedError };
inline constexpr std::array<std::string_view, 1> kSourceErrorNames{"DeviceRemovedError"};
inline debug::DebugForm debug_form_of(SourceError v) {
    return debug::DebugForm::atom(std::string(kSourceErrorNames[static_cast<std::size_t>(v)]));
}

// Background replacement of a camera or page image.
struct VirtualBackgroundBlur {
    // With no members to compare, any two blurs are equal; a blur and an image still differ, since
    // the variant compares its alternative first.
    bool operator==(const VirtualBackgroundBlur&) const = default;
};

struct VirtualBackgroundImage {
    std::string path;
    // The backdrop and the sensitivity are independently optional, so one may be set without the
    // other.
    std::optional<BackDrop> backdrop;
    std::optional<std::uint32_t> sensitivity;
    bool operator==(const VirtualBackgroundImage&) const = default;
};

using VirtualBackgroundData = std::variant<VirtualBackgroundBlur, VirtualBackgroundImage>;
debug::DebugForm debug_form_of(const VirtualBackgroundData& v);

struct VideoSourceData {
    std::string device_name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double framerate = 0.0;
    bool mute = false;
    std::optional<std::string> muted_by_client_id;

    debug::DebugForm debug_form() const;
    // The frame rate is compared exactly, with no tolerance: 29.97 and 30.0 make two records
    // unequal, and a NaN rate makes a record unequal even to itself.
    bool operator==(const VideoSourceData&) const = default;
};
inline debug::DebugForm debug_form_of(const VideoSourceData& v) { return v.debug_form(); }

struct AudioSourceData {
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    double volume = 0.0;
    bool mute = false;
    std::optional<std::string> muted_by_client_id;
    bool echo_cancellation = false;
    bool noise_suppression = false;
    bool auto_gain_control = false;
    // A set holds a mixer at most once and keeps them ordered, so adding the same ids in another
    // order still gives an equal record.
    std::set<media_types::AudioMixerId> mixers;

    debug::DebugForm debug_form() const;
    bool operator==(const AudioSourceData&) const = default;
};
inline debug::DebugForm debug_form_of(const AudioSourceData& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
