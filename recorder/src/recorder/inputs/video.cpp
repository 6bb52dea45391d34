#include "recorder/recorder/inputs/video.hpp"

#include <gst/gst.h>

#include <algorithm>

#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/logging/log.hpp"

namespace recorder::recorder::inputs::video {

namespace logging = shared_lib::logging;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_recorder_error;
using shared_lib::gst::ElementSpec;
using shared_lib::gst::gst_element;
using shared_lib::gst::HardwareEncoders;
using shared_lib::gst::pipeline::GstreamerPipeline;

namespace {

// The encoder of a family, with the message that says which one records.
struct EncoderChoice {
    ElementSpec spec;
    const char* message;
};

bool amf_has_b_frames() {
    auto factory = GstRef<GstElementFactory>::adopt(gst_element_factory_find("amfh264enc"));
    if (!factory) return false;
    auto loaded = GstRef<GstPluginFeature>::adopt(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
    if (!loaded) return false;
    const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded.get()));
    if (!g_type_is_a(type, GST_TYPE_ELEMENT)) return false;
    auto* klass = static_cast<GObjectClass*>(g_type_class_ref(type));
    const bool has = g_object_class_find_property(klass, "b-frames") != nullptr;
    g_type_class_unref(klass);
    return has;
}

EncoderChoice encoder_for(HardwareEncoders family, std::uint32_t bitrate) {
    switch (family) {
        case HardwareEncoders::Nvidia:
            return {ElementSpec("nvh264enc")
                        .property("name", "video_encoder-nv")
                        .property_from_str("preset", "12")
                        .property("bitrate", bitrate)
                        .property_from_str("rc-mode", "cbr")
                        .property_from_str("gop-size", "60")
                        .property("bframes", std::uint32_t{2})
                        .property("strict-gop", true),
                    "Using Nvidia hardware encoder for recording"};
        case HardwareEncoders::AMD: {
            ElementSpec spec("amfh264enc");
            spec.property("name", "video_encoder-amd")
                .property_from_str("preset", "balanced")
                .property("bitrate", bitrate)
                .property_from_str("rate-control", "cbr")
                .property_from_str("gop-size", "60");
            if (amf_has_b_frames()) {
                spec.property("b-frames", std::int32_t{2});
            } else {
                logging::warn(kLogTarget, "AMD hardware encoder does not support b-frames");
            }
            return {std::move(spec), "Using AMD hardware encoder for recording"};
        }
        case HardwareEncoders::Quicksync:
            return {ElementSpec("qsvh264enc")
                        .property("name", "video_encoder-intel")
                        .property("bitrate", bitrate)
                        .property_from_str("rate-control", "cbr")
                        .property_from_str("gop-size", "60")
                        .property("b-frames", std::uint32_t{2}),
                    "Using Intel hardware encoder for recording"};
        case HardwareEncoders::AppleMedia:
            return {ElementSpec("vtenc_h264_hw")
                        .property("name", "video_encoder-apple")
                        .property("allow-frame-reordering", false)
                        .property("bitrate", bitrate)
                        .property_from_str("rate-control", "cbr")
                        .property("max-keyframe-interval", std::int32_t{60}),
                    "Using Apple hardware encoder for recording"};
        case HardwareEncoders::Software: break;
    }
    logging::warn(kLogTarget, "No hardware encoders found on this system. Falling back to software encoder.");
    // At x264's own pace ("medium") a 1080p30 programme takes two whole
    // processors by itself (18 frames a second on two here): beside the
    // engine it falls behind, and the recording's steady frame rate then
    // fills with copies of ever older pictures. "superfast" encodes the same
    // programme at about 70 a second there, which leaves the engine its share.
    return {ElementSpec("x264enc")
                .property("name", "video_encoder-software")
                .property_from_str("pass", "cbr")
                .property("bitrate", bitrate)
                .property("key-int-max", std::uint32_t{60})
                .property_from_str("speed-preset", "superfast"),
            "Using software encoder for recording"};
}

AppResult<GstRef<GstElement>> make(ElementSpec spec) { return gst_element(std::move(spec)); }

// Producers stamp their frames on time lines of their own (a test source
// from zero, a texture stream from its own start): each frame is stamped
// again on the recorder's running time, in a plain time segment, so that it
// lines up with the mix, which the recorder stamps too. A frame that tells
// the clock time it stands for (the time it was drawn, from an inter-pipeline
// sink) is placed at that time, so frames that arrive in a bunch keep their
// own times and the rate gives each its own slot; any other at its arrival.
// A frame drawn before the recording started (one the source held while the
// recorder was starting) belongs to no recording: the sound starts as the
// recorder plays, and a picture that began before it would leave the file's
// first fragments without sound.

GstPadProbeReturn restamp(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        GstEvent* plain = gst_event_new_segment(&segment);
        gst_event_set_seqnum(plain, gst_event_get_seqnum(event));
        gst_event_unref(event);
        GST_PAD_PROBE_INFO_DATA(info) = plain;
        return GST_PAD_PROBE_OK;
    }
    const auto& start = **static_cast<std::shared_ptr<std::atomic<GstClockTime>>*>(user_data);
    auto parent = GstRef<GstElement>::adopt(gst_pad_get_parent_element(pad));
    const GstClockTime now = parent ? gst_element_get_current_running_time(parent.get()) : GST_CLOCK_TIME_NONE;
    if (now == GST_CLOCK_TIME_NONE) return GST_PAD_PROBE_DROP;
    GstClockTime stamp = now;
    if (auto clock_time = shared_lib::gst::inter::clock_time_of(GST_PAD_PROBE_INFO_BUFFER(info))) {
        const GstClockTime base = gst_element_get_base_time(parent.get());
        const GstClockTime started = start.load();
        if (*clock_time < base || (started != GST_CLOCK_TIME_NONE && *clock_time - base < started))
            return GST_PAD_PROBE_DROP;
        stamp = std::min(*clock_time - base, now);
    }
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_BUFFER_PTS(buffer) = stamp;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

}  // namespace

AppResult<RecorderVideoInput::Bin> RecorderVideoInput::create_bin(const VideoSettings& settings,
                                                                  const GstreamerPipeline& pipeline) {
    auto bin = GstRef<GstElement>::borrow(gst_bin_new("Video encoder bin"));
    logging::debug(shared_lib::gst::kLogTarget, "Created bin: {}", "Video encoder bin");
    // A live stream goes on while the programme is away (a pause stops its
    // feed) or held up: the last picture is sent again half a second after
    // the last one came, and the rate fills what lies between at the frame
    // rate, so the stream's time runs on as it goes instead of in one late
    // run of copies when the programme comes back. Half a second costs a
    // slow programme few conversions (the source reports it as its latency).
    auto input = make(ElementSpec(shared_lib::gst::inter::kSrcFactory)
                          .property("name", "video_encoder_input")
                          .property("producer-name", MediaTrackKey::for_recorder_video().to_string())
                          .property("repeat-after", std::uint64_t{GST_SECOND / 2}));
    if (!input) return std::unexpected(std::move(input.error()));
    // From the first frame on: not a run of copies from the segment's start.
    auto rate = make(ElementSpec("videorate").property("skip-to-first", true));
    if (!rate) return std::unexpected(std::move(rate.error()));

    const auto families = shared_lib::gst::system_encoders().value_or(shared_lib::gst::SystemEncoders{}).encoders;
    if (families.empty()) {
        return std::unexpected(create_recorder_error(
            ErrorCode::Error, "No encoders found on this system. Please install the latest drivers for your GPU."));
    }
    EncoderChoice choice = encoder_for(*families.begin(), settings.bitrate);
    auto encoder = make(std::move(choice.spec));
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    logging::info(kLogTarget, "{}", choice.message);

    // Converts and, when a frame is not of the recording's size, scales in
    // the same pass: the programme's size follows the recording's, but a
    // frame drawn before a new size took effect may still come (and
    // without a scaler it would stop the recording as not negotiated).
    // Frames of the recording's size pass as plain conversion.
    auto convert = make(ElementSpec("videoconvertscale").property("name", "video_encoder_convert"));
    if (!convert) return std::unexpected(std::move(convert.error()));
    // H.264 main profile is 4:2:0; without this the converter may offer the
    // encoder 4:4:4, which no main-profile caps accept.
    auto format = make(ElementSpec("capsfilter")
                           .property("name", "video_encoder_format")
                           .property("caps", shared_lib::gst::caps_value(gst_caps_new_simple(
                                                 "video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                                 static_cast<int>(settings.width), "height", G_TYPE_INT,
                                                 static_cast<int>(settings.height), nullptr))));
    if (!format) return std::unexpected(std::move(format.error()));
    auto caps = make(ElementSpec("capsfilter")
                         .property("name", "video_encoder_caps")
                         .property("caps", shared_lib::gst::caps_value(settings.to_recording_caps())));
    if (!caps) return std::unexpected(std::move(caps.error()));
    auto parser = make(ElementSpec("h264parse")
                           .property("name", "h264_parser")
                           .property("update-timecode", true)
                           .property("config-interval", std::int32_t{1}));
    if (!parser) return std::unexpected(std::move(parser.error()));
    auto tee = make(ElementSpec("tee").property("name", "video_encoder_tee").property("allow-not-linked", true));
    if (!tee) return std::unexpected(std::move(tee.error()));

    // The rate fills gaps with copies after conversion: a copy is then a
    // reference, and a programme arriving late (a busy machine) does not cost
    // a conversion per copy, which would put the recorder further behind with
    // every late frame until the picture stood still.
    GstElement* chain[] = {input->get(),   convert->get(), format->get(), rate->get(),
                           encoder->get(), caps->get(),    parser->get(), tee->get()};
    if (auto ok = shared_lib::gst::add_to_bin(GST_BIN(bin.get()), chain); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = pipeline.add_bin(bin.get()); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = shared_lib::gst::link_elements(chain); !ok) return std::unexpected(std::move(ok.error()));
    auto start = std::make_shared<std::atomic<GstClockTime>>(GST_CLOCK_TIME_NONE);
    auto input_pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(input->get(), "src"));
    gst_pad_add_probe(input_pad.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      restamp, new std::shared_ptr<std::atomic<GstClockTime>>(start),
                      [](gpointer held) { delete static_cast<std::shared_ptr<std::atomic<GstClockTime>>*>(held); });
    return Bin{std::move(bin), std::move(*input), std::move(*tee), std::move(*encoder), std::move(start)};
}

AppResult<RecorderVideoInput> RecorderVideoInput::create(const VideoSettings& settings,
                                                         const GstreamerPipeline& pipeline) {
    auto bin = create_bin(settings, pipeline);
    if (!bin) return std::unexpected(std::move(bin.error()));
    RecorderVideoInput input;
    input.bin_ = std::move(bin->bin);
    input.tee_ = std::move(bin->tee);
    input.encoder_ = std::move(bin->encoder);
    input.start_ = std::move(bin->start);
    // The end of a recording follows the pictures still waiting to be
    // encoded, as the sound's does: on a busy machine the encoder runs
    // behind, and an end entered at the encoder would cut the last of the
    // picture off while the sound went on to the end. (After the restamp:
    // the pictures' times are the recorder's there.)
    auto source = GstRef<GstPad>::adopt(gst_element_get_static_pad(bin->input.get(), "src"));
    auto encoded = GstRef<GstPad>::adopt(gst_element_get_static_pad(input.tee_.get(), "sink"));
    const auto fps = settings.fps_fraction();
    input.end_ = EndAt::watch(source.get(), encoded.get(),
                              gst_util_uint64_scale_int(GST_SECOND, fps.denominator, fps.numerator));
    input.key_ = MediaTrackKey::for_recorder_video();
    input.settings_ = settings;
    return input;
}

AppResult<std::unique_ptr<ProgrammeFeed>> ProgrammeFeed::create(GstRef<GstElement> source,
                                                                const VideoSettings& settings) {
    // A live source runs at the pace of its own running time; the recorder
    // stamps the frames again as they arrive.
    auto pipeline = GstreamerPipeline::create({.name = "programme_feed", .use_shared_clock = true});
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    const auto fps = settings.fps_fraction();
    GstCaps* raw = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, static_cast<int>(settings.width), "height",
                                       G_TYPE_INT, static_cast<int>(settings.height), "framerate", GST_TYPE_FRACTION,
                                       fps.numerator, fps.denominator, nullptr);
    ElementSpec specs[] = {
        ElementSpec("videoconvert"),
        ElementSpec("videoscale"),
        ElementSpec("videorate").property("skip-to-first", true),
        ElementSpec("capsfilter").property("caps", shared_lib::gst::caps_value(raw)),
        ElementSpec("queue"),
        ElementSpec(shared_lib::gst::inter::kSinkFactory)
            .property("producer-name", MediaTrackKey::for_recorder_video().to_string()),
    };
    std::vector<GstRef<GstElement>> made{std::move(source)};
    for (auto& spec : specs) {
        auto element = gst_element(std::move(spec));
        if (!element) return std::unexpected(std::move(element.error()));
        made.push_back(std::move(*element));
    }
    std::vector<GstElement*> chain;
    for (auto& e : made) chain.push_back(e.get());
    if (auto ok = (*pipeline)->add_elements(chain); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = shared_lib::gst::link_elements(chain); !ok) return std::unexpected(std::move(ok.error()));
    auto feed = std::unique_ptr<ProgrammeFeed>(new ProgrammeFeed());
    feed->pipeline_ = std::move(*pipeline);
    return feed;
}

}  // namespace recorder::recorder::inputs::video
