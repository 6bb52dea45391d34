// Both directions of the video bridges at 1080p, each beside its floor: the
// same work done by GStreamer and the GPU layer alone, without our code. Each
// iteration runs the floor and the subject one after the other, so both see
// the same machine load. Every run counts the frames that reach its sink or
// texture and fails when that is not the number of frames it divides by.
// Counters (microseconds per frame): frame_us_min / frame_us_median for the
// subject, floor_us_min / floor_us_median for its floor, ratio_min and
// ratio_median the subject over its floor.
// - BM_TextureSource*: videotestsrc (RGBA, 30/1) through the GStreamer
//   texture source into the programme's keyed texture (rate element or
//   scaler, the conversion chosen for the renderer, upload, copy into the
//   texture, fence). Floor: videotestsrc ! <the same conversion> ! glupload
//   ! appsink in GStreamer's context of the same share group.
// - BM_TextureSourceStaticWithPreview: the same static source into the
//   programme's texture and the texture of one preview canvas, as a camera
//   on air with its source panel open is; same floor.
// - BM_TextureStream: a 1080p texture read back by the outgoing stream and
//   received through quillmoorintersrc ! appsink, without the clock wait that paces
//   the stream (see below). Floor: Device::read_texture_into of
//   a 1080p texture into a buffer pushed through appsrc ! appsink.
// Per-frame costs run from the first frame at the sink to the end of the
// run, so start-up is not spread over the frames.

#include <benchmark/benchmark.h>

#include <gst/app/app.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support/paired_samples.hpp"
#include "gl_sink_floor.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/math/canvas_key.hpp"

// Shared with the tests: running one coroutine to its end.
#include "../tests/support/block_on.hpp"

namespace {

using namespace shared_lib;
using Clock = std::chrono::steady_clock;
using gst::video::bridge::TextureSourceBehaviour;

constexpr int kFrames = 60;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

bool start_gstreamer() {
    setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
    return gst::init_gstreamer(std::filesystem::temp_directory_path() / "quillmoor-bench-gst").has_value();
}

std::optional<gpu::Device> renderer() {
    static std::optional<gpu::Instance> instance;
    if (!instance) {
        auto made = gpu::Instance::create();
        if (!made) return std::nullopt;
        instance.emplace(std::move(*made));
    }
    auto adapter = instance->request_adapter();
    if (!adapter) return std::nullopt;
    auto device = adapter->request_device({.label = "bench renderer"});
    if (!device) return std::nullopt;
    return *device;
}

std::string test_frames() {
    return "videotestsrc num-buffers=" + std::to_string(kFrames) +
           " ! capsfilter caps=video/x-raw,format=RGBA,width=" + std::to_string(kWidth) +
           ",height=" + std::to_string(kHeight) + ",framerate=30/1";
}

// The frames that reach a sink pad and when the first of them arrived.
struct FrameCount {
    std::atomic<int> frames = 0;
    Clock::time_point first;

    void watch(GstElement* sink) {
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
        gst_object_unref(pad);
    }
    void reset() { frames = 0; }

private:
    static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
        auto& self = *static_cast<FrameCount*>(data);
        if (self.frames.fetch_add(1) == 0) self.first = Clock::now();
        return GST_PAD_PROBE_OK;
    }
};

// Plays the pipeline until its end of stream; the time from the first frame
// at the sink to the end, per frame after the first.
std::optional<double> play_to_eos(GstElement* pipeline, FrameCount& count, std::string& error) {
    count.reset();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    auto end = Clock::now();
    gst_object_unref(bus);
    bool ok = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (!ok) {
        error = "the pipeline did not reach its end of stream";
        return std::nullopt;
    }
    if (count.frames != kFrames) {
        error = std::to_string(count.frames.load()) + " of " + std::to_string(kFrames) + " frames reached the sink";
        return std::nullopt;
    }
    return std::chrono::duration<double, std::micro>(end - count.first).count() / (kFrames - 1);
}

// Per-frame costs of every iteration, subject and floor side by side; the
// iteration's time is the subject's whole run.
struct Pairs {
    bench_support::PairedSamples samples{"frame_us", "floor_us"};

    void add(benchmark::State& state, double subject_us, double floor_us) {
        state.SetIterationTime(subject_us * (kFrames - 1) / 1e6);
        samples.add(subject_us, floor_us);
    }
    void report(benchmark::State& state) const { samples.report(state); }
};

// videotestsrc ! <the texture source's conversion> ! glupload ! appsink, in a
// GStreamer context that shares with the renderer, as the source's is.
class UploadFloor {
public:
    static std::unique_ptr<UploadFloor> create(const gpu::Device& device) {
        std::string description = test_frames() + " ! videoconvert ! capsfilter caps=video/x-raw,format=RGBA" +
                                  " ! glupload ! capsfilter caps=video/x-raw(memory:GLMemory),format=RGBA" +
                                  " ! appsink name=out sync=false max-buffers=1";
        GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
        if (pipeline == nullptr) return nullptr;
        auto floor = std::unique_ptr<UploadFloor>(new UploadFloor(pipeline));
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        floor->sink_ = bench_floor::GlSinkFloor::attach(out, device, "bench floor");
        floor->count_.watch(out);
        gst_object_unref(out);
        if (!floor->sink_) return nullptr;
        return floor;
    }
    ~UploadFloor() { gst_object_unref(pipeline_); }
    UploadFloor(const UploadFloor&) = delete;

    std::optional<double> run(std::string& error) { return play_to_eos(pipeline_, count_, error); }

private:
    explicit UploadFloor(GstElement* pipeline) : pipeline_(pipeline) {}
    GstElement* pipeline_;
    std::unique_ptr<bench_floor::GlSinkFloor> sink_;
    FrameCount count_;
};

void texture_source_run(benchmark::State& state, TextureSourceBehaviour behaviour, bool with_preview = false) {
    if (!start_gstreamer()) return state.SkipWithError("GStreamer did not start");
    auto device = renderer();
    if (!device) return state.SkipWithError("no GPU");
    auto floor = UploadFloor::create(*device);
    if (!floor) return state.SkipWithError("the floor pipeline could not be built");
    auto runtime = async::Runtime::create(1);
    GstElement* test_source = gst_parse_bin_from_description(test_frames().c_str(), TRUE, nullptr);
    gst_object_ref_sink(test_source);
    // A media-driven source's rates stop just below the configured one, where
    // a 30/1 source loses one frame to videorate: a ceiling of 60 passes all.
    const double framerate = behaviour == TextureSourceBehaviour::MediaDriven ? 60.0 : 30.0;
    auto source = gst::video::bridge::GlTextureSource::from_gst_element(
        "bench", nullptr, test_source, {.width = kWidth, .height = kHeight, .framerate = framerate}, runtime, behaviour,
        *device);
    gst_object_unref(test_source);
    if (!source) return state.SkipWithError(source.error().message().c_str());
    g_object_set(source->app_sink(), "sync", FALSE, nullptr);
    FrameCount count;
    count.watch(source->app_sink());
    std::vector<std::string> canvases{std::string(utils::math::kMainCanvasId)};
    if (with_preview) canvases.emplace_back("sourcesPanel");
    std::vector<gst::video::bridge::VideoTexture> textures;
    for (const auto& canvas : canvases) {
        auto texture = test_support::block_on(source->create_video_texture(
            {.canvas_key = {.canvas_id = canvas}, .source_id = "bench"}, *device, device->queue()));
        if (!texture) return state.SkipWithError(texture.error().message().c_str());
        textures.push_back(std::move(*texture));
    }
    logging::LogCapture logs;
    Pairs pairs;
    std::string error;
    for (auto _ : state) {
        auto floor_us = floor->run(error);
        if (!floor_us) return state.SkipWithError(("floor: " + error).c_str());
        auto subject_us = play_to_eos((*source->pipeline())->element(), count, error);
        if (!subject_us) return state.SkipWithError(("texture source: " + error).c_str());
        // Every frame at the sink went into the texture unless a copy failed.
        if (logs.contains("Failed to synchronize texture")) return state.SkipWithError("a frame missed the texture");
        pairs.add(state, *subject_us, *floor_us);
    }
    pairs.report(state);
    runtime->shutdown_background();
}

void BM_TextureSourceStatic(benchmark::State& state) { texture_source_run(state, TextureSourceBehaviour::Static); }
void BM_TextureSourceMediaDriven(benchmark::State& state) {
    texture_source_run(state, TextureSourceBehaviour::MediaDriven);
}
void BM_TextureSourceGraphDriven(benchmark::State& state) {
    texture_source_run(state, TextureSourceBehaviour::GraphDriven);
}
void BM_TextureSourceStaticWithPreview(benchmark::State& state) {
    texture_source_run(state, TextureSourceBehaviour::Static, true);
}

// Pulls kFrames samples; the time from the first to the last, per frame after
// the first. Empty when a frame does not come.
std::optional<double> pull_frames(GstElement* sink, const std::function<bool()>& before_each = {}) {
    Clock::time_point first;
    for (int i = 0; i < kFrames; ++i) {
        if (before_each && !before_each()) return std::nullopt;
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        if (sample == nullptr) return std::nullopt;
        gst_sample_unref(sample);
        if (i == 0) first = Clock::now();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - first).count() / (kFrames - 1);
}

// The read-back floor: the GPU layer reads the texture into a fresh buffer,
// which goes through appsrc ! appsink, one frame at a time.
class ReadBackFloor {
public:
    ReadBackFloor(const gpu::Device& device, const gpu::Texture& texture) : device_(device), texture_(texture) {
        std::string description =
            "appsrc name=in format=time caps=video/x-raw,format=BGRA,width=" + std::to_string(kWidth) +
            ",height=" + std::to_string(kHeight) + ",framerate=30/1 ! appsink name=out sync=false";
        pipeline_ = gst_parse_launch(description.c_str(), nullptr);
        in_ = gst_bin_get_by_name(GST_BIN(pipeline_), "in");
        out_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~ReadBackFloor() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(in_);
        gst_object_unref(out_);
        gst_object_unref(pipeline_);
    }
    ReadBackFloor(const ReadBackFloor&) = delete;

    std::optional<double> run() {
        return pull_frames(out_, [this] {
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, std::size_t{kWidth} * kHeight * 4, nullptr);
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_WRITE);
            auto read = device_.read_texture_into(texture_, {reinterpret_cast<std::byte*>(map.data), map.size});
            gst_buffer_unmap(buffer, &map);
            if (!read) {
                gst_buffer_unref(buffer);
                return false;
            }
            GST_BUFFER_PTS(buffer) = pts_;
            pts_ += GST_SECOND / 30;
            return gst_app_src_push_buffer(GST_APP_SRC(in_), buffer) == GST_FLOW_OK;
        });
    }

private:
    const gpu::Device& device_;
    const gpu::Texture& texture_;
    GstElement* pipeline_ = nullptr;
    GstElement* in_ = nullptr;
    GstElement* out_ = nullptr;
    GstClockTime pts_ = 0;
};

void BM_TextureStream(benchmark::State& state) {
    if (!start_gstreamer()) return state.SkipWithError("GStreamer did not start");
    auto device = renderer();
    if (!device) return state.SkipWithError("no GPU");
    auto texture = device->create_texture({.label = "programme",
                                           .size = {kWidth, kHeight, 1},
                                           .format = gpu::TextureFormat::Bgra8Unorm,
                                           .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    if (!texture) return state.SkipWithError("no texture");
    ReadBackFloor floor(*device, *texture);
    media_stream::MediaTrackKey key{
        .name = "bench", .client_id = "bench", .kind = media_stream::MediaStreamKind::Video};
    auto stream = gst::video::bridge::GstVideoTextureStream::create(key, *texture, *device);
    if (!stream) return state.SkipWithError(stream.error().message().c_str());
    // The newest frame only: one left from before a pull is not counted.
    std::string description = "quillmoorintersrc producer-name=\"" + key.to_string() +
                              "\" ! "
                              "appsink name=out sync=false max-buffers=1 drop=true";
    GstElement* consumer = gst_parse_launch(description.c_str(), nullptr);
    GstElement* out = gst_bin_get_by_name(GST_BIN(consumer), "out");
    gst_element_set_state(consumer, GST_STATE_PLAYING);
    const auto& pipeline = (*stream)->pipeline();
    // The stream's sink (inside quillmoorintersink) waits on the clock for each frame
    // until its time plus a live sink's 20 ms processing deadline; with some
    // three frames in flight that holds it near 190 frames a second whatever
    // the read-back costs. The floor has no clock either.
    if (GstElement* paced = gst_bin_get_by_name(GST_BIN(pipeline->element()), "appsink")) {
        g_object_set(paced, "sync", FALSE, nullptr);
        gst_object_unref(paced);
    }
    Pairs pairs;
    for (auto _ : state) {
        auto floor_us = floor.run();
        if (!floor_us) return state.SkipWithError("the read-back floor lost a frame");
        // The stream reads back only while it plays, so that the floor runs
        // alone; the first frame after the start is not timed.
        while (GstSample* stale = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 0)) gst_sample_unref(stale);
        if (!pipeline->set_state(gst::pipeline::PipelineState::Playing)) {
            return state.SkipWithError("the stream did not start");
        }
        auto subject_us = pull_frames(out);
        if (!pipeline->set_state(gst::pipeline::PipelineState::Null))
            return state.SkipWithError("the stream did not stop");
        if (!subject_us) return state.SkipWithError("no frame from the stream");
        pairs.add(state, *subject_us, *floor_us);
    }
    pairs.report(state);
    gst_element_set_state(consumer, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(consumer);
}

BENCHMARK(BM_TextureSourceStatic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TextureSourceMediaDriven)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TextureSourceGraphDriven)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TextureSourceStaticWithPreview)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TextureStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
