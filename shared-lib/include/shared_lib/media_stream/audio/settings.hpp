#pragma once

// The format of one audio track and its GStreamer caps. Caps are returned
// owned by the caller (unref them, or hand them to an element).

#include <cstdint>
#include <optional>
#include <string>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/media_types/media_formats.hpp"

typedef struct _GstCaps GstCaps;
typedef struct _GstPad GstPad;

namespace shared_lib::media_stream::audio {

struct AudioSettings {
    media_types::AudioMimeType mimetype = media_types::AudioMimeType::Raw;
    std::uint32_t sample_rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t bitrate = 128000;
    media_types::AudioStreamLayout layout = media_types::AudioStreamLayout::Interleaved;
    media_types::AudioDataFormat format = media_types::AudioDataFormat::S16LE;
    std::optional<std::string> stream_id;

    // Raw audio 48 kHz stereo S16LE interleaved, 128 kbit/s.
    static AudioSettings defaults() { return {}; }

    // Reads the negotiated caps and stream identifier of a pad; takes over
    // the caller's reference to the pad and releases it.
    static AudioSettings from_pad(GstPad* pad);

    // audio/x-raw (or the settings' media type) with format, rate, channels, layout.
    GstCaps* to_simple_caps() const;
    // The AAC caps of the recorder's encoder.
    GstCaps* to_recording_caps() const;

    debug::DebugForm debug_form() const;
    bool operator==(const AudioSettings&) const = default;
};

}  // namespace shared_lib::media_stream::audio
