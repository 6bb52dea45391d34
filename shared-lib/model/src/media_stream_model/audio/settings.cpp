/*
 * Builds AudioSettings from a live GStreamer pad or from a studio source, and turns them back into
 * caps for raw audio or for AAC recording. Reading a pad starts from neutral defaults and
 * overwrites only what the negotiated caps state, while a devices source gets a fixed raw format
 * plus its own rate and channel count. Numbers cross into and out of caps through the saturating
 * helpers. Both caps builders return a new reference that the caller must release.
 */
#include "shared_lib/media_stream_model/audio/settings.hpp"

#include <gst/gst.h>

#include "media_stream_model/caps_values.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::media_stream::audio {

using debug::DebugForm;
using namespace media_types;
using errors::application::create_audio_error;
using errors::application::create_graph_error;

// Consumes the caller's reference to `pad`: it is released at the end, so the caller must not
// unref it again. Bitrate is not read from the caps and stays 0.
AudioSettings AudioSettings::from_pad(GstPad* pad) {
    AudioSettings s;
    s.mimetype = AudioMimeType::Raw;
    s.sample_rate = 0;
    s.channels = 0;
    s.bitrate = 0;
    s.layout = AudioStreamLayout::Unknown;
    s.format = AudioDataFormat::Unknown;
    gchar* sid = gst_pad_get_stream_id(pad);
    s.stream_id = sid ? std::string(sid) : std::string();
    g_free(sid);
    // A pad that has not negotiated yet has no current caps; the defaults set above are then the
    // result.
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        // With several structures, a later one overwrites the fields it also carries.
        for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
            const GstStructure* st = gst_caps_get_structure(caps, i);
            if (const gchar* f = gst_structure_get_string(st, "format")) s.format = audio_data_format_from_gst(f);
            if (const gchar* l = gst_structure_get_string(st, "layout")) s.layout = audio_stream_layout_from_gst(l);
            if (auto m = audio_mime_type_from_str(gst_structure_get_name(st))) s.mimetype = *m;
            gint v = 0;
            // Succeeds only for a fixed int; a range or missing field leaves the earlier value
            // standing.
            if (gst_structure_get_int(st, "rate", &v)) s.sample_rate = count_from_caps(v);
            if (gst_structure_get_int(st, "channels", &v)) s.channels = count_from_caps(v);
        }
        gst_caps_unref(caps);
    }
    gst_object_unref(pad);
    return s;
}

GstCaps* AudioSettings::to_simple_caps() const {
    // The varargs call needs terminated C strings, so the names are held in locals that outlive
    // it.
    std::string media_type(gst_name(mimetype));
    std::string fmt(gst_name(format));
    std::string lay(gst_name(layout));
    return gst_caps_new_simple(media_type.c_str(), "format", G_TYPE_STRING, fmt.c_str(), "rate", G_TYPE_INT,
                               caps_int(sample_rate), "channels", G_TYPE_INT, caps_int(channels), "layout",
                               G_TYPE_STRING, lay.c_str(), nullptr);
}

GstCaps* AudioSettings::to_recording_caps() const {
    // AAC-LC as raw frames without ADTS headers; `format`, `layout` and `bitrate` have no part in
    // these caps.
    return gst_caps_new_simple("audio/mpeg", "rate", G_TYPE_INT, caps_int(sample_rate), "channels", G_TYPE_INT,
                               caps_int(channels), "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING, "raw",
                               "level", G_TYPE_STRING, "2", "base-profile", G_TYPE_STRING, "lc", "profile",
                               G_TYPE_STRING, "lc", "framed", G_TYPE_BOOLEAN, TRUE, nullptr);
}

AppResult<AudioSettings> AudioSettings::try_from(const studio::source::Source& source) {
    const auto* devices = source.as<studio::source::DevicesSource>();
    if (!devices)
        return std::unexpected(
            create_audio_error(ErrorCode::Error, "Source has no audio settings or has not been implemented yet"));
    // This error carries the source id, unlike the one above for a source of another kind.
    if (!devices->audio)
        return std::unexpected(create_graph_error(
            ErrorCode::InvalidType, "Failed to get audio settings, device source does not have audio", devices->id));
    AudioSettings s;
    s.mimetype = AudioMimeType::Raw;
    s.sample_rate = devices->audio->sample_rate;
    s.channels = devices->audio->channels;
    s.bitrate = 128000;
    s.layout = AudioStreamLayout::Interleaved;
    s.format = AudioDataFormat::F32LE;
    s.stream_id = devices->stream_id;
    return s;
}

DebugForm AudioSettings::debug_form() const {
    auto f = DebugForm::record("AudioSettings");
    f.field("mimetype", DebugForm::atom(std::string(json_name(mimetype))));
    f.field("sample_rate", DebugForm::unsigned_integer(sample_rate));
    f.field("channels", DebugForm::unsigned_integer(channels));
    f.field("bitrate", DebugForm::unsigned_integer(bitrate));
    f.field("layout", DebugForm::atom(std::string(json_name(layout))));
    f.field("format", DebugForm::atom(std::string(json_name(format))));
    f.field("stream_id", debug::optional_str(stream_id));
    return f;
}

DebugForm debug_form(const std::map<std::string, AudioSettings>& settings) {
    // Entries come out in name order, because std::map iterates by key.
    auto f = DebugForm::map();
    for (const auto& [name, s] : settings) f.entry(DebugForm::str(name), s.debug_form());
    return f;
}

}  // namespace shared_lib::media_stream::audio
