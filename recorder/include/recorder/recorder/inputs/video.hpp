#pragma once

// The recorder's video encoder input, the bin "Video encoder bin":
//
//   quillmoorintersrc producer-name=<recorder video key> ! videoconvertscale
//     ! video/x-raw,format=I420,<size> ! videorate ! <H.264 encoder>
//     ! capsfilter <H.264 main> ! h264parse update-timecode=true config-interval=1
//     ! tee allow-not-linked=true
//
// The encoder is the first family GStreamer start-up found (hardware first,
// x264enc last). Whatever plays as the quillmoorintersink of the recorder video key
// is the programme: the render core's output stream, or `ProgrammeFeed`
// over any GStreamer video source.

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <tuple>

#include "recorder/recorder/inputs/encoder_input.hpp"
#include "shared_lib/gst/pipeline/pipeline_ext.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"

namespace recorder::recorder::inputs::video {

inline constexpr std::string_view kLogTarget = "recorder::recorder::inputs::video";

using shared_lib::media_stream::video::VideoSettings;

class RecorderVideoInput final : public EncoderInput<VideoSettings> {
public:
    struct Bin {
        GstRef<GstElement> bin;
        // Where the programme enters the bin.
        GstRef<GstElement> input;
        GstRef<GstElement> tee;
        GstRef<GstElement> encoder;
        // When the recording started, on the recorder's running time.
        std::shared_ptr<std::atomic<GstClockTime>> start;
    };
    // Builds the bin inside the pipeline.
    static AppResult<Bin> create_bin(const VideoSettings& settings,
                                     const shared_lib::gst::pipeline::GstreamerPipeline& pipeline);
    static AppResult<RecorderVideoInput> create(const VideoSettings& settings,
                                                const shared_lib::gst::pipeline::GstreamerPipeline& pipeline);

    // The recording starts at `running_time` (the recorder's): a frame
    // drawn before it (one the source held while the recorder was starting)
    // is left out, so the picture does not begin before the sound.
    void starts_at(GstClockTime running_time) const { start_->store(running_time); }

private:
    RecorderVideoInput() = default;
    std::shared_ptr<std::atomic<GstClockTime>> start_;
};

// The programme from any GStreamer video source:
//
//   <source> ! videoconvert ! videoscale ! videorate ! video/x-raw,<size>,<rate>
//     ! queue ! quillmoorintersink producer-name=<recorder video key>
//
// in a pipeline "programme_feed" on the shared clock, NULL until activated.
// The render core's output texture stream (`GstVideoTextureStream` over the
// recorder video key) offers the same interface.
class ProgrammeFeed final : public shared_lib::gst::pipeline::GstPipelineExt {
public:
    static AppResult<std::unique_ptr<ProgrammeFeed>> create(GstRef<GstElement> source, const VideoSettings& settings);

    const std::shared_ptr<shared_lib::gst::pipeline::GstreamerPipeline>& pipeline() const override { return pipeline_; }
    std::string_view name() const override { return "programme_feed"; }
    shared_lib::gst::pipeline::SharedAudioSettings audio_settings() const override { return nullptr; }
    boost::asio::awaitable<AppResult<void>> update_settings() override { co_return AppResult<void>{}; }

private:
    std::shared_ptr<shared_lib::gst::pipeline::GstreamerPipeline> pipeline_;
};

}  // namespace recorder::recorder::inputs::video
