// One 720p30 track from A's publisher to B's inbound channel through the
// loopback SFU stand-in, beside its floor: a bare pair of webrtcbin
// pipelines in one process, signalled directly, with the same encoder
// chain (videoconvertscale to at most 1279 pixels, vp8enc with the
// publisher's settings, rtpvp8pay). Subject and floor run in the same
// iteration, one after the other.
// - latency_ms: glass-to-glass, the median over 10 flips of the source's
//   colour from black to white until the receiving end's centre pixel
//   turns bright; floor_latency_ms and latency_ratio beside it.
// - cpu_ms_per_s: the process CPU time per second of streaming (10 s);
//   floor_cpu_ms_per_s and cpu_ratio. The subject's figure includes the
//   stand-in's own forwarding peers, which the floor does not have.

#include <benchmark/benchmark.h>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared_lib/gst/init.hpp"
#include "webrtc_pair.hpp"

#include "../tests/webrtc/participant.hpp"
#include "../tests/webrtc/sfu_stand_in.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace webrtc_test;
using namespace webrtc_pair;

constexpr int kFlips = 10;
constexpr auto kStreamFor = std::chrono::seconds(10);
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Watches the centre pixel of an RGBA appsink; `wait_bright` returns when it
// matches, or false after 10 s.
class CentreWatch {
public:
    explicit CentreWatch(GstElement* appsink) : sink_(appsink) {
        reader_ = std::thread([this] {
            while (!stop_) {
                GstSample* sample = gst_app_sink_try_pull(sink_, 100 * GST_MSECOND);
                if (!sample) continue;
                GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
                int w = 0, h = 0;
                gst_structure_get_int(s, "width", &w);
                gst_structure_get_int(s, "height", &h);
                GstMapInfo map;
                if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
                    const std::size_t at = (static_cast<std::size_t>(h / 2) * w + w / 2) * 4;
                    const bool bright = at + 2 < map.size && map.data[at] > 128 && map.data[at + 1] > 128;
                    gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
                    std::lock_guard lock(mutex_);
                    bright_ = bright;
                    changed_.notify_all();
                }
                gst_sample_unref(sample);
                ++samples;
            }
        });
    }
    ~CentreWatch() {
        stop_ = true;
        reader_.join();
    }
    bool wait(bool bright) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return bright_ == bright; });
    }

private:
    static GstSample* gst_app_sink_try_pull(GstElement* sink, GstClockTime timeout) {
        GstSample* sample = nullptr;
        g_signal_emit_by_name(sink, "try-pull-sample", timeout, &sample);
        return sample;
    }
    GstElement* sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> bright_;
    std::atomic<bool> stop_ = false;
    std::thread reader_;

public:
    std::atomic<int> samples = 0;
};

// Median glass-to-glass time of black-to-white flips of `pattern`.
double latency_ms(GstElement* pattern, CentreWatch& watch) {
    std::vector<double> samples;
    for (int i = 0; i < kFlips; ++i) {
        g_object_set(pattern, "foreground-color", 0xff000000u, nullptr);
        if (!watch.wait(false)) {
            std::fprintf(stderr, "no dark frame after %d samples\n", watch.samples.load());
            return -1;
        }
        const auto t0 = Clock::now();
        g_object_set(pattern, "foreground-color", 0xffffffffu, nullptr);
        if (!watch.wait(true)) {
            std::fprintf(stderr, "no bright frame after %d samples\n", watch.samples.load());
            return -1;
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct Measured {
    double latency_ms = 0;
    double cpu_ms_per_s = 0;
};

Measured measure(GstElement* pattern, GstElement* appsink) {
    CentreWatch watch(appsink);
    Measured m;
    m.latency_ms = latency_ms(pattern, watch);
    const double c0 = cpu_seconds();
    std::this_thread::sleep_for(kStreamFor);
    m.cpu_ms_per_s = (cpu_seconds() - c0) * 1000.0 / std::chrono::duration<double>(kStreamFor).count();
    return m;
}

Measured subject() {
    SfuStandIn sfu;
    Outputs outputs(1280, 720);
    Participant a("client-a", sfu.service());
    a.start_with_guests({"client-a", "client-b"});
    if (!sfu.accept("client-a")) return {-1, -1};
    a.send(ev::PublishResources{outputs.video_resources()});
    Participant b("client-b", sfu.service());
    b.start_with_guests({"client-a", "client-b"});
    if (!sfu.accept("client-b")) return {-1, -1};
    // The reader starts once B's subscriber produces on the channel.
    const auto deadline = Clock::now() + 30s;
    while (!b.on_loop([](auto& m) { return m.subscriber() && !m.subscriber()->track_map().active.empty(); }))
        if (Clock::now() > deadline) return {-1, -1};
    const auto channel = channel_id(MediaStreamKind::Video, "client-a", "stream-a");
    GstElement* reader =
        launch("quillmoorintersrc producer-name=\"" + channel +
               "\" ! videoconvert ! video/x-raw,format=RGBA ! appsink name=out sync=false max-buffers=2 drop=true");
    gst_element_set_state(reader, GST_STATE_PLAYING);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(reader), "out");
    GstElement* pattern = gst_bin_get_by_name(GST_BIN(outputs.video->element()), "pattern");
    auto m = measure(pattern, sink);
    gst_object_unref(pattern);
    gst_object_unref(sink);
    gst_element_set_state(reader, GST_STATE_NULL);
    gst_object_unref(reader);
    return m;
}

Measured floor() {
    GstElement* send = launch(std::string("videotestsrc is-live=true pattern=solid-color name=pattern ! "
                                          "video/x-raw,width=1280,height=720,framerate=30/1 ! ") +
                              kEncoder + " ! " + kSendingPeer);
    GstElement* recv = launch(std::string(kReceivingPeer) +
                              " videoconvert name=convert ! video/x-raw,format=RGBA ! appsink name=out sync=false "
                              "max-buffers=2 drop=true");
    connect_pair(send, recv);
    GstElement* pattern = gst_bin_get_by_name(GST_BIN(send), "pattern");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(recv), "out");
    auto m = measure(pattern, sink);
    for (GstElement* e : {pattern, sink}) gst_object_unref(e);
    for (GstElement* p : {send, recv}) {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
    return m;
}

void BM_GlassToGlass(benchmark::State& state) {
    (void)shared_lib::gst::init_gstreamer(std::filesystem::temp_directory_path() / "quillmoor-bench-gst");
    for (auto _ : state) {
        const auto s = subject();
        const auto f = floor();
        state.counters["latency_ms"] = s.latency_ms;
        state.counters["floor_latency_ms"] = f.latency_ms;
        state.counters["latency_ratio"] = s.latency_ms / f.latency_ms;
        state.counters["cpu_ms_per_s"] = s.cpu_ms_per_s;
        state.counters["floor_cpu_ms_per_s"] = f.cpu_ms_per_s;
        state.counters["cpu_ratio"] = s.cpu_ms_per_s / f.cpu_ms_per_s;
    }
}
BENCHMARK(BM_GlassToGlass)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
