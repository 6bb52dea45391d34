#pragma once

// The format of one video track, its frame rate as a GStreamer fraction, and
// the caps built from it. Caps are returned owned by the caller.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/media_types/device_caps.hpp"
#include "shared_lib/media_types/media_formats.hpp"

typedef struct _GstCaps GstCaps;

namespace shared_lib::studio::source {
class Source;
}

namespace shared_lib::media_stream::video {

// How a texture source's frames are paced (see the texture bridges).
enum class TextureSourceBehaviour : std::uint8_t { Static, MediaDriven, GraphDriven };

struct Fraction {
    std::int32_t numerator = 0;
    std::int32_t denominator = 1;
    bool operator==(const Fraction&) const = default;
};

// The nearest fraction with 32-bit terms, by continued fractions. Logs a
// warning when the fraction's value is not exactly `framerate`. A rate that
// is not a number or infinite has no fraction: it gives 0/1 (variable rate)
// with the same warning.
Fraction fps_to_fraction(double framerate);

// The largest fraction below p/q (p, q > 0, lowest terms) whose terms fit
// in 31 bits; nothing when no such fraction is above 1/1 or it cannot be
// represented.
std::optional<Fraction> fraction_predecessor(Fraction f);

struct VideoSettings {
    media_types::VideoMimeType mimetype = media_types::VideoMimeType::Raw;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double framerate = 0.0;
    std::uint32_t bitrate = 0;
    media_types::VideoColorFormat format = media_types::VideoColorFormat::Bgra;
    std::optional<std::string> stream_id;

    Fraction fps_fraction() const { return fps_to_fraction(framerate); }

    // video/x-raw(memory:GLMemory), RGBA, sized and paced per behaviour.
    GstCaps* to_gl_caps(TextureSourceBehaviour behaviour) const;
    // The H.264 caps of the recorder's encoder.
    GstCaps* to_recording_caps() const;

    // The video format of a browser, devices, file or screen source: raw
    // BGRA at the video record's size and rate. A rate that is not a number,
    // infinite or negative is refused.
    static AppResult<VideoSettings> try_from(const studio::source::Source& source);

    // Picks a camera format of the requested size at no less than the
    // requested rate; a later match wins only with a later media type.
    static AppResult<VideoSettings> find_compatible_device_settings(std::span<const media_types::VideoDeviceCap> caps,
                                                                    double framerate, std::uint32_t width,
                                                                    std::uint32_t height);

    debug::DebugForm debug_form() const;
    bool operator==(const VideoSettings&) const = default;
};

// `{"name": VideoSettings { .. }, ..}`.
debug::DebugForm debug_form(const std::map<std::string, VideoSettings>& settings);

// JSON: {"mimetype","width","height","framerate","bitrate","format",
// "streamId" (null when absent)}.
const json::RecordSpec<VideoSettings>& json_record(std::type_identity<VideoSettings>);

}  // namespace shared_lib::media_stream::video
