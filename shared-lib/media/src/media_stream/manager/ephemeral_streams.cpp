/*
 * Keeps a map of texture streams keyed by media track and drives it from two inputs. The tick
 * drains internal events that create, update or remove streams, while the post-tick drains
 * commands that activate, deactivate or release them. Creation builds the stream, puts its
 * pipeline under monitoring, optionally queues it for WebRTC publishing and stores it last. Both
 * inputs end in the same removal and lookup code, so the map is the one record of which streams
 * exist.
 */
#include "shared_lib/media_stream/manager/ephemeral_streams.hpp"

#include "shared_lib/logging/log.hpp"

namespace shared_lib::media_stream::manager::ephemeral_streams {

using errors::Unexpected;

using errors::application::create_generic_error;

// Reads events until none is waiting. A failed create or update ends the tick with that error and
// leaves the remaining events unread.
EphemeralStreams::Result EphemeralStreams::tick(application_loop::app_loop_v2::Duration, SharedState state) {
    // Removals among events lost to a lag still arrive through the command
    // channel.
    for (;;) {
        auto received = events::try_next_event(events_, kLogTarget);
        if (!received) co_return AppResult<void>{};
        if (const auto* create = std::get_if<events::CreateTextureStream>(&*received)) {
            if (auto done = co_await create_stream(*create, state); !done) co_return done;
        } else if (const auto* update = std::get_if<events::UpdateTextureStream>(&*received)) {
            auto it = texture_streams_.find(update->key);
            if (it == texture_streams_.end())
                co_return Unexpected(
                    create_generic_error(ErrorCode::NotFound, "Video stream not found", update->key.to_string()));
            if (auto done = it->second->update_resources(update->texture, update->device, update->key); !done)
                co_return done;
            logging::info(kLogTarget, "Updated ephemeral texture stream with id: {}",
                          update->key.debug_form().compact());
        } else if (const auto* remove = std::get_if<events::RemoveTextureStream>(&*received)) {
            remove_stream(remove->key);
        }
    }
}

void EphemeralStreams::remove_stream(const MediaTrackKey& key) {
    // Extracting the node keeps the key and the stream alive until the function returns, so the
    // log line can still use the key after the map entry is gone. An unknown key is ignored, which
    // makes a repeated removal harmless.
    auto node = texture_streams_.extract(key);
    if (node.empty()) return;
    logging::info(kLogTarget, "Removed ephemeral texture stream {}", node.key().debug_form().compact());
}

boost::asio::awaitable<AppResult<void>> EphemeralStreams::create_stream(const events::CreateTextureStream& event,
                                                                        SharedState state) {
    // The lookup, the monitor name, the published resources and the map entry all use this key
    // with the stream id, not the bare event key.
    const MediaTrackKey key = event.key.with_stream_id(event.stream_id);
    if (auto it = texture_streams_.find(key); it != texture_streams_.end()) {
        logging::warn(kLogTarget, "Texture stream {} already exists, updating instead.", key.debug_form().compact());
        // A duplicate create keeps the existing stream and its pipeline and hands it the new
        // texture, device and frames; it is neither monitored nor published a second time.
        co_return it->second->update_resources(event.texture, event.device, key, event.frames);
    }
    auto stream = gst::video::bridge::GstVideoTextureStream::create(key, event.texture, event.device, event.frames);
    if (!stream) co_return Unexpected(stream.error());
    {
        // The inner scope releases the state's write lock before publishing. If monitoring fails,
        // nothing has been published or stored yet, so the new stream is dropped with the error.
        auto guard = co_await state->write();
        if (auto monitored = gst::pipeline::monitor::monitor_source_pipeline(
                guard->pipeline_monitors, *(*stream)->pipeline(), "ephemeral::" + key.to_string(), guard->wakeup);
            !monitored) {
            co_return monitored;
        }
    }
    // Without a sender the stream is still created and stored, just not published.
    if (event.need_publishing && webrtc_sender_) {
        logging::debug(kLogTarget, "Creating WebRTC publisher for texture stream with id: {}",
                       key.debug_form().compact());
        // The publisher gets a weak pipeline handle, while the stream itself stays owned by the
        // map.
        events::PublisherResources resources{
            events::PublisherVideoResources{gst::pipeline::WeakGstreamerPipeline(*(*stream)->pipeline()),
                                            key.to_string()},
            nullptr, key, key.stream_id.value_or("")};
        webrtc_sender_->simple_send(events::PublishResources{std::move(resources)});
    }
    logging::info(kLogTarget, "Created new texture stream with id: {}", key.debug_form().compact());
    texture_streams_.insert_or_assign(key, std::move(*stream));
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> EphemeralStreams::activate_stream(const MediaTrackKey& key, bool activate) {
    auto it = texture_streams_.find(key);
    if (it == texture_streams_.end()) {
        // Activating a missing stream is a NotFound error, but deactivating one is only logged and
        // counts as success, since it is already not running here.
        if (activate)
            co_return Unexpected(create_generic_error(
                ErrorCode::NotFound, "Failed to activate ephemeral stream, not found", key.to_string()));
        logging::warn(kLogTarget, "Failed to deactivate ephemeral stream, not found: {}", key.debug_form().compact());
        co_return AppResult<void>{};
    }
    if (activate) co_return co_await it->second->activate();
    co_return co_await it->second->deactivate();
}

EphemeralStreams::Result EphemeralStreams::post_tick(application_loop::app_loop_v2::Duration, SharedState) {
    for (;;) {
        auto message = commands_.try_receive();
        if (!message) co_return AppResult<void>{};
        if (auto* m = std::get_if<events::ActivateStream>(&*message)) {
            // The outcome, error included, goes to the requester through the reply, so a failed
            // activation does not stop the remaining commands.
            std::move(m->reply).send(co_await activate_stream(m->key, true));
        } else if (auto* m = std::get_if<events::DeactivateStream>(&*message)) {
            std::move(m->reply).send(co_await activate_stream(m->key, false));
        } else if (auto* m = std::get_if<events::ReleaseTextureStream>(&*message)) {
            // A release carries no reply; an unknown key is silently ignored.
            remove_stream(m->key);
        }
    }
}

}  // namespace shared_lib::media_stream::manager::ephemeral_streams
