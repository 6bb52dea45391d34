/*
 * Runs after the tick to process pipeline messages and then the internal event queue. File
 * progress is translated from track keys to source ids and passed on to the application. Scene and
 * node changes are forwarded to the file demuxer behind the affected source, which alone decides
 * what to do with them. Monitoring is stopped both at the tick end hook and on unregistering.
 */
#include "shared_lib/media_stream/manager/pipeline_monitor.hpp"

#include "shared_lib/gst/pipeline/monitor_loop.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::media_stream::manager::pipeline_monitor {

using errors::Unexpected;

namespace {

using studio::source::Source;

// Anything but a file source with a stream whose playback controller is a file demuxer is a quiet
// success. The references stay valid because callers await at once while the event is still held
// in their frame.
boost::asio::awaitable<AppResult<void>> update_node(SharedState state, const studio::node::Node& node,
                                                    const Source& source, bool deactivated) {
    const auto* file = source.as<studio::source::FileSource>();
    if (!file) co_return AppResult<void>{};
    // The write lock is held until the demuxer has handled the update, so the stream cannot leave
    // the map in between.
    auto guard = co_await state->write();
    const MediaStream* stream = guard->stream_map.find_media_stream_from_source(source);
    if (!stream) co_return AppResult<void>{};
    auto* controller = dynamic_cast<gst::demuxer::FileDemuxer*>(stream->playback_controller.get());
    if (!controller) co_return AppResult<void>{};
    co_return controller->handle_node_update(*file, gst::demuxer::NodeVisibility{node.id, node.active}, deactivated);
}

}  // namespace

MediaStreamPipelineMonitor::Result MediaStreamPipelineMonitor::post_tick(application_loop::app_loop_v2::Duration,
                                                                         SharedState state) {
    // The state is passed by copy here because the next call still needs it.
    co_await gst::pipeline::monitor::handle_messages(state, *emitter_);
    co_return co_await handle_media_stream_events(std::move(state));
}

MediaStreamPipelineMonitor::Result MediaStreamPipelineMonitor::on_tick_end(SharedState state) {
    co_await gst::pipeline::monitor::stop_monitoring(std::move(state));
    co_return AppResult<void>{};
}

MediaStreamPipelineMonitor::Result MediaStreamPipelineMonitor::on_unregister(SharedState state) {
    co_await gst::pipeline::monitor::stop_monitoring(std::move(state));
    co_return AppResult<void>{};
}

// Handles events until none is waiting. A failed node update ends the pass with its error and
// leaves later entries and events for another call.
boost::asio::awaitable<AppResult<void>> MediaStreamPipelineMonitor::handle_media_stream_events(SharedState state) {
    for (;;) {
        auto received = events::try_next_event(events_, kLogTarget);
        if (!received) co_return AppResult<void>{};
        if (const auto* update = std::get_if<events::InternalFileUpdateEvent>(&*received)) {
            // A set, because the audio and video tracks often belong to the same source: ids {a}
            // and {a, b} merge into {a, b}, so each source is named once.
            std::set<std::string> ids;
            {
                auto guard = co_await state->read();
                const auto& map = guard->stream_map;
                // An absent key or one without references adds nothing.
                auto collect = [&](const auto& refs, const std::optional<MediaTrackKey>& key) {
                    if (!key) return;
                    if (auto it = refs.find(*key); it != refs.end())
                        ids.insert(it->second.source_ids.begin(), it->second.source_ids.end());
                };
                collect(map.audio_track_refs, update->media_stream_key.audio_track);
                collect(map.video_track_refs, update->media_stream_key.video_track);
            }
            // The read lock is already released here, so sending to the application does not hold
            // up writers. No ids means no source uses the tracks any more, and the update is
            // dropped.
            if (ids.empty()) continue;
            emitter_->app_send(events::AppMediaStreamEvent(
                std::in_place_index<3>,
                events::FileSourcePlaybackUpdateEvent{std::move(ids), update->position_ms,
                                                      gst::demuxer::playback_state_of(update->state)}));
        } else if (const auto* scene = std::get_if<events::SceneChangedEvent>(&*received)) {
            for (const auto& entry : scene->activated) {
                // Entries whose node is inactive are skipped on activation, while the deactivated
                // list below is forwarded without this check.
                if (!entry.node.active) continue;
                if (auto done = co_await update_node(state, entry.node, entry.source, false); !done) co_return done;
            }
            for (const auto& entry : scene->deactivated) {
                if (auto done = co_await update_node(state, entry.node, entry.source, true); !done) co_return done;
            }
        } else if (const auto* activation = std::get_if<events::NodeActivationEvent>(&*received)) {
            // The node's own active flag travels along in the visibility, so this event needs no
            // filter.
            if (auto done = co_await update_node(state, activation->node, activation->source, false); !done)
                co_return done;
        }
    }
}

}  // namespace shared_lib::media_stream::manager::pipeline_monitor
