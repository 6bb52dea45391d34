#pragma once

// Formats a capture device can deliver, as its GStreamer caps list them.
// The orderings only let capabilities live in sets; they mean nothing else.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "shared_lib/json/fwd.hpp"
#include "shared_lib/media_types/media_formats.hpp"

namespace shared_lib::media_types {

template <typename T>
struct IntRange {
    T min{};
    T max{};
    auto operator<=>(const IntRange&) const = default;
};

// Always in lowest terms with a positive denominator; 0 is 0/1.
struct SerializableFraction {
    std::int32_t numerator = 0;
    std::int32_t denominator = 1;

    static SerializableFraction reduced(std::int64_t numerator, std::int64_t denominator);
    double value() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
    auto operator<=>(const SerializableFraction&) const = default;
};

struct VideoDeviceCap {
    VideoMimeType mimetype = VideoMimeType::Raw;
    std::optional<std::string> format;
    std::int32_t width = -1;
    std::int32_t height = -1;
    SerializableFraction framerate;
    auto operator<=>(const VideoDeviceCap&) const = default;
};

struct AudioDeviceCap {
    AudioMimeType mimetype = AudioMimeType::Raw;
    IntRange<std::int32_t> channels;
    IntRange<std::int32_t> sample_rate;
    std::string format;
    auto operator<=>(const AudioDeviceCap&) const = default;
};

// JSON: {"min","max"}; {"numerator","denominator"} (read fractions are put in
// lowest terms); {"mimetype","channels","sampleRate","format"};
// {"mimetype","format" (null when absent),"width","height","framerate"}.
const json::RecordSpec<IntRange<std::int32_t>>& json_record(std::type_identity<IntRange<std::int32_t>>);
const json::RecordSpec<SerializableFraction>& json_record(std::type_identity<SerializableFraction>);
const json::RecordSpec<AudioDeviceCap>& json_record(std::type_identity<AudioDeviceCap>);
const json::RecordSpec<VideoDeviceCap>& json_record(std::type_identity<VideoDeviceCap>);

}  // namespace shared_lib::media_types
