#pragma once

// The state of the audio engine's loop: the four mixers, the buses the
// engine's monitor drains, the request channel, the per-process audio
// manager, and the handles to the studio and the media side. Only the loop
// touches it: its message hook drains the channel while holding the state's
// write lock, one message at a time, in arrival order.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "audio_engine/audio_engine_state/audio_mixer.hpp"
#include "audio_engine/audio_source_provider.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/gst/audio/loopback.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"

namespace audio_engine::audio_engine_state {

inline constexpr std::string_view kLogTarget = "audio_engine::audio_engine_state";

using audio_mixer::AudioMixer;
using audio_mixer::Mixers;
using shared_lib::gst::audio::loopback::AudioProcessManager;
using shared_lib::gst::audio::loopback::SerializableAudioProcess;
using shared_lib::studio::state::StudioState;
using shared_lib::utils::sync::NotifySender;

using SharedStudioState = std::shared_ptr<shared_lib::async::RwLock<StudioState>>;
using SourceList = std::shared_ptr<const std::vector<Source>>;

// The requests of the engine, each with its reply slot.
namespace message {
struct LoadAudioProcesses {
    NotifySender<std::vector<SerializableAudioProcess>> reply;
};
struct StartAudioProcessRecording {
    std::int32_t pid = 0;
    NotifySender<void> reply;
};
struct StopAudioProcessRecording {
    NotifySender<void> reply;
};
struct AddSourceMonitor {
    std::string source_id;
    NotifySender<void> reply;
};
struct RemoveSourceMonitor {
    std::string source_id;
    NotifySender<void> reply;
};
struct SyncResources {
    SourceList sources;
    SourceList removed_sources;
    std::shared_ptr<const std::set<std::string>> monitored_source_ids;
    NotifySender<void> reply;
};
struct UpdateMixerNodeRefs {
    NotifySender<void> reply;
};
}  // namespace message

using AudioMessage = std::variant<message::LoadAudioProcesses, message::StartAudioProcessRecording,
                                  message::StopAudioProcessRecording, message::AddSourceMonitor,
                                  message::RemoveSourceMonitor, message::SyncResources, message::UpdateMixerNodeRefs>;

// Source id -> ids of the active nodes of the current scene that show it.
using NodeRefIndex = std::unordered_map<std::string, std::set<std::string>>;

// Walks the whole tree below the active scene (overlays included); a node
// counts by its own `active` flag alone.
NodeRefIndex node_ref_index(const StudioState& studio);
// Gives every source of every mixer its entry of the index (none: empty).
void apply_node_refs(Mixers& mixers, const NodeRefIndex& index);
// Takes the source out of every mixer, the monitor last; the first error stops it.
AppResult<void> remove_source_resources(Mixers& mixers, std::string_view source_id);

struct AudioEngineState {
    std::shared_ptr<AudioSourceProvider> provider;
    SharedStudioState studio_state;
    Mixers mixers;
    shared_lib::gst::pipeline::monitor::PipelineMonitorMap pipeline_monitors;
    shared_lib::async::UnboundedReceiver<AudioMessage> receiver;
    // Connected on first use: a missing sound server fails only the process
    // requests.
    std::shared_ptr<shared_lib::async::RwLock<std::unique_ptr<AudioProcessManager>>> audio_process_manager =
        std::make_shared<shared_lib::async::RwLock<std::unique_ptr<AudioProcessManager>>>();

    // Builds "vod", "streaming", "twitch", "monitor" in that order, each
    // monitored under its id and activated; the first failure ends it.
    static boost::asio::awaitable<AppResult<AudioEngineState>> create(
        std::shared_ptr<AudioSourceProvider> provider, SharedStudioState studio_state,
        shared_lib::async::UnboundedReceiver<AudioMessage> receiver);

    // The loop's message hook: handles what waits on the channel and returns.
    static boost::asio::awaitable<void> process_messages(AudioEngineState& state);

    boost::asio::awaitable<void> update_mixer_node_refs();
    boost::asio::awaitable<AppResult<void>> add_source_monitor(const std::string& source_id);
    boost::asio::awaitable<AppResult<void>> sync_resources(const message::SyncResources& request);
    // Every mixer pipeline to NULL, also after one refuses; the message
    // channel closed and what it still held dropped (their callers are
    // answered that the engine is gone). The first mixer's refusal is the
    // error.
    AppResult<void> destroy();
};

}  // namespace audio_engine::audio_engine_state
