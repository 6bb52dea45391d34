#pragma once

// The format of one audio track and its GStreamer caps. Caps are returned
// owned by the caller (unref them, or hand them to an element).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/media_types/media_formats.hpp"

typedef struct _GstCaps GstCaps;
typedef struct _GstPad GstPad;

namespace shared_lib::studio::source {
class Source;
}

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

    // The microphone format of a devices source (F32LE at its rate and
    // channel count); no other kind has audio settings by this route.
    static AppResult<AudioSettings> try_from(const studio::source::Source& source);

    // audio/x-raw (or the settings' media type) with format, rate, channels, layout.
    GstCaps* to_simple_caps() const;
    // The AAC caps of the recorder's encoder.
    GstCaps* to_recording_caps() const;

    debug::DebugForm debug_form() const;
    bool operator==(const AudioSettings&) const = default;
};

// `{"name": AudioSettings { .. }, ..}`.
debug::DebugForm debug_form(const std::map<std::string, AudioSettings>& settings);

// JSON: {"mimetype","sampleRate","channels","bitrate","layout","format",
// "streamId" (null when absent)}.
const json::RecordSpec<AudioSettings>& json_record(std::type_identity<AudioSettings>);

}  // namespace shared_lib::media_stream::audio
