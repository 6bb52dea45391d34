#pragma once

// Real audio for the mixers: a provider whose sources are audio bridges over
// live sine tones at chosen volumes, and a listener that reads a mixer's
// output channel and measures its loudness.

#include <gst/app/app.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/audio_source_provider.hpp"
#include "gst/gst_test_support.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace mixer_test {

using namespace audio_engine;
using shared_lib::gst::ElementSpec;
using shared_lib::gst::GstRef;
using shared_lib::gst::audio::GstAudioBridge;
using shared_lib::gst::pipeline::GstreamerPipeline;
using shared_lib::gst::pipeline::PipelineState;
using shared_lib::media_stream::MediaStreamKind;
using shared_lib::media_stream::MediaStreamSourceType;

// One bridge per source id: "audiotestsrc freq=F volume=1 ! <bridge volume V>".
class ToneProvider final : public AudioSourceProvider {
public:
    void add_tone(const std::string& source_id, double freq, float volume) {
        auto src =
            shared_lib::gst::gst_element(
                ElementSpec("audiotestsrc").property("is-live", true).property("freq", freq).property("volume", 1.0))
                .value();
        auto bridge = GstAudioBridge::create(source_id, std::move(src), false);
        ASSERT_TRUE(bridge) << bridge.error().display();
        ASSERT_TRUE(bridge->set_volume(volume));
        ASSERT_TRUE(bridge->pipeline()->set_state(PipelineState::Playing));
        bridges_.emplace(source_id, std::make_unique<GstAudioBridge>(std::move(*bridge)));
    }

    static MediaTrackKey key_of(const std::string& source_id) {
        return {source_id, "owner", MediaStreamSourceType::Devices, MediaStreamKind::Audio, std::nullopt};
    }

    boost::asio::awaitable<AppResult<std::optional<MediaTrackKey>>> get_audio_track_key(const Source& source) override {
        if (!bridges_.contains(source.id())) co_return std::optional<MediaTrackKey>{};
        co_return std::optional<MediaTrackKey>{key_of(source.id())};
    }
    boost::asio::awaitable<AppResult<AudioSourceChannel>> request_audio_source(const Source& source,
                                                                               ChannelTiming timing) override {
        ++requests;
        auto found = bridges_.find(source.id());
        if (found == bridges_.end())
            co_return std::unexpected(shared_lib::errors::application::create_device_error(
                shared_lib::ErrorCode::NotFound, "No audio for source", source.id()));
        auto channel = found->second->request_source_channel(std::nullopt, timing);
        if (!channel) co_return std::unexpected(std::move(channel.error()));
        co_return AudioSourceChannel{key_of(source.id()), std::move(*channel)};
    }
    void add_publisher_track(MediaTrackKey key, std::string, std::shared_ptr<GstBridgeChannel>) override {
        published.push_back(std::move(key));
    }

    int requests = 0;
    std::vector<MediaTrackKey> published;

private:
    std::map<std::string, std::unique_ptr<GstAudioBridge>> bridges_;
};

// "<source> ! audioconvert ! audioresample ! F32LE stereo 48 kHz ! appsink";
// the source reads a mixer's output channel unless given.
class Listener {
public:
    explicit Listener(const std::string& channel, std::string source = {}) {
        if (source.empty()) source = "interaudiosrc channel=\"" + channel + "\"";
        pipeline_ =
            gst_test::launch(source +
                             " ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,channels=2,rate=48000 ! "
                             "appsink name=out sync=false max-buffers=200 drop=true");
        sink_ = gst_test::child(pipeline_.get(), "out");
        gst_test::play(pipeline_.get());
    }
    ~Listener() { gst_test::stop(pipeline_.get()); }

    // The loudness of the audio: the median RMS of its 20 ms blocks over
    // `measure`, after dropping what waited in the sink and letting `settle`
    // more pass (the chain's buffering). The median ignores the odd gap a
    // loaded machine leaves in live audio. NaN when the audio stops.
    double rms(std::chrono::milliseconds settle = std::chrono::milliseconds(400),
               std::chrono::milliseconds measure = std::chrono::milliseconds(600)) {
        constexpr std::size_t kBlock = 960 * 2;  // 20 ms of stereo at 48 kHz
        const std::size_t skip = static_cast<std::size_t>(settle.count()) * 48 * 2;
        const std::size_t want = static_cast<std::size_t>(measure.count()) * 48 * 2 / kBlock;
        std::size_t seen = 0, in_block = 0;
        double sum = 0.0;
        std::vector<double> blocks;
        while (GstSample* old = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()), 0)) gst_sample_unref(old);
        while (blocks.size() < want) {
            GstSample* sample = gst_test::pull(sink_.get());
            if (!sample) return std::nan("");
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            const auto* values = reinterpret_cast<const float*>(map.data);
            for (std::size_t i = 0; i < map.size / sizeof(float); ++i, ++seen) {
                if (seen < skip) continue;
                sum += double(values[i]) * values[i];
                if (++in_block == kBlock) {
                    blocks.push_back(std::sqrt(sum / double(kBlock)));
                    sum = 0.0;
                    in_block = 0;
                }
            }
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
        }
        std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
        return blocks[blocks.size() / 2];
    }

    // Measures until the loudness is within `tolerance` of `target` or
    // `limit` has passed, and answers the last measure: sound that goes
    // through a sound server reaches its monitor some time after the mix
    // changes, later still on a loaded machine.
    double rms_near(double target, double tolerance, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        double level = rms();
        while (!(std::abs(level - target) <= tolerance) && std::chrono::steady_clock::now() < end) level = rms();
        return level;
    }

private:
    GstRef<GstElement> pipeline_;
    GstRef<GstElement> sink_;
};

// The RMS of sines of amplitudes a and b at different frequencies, summed.
inline double sine_rms(double a, double b = 0.0) { return std::sqrt((a * a + b * b) / 2.0); }

}  // namespace mixer_test
