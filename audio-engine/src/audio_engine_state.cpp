/*
 * Builds the four mixers, answers the queued requests and keeps the mixers in line with the
 * studio. A sync request carries the largest part: it walks the given sources, puts each into the
 * mixers its settings name or takes it out, hands some to the guests' publisher, then drops the
 * removed sources and refreshes the node ids that decide muting. The studio is reached only under
 * its read lock, and the process manager only under its write lock.
 */
#include "audio_engine/audio_engine_state.hpp"

#include <cstdio>
#include <iostream>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/studio_event.hpp"

namespace audio_engine::audio_engine_state {

namespace logging = shared_lib::logging;
using shared_lib::media_stream::MediaStreamSourceType;
using shared_lib::media_types::AudioMixerId;
using shared_lib::studio::source::AudioSourceData;
using shared_lib::studio::source::BrowserSource;
using shared_lib::studio::source::DevicesSource;
using shared_lib::studio::source::FileSource;
using shared_lib::studio::source::ScreenSource;

namespace {

// Browser, devices, file and screen sources carry audio; the rest none.
const AudioSourceData* audio_of(const Source& source) {
    // Null covers both a source kind without audio and a kind whose audio is not set;
    // `sync_resources` treats the two alike. The pointer is borrowed from the source and must not
    // outlive it.
    if (auto* s = source.as<BrowserSource>()) return s->audio ? &*s->audio : nullptr;
    if (auto* s = source.as<DevicesSource>()) return s->audio ? &*s->audio : nullptr;
    if (auto* s = source.as<FileSource>()) return s->audio ? &*s->audio : nullptr;
    if (auto* s = source.as<ScreenSource>()) return s->audio ? &*s->audio : nullptr;
    return nullptr;
}

// Only a devices source can count as removed, and it does as soon as it carries an error, even if
// its audio settings are still there.
bool device_removed(const Source& source) {
    auto* devices = source.as<DevicesSource>();
    return devices && devices->error.has_value();
}

// The manager, connected on first use.
AppResult<AudioProcessManager*> process_manager(std::unique_ptr<AudioProcessManager>& slot) {
    // The caller must hold the write lock, as this may fill the slot. A failed connection leaves
    // it empty, so the next request tries again.
    if (!slot) {
        auto connected = AudioProcessManager::connect();
        if (!connected) return std::unexpected(std::move(connected.error()));
        slot = std::move(*connected);
    }
    return slot.get();
}

// Sending consumes the reply slot, so each message can be answered once.
template <typename T>
void answer(NotifySender<T>& reply, AppResult<T> result) {
    std::move(reply).send(std::move(result));
}

}  // namespace

NodeRefIndex node_ref_index(const StudioState& studio) {
    NodeRefIndex index;
    for (auto& item : shared_lib::studio::state::current_scene_nodes(studio)) {
        // With active nodes n1 and n2 both showing source s, the entry for s is {n1, n2}. A source
        // shown only by inactive nodes gets no entry at all.
        if (item.node->active) index[item.node->source_id].insert(item.node->id);
    }
    return index;
}

void apply_node_refs(Mixers& mixers, const NodeRefIndex& index) {
    for (auto& [id, mixer] : mixers) {
        for (auto& [source_id, source] : mixer->sources()) {
            auto found = index.find(source_id);
            // A missing entry is passed on as an empty set, not skipped: otherwise a source whose
            // last active node has gone would keep its old ids and stay audible.
            source->set_node_refs(found == index.end() ? std::set<std::string>{} : found->second);
        }
    }
}

AppResult<void> remove_source_resources(Mixers& mixers, std::string_view source_id) {
    if (mixers.empty()) return {};
    for (auto& [id, mixer] : mixers) {
        if (mixer->is_monitor()) continue;
        // An error here can leave the source gone from some mixers and present in others. Calling
        // again is fine, because removing an absent source succeeds.
        if (auto removed = mixer->remove_audio_track(source_id); !removed) return removed;
    }
    if (auto monitor = mixers.find(AudioMixerId::Monitor); monitor != mixers.end())
        return monitor->second->remove_audio_track(source_id);
    return {};
}

boost::asio::awaitable<AppResult<AudioEngineState>> AudioEngineState::create(
    std::shared_ptr<AudioSourceProvider> provider, SharedStudioState studio_state,
    shared_lib::async::UnboundedReceiver<AudioMessage> receiver) {
    // The initialisers are positional: the two empty braces are the mixers and the monitor
    // entries, and the process manager keeps its default. A new field placed before the receiver
    // would shift them.
    AudioEngineState state{std::move(provider), std::move(studio_state), {}, {}, std::move(receiver)};
    for (AudioMixerId id : {AudioMixerId::Vod, AudioMixerId::Streaming, AudioMixerId::Twitch, AudioMixerId::Monitor}) {
        auto mixer = AudioMixer::create(id);
        if (!mixer) co_return std::unexpected(std::move(mixer.error()));
        auto bus = (*mixer)->pipeline()->bus();
        if (!bus) co_return std::unexpected(std::move(bus.error()));
        const std::string key(shared_lib::media_types::to_string(id));
        state.pipeline_monitors.erase(key);
        // The bus is registered before the mixer is activated, so the entry is already there for
        // messages posted while the pipeline starts.
        auto& entry = state.pipeline_monitors
                          .emplace(key, shared_lib::gst::pipeline::monitor::PipelineMonitorResources(
                                            *(*mixer)->pipeline(), std::move(*bus)))
                          .first->second;
        entry.source_ids.insert(key);
        // On failure this mixer and those built before it are released with the local variables;
        // no partly built state is returned.
        if (auto active = co_await (*mixer)->activate(); !active) co_return std::unexpected(std::move(active.error()));
        state.mixers.emplace(id, std::move(*mixer));
    }
    co_return state;
}

boost::asio::awaitable<void> AudioEngineState::process_messages(AudioEngineState& state) {
    for (;;) {
        // This does not wait, so the hook returns once the channel is empty. Messages that arrive
        // while an earlier one is being handled are still taken in the same pass.
        auto next = state.receiver.try_receive();
        if (!next) co_return;
        // The message is moved into a local so that its reply slot and data stay alive across the
        // suspensions below.
        AudioMessage message = std::move(*next);
        if (auto* m = std::get_if<message::LoadAudioProcesses>(&message)) {
            // The lock is exclusive because the first request may connect the manager, and it is
            // held until the list is loaded.
            auto lock = co_await state.audio_process_manager->write();
            auto manager = process_manager(*lock);
            answer(m->reply, manager
                                 ? (*manager)->load_processes()
                                 : AppResult<std::vector<SerializableAudioProcess>>(std::unexpected(manager.error())));
        } else if (auto* m = std::get_if<message::StartAudioProcessRecording>(&message)) {
            auto lock = co_await state.audio_process_manager->write();
            auto manager = process_manager(*lock);
            AppResult<void> started = manager ? (*manager)->start_recording_for_pid(
                                                    m->pid, shared_lib::gst::audio::loopback::print_audio_buffer)
                                              : AppResult<void>(std::unexpected(manager.error()));
            // A refusal is told on standard error only; the request itself succeeds.
            if (started) {
                std::cout << "Successfully started recording for process " << m->pid << std::endl;
            } else {
                std::cerr << "Failed to start recording for process " << m->pid << ": "
                          << started.error().debug_form().compact() << std::endl;
            }
            answer(m->reply, AppResult<void>{});
        } else if (auto* m = std::get_if<message::StopAudioProcessRecording>(&message)) {
            auto lock = co_await state.audio_process_manager->write();
            // Without a manager nothing was ever recorded, so stopping succeeds without connecting
            // to the sound server.
            if (*lock) (*lock)->stop_recording();
            answer(m->reply, AppResult<void>{});
        } else if (auto* m = std::get_if<message::AddSourceMonitor>(&message)) {
            auto added = co_await state.add_source_monitor(m->source_id);
            answer(m->reply, std::move(added));
        } else if (auto* m = std::get_if<message::RemoveSourceMonitor>(&message)) {
            // Only the monitor mix loses the source; the other mixers keep it. With no monitor
            // mixer the request still succeeds, whereas adding a monitor then fails.
            auto monitor = state.mixers.find(AudioMixerId::Monitor);
            answer(m->reply, monitor == state.mixers.end() ? AppResult<void>{}
                                                           : monitor->second->remove_audio_track(m->source_id));
        } else if (auto* m = std::get_if<message::SyncResources>(&message)) {
            auto synced = co_await state.sync_resources(*m);
            answer(m->reply, std::move(synced));
        } else if (auto* m = std::get_if<message::UpdateMixerNodeRefs>(&message)) {
            co_await state.update_mixer_node_refs();
            answer(m->reply, AppResult<void>{});
        }
    }
}

boost::asio::awaitable<void> AudioEngineState::update_mixer_node_refs() {
    auto studio = co_await studio_state->read();
    // Index and mute changes are made under one read lock, so all mixers see the same state of the
    // scene.
    apply_node_refs(mixers, node_ref_index(*studio));
}

boost::asio::awaitable<AppResult<void>> AudioEngineState::add_source_monitor(const std::string& source_id) {
    std::optional<Source> source;
    {
        auto studio = co_await studio_state->read();
        auto found = studio->graph.source(source_id);
        if (!found) co_return std::unexpected(std::move(found.error()));
        // The source is copied so that the studio lock is released before the track is added,
        // which may suspend.
        source = **found;
    }
    co_return co_await audio_mixer::add_monitor_track(mixers, *source, *provider);
}

// The first error ends the whole pass: later sources, the removed ones and the node ids are then
// left as they were, while changes already made stay.
boost::asio::awaitable<AppResult<void>> AudioEngineState::sync_resources(const message::SyncResources& request) {
    for (const Source& source : *request.sources) {
        const AudioSourceData* audio = audio_of(source);
        // Such a source leaves the monitor mixer too, even if its id is among the monitored ones.
        if (!audio || device_removed(source)) {
            if (auto removed = remove_source_resources(mixers, source.id()); !removed) co_return removed;
            continue;
        }
        auto key = co_await provider->get_audio_track_key(source);
        if (!key) co_return std::unexpected(std::move(key.error()));
        // No track carries the source at present, so it is neither added nor removed, and whatever
        // the mixers hold of it stays.
        if (!*key) continue;
        for (auto& [id, mixer] : mixers) {
            if (mixer->is_monitor()) continue;
            // If the settings name vod and twitch, the source is added to those two and taken out
            // of streaming. The monitor is skipped above because the monitored ids decide about
            // it, not these settings.
            if (audio->mixers.contains(id)) {
                if (auto added = co_await mixer->add_audio_track(source, *provider); !added) co_return added;
            } else if (auto removed = mixer->remove_audio_track(source.id()); !removed) {
                co_return removed;
            }
        }
        if (request.monitored_source_ids->contains(source.id())) {
            if (auto added = co_await audio_mixer::add_monitor_track(mixers, source, *provider); !added)
                co_return added;
        } else if (auto monitor = mixers.find(AudioMixerId::Monitor); monitor != mixers.end()) {
            if (auto removed = monitor->second->remove_audio_track(source.id()); !removed) co_return removed;
        }
        // Tracks of these three types go into the mixers but are not published to the guests.
        const auto type = (*key)->source_type;
        if (type == MediaStreamSourceType::Browser || type == MediaStreamSourceType::InboundWebrtc ||
            type == MediaStreamSourceType::Internal)
            continue;
        auto stream_id = source.stream_id();
        if (!stream_id) continue;
        // This channel is separate from those the mixers take, and another one is requested on
        // each sync, also for a source published before.
        auto published = co_await provider->request_audio_source(source, ChannelTiming::Stamped);
        if (!published) co_return std::unexpected(std::move(published.error()));
        provider->add_publisher_track(std::move(published->key), *stream_id, std::move(published->channel));
    }
    // Removal comes after the additions, so a source that stands in both lists ends up removed.
    for (const Source& source : *request.removed_sources) {
        if (auto removed = remove_source_resources(mixers, source.id()); !removed) co_return removed;
    }
    // This comes last because tracks added above start muted outside the monitor mixer; the node
    // ids unmute those the scene shows.
    co_await update_mixer_node_refs();
    co_return AppResult<void>{};
}

AppResult<void> AudioEngineState::destroy() {
    // Nothing handles messages any more: later sends fail at once, and the
    // reply slots of those still queued are dropped, so no caller waits on
    // an answer that cannot come.
    receiver.close();
    // The channel is closed first, so nothing new can join while the queue is emptied.
    while (receiver.try_receive()) {}
    AppResult<void> outcome;
    for (auto& [id, mixer] : mixers) {
        auto stopped = mixer->pipeline()->set_state(shared_lib::gst::pipeline::PipelineState::Null);
        if (stopped) continue;
        logging::error(kLogTarget, "Failed to stop mixer {}: {}", mixer->name(), stopped.error().display());
        // If two mixers refuse, both are logged, but only the first in the map's order is
        // returned.
        if (outcome) outcome = std::move(stopped);
    }
    return outcome;
}

}  // namespace audio_engine::audio_engine_state
