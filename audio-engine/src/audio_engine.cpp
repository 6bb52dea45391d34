/*
 * Starts and stops the audio engine and turns its callers' requests into queued messages. Creation
 * makes the channel first: the receiver moves into the state, the sender into the engine, so a
 * message queued by a caller ends up in front of the loop that owns the mixers. The order is
 * state, wake handlers, loop, bus monitor. Teardown stops the loop before it touches the mixers.
 */
#include "audio_engine/audio_engine.hpp"

#include "shared_lib/application_loop/loop_owners.hpp"
#include "shared_lib/gst/pipeline/monitor_loop.hpp"
#include "shared_lib/logging/log.hpp"

namespace audio_engine {

namespace logging = shared_lib::logging;
namespace owners = shared_lib::application_loop::owners;
using shared_lib::ErrorCode;

// The loop base is constructed before the handle because it comes first in the class's base list;
// only then can `wakeup()` be handed to the handle.
AudioEngine::AudioEngine(AudioEngineState state, shared_lib::async::UnboundedSender<AudioMessage> sender)
    : ApplicationLoopExt(std::string(owners::kAudioEngineLoopName), owners::kAudioEngineTickPeriod, std::move(state)),
      EngineHandle(std::move(sender), &closed_error, wakeup()) {}

shared_lib::AppError AudioEngine::closed_error() {
    return shared_lib::errors::application::create_audio_error(ErrorCode::Error,
                                                               "Failed to send audio message, channel closed");
}

boost::asio::awaitable<AppResult<std::shared_ptr<AudioEngine>>> AudioEngine::create(
    std::shared_ptr<AudioSourceProvider> provider, audio_engine_state::SharedStudioState studio_state,
    std::shared_ptr<PipelineEventHandler> events) {
    auto [sender, receiver] = shared_lib::async::unbounded_channel<AudioMessage>();
    auto state = co_await AudioEngineState::create(std::move(provider), std::move(studio_state), std::move(receiver));
    // A failed mixer ends creation here, before a loop exists that would have to be stopped.
    if (!state) co_return std::unexpected(std::move(state.error()));
    auto engine = std::make_shared<AudioEngine>(std::move(*state), std::move(sender));
    {
        // The mixers' buses were watched before the loop existed: from now on
        // each of their messages (a level reading, an error) wakes it.
        auto shared = co_await engine->get_shared_data();
        // The write lock lasts only for this block, so it is free again before the loop starts and
        // needs the state.
        auto guard = co_await shared->write();
        for (auto& [key, entry] : guard->pipeline_monitors)
            if (entry.bus && !entry.wake_handler)
                entry.wake_handler =
                    shared_lib::gst::pipeline::monitor::wake_on_messages(entry.bus.get(), engine->wakeup());
    }
    co_await engine->run(false);
    // Named: g++ 12 mishandles temporaries that live across a suspension.
    std::unique_ptr<shared_lib::application_loop::TickableObject<AudioEngineState>> monitor =
        std::make_unique<shared_lib::gst::pipeline::monitor::PipelineMonitor<AudioEngineState>>(
            std::string(owners::kAudioEnginePipelineMonitorId), std::move(events));
    co_await engine->register_tickable(std::move(monitor));
    logging::info(kLogTarget, "Audio engine started");
    co_return engine;
}

NotifyReceiver<void> AudioEngine::sync_resources(audio_engine_state::SourceList sources,
                                                 audio_engine_state::SourceList removed_sources,
                                                 std::shared_ptr<const std::set<std::string>> monitored) const {
    // The lambda captures the parameters by reference and moves them out, so it must run before
    // this call returns, and only once.
    return request<void>([&](auto reply) {
        return audio_engine_state::message::SyncResources{std::move(sources), std::move(removed_sources),
                                                          std::move(monitored), std::move(reply)};
    });
}

boost::asio::awaitable<void> AudioEngine::destroy() {
    co_await stop();
    auto state = co_await get_shared_data();
    auto guard = co_await state->write();
    // A mixer that refuses to stop is only logged, since the caller gets no result.
    if (auto destroyed = guard->destroy(); !destroyed) {
        logging::error(kLogTarget, "Error destroying audio engine: {}", destroyed.error().debug_form().compact());
        co_return;
    }
    logging::info(kLogTarget, "Audio engine destroyed");
}

}  // namespace audio_engine
