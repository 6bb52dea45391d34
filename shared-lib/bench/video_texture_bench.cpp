// Both directions of the video bridges at 1080p, beside their floor: a plain
// videotestsrc ! appsink of the same frames. "frame_us" is the cost of one
// frame (wall time over the frames of a run):
// - BM_Floor*: videotestsrc ! appsink (RGBA, and BGRA as the stream carries).
// - BM_TextureSource*: videotestsrc through the GStreamer texture source into
//   one keyed texture (upload, conversion, blit, fence).
// - BM_TextureStream: a 1080p texture read back by the outgoing stream and
//   received through intersrc ! appsink.

#include <benchmark/benchmark.h>

#include <gst/app/app.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"

// Shared with the tests: running one coroutine to its end.
#include "../tests/support/block_on.hpp"

namespace {

using namespace shared_lib;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 60;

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

// Plays the pipeline until its end of stream; the wall time it took.
std::optional<Clock::duration> play_to_eos(GstElement* pipeline) {
    auto begin = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    auto elapsed = Clock::now() - begin;
    gst_object_unref(bus);
    bool ok = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (!ok) return std::nullopt;
    return elapsed;
}

// Per iteration: the manual time; the counter is the mean over all runs.
struct FrameCost {
    double total_us = 0;
    int frames = 0;
    void add(benchmark::State& state, Clock::duration elapsed, int count) {
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total_us += std::chrono::duration<double, std::micro>(elapsed).count();
        frames += count;
        state.counters["frame_us"] = total_us / frames;
    }
};

GstFlowReturn take_sample(GstAppSink* sink, gpointer) {
    if (GstSample* sample = gst_app_sink_pull_sample(sink)) gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void floor_run(benchmark::State& state, const char* format) {
    if (!start_gstreamer()) return state.SkipWithError("GStreamer did not start");
    std::string description = "videotestsrc num-buffers=" + std::to_string(kFrames) +
                              " ! video/x-raw,width=1920,height=1080,framerate=30/1,format=" + format +
                              " ! appsink name=out sync=false max-buffers=1";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    // Pulled as the texture source's sink pulls its frames.
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = take_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, nullptr, nullptr);
    gst_object_unref(out);
    FrameCost cost;
    for (auto _ : state) {
        auto elapsed = play_to_eos(pipeline);
        if (!elapsed) return state.SkipWithError("the floor pipeline failed");
        cost.add(state, *elapsed, kFrames);
    }
    gst_object_unref(pipeline);
}

void BM_FloorRgba(benchmark::State& state) { floor_run(state, "RGBA"); }
void BM_FloorBgra(benchmark::State& state) { floor_run(state, "BGRA"); }

void texture_source_run(benchmark::State& state, gst::video::bridge::TextureSourceBehaviour behaviour) {
    if (!start_gstreamer()) return state.SkipWithError("GStreamer did not start");
    auto device = renderer();
    if (!device) return state.SkipWithError("no GPU");
    auto runtime = async::Runtime::create(1);
    // The floor's frames: RGBA, so no conversion runs on the GPU.
    std::string description = "videotestsrc num-buffers=" + std::to_string(kFrames) + " ! video/x-raw,format=RGBA,framerate=30/1";
    GstElement* test_source = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
    gst_object_ref_sink(test_source);
    auto source = gst::video::bridge::GlTextureSource::from_gst_element(
        "bench", nullptr, test_source, {.width = 1920, .height = 1080, .framerate = 30.0}, runtime,
        behaviour, *device);
    gst_object_unref(test_source);
    if (!source) return state.SkipWithError(source.error().message().c_str());
    g_object_set(source->app_sink(), "sync", FALSE, nullptr);
    auto texture = test_support::block_on(source->create_video_texture({.canvas_key = {.canvas_id = "main"}, .source_id = "bench"},
                                                    *device, device->queue()));
    if (!texture) return state.SkipWithError(texture.error().message().c_str());
    FrameCost cost;
    for (auto _ : state) {
        auto elapsed = play_to_eos((*source->pipeline())->element());
        if (!elapsed) return state.SkipWithError("the texture source failed");
        cost.add(state, *elapsed, kFrames);
    }
    runtime->shutdown_background();
}

// Static: the chain with videorate; GraphDriven: with videoscale instead
// (a pass-through at this size), which shows the bridge's own cost.
void BM_TextureSourceStatic(benchmark::State& state) {
    texture_source_run(state, gst::video::bridge::TextureSourceBehaviour::Static);
}
void BM_TextureSourceGraphDriven(benchmark::State& state) {
    texture_source_run(state, gst::video::bridge::TextureSourceBehaviour::GraphDriven);
}

void BM_TextureStream(benchmark::State& state) {
    if (!start_gstreamer()) return state.SkipWithError("GStreamer did not start");
    auto device = renderer();
    if (!device) return state.SkipWithError("no GPU");
    auto texture = device->create_texture({.label = "programme",
                                           .size = {1920, 1080, 1},
                                           .format = gpu::TextureFormat::Bgra8Unorm,
                                           .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    if (!texture) return state.SkipWithError("no texture");
    media_stream::MediaTrackKey key{.name = "bench", .client_id = "bench", .kind = media_stream::MediaStreamKind::Video};
    auto stream = gst::video::bridge::GstVideoTextureStream::create(key, *texture, *device);
    if (!stream) return state.SkipWithError(stream.error().message().c_str());
    std::string description = "intersrc producer-name=\"" + key.to_string() + "\" ! appsink name=out sync=false";
    GstElement* consumer = gst_parse_launch(description.c_str(), nullptr);
    GstElement* out = gst_bin_get_by_name(GST_BIN(consumer), "out");
    gst_element_set_state(consumer, GST_STATE_PLAYING);
    if (!test_support::block_on((*stream)->activate())) return state.SkipWithError("the stream did not start");
    // The first frame includes the start-up.
    if (GstSample* first = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 10 * GST_SECOND)) gst_sample_unref(first);
    FrameCost cost;
    for (auto _ : state) {
        auto begin = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 10 * GST_SECOND);
            if (sample == nullptr) return state.SkipWithError("no frame from the stream");
            gst_sample_unref(sample);
        }
        cost.add(state, Clock::now() - begin, kFrames);
    }
    gst_element_set_state(consumer, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(consumer);
}

BENCHMARK(BM_FloorRgba)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TextureSourceStatic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TextureSourceGraphDriven)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FloorBgra)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TextureStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
