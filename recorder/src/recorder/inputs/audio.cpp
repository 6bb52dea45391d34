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

    // The source takes the mix out of its channel in quarter-millisecond
    // periods and stamps it by the samples it has taken; the channel holds
    // 60 ms. Converting and encoding run behind a queue of their own, so
    // that a busy machine that keeps the encoder waiting does not hold the
    // source back: a source behind its clock overflows the channel (the
    // sound is lost) and stamps what follows late, seconds behind the
    // picture on a starved machine.
    enum { kSource, kBacklog, kConvert, kResample, kEncoder, kParser, kCaps, kQueue, kTee, kCount };
    ElementSpec specs[kCount] = {
        ElementSpec("interaudiosrc")
            .property("name", "audio_encoder_input")
            .property("channel", input.key_.to_string())
            .property("buffer-time", std::uint64_t{60'000'000})
            .property("latency-time", std::uint64_t{40'000'000})
            .property("period-time", std::uint64_t{250'000}),
        // Bound by time only: ten seconds are forty thousand periods. It
        // drops its oldest sound rather than stop the source.
        ElementSpec("queue")
            .property("name", "audio_encoder_backlog")
            .property("max-size-time", std::uint64_t{10'000'000'000})
            .property("max-size-buffers", std::uint32_t{0})
            .property("max-size-bytes", std::uint32_t{0})
            .property_from_str("leaky", "downstream"),
        ElementSpec("audioconvert").property("name", "audio_encoder_convert"),
        ElementSpec("audioresample").property("name", "audio_encoder_resample"),
        ElementSpec("avenc_aac")
            .property("name", "audio_encoder")
            .property("bitrate", static_cast<std::int32_t>(settings.bitrate)),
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
    std::vector<GstElement*> added;
    for (auto& element : made) added.push_back(element.get());
    if (auto ok = shared_lib::gst::add_to_bin(GST_BIN(input.bin_.get()), added); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = pipeline.add_bin(input.bin_.get()); !ok) return std::unexpected(std::move(ok.error()));
    GstElement* linked[] = {made[kSource].get(),  made[kBacklog].get(), made[kResample].get(),
                            made[kConvert].get(), made[kEncoder].get(), made[kParser].get(),
                            made[kCaps].get(),    made[kQueue].get(),   made[kTee].get()};
    if (auto ok = shared_lib::gst::link_elements(linked); !ok) return std::unexpected(std::move(ok.error()));
    input.encoder_ = made[kEncoder];
    input.tee_ = made[kTee];
    // The end of a recording follows the sound still waiting to be encoded.
    auto source = GstRef<GstPad>::adopt(gst_element_get_static_pad(made[kSource].get(), "src"));
    auto encoded = GstRef<GstPad>::adopt(gst_element_get_static_pad(made[kTee].get(), "sink"));
    input.end_ = EndAt::watch(source.get(), encoded.get());
    return input;
}

}  // namespace recorder::recorder::inputs::audio
