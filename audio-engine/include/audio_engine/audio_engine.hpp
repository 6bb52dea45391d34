#pragma once

// The audio engine's facade: a tick loop "audio-engine" that owns
// `AudioEngineState` and its bus monitor, and the engine handle on its
// request channel. Requests go in with a reply slot and never wait to be
// queued. The mixing itself runs on the mixers' streaming threads; the loop
// only answers requests and drains the mixers' buses, so it sleeps until a
// request or a bus message wakes it (at most one iteration per 16.67 ms).
//
// Threads: the facade may be used from any thread or task; `create` and
// `destroy` are awaited once each by the application state.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "audio_engine/audio_engine_state.hpp"
#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/application_loop/engine_handle.hpp"

namespace audio_engine {

inline constexpr std::string_view kLogTarget = "audio_engine::audio_engine";

using audio_engine_state::AudioEngineState;
using audio_engine_state::AudioMessage;
using shared_lib::gst::pipeline::monitor::PipelineEventHandler;
using shared_lib::utils::sync::NotifyReceiver;

// `send` queues a message and hands back its receiver; on a closed channel the
// message is dropped and the answer is the audio error "Failed to send audio
// message, channel closed".
class AudioEngine : public shared_lib::application_loop::ApplicationLoopExt<AudioEngine, AudioEngineState,
                                                                            shared_lib::AppError, true>,
                    public shared_lib::application_loop::EngineHandle<AudioMessage> {
public:
    // Builds the state (mixers playing), starts the loop and registers the
    // bus monitor, which hands every bus message to `events`.
    static boost::asio::awaitable<AppResult<std::shared_ptr<AudioEngine>>> create(
        std::shared_ptr<AudioSourceProvider> provider, audio_engine_state::SharedStudioState studio_state,
        std::shared_ptr<PipelineEventHandler> events);

    NotifyReceiver<void> sync_resources(audio_engine_state::SourceList sources,
                                        audio_engine_state::SourceList removed_sources,
                                        std::shared_ptr<const std::set<std::string>> monitored_source_ids) const;

    // Stops the loop (the monitor lets go of the buses) and every mixer.
    boost::asio::awaitable<void> destroy();

    static boost::asio::awaitable<void> process_messages(AudioEngineState& state) {
        return AudioEngineState::process_messages(state);
    }

    AudioEngine(AudioEngineState state, shared_lib::async::UnboundedSender<AudioMessage> sender);

private:
    static shared_lib::AppError closed_error();
};

}  // namespace audio_engine
