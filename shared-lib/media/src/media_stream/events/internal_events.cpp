/*
 * Distributes media stream events along two routes: typed internal events over a broadcast
 * channel, and named JSON payloads for the application over an optional bus and a second broadcast
 * channel. GStreamer bus messages enter through one handler, which turns errors and warnings into
 * internal events and level readings into application events. Internal sends also wake registered
 * loops, after the event has been queued. Send failures are mostly logged here and not returned,
 * so callers carry on regardless.
 */
#include "shared_lib/media_stream/events/internal_events.hpp"

#include <gst/gst.h>

#include "shared_lib/json/record.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_types/audio_level.hpp"

namespace shared_lib::media_stream::events {

namespace {

using gst::pipeline::WeakGstreamerPipeline;

std::string debug_quoted(std::string_view text) { return debug::DebugForm::str(text).compact(); }

// Shared by the error and warning texts, which differ only in the record name and the member
// label. The result has the form Record { source_ids: {...}, pipeline: ..., error: ... }, with the
// ids in the sorted order of the set.
std::string event_text(std::string_view record, const std::set<std::string>& ids, const WeakGstreamerPipeline& pipeline,
                       std::string_view member, const GlibError& error) {
    std::string ids_text;
    for (const auto& id : ids) {
        if (!ids_text.empty()) ids_text += ", ";
        ids_text += debug_quoted(id);
    }
    return std::string(record) + " { source_ids: {" + ids_text + "}, pipeline: " + debug_quoted(pipeline.name()) +
           ", " + std::string(member) + ": " + debug_quoted(error.message) + " }";
}

// Copies the GError into owned strings so that the caller can free the original straight away. A
// null error gives an empty GlibError, and a null domain name or message becomes "", since a
// std::string must not be built from a null pointer.
GlibError owned(const GError* error) {
    if (!error) return {};
    return GlibError{g_quark_to_string(error->domain) ? g_quark_to_string(error->domain) : "", error->code,
                     error->message ? error->message : ""};
}

std::string_view state_name(GstState state) {
    switch (state) {
        case GST_STATE_VOID_PENDING: return "VoidPending";
        case GST_STATE_NULL: return "Null";
        case GST_STATE_READY: return "Ready";
        case GST_STATE_PAUSED: return "Paused";
        case GST_STATE_PLAYING: return "Playing";
    }
    // Reached only for a value outside the enumerators above, which a C enum can hold.
    return "VoidPending";
}

// True when the field exists and holds a boxed value, the kind GValueArray belongs to. A missing
// field gives a null GValue and so false.
bool has_value_array(const GstStructure* s, const char* field) {
    const GValue* v = gst_structure_get_value(s, field);
    return v && G_VALUE_HOLDS_BOXED(v);
}

}  // namespace

std::string PipelineErrorEvent::text() const {
    return event_text("PipelineErrorEvent", source_ids, pipeline, "error", error);
}

std::string PipelineWarningEvent::text() const {
    return event_text("PipelineWarningEvent", source_ids, pipeline, "warning", warning);
}

// The visitor needs an overload that accepts each alternative, so a new event type has to be added
// here before the visit compiles. Scene changes are reduced to two counts, which keeps the log
// line short however many nodes are involved.
std::string debug_text(const InternalMediaStreamEvent& event) {
    struct Visitor {
        std::string operator()(const VideoTextureUpdatedEvent& e) const {
            return "VideoTextureUpdated(" + e.key.debug_form().compact() + ")";
        }
        std::string operator()(const CreateTextureStream& e) const {
            return "CreateTextureStream(" + e.key.debug_form().compact() + ")";
        }
        std::string operator()(const UpdateTextureStream& e) const {
            return "UpdateTextureStream(" + e.key.debug_form().compact() + ")";
        }
        std::string operator()(const RemoveTextureStream& e) const {
            return "RemoveTextureStream(" + e.key.debug_form().compact() + ")";
        }
        std::string operator()(const InternalFileUpdateEvent& e) const {
            return "FileUpdated(" + e.debug_form().compact() + ")";
        }
        std::string operator()(const SceneChangedEvent& e) const {
            return "SceneChanged(" + std::to_string(e.activated.size()) + " activated, " +
                   std::to_string(e.deactivated.size()) + " deactivated)";
        }
        std::string operator()(const NodeActivationEvent& e) const { return "NodeActivation(" + e.node.id + ")"; }
        std::string operator()(const PipelineErrorEvent& e) const { return "PipelineError(" + e.text() + ")"; }
        std::string operator()(const PipelineWarningEvent& e) const { return "PipelineWarning(" + e.text() + ")"; }
    };
    return std::visit(Visitor{}, event);
}

// Returns the next queued event without waiting. Falling behind is not an end: the number of
// missed events is logged and the loop tries again, so the caller still gets the oldest event
// left. Any other receive error gives nullopt, which callers cannot tell apart from an empty
// queue.
std::optional<InternalMediaStreamEvent> try_next_event(async::BroadcastReceiver<InternalMediaStreamEvent>& receiver,
                                                       std::string_view log_target) {
    for (;;) {
        auto received = receiver.try_receive();
        if (received) return std::move(*received);
        if (received.error().kind != async::BroadcastRecvError::Kind::Lagged) return std::nullopt;
        logging::warn(log_target, "Media stream events lagged behind; {} events were missed", received.error().missed);
    }
}

MediaStreamEmitter::MediaStreamEmitter(std::shared_ptr<AppEventBus> bus)
    : bus_(std::move(bus)), internal_(kInternalEventCapacity), app_(kAppEventCapacity) {}

// Works in a fixed order: choose whom to wake, queue the event, then wake. Without a receiver the
// event is logged and dropped, and nobody is woken.
void MediaStreamEmitter::internal_send(InternalMediaStreamEvent event) const {
    if (internal_.receiver_count() == 0) {
        logging::error(kInternalEventsLogTarget, "Failed to send internal media stream event: {}", debug_text(event));
        return;
    }
    std::vector<std::shared_ptr<application_loop::app_timer::Wakeup>> woken;
    {
        // The lock covers only the choice of wakers and is released before sending and waking. The
        // wanted callbacks do run under it, so they should not call wake_on_internal on the same
        // emitter.
        std::lock_guard lock(wakeup_mutex_);
        // Registrations have no explicit removal; those whose owner has gone are dropped here on
        // the next send.
        std::erase_if(internal_wakers_, [](const InternalWaker& waker) { return waker.wakeup.expired(); });
        for (const auto& waker : internal_wakers_)
            if (auto wakeup = waker.wakeup.lock(); wakeup && (!waker.wanted || waker.wanted(event)))
                woken.push_back(std::move(wakeup));
    }
    // The last receiver may have gone since the check.
    const std::string text = debug_text(event);
    // The event is moved away in this call, which is why the wakers' predicates and the log text
    // had to use it earlier.
    if (internal_.send(std::move(event)) == 0)
        logging::error(kInternalEventsLogTarget, "Failed to send internal media stream event: {}", text);
    // Waking comes after the send so that a woken loop finds the event already in its queue.
    for (const auto& wakeup : woken) wakeup->wake();
}

// Registers a loop to be woken by internal events. The emitter keeps only a weak reference, so the
// caller must hold the Wakeup for as long as it wants to be woken. An empty predicate means that
// any internal event wakes it.
void MediaStreamEmitter::wake_on_internal(std::shared_ptr<application_loop::app_timer::Wakeup> wakeup,
                                          std::function<bool(const InternalMediaStreamEvent&)> wanted) const {
    if (!wakeup) return;
    std::lock_guard lock(wakeup_mutex_);
    internal_wakers_.push_back({std::move(wakeup), std::move(wanted)});
}

async::BroadcastReceiver<InternalMediaStreamEvent> MediaStreamEmitter::internal_subscribe() const {
    return internal_.subscribe();
}

// Serializes first, then emits under the common media event name. A failure in either step is
// logged and ends the call, so the caller learns nothing of it.
void MediaStreamEmitter::app_send(const AppMediaStreamEvent& event) const {
    auto text = to_json_text(event);
    if (!text) {
        logging::error(kInternalEventsLogTarget, "Failed to send app media stream event: {}",
                       text.error().debug_form().compact());
        return;
    }
    if (auto sent = emit(std::string(kMediaEventName), std::move(*text)); !sent)
        logging::error(kInternalEventsLogTarget, "Failed to send app media stream event: {}",
                       sent.error().debug_form().compact());
}

// The bus goes first, and its failure returns at once, so broadcast subscribers do not see an
// event that the bus refused. The strings are moved only in the later broadcast, whose result is
// ignored: having no subscribers does not count as an error.
AppResult<void> MediaStreamEmitter::emit(std::string name, std::string payload) const {
    if (bus_) {
        if (auto delivered = bus_->emit(name, payload); !delivered) return delivered;
    }
    (void)app_.send(AppEvent{std::move(name), std::move(payload)});
    return {};
}

async::BroadcastReceiver<AppEvent> MediaStreamEmitter::app_subscribe() const { return app_.subscribe(); }

// Handles one bus message on behalf of the given sources. The message is only read and its
// reference is not released here, so it stays with the caller.
void MediaStreamEmitter::handle_pipeline_event(const WeakGstreamerPipeline& pipeline,
                                               const std::set<std::string>& source_ids, GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            // The parse call hands over a newly allocated GError, which must be freed here.
            // Passing null for the debug text means there is no second string to free.
            gst_message_parse_error(message, &error, nullptr);
            PipelineErrorEvent event{source_ids, pipeline, owned(error)};
            if (error) g_error_free(error);
            // Logged before the send, because the event is moved into internal_send on the next
            // line.
            logging::error(kInternalEventsLogTarget, "Pipeline error: {} - {}", pipeline.name(), event.text());
            internal_send(std::move(event));
            return;
        }
        case GST_MESSAGE_WARNING: {
            GError* warning = nullptr;
            gst_message_parse_warning(message, &warning, nullptr);
            PipelineWarningEvent event{source_ids, pipeline, owned(warning)};
            if (warning) g_error_free(warning);
            logging::warn(kInternalEventsLogTarget, "Pipeline warning: {} - {}", pipeline.name(), event.text());
            internal_send(std::move(event));
            return;
        }
        case GST_MESSAGE_STATE_CHANGED: {
            GstObject* src = GST_MESSAGE_SRC(message);
            // Elements inside a pipeline post state changes too; only those of a pipeline itself
            // go on to the log.
            if (!src || !GST_IS_PIPELINE(src)) return;
            if (!logging::enabled(kInternalEventsLogTarget, logging::Level::debug)) return;
            GstState old_state = GST_STATE_VOID_PENDING, new_state = GST_STATE_VOID_PENDING;
            gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
            logging::debug(kInternalEventsLogTarget, "Pipeline {}: State changed from {} to {}", pipeline.name(),
                           state_name(old_state), state_name(new_state));
            return;
        }
        case GST_MESSAGE_ELEMENT: {
            GstObject* src = GST_MESSAGE_SRC(message);
            if (!src || !GST_IS_ELEMENT(src)) return;
            const gchar* name = GST_OBJECT_NAME(src);
            const std::string_view element_name = name ? name : "";
            // Level elements are recognised by name alone: "level0" passes, while "mylevel" is
            // ignored. An element whose readings are wanted must therefore have a name that starts
            // with "level".
            if (element_name.size() < 5 || !element_name.starts_with("level")) return;
            const GstStructure* s = gst_message_get_structure(message);
            if (!s) return;
            // A structure without the three readings is not a level reading.
            if (!has_value_array(s, "rms") || !has_value_array(s, "peak") || !has_value_array(s, "decay")) return;
            // One reading serves several sources, so it is repeated for each id. Each id gets two
            // application events, one under a name ending in that id and one under the common
            // media name; two sources thus lead to four.
            for (const auto& id : source_ids) {
                media_types::AudioLevel level{
                    media_types::gst_value_array_to_level(gst_structure_get_value(s, "rms")),
                    media_types::gst_value_array_to_level(gst_structure_get_value(s, "peak")),
                    media_types::gst_value_array_to_level(gst_structure_get_value(s, "decay")), id};
                auto text = json::to_text(level);
                // A serialization error is folded into the same result as a failed emit, so both
                // end in the one log call below.
                auto sent = text ? emit(std::string(kAudioLevelEventPrefix) + id, std::move(*text))
                                 : AppResult<void>(std::unexpected(text.error()));
                if (!sent)
                    logging::error(kInternalEventsLogTarget, "Failed to send source audio level event for {}: {}", id,
                                   sent.error().display());
                // Index 4 is the audio level alternative, "audioLevel" in the tag table. The level
                // is moved only now, after its JSON text has been made.
                app_send(AppMediaStreamEvent(std::in_place_index<4>, std::move(level)));
            }
            return;
        }
        default: return;
    }
}

void MediaStreamEmitter::file_updated(gst::demuxer::FileUpdateEvent event) { internal_send(std::move(event)); }

void MediaStreamEmitter::send_source_resized(const SourceTextureUpdate& update) {
    app_send(AppMediaStreamEvent(std::in_place_index<0>, update));
}

// The payload holds only the position, so the source is identified by the event name, which ends
// in its id. A failure for one source is logged and the rest are still sent.
void MediaStreamEmitter::emit_positions(const FileSourcePlaybackUpdateEvent& update) const {
    for (const auto& id : update.source_ids) {
        if (auto sent = emit(std::string(kFilePositionEventPrefix) + id, file_position_payload(update.position_ms));
            !sent)
            logging::error(kFileUpdateLogTarget, "Error emitting file position update event: {}",
                           sent.error().display());
    }
}

}  // namespace shared_lib::media_stream::events
