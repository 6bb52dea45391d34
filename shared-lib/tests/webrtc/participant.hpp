#pragma once

// What the WebRTC tests and benchmarks drive: participants (a WebRTC
// manager run through its loop object by an 8 ms loop of its own) and the
// outputs participant A publishes (a test pattern and a tone).

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"
#include "shared_lib/webrtc/tickable.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"
#include "support/block_on.hpp"
#include "webrtc/sfu_stand_in.hpp"

namespace webrtc_test {

using namespace std::chrono_literals;
using namespace shared_lib::webrtc;
using shared_lib::AppResult;
using shared_lib::gst::ElementSpec;
using shared_lib::gst::pipeline::GstreamerPipeline;
using shared_lib::gst::pipeline::PipelineState;
using shared_lib::gst::pipeline::WeakGstreamerPipeline;
using shared_lib::media_stream::MediaStreamKind;
using shared_lib::media_stream::MediaStreamSourceType;
using shared_lib::media_stream::MediaTrackKey;
namespace ev = shared_lib::media_stream::events;

constexpr const char* kStudio = "studio-1";

// One participant: a WebRTC manager driven through its loop object by an
// 8 ms loop of its own, as the media stream manager's loop drives it.
class Participant {
public:
    Participant(std::string client_id, const shared_lib::ws::config::ServiceAddress& service)
        : client_id_(std::move(client_id)), runtime_(shared_lib::async::Runtime::create(2)) {
        auto [tx, rx] = shared_lib::async::unbounded_channel<ev::WebRTCCommandMessage>();
        commands_.emplace(std::move(tx));
        auto config = socket::sfu_config(service);
        config.backoff_base_ms = 20;
        webrtc_manager::WebRTCManagerOptions options{client_id_, "key-" + client_id_, config};
        options.emitter = emitter_;
        tickable_ = std::make_unique<WebRTCManagerTickable>(
            std::make_unique<webrtc_manager::WebRTCManager>(std::move(options), std::move(rx)));
        manager_ = &tickable_->manager();
        report(test_support::block_on_result(tickable_->on_register(nullptr, runtime_)), "on_register");
        loop_ = std::thread([this] { run(); });
    }
    ~Participant() {
        stop_ = true;
        loop_.join();
        tickable_.reset();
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
    // What the manager tells the page, from now on.
    shared_lib::async::BroadcastReceiver<ev::AppEvent> page_events() const { return emitter_->app_subscribe(); }

private:
    void run() {
        auto last = std::chrono::steady_clock::now();
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            const auto elapsed = now - last;
            last = now;
            report(test_support::block_on_result(tickable_->pre_tick(elapsed, nullptr)), "pre_tick");
            report(test_support::block_on_result(tickable_->tick(elapsed, nullptr)), "tick");
            report(test_support::block_on_result(tickable_->post_tick(elapsed, nullptr)), "post_tick");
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
    std::shared_ptr<ev::MediaStreamEmitter> emitter_ = std::make_shared<ev::MediaStreamEmitter>();
    std::shared_ptr<shared_lib::async::Runtime> runtime_;
    std::optional<shared_lib::async::UnboundedSender<ev::WebRTCCommandMessage>> commands_;
    std::unique_ptr<WebRTCManagerTickable> tickable_;
    webrtc_manager::WebRTCManager* manager_ = nullptr;
    std::mutex tasks_mutex_;
    std::vector<std::function<void()>> tasks_;
    std::atomic<bool> stop_ = false;
    std::thread loop_;
};

// A participant's outputs: a solid test pattern on an inter video channel, a
// tone (440 Hz unless told) on an audio bridge channel. `name` keeps the
// outputs of several participants apart ("a": channels "a-video-out" and
// "a-audio-out", keys of "client-a", stream "stream-a").
struct Outputs {
    std::shared_ptr<GstreamerPipeline> video;
    std::shared_ptr<GstreamerPipeline> audio;
    std::optional<shared_lib::gst::bridge_channel::GstBridgeChannelMap> audio_map;
    std::shared_ptr<shared_lib::gst::bridge_channel::GstBridgeChannel> audio_channel;
    std::string name;

    explicit Outputs(int width = 320, int height = 240, std::string name_ = "a", std::uint32_t colour = 0xff00c000,
                     double tone_hz = 440.0)
        : name(std::move(name_)) {
        video =
            GstreamerPipeline::create({.name = name + "-video", .use_shared_clock = true, .disable_start_time = true})
                .value();
        GstElement* bin = gst_parse_bin_from_description(
            ("videotestsrc is-live=true pattern=solid-color foreground-color=" + std::to_string(colour) +
             " name=pattern ! video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
             ",framerate=30/1 ! quillmoorintersink producer-name=" + name + "-video-out")
                .c_str(),
            FALSE, nullptr);
        (void)video->add_bin(bin);
        audio =
            GstreamerPipeline::create({.name = name + "-audio", .use_shared_clock = true, .disable_start_time = true})
                .value();
        auto src = shared_lib::gst::gst_element(
                       ElementSpec("audiotestsrc").property("is-live", true).property("freq", tone_hz))
                       .value();
        auto tee = shared_lib::gst::gst_element(ElementSpec("tee").property("allow-not-linked", true)).value();
        GstElement* chain[] = {src.get(), tee.get()};
        (void)audio->add_elements(chain);
        (void)shared_lib::gst::link_elements(chain);
        audio_map.emplace(WeakGstreamerPipeline(*audio), tee,
                          shared_lib::gst::bridge_channel::BridgeChannelKind::Audio);
        audio_channel = audio_map->request_channel(name + "-audio-out").value();
        (void)audio->set_state(PipelineState::Playing);
    }

    ev::PublisherResources video_resources() const {
        return {ev::PublisherVideoResources{WeakGstreamerPipeline(*video), name + "-video-out"}, nullptr,
                MediaTrackKey{"cam", "client-" + name, MediaStreamSourceType::Devices, MediaStreamKind::Video,
                              std::nullopt},
                "stream-" + name};
    }
    ev::PublisherResources audio_resources() const {
        return {std::nullopt, audio_channel,
                MediaTrackKey{"mic", "client-" + name, MediaStreamSourceType::Devices, MediaStreamKind::Audio,
                              std::nullopt},
                "stream-" + name};
    }
};

// Participant `client_id` of a studio of A and B, its SFU socket accepted;
// null when it did not connect.
inline std::unique_ptr<Participant> join_sfu(SfuStandIn& sfu, const std::string& client_id) {
    auto participant = std::make_unique<Participant>(client_id, sfu.service());
    participant->start_with_guests({"client-a", "client-b"});
    return sfu.accept(client_id) ? std::move(participant) : nullptr;
}

// Publishes the outputs' video and audio.
inline void publish(Participant& participant, const Outputs& outputs) {
    participant.send(ev::PublishResources{outputs.video_resources()});
    participant.send(ev::PublishResources{outputs.audio_resources()});
}

// A participant that joined and published the outputs' video and audio, once
// the SFU forwards both; null when it could not join or the SFU never did.
inline std::unique_ptr<Participant> join_and_publish(SfuStandIn& sfu, const std::string& client_id,
                                                     const Outputs& outputs) {
    auto participant = join_sfu(sfu, client_id);
    if (!participant) return nullptr;
    publish(*participant, outputs);
    if (!test_support::eventually([&] { return sfu.forwarded_tracks() == 2; }, std::chrono::seconds(30)))
        return nullptr;
    return participant;
}

}  // namespace webrtc_test
