// JSON forms of audio and video settings (the recorder's configuration and state).

#include <cmath>

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/media_stream_model/audio/settings.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"

namespace shared_lib::media_stream::audio {

const json::RecordSpec<AudioSettings>& json_record(std::type_identity<AudioSettings>) {
    static const json::RecordSpec<AudioSettings> spec{
        "AudioSettings",
        {
            json::field<&AudioSettings::mimetype>("mimetype"),
            json::field<&AudioSettings::sample_rate>("sampleRate"),
            json::field<&AudioSettings::channels>("channels"),
            json::field<&AudioSettings::bitrate>("bitrate"),
            json::field<&AudioSettings::layout>("layout"),
            json::field<&AudioSettings::format>("format"),
            json::field<&AudioSettings::stream_id>("streamId", json::null_when_absent),
        }};
    return spec;
}

}  // namespace shared_lib::media_stream::audio

namespace shared_lib::media_stream::video {

namespace {

// Caps built from a negative or non-finite rate would be meaningless, so
// such a "framerate" is refused where it enters. (The document already
// refuses numbers beyond the f64 range, the only JSON spelling of infinity.)
json::FieldEntry framerate_field() {
    auto entry = json::field<&VideoSettings::framerate>("framerate");
    entry.read = [](const json::ReadContext& ctx, json::Value v, void* record) -> json::ReadStatus {
        double& out = static_cast<VideoSettings*>(record)->framerate;
        if (auto ok = json::read_f64(ctx, v, out); !ok) return ok;
        if (!std::isfinite(out) || out < 0)
            return std::unexpected(
                ctx.invalid_value(ctx.describe(v), "a finite, non-negative frame rate", ctx.at_value(v)));
        return {};
    };
    return entry;
}

}  // namespace

const json::RecordSpec<VideoSettings>& json_record(std::type_identity<VideoSettings>) {
    static const json::RecordSpec<VideoSettings> spec{
        "VideoSettings",
        {
            json::field<&VideoSettings::mimetype>("mimetype"),
            json::field<&VideoSettings::width>("width"),
            json::field<&VideoSettings::height>("height"),
            framerate_field(),
            json::field<&VideoSettings::bitrate>("bitrate"),
            json::field<&VideoSettings::format>("format"),
            json::field<&VideoSettings::stream_id>("streamId", json::null_when_absent),
        }};
    return spec;
}

}  // namespace shared_lib::media_stream::video
