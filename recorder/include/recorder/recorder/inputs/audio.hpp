#pragma once

// The recorder's audio encoder input, the bin "Audio encoder bin":
//
//   interaudiosrc channel=<vod mix> ! queue leaky=downstream ! audioresample
//     ! audioconvert ! avenc_aac ! aacparse ! capsfilter <AAC LC>
//     ! queue leaky=downstream ! tee allow-not-linked=true
//
// The mix comes from the audio engine's "vod" mixer by channel name alone.
// Built with its recorder state; outputs take pads of its tee. The end of a
// recording enters at the source, behind the sound still queued for the
// encoder.

#include "recorder/recorder/inputs/encoder_input.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_stream_model/audio/settings.hpp"

namespace recorder::recorder::inputs::audio {

inline constexpr std::string_view kLogTarget = "recorder::recorder::inputs::audio";

using shared_lib::media_stream::audio::AudioSettings;

class RecorderAudioInput final : public EncoderInput<AudioSettings> {
public:
    // Builds the bin and adds it to the pipeline.
    static AppResult<RecorderAudioInput> create(const AudioSettings& settings,
                                                const shared_lib::gst::pipeline::GstreamerPipeline& pipeline);

private:
    RecorderAudioInput() = default;
};

}  // namespace recorder::recorder::inputs::audio
