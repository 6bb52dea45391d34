#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gst/gst_test_support.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"
#include "support/block_on.hpp"
#include "webrtc/sfu_stand_in.hpp"

namespace {

using namespace std::chrono_literals;
using namespace shared_lib::webrtc;
using shared_lib::AppResult;
using shared_lib::gst::ElementSpec;
using shared_lib::gst::GstRef;
using shared_lib::gst::pipeline::GstreamerPipeline;
using shared_lib::gst::pipeline::PipelineState;
using shared_lib::gst::pipeline::WeakGstreamerPipeline;
using shared_lib::media_stream::MediaStreamKind;
using shared_lib::media_stream::MediaStreamSourceType;
using shared_lib::media_stream::MediaTrackKey;
namespace ev = shared_lib::media_stream::events;

constexpr const char* kStudio = "studio-1";

// One participant: a WebRTC manager driven by its own 8 ms loop, as the
// media stream manager's loop drives it.
class Participant {
public:
    Participant(std::string client_id, const shared_lib::ws::config::ServiceAddress& service)
        : client_id_(std::move(client_id)), runtime_(shared_lib::async::Runtime::create(2)) {
        auto [tx, rx] = shared_lib::async::unbounded_channel<ev::WebRTCCommandMessage>();
        commands_.emplace(std::move(tx));
        auto config = socket::sfu_config(service);
        config.backoff_base_ms = 20;
        webrtc_manager::WebRTCManagerOptions options{client_id_, "key-" + client_id_, config};
        manager_ = std::make_unique<webrtc_manager::WebRTCManager>(std::move(options), std::move(rx));
        manager_->on_register(runtime_);
        loop_ = std::thread([this] { run(); });
    }
    ~Participant() {
        stop_ = true;
        loop_.join();
        manager_.reset();
        runtime_.reset();
    }

    void send(ev::WebRTCCommandMessage command) { commands_->send(std::move(command)); }

    void start_with_guests(std::vector<std::string> client_ids) {
        auto [reply, receiver] = shared_lib::utils::sync::notify_channel<void>();
        send(ev::WebRtcStart{kStudio, [] { return AppResult<std::string>(std::string("auth")); }, std::move(reply)});
        auto clients = std::make_shared<std::vector<shared_lib::studio::state::Client>>();
        for (auto& id : client_ids) {
            shared_lib::studio::state::Client client;
            client.id = id;
            clients->push_back(std::move(client));
        }
        send(ev::SyncClients{clients, std::make_shared<std::set<std::string>>()});
    }

    // Runs `f` on the loop thread between ticks and returns its result.
    template <typename F>
    auto on_loop(F f) {
        std::promise<decltype(f(*manager_))> done;
        auto future = done.get_future();
        {
            std::lock_guard lock(tasks_mutex_);
            tasks_.push_back([&] { done.set_value(f(*manager_)); });
        }
        return future.get();
    }

    const std::string& client_id() const { return client_id_; }

private:
    void run() {
        auto last = std::chrono::steady_clock::now();
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            const auto elapsed = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last = now;
            report(test_support::block_on_result(manager_->handle_socket_messages()), "pre_tick");
            report(test_support::block_on_result(manager_->tick(elapsed)), "tick");
            report(test_support::block_on_result(manager_->post_tick()), "post_tick");
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard lock(tasks_mutex_);
                tasks.swap(tasks_);
            }
            for (auto& task : tasks) task();
            std::this_thread::sleep_until(now + 8ms);
        }
    }
    static void report(const AppResult<void>& result, const char* stage) {
        if (!result) shared_lib::logging::error("webrtc_test", "Error in {}: {}", stage, result.error().display());
    }

    std::string client_id_;
    std::shared_ptr<shared_lib::async::Runtime> runtime_;
    std::optional<shared_lib::async::UnboundedSender<ev::WebRTCCommandMessage>> commands_;
    std::unique_ptr<webrtc_manager::WebRTCManager> manager_;
    std::mutex tasks_mutex_;
    std::vector<std::function<void()>> tasks_;
    std::atomic<bool> stop_ = false;
    std::thread loop_;
};

// A's outputs: a green test pattern on an inter video channel, a tone on an
// audio bridge channel.
struct Outputs {
    std::shared_ptr<GstreamerPipeline> video;
    std::shared_ptr<GstreamerPipeline> audio;
    std::optional<shared_lib::gst::bridge_channel::GstBridgeChannelMap> audio_map;
    std::shared_ptr<shared_lib::gst::bridge_channel::GstBridgeChannel> audio_channel;

    Outputs() {
        video = GstreamerPipeline::create({.name = "a-video", .use_shared_clock = true, .disable_start_time = true}).value();
        GError* error = nullptr;
        GstElement* bin = gst_parse_bin_from_description(
            "videotestsrc is-live=true pattern=solid-color foreground-color=0xff00c000 ! "
            "video/x-raw,width=320,height=240,framerate=30/1 ! intersink producer-name=a-video-out",
            FALSE, &error);
        EXPECT_EQ(error, nullptr);
        EXPECT_TRUE(video->add_bin(bin));
        audio = GstreamerPipeline::create({.name = "a-audio", .use_shared_clock = true, .disable_start_time = true}).value();
        auto src = shared_lib::gst::gst_element(ElementSpec("audiotestsrc").property("is-live", true).property("freq", 440.0)).value();
        auto tee = shared_lib::gst::gst_element(ElementSpec("tee").property("allow-not-linked", true)).value();
        GstElement* chain[] = {src.get(), tee.get()};
        EXPECT_TRUE(audio->add_elements(chain));
        EXPECT_TRUE(shared_lib::gst::link_elements(chain));
        audio_map.emplace(WeakGstreamerPipeline(*audio), tee, shared_lib::gst::bridge_channel::BridgeChannelKind::Audio);
        audio_channel = audio_map->request_channel("a-audio-out").value();
        EXPECT_TRUE(audio->set_state(PipelineState::Playing));
    }

    ev::PublisherResources video_resources() const {
        return {ev::PublisherVideoResources{WeakGstreamerPipeline(*video), "a-video-out"}, nullptr,
                MediaTrackKey{"cam", "client-a", MediaStreamSourceType::Devices, MediaStreamKind::Video, std::nullopt},
                "stream-a"};
    }
    ev::PublisherResources audio_resources() const {
        return {std::nullopt, audio_channel,
                MediaTrackKey{"mic", "client-a", MediaStreamSourceType::Devices, MediaStreamKind::Audio, std::nullopt},
                "stream-a"};
    }
};

// What B's subscriber feeds into a channel, read back through an appsink.
struct ChannelReader {
    GstRef<GstElement> pipeline;
    GstRef<GstElement> sink;
    ChannelReader(const std::string& description) {
        pipeline = gst_test::launch(description + " ! appsink name=out sync=false");
        sink = gst_test::child(pipeline.get(), "out");
        gst_test::play(pipeline.get());
    }
    ~ChannelReader() { gst_test::stop(pipeline.get()); }
};

class WebRtcLinkTest : public ::testing::Test {
protected:
    void SetUp() override { gst_test::ensure_gstreamer(); }
};

TEST_F(WebRtcLinkTest, WhatAPublishesBReceivesThroughTheSfu) {
    webrtc_test::SfuStandIn sfu;
    Outputs outputs;
    Participant a("client-a", sfu.service());
    a.start_with_guests({"client-a", "client-b"});
    ASSERT_TRUE(sfu.accept("client-a"));
    a.send(ev::PublishResources{outputs.video_resources()});
    a.send(ev::PublishResources{outputs.audio_resources()});
    ASSERT_TRUE(test_support::eventually([&] { return sfu.forwarded_tracks() == 2; }, 30s));

    Participant b("client-b", sfu.service());
    b.start_with_guests({"client-a", "client-b"});
    ASSERT_TRUE(sfu.accept("client-b"));

    const auto video_channel = channel_id(MediaStreamKind::Video, "client-a", "stream-a");
    const auto audio_channel = channel_id(MediaStreamKind::Audio, "client-a", "stream-a");
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return b.on_loop([](webrtc_manager::WebRTCManager& m) {
                return m.subscriber() && m.subscriber()->track_map().active.size() == 2;
            });
        },
        30s));

    ChannelReader video("intersrc producer-name=\"" + video_channel +
                        "\" ! videoconvert ! video/x-raw,format=RGBA");
    GstSample* frame = nullptr;
    for (int i = 0; i < 20 && !frame; ++i) frame = gst_test::pull(video.sink.get(), 1s);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(gst_test::caps_int(frame, "width"), 320);
    EXPECT_EQ(gst_test::caps_int(frame, "height"), 240);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(frame), &map, GST_MAP_READ));
    const std::size_t centre = (120 * 320 + 160) * 4;
    EXPECT_LT(map.data[centre], 40);          // red
    EXPECT_NEAR(map.data[centre + 1], 192, 30);  // green
    EXPECT_LT(map.data[centre + 2], 40);      // blue
    gst_buffer_unmap(gst_sample_get_buffer(frame), &map);
    gst_sample_unref(frame);

    ChannelReader audio("interaudiosrc channel=\"" + audio_channel + "\" ! audioconvert ! audio/x-raw,format=F32LE");
    double peak = 0;
    for (int i = 0; i < 50 && peak < 0.05; ++i) {
        GstSample* sample = gst_test::pull(audio.sink.get(), 1s);
        if (!sample) continue;
        GstMapInfo m;
        gst_buffer_map(gst_sample_get_buffer(sample), &m, GST_MAP_READ);
        const auto* samples = reinterpret_cast<const float*>(m.data);
        for (std::size_t s = 0; s < m.size / sizeof(float); ++s) peak = std::max(peak, std::fabs(double(samples[s])));
        gst_buffer_unmap(gst_sample_get_buffer(sample), &m);
        gst_sample_unref(sample);
    }
    EXPECT_GT(peak, 0.05);
}

}  // namespace
