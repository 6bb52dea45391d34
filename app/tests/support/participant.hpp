#pragma once

// One participant of a shared studio inside a test: its own studio, its
// multiplayer link, studio listeners and event bus, joined to a loopback
// stand-in of the service. The engines are not part of it: the composition
// helpers record what they were asked and change nothing, so the studio
// seen here is exactly what the link and the listeners made of it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/multiplayer/sink.hpp"
#include "app/studio_listener/join.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app_test {

using namespace std::chrono_literals;

struct EmittedEvent {
    std::string name;
    std::string payload;
};

class RecordingBus final : public shared_lib::studio::state::EventBus {
public:
    shared_lib::AppResult<void> emit(std::string_view event, std::string payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), std::move(payload)});
        }
        cv_.notify_all();
        return {};
    }
    std::vector<EmittedEvent> events(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<EmittedEvent> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Waits for an event of that name beyond the first `seen`.
    std::optional<EmittedEvent> wait_for(std::string_view name, std::size_t seen,
                                         std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lock(mutex_);
        std::optional<EmittedEvent> found;
        cv_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& e : events_)
                if (e.name == name && n++ == seen) found = e;
            return found.has_value();
        });
        return found;
    }
    // Waits until `test` holds, checked after every emitted event (`test`
    // runs without the bus's lock, so it may wait on the participant).
    bool wait_until(const std::function<bool()>& test, std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::size_t seen;
            {
                std::lock_guard lock(mutex_);
                seen = events_.size();
            }
            if (test()) return true;
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [&] { return events_.size() != seen; })) return test();
        }
    }
    void poke() { cv_.notify_all(); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<EmittedEvent> events_;
};

class Participant final : public app::studio_listener::ListenerHost, public std::enable_shared_from_this<Participant> {
public:
    using StudioState = shared_lib::studio::state::StudioState;

    // The runtime belongs to the test: a task of it may hold the participant
    // last, and a runtime must not go from one of its own threads.
    Participant(StudioState studio, std::shared_ptr<shared_lib::async::Runtime> runtime)
        : destroyed_(),
          runtime_(std::move(runtime)),
          studio_(std::move(studio)),
          emitter_(std::make_shared<shared_lib::media_stream::events::MediaStreamEmitter>()),
          private_key_(shared_lib::utils::rand::random_alphanumeric(32)) {}

    ~Participant() override { multiplayer_.close(); }

    // Ready once the participant is gone, wherever its last holder let it go
    // (a task of the runtime may hold it last): the test waits for it before
    // it stops the runtime.
    std::future<void> destroyed() { return destroyed_.signal.get_future(); }

    // Joins through the stand-in at `service`; the error of the join, if any
    // (no whole studio within `first_studio_limit` is one).
    shared_lib::AppResult<void> join(
        const shared_lib::ws::config::ServiceAddress& service, const std::string& studio_id = "studio-1",
        std::chrono::milliseconds first_studio_limit = app::multiplayer::kFirstStudioLimit) {
        auto self = shared_from_this();
        app::studio_listener::JoinOptions options{
            .executor = runtime_->executor(),
            .service = service,
            .client_id_private_key = private_key_,
            .auth_token = [] { return shared_lib::AppResult<std::string>("user-token"); },
            .init_webrtc = {},
            .adjust_config =
                [](shared_lib::ws::config::WebSocketConfig& config) {
                    config.backoff_base_ms = 50;
                    config.backoff_max_ms = 200;
                    config.resend_interval_ms = 500;
                },
            .first_studio_limit = first_studio_limit,
            .names = names,
        };
        auto joined = boost::asio::co_spawn(runtime_->executor(),
                                            slot_.init_studio_listeners(self, studio_id, std::move(options)),
                                            boost::asio::use_future);
        return joined.get();
    }

    // Where the next join's link takes this participant's name from and
    // keeps the names the studio gives it (none: drawn afresh).
    app::multiplayer::ParticipantNames names;

    void leave() {
        multiplayer_.close();
        boost::asio::co_spawn(runtime_->executor(), slot_.clear(), boost::asio::use_future).get();
    }

    StudioState studio() {
        auto read = [this]() -> boost::asio::awaitable<StudioState> {
            auto guard = co_await studio_.read();
            co_return *guard;
        };
        return boost::asio::co_spawn(runtime_->executor(), read(), boost::asio::use_future).get();
    }

    // Runs `edit` on the studio under its write lock, as a command does, and
    // sends the change it returns to the others.
    void edit(const std::function<shared_lib::studio::state::StateChange(StudioState&)>& edit) {
        auto run = [this, &edit]() -> boost::asio::awaitable<void> {
            auto guard = co_await studio_.write();
            auto change = edit(*guard);
            shared_lib::studio::state::emit_studio_state(bus_, *guard);
            sink_->send(guard, std::move(change));
        };
        boost::asio::co_spawn(runtime_->executor(), run(), boost::asio::use_future).get();
    }

    // Waits until this participant's studio satisfies `test`.
    bool wait_studio(const std::function<bool(const StudioState&)>& test, std::chrono::milliseconds limit = 10s) {
        return bus_.wait_until([&] { return test(studio()); }, limit);
    }

    // Hands a media event to the listeners as the media stream manager would.
    void media_event(const std::string& payload) {
        std::vector<std::function<void(std::string_view)>> targets;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, fn] : media_listeners_) targets.push_back(fn);
        }
        for (auto& fn : targets) fn(payload);
    }

    std::string client_id() {
        std::shared_lock lock(multiplayer_.worker()->mutex);
        return multiplayer_.worker()->worker.client_id.value_or("");
    }
    std::size_t pending() {
        std::shared_lock lock(multiplayer_.worker()->mutex);
        return multiplayer_.worker()->worker.pending_messages.size();
    }

    RecordingBus& bus() { return bus_; }
    app::multiplayer::MultiplayerManager& manager() { return multiplayer_; }
    app::studio_listener::StudioListenerSlot& slot() { return slot_; }
    const std::shared_ptr<shared_lib::async::Runtime>& runtime() const { return runtime_; }

    struct Transitions {
        shared_lib::studio::state::NodeTransitions scene;
        shared_lib::studio::state::NodeTransitions nodes;
    };
    std::vector<Transitions> transitions() {
        std::lock_guard lock(mutex_);
        return transitions_;
    }
    std::vector<shared_lib::studio::state::StudioStateDiff> synced_diffs() {
        std::lock_guard lock(mutex_);
        return synced_;
    }
    // The transitions each resource synchronisation was handed.
    std::vector<Transitions> synced_transitions() {
        std::lock_guard lock(mutex_);
        return synced_transitions_;
    }

    // ---- ListenerHost ----
    app::studio_listener::StudioStateLock& studio_state() override { return studio_; }
    const app::multiplayer::MultiplayerManager& multiplayer() override { return multiplayer_; }
    app::multiplayer::MultiplayerSink& multiplayer_sink() override { return *sink_; }
    shared_lib::studio::state::EventBus& events() override { return bus_; }
    boost::asio::awaitable<shared_lib::AppResult<app::studio_listener::AvatarRebuild>> recreate_avatars(
        std::optional<shared_lib::studio::graph::Diff>) override {
        co_return app::studio_listener::AvatarRebuild{};
    }
    boost::asio::awaitable<shared_lib::AppResult<void>> sync_resources(
        std::vector<shared_lib::studio::source::Source>, std::vector<shared_lib::studio::node::Node>,
        shared_lib::studio::state::NodeTransitions scene, shared_lib::studio::state::NodeTransitions nodes,
        shared_lib::studio::state::StudioStateDiff diff) override {
        {
            std::lock_guard lock(mutex_);
            synced_.push_back(std::move(diff));
            synced_transitions_.push_back({std::move(scene), std::move(nodes)});
        }
        bus_.poke();
        co_return shared_lib::AppResult<void>{};
    }
    boost::asio::awaitable<shared_lib::AppResult<void>> recreate_display_names(
        std::optional<shared_lib::studio::graph::Diff>) override {
        co_return shared_lib::AppResult<void>{};
    }
    void add_transitions(shared_lib::studio::state::NodeTransitions scene,
                         shared_lib::studio::state::NodeTransitions nodes) override {
        std::lock_guard lock(mutex_);
        transitions_.push_back({std::move(scene), std::move(nodes)});
    }
    std::shared_ptr<shared_lib::media_stream::events::MediaStreamEmitter> media_emitter() override { return emitter_; }
    std::uint64_t listen_media_events(std::function<void(std::string_view)> listener) override {
        std::lock_guard lock(mutex_);
        media_listeners_.emplace(++next_listener_, std::move(listener));
        return next_listener_;
    }
    void unlisten_media_events(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        media_listeners_.erase(id);
    }
    void emit_positions(const shared_lib::media_stream::events::FileSourcePlaybackUpdateEvent& update) override {
        for (const auto& id : update.source_ids)
            (void)bus_.emit(std::string(shared_lib::media_stream::events::kFilePositionEventPrefix) + id,
                            shared_lib::media_stream::events::file_position_payload(update.position_ms));
    }

private:
    struct DestroyedSignal {
        std::promise<void> signal;
        ~DestroyedSignal() { signal.set_value(); }
    };
    // First, so that it goes last.
    DestroyedSignal destroyed_;
    std::shared_ptr<shared_lib::async::Runtime> runtime_;
    app::studio_listener::StudioStateLock studio_;
    RecordingBus bus_;
    app::multiplayer::MultiplayerManager multiplayer_;
    // Does not own the manager: the participant does.
    std::shared_ptr<app::multiplayer::MultiplayerSink> sink_ = app::multiplayer::manager_sink(
        std::shared_ptr<const app::multiplayer::MultiplayerManager>(std::shared_ptr<void>(), &multiplayer_));
    app::studio_listener::StudioListenerSlot slot_;
    std::shared_ptr<shared_lib::media_stream::events::MediaStreamEmitter> emitter_;
    std::string private_key_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::function<void(std::string_view)>> media_listeners_;
    std::uint64_t next_listener_ = 0;
    std::vector<Transitions> transitions_;
    std::vector<shared_lib::studio::state::StudioStateDiff> synced_;
    std::vector<Transitions> synced_transitions_;
};

// Lets the participant go and waits until it is destroyed.
inline void release(std::shared_ptr<Participant>& participant) {
    if (!participant) return;
    auto gone = participant->destroyed();
    participant.reset();
    gone.wait_for(10s);
}

}  // namespace app_test
