#include "recorder/recorder/inputs/audio.hpp"

#include <gst/gst.h>

#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/logging/log.hpp"

namespace recorder::recorder::inputs::audio {

using shared_lib::gst::ElementSpec;
using shared_lib::gst::gst_element;

AppResult<RecorderAudioInput> RecorderAudioInput::create(const AudioSettings& settings,
                                                         const shared_lib::gst::pipeline::GstreamerPipeline& pipeline) {
    RecorderAudioInput input;
    input.key_ = MediaTrackKey::for_recorder_audio("vod");
    input.settings_ = settings;
    input.bin_ = GstRef<GstElement>::borrow(gst_bin_new("Audio encoder bin"));
    shared_lib::logging::debug(shared_lib::gst::kLogTarget, "Created bin: {}", "Audio encoder bin");

    // Made in this order; linked resampler before converter.
    ElementSpec specs[] = {
        ElementSpec("interaudiosrc")
            .property("name", "audio_encoder_input")
            .property("channel", input.key_.to_string())
            .property("buffer-time", std::uint64_t{60'000'000})
            .property("latency-time", std::uint64_t{40'000'000})
            .property("period-time", std::uint64_t{250'000}),
        ElementSpec("audioconvert").property("name", "audio_encoder_convert"),
        ElementSpec("audioresample").property("name", "audio_encoder_resample"),
        ElementSpec("avenc_aac").property("name", "audio_encoder").property("bitrate",
                                                                            static_cast<std::int32_t>(settings.bitrate)),
        ElementSpec("aacparse").property("name", "aac_parser"),
        ElementSpec("capsfilter")
            .property("name", "audio_encoder_caps")
            .property("caps", shared_lib::gst::caps_value(settings.to_recording_caps())),
        ElementSpec("queue")
            .property("name", "audio_encoder_queue")
            .property("max-size-time", std::uint64_t{10'000'000'000})
            .property("max-size-buffers", std::uint32_t{2000})
            .property("max-size-bytes", std::uint32_t{52'428'800})
            .property("flush-on-eos", false)
            .property_from_str("leaky", "downstream"),
        ElementSpec("tee").property("name", "audio_encoder_tee").property("allow-not-linked", true),
    };
    std::vector<GstRef<GstElement>> made;
    for (auto& spec : specs) {
        auto element = gst_element(std::move(spec));
        if (!element) return std::unexpected(std::move(element.error()));
        made.push_back(std::move(*element));
    }
    GstElement* added[] = {made[0].get(), made[1].get(), made[2].get(), made[3].get(),
                           made[4].get(), made[5].get(), made[6].get(), made[7].get()};
    if (auto ok = shared_lib::gst::add_to_bin(GST_BIN(input.bin_.get()), added); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = pipeline.add_bin(input.bin_.get()); !ok) return std::unexpected(std::move(ok.error()));
    GstElement* linked[] = {made[0].get(), made[2].get(), made[1].get(), made[3].get(),
                            made[4].get(), made[5].get(), made[6].get(), made[7].get()};
    if (auto ok = shared_lib::gst::link_elements(linked); !ok) return std::unexpected(std::move(ok.error()));
    input.encoder_ = made[3];
    input.tee_ = made[7];
    return input;
}

}  // namespace recorder::recorder::inputs::audio
