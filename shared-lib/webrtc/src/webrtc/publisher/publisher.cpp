/*
 * Sends local video and audio to a remote peer over one webrtcbin: each track is a bin that reads
 * from a channel, encodes to VP8 or Opus, and packs the result as RTP. A built track waits in the
 * pending map until the publisher is ready, moves to published once linked to webrtcbin, and to
 * active once its payloader reports a timestamp. Signal and promise callbacks do not change this
 * state themselves; they queue events through weak handles. update(), which has to be called
 * repeatedly, drains that queue, moves tracks between the maps, drives the offer and answer
 * exchange, and reports whether the link was connected or lost.
 */
#include "shared_lib/webrtc/publisher/publisher.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/gst/latency_probe.hpp"
#include "shared_lib/gst/pad.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"
#include "shared_lib/webrtc/bus.hpp"
#include "shared_lib/webrtc/traits.hpp"

namespace shared_lib::webrtc::publisher {

using errors::application::create_generic_error;
using media_stream::MediaStreamKind;
using messages::JsepType;
using messages::OutgoingKind;
using messages::PeerConnectionState;
namespace pipe = gst::pipeline;

namespace {

// The RTP payload type of a published video track.
constexpr guint kVideoPayloadType = 101;

// Codec preferences of a published track (its transceiver's).
GstCaps* codec_caps(MediaStreamKind kind) {
    // The caller owns the returned caps. A kind other than audio or video yields nullptr, which
    // publish turns into an error. The video payload number repeats kVideoPayloadType, which the
    // latency trace uses to pick out video, so the two must change together.
    if (kind == MediaStreamKind::Audio)
        return gst_caps_from_string(
            "application/x-rtp, media=(string)audio, encoding-name=(string)OPUS, payload=(int)97, "
            "clock-rate=(int)48000");
    if (kind == MediaStreamKind::Video)
        return gst_caps_from_string(
            "application/x-rtp, media=(string)video, payload=(int)101, encoding-name=(string)VP8, "
            "clock-rate=(int)90000");
    return nullptr;
}

GstCaps* video_raw_caps() {
    GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE(GST_VIDEO_FORMATS_ALL));
    // Both ranges include their ends, so a frame 1280 pixels wide does not fit and
    // videoconvertscale, placed before this filter, has to shrink it. The rate is fixed at 30/1
    // and pixels are square. The trailing nullptr ends the argument list.
    gst_caps_set_simple(caps, "width", GST_TYPE_INT_RANGE, 1, 1279, "height", GST_TYPE_INT_RANGE, 1, 1279, "framerate",
                        GST_TYPE_FRACTION, 30, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    return caps;
}

// Carries copies of what the timestamp callback needs, so the callback never reaches into the
// track itself. It is owned by the signal closure and deleted when the handler is disconnected or
// the payloader goes away.
struct TimestampContext {
    MediaTrackKey key;
    events::WeakWebRTCMessageHandle events;
};

// A changed timestamp means the payloader has produced RTP, which is the proof that media really
// flows. The callback runs on the thread that raised the notification, so it just queues the key
// and leaves the maps to update().
void on_timestamp(GObject*, GParamSpec*, gpointer data) {
    auto* ctx = static_cast<TimestampContext*>(data);
    ctx->events.send(events::TrackTimestamp{ctx->key});
}

std::string debug_key(const MediaTrackKey& key) { return key.debug_form().compact(); }

// A chain made, added and linked in the order its elements are listed.
AppResult<std::vector<gst::GstRef<GstElement>>> make_elements(std::vector<gst::ElementSpec> specs) {
    // The first element that cannot be made ends the loop, and those already made are released
    // with the vector. The result keeps the order of the specs; callers depend on it, since they
    // pick the encoder and payloader by index.
    std::vector<gst::GstRef<GstElement>> out;
    for (auto& spec : specs) {
        auto element = gst::gst_element(std::move(spec));
        if (!element) return std::unexpected(element.error());
        out.push_back(std::move(*element));
    }
    return out;
}

// The pointers are borrowed: the references stay with the vector passed in, which has to outlive
// their use unless a bin has taken the elements over.
std::vector<GstElement*> raw(const std::vector<gst::GstRef<GstElement>>& elements) {
    std::vector<GstElement*> out;
    for (const auto& e : elements) out.push_back(e.get());
    return out;
}

AppResult<gst::GstRef<GstElement>> make_bin(const std::string& name) {
    GstElement* bin = gst_bin_new(name.c_str());
    if (!bin) return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to create bin " + name));
    logging::debug("shared_lib::gst", "Created bin: {}", name);
    // A new bin starts with a floating reference. Sinking it turns that into a real one, which the
    // GstRef then owns, so the bin survives whether or not it is ever added to a pipeline.
    return gst::GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(bin)));
}

// Promise callbacks of the publisher; each owns its context.
struct PromiseContext {
    events::WeakWebRTCMessageHandle events;
    // Filled for the local description alone, whose callback passes it on to be sent as the offer.
    // The offer and remote description promises leave it default.
    messages::Jsep jsep;
};

// Callers ask for this text after ruling out REPLIED, so the default branch is not reached by a
// successful promise.
std::string promise_error(GstPromiseResult result) {
    switch (result) {
        case GST_PROMISE_RESULT_INTERRUPTED: return "Interrupted";
        case GST_PROMISE_RESULT_EXPIRED: return "Expired";
        case GST_PROMISE_RESULT_PENDING: return "Other(Pending)";
        default: return "Other(Replied)";
    }
}

// The context is freed by the promise's own destroy notify, so the callbacks must not delete it.
// The returned reference belongs to the caller, who has to unref it after handing the promise
// over.
GstPromise* promise_with(GstPromiseChangeFunc func, PromiseContext ctx) {
    return gst_promise_new_with_change_func(func, new PromiseContext(std::move(ctx)),
                                            [](gpointer d) { delete static_cast<PromiseContext*>(d); });
}

void publisher_offer_created(GstPromise* promise, gpointer data) {
    auto* ctx = static_cast<PromiseContext*>(data);
    // The promise has already left the pending state when its change function runs, so this wait
    // returns at once with the outcome instead of blocking.
    const auto result = gst_promise_wait(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) {
        ctx->events.send(events::Error{events::OfferCreationFailed{
            create_generic_error(ErrorCode::Error, "Failed to create offer: " + promise_error(result))}});
    } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
        // The reply structure belongs to the promise, so it is turned into a session here, inside
        // the callback. The session travels in a shared_ptr to the OfferCreated branch of
        // update(), which applies it as the local description.
        auto session = peer_connection::WebRTCSession::try_from(reply);
        if (session)
            ctx->events.send(
                events::OfferCreated{std::make_shared<peer_connection::WebRTCSession>(std::move(*session))});
        else
            ctx->events.send(events::Error{events::OfferCreationFailed{session.error()}});
    }
}

void publisher_local_description_done(GstPromise* promise, gpointer data) {
    auto* ctx = static_cast<PromiseContext*>(data);
    const auto result = gst_promise_wait(promise);
    if (result == GST_PROMISE_RESULT_REPLIED) {
        logging::info(kLogTarget, "Local description completed successfully");
        // The description goes to the peer from update() after this event, so an offer that
        // webrtcbin refused is never sent out.
        ctx->events.send(events::LocalDescriptionSet{ctx->jsep});
    } else {
        ctx->events.send(events::Error{events::SetLocalDescriptionError{
            create_generic_error(ErrorCode::Error, "Failed to set local description: " + promise_error(result))}});
    }
}

void publisher_remote_description_done(GstPromise* promise, gpointer data) {
    auto* ctx = static_cast<PromiseContext*>(data);
    const auto result = gst_promise_wait(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) {
        // Only the error: a description that did not take is not reported
        // as set.
        ctx->events.send(events::Error{events::SetRemoteDescriptionError{
            create_generic_error(ErrorCode::Error, "Failed to set remote description: " + promise_error(result))}});
        return;
    }
    logging::info(kLogTarget, "Remote description completed successfully");
    ctx->events.send(events::RemoteDescriptionSet{});
}

// Everything the deferred call needs, held until it has run: its own copy of the description, one
// promise reference, and a weak reference that does not keep webrtcbin alive. The cleanup lambda
// in on_answer releases them.
struct RemoteDescriptionCall {
    GWeakRef webrtcbin;
    GstWebRTCSessionDescription* description;
    GstPromise* promise;
    events::WeakWebRTCMessageHandle events;
};

void set_remote_description(GstElement*, gpointer data) {
    auto* call = static_cast<RemoteDescriptionCall*>(data);
    // g_weak_ref_get returns a strong reference, or null if webrtcbin is already gone, so the
    // element cannot vanish during the emission; the unref below gives that reference back. The
    // signal does not take the description or the promise, which stay with the call.
    if (auto* webrtcbin = static_cast<GstElement*>(g_weak_ref_get(&call->webrtcbin))) {
        g_signal_emit_by_name(webrtcbin, "set-remote-description", call->description, call->promise);
        gst_object_unref(webrtcbin);
    } else {
        // Without webrtcbin the promise would never be answered, so the error is queued directly;
        // update() then clears the negotiating flag just as for a refused description.
        call->events.send(events::Error{events::SetRemoteDescriptionError{
            create_generic_error(ErrorCode::Error, "WebRTC bin is no longer available")}});
    }
}

// Keeps one promise reference alive until the deferred create-offer call has run; the lambda
// passed along in update() drops it.
struct CreateOfferCall {
    GstPromise* promise;
};

void create_offer(GstElement* webrtcbin, gpointer data) {
    // The null argument stands for the offer options, so webrtcbin uses its defaults.
    g_signal_emit_by_name(webrtcbin, "create-offer", nullptr, static_cast<CreateOfferCall*>(data)->promise);
}

void on_negotiation_needed(GstElement* element, gpointer data) {
    if (!GST_IS_ELEMENT(element)) {
        logging::error(kLogTarget, "Negotiation message not from element");
        return;
    }
    static_cast<events::WeakWebRTCMessageHandle*>(data)->send(events::NegotiationNeeded{});
}

void on_pad_added(GstElement*, GstPad* pad, gpointer) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) logging::error(kLogTarget, "Webrtc bin pad is not a sink pad");
}

// The publisher never receives media, so a transceiver that webrtcbin creates with another
// direction is forced to send only. One that is send only already is left alone and not logged.
void on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer) {
    GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(transceiver, "direction", &direction, nullptr);
    if (direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY) return;
    // The names follow the numeric order of the GStreamer enum: a direction of 4 reads as
    // "Sendrecv", and a value past the table is logged as "Unknown" instead of indexing outside
    // it.
    static constexpr const char* kNames[] = {"None", "Inactive", "Sendonly", "Recvonly", "Sendrecv"};
    const auto index = static_cast<std::size_t>(direction);
    logging::warn(kLogTarget, "Got new transceiver with direction: {}, setting to send only",
                  index < std::size(kNames) ? kNames[index] : "Unknown");
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
}

}  // namespace

// ---- local tracks ----

WebRTCLocalTrack::WebRTCLocalTrack(Parts parts) : id_(utils::rand::random_id()), parts_(std::move(parts)) {}

// Set while the track waits for its first timestamp, and empty before publish and after activate
// or unpublish. timed_out_tracks relies on that to skip tracks that are not waiting.
std::optional<std::uint64_t> WebRTCLocalTrack::activation_started_at() const { return activation_started_at_; }

// Gathers what add_track needs to build the same track again after a timeout. A track holds either
// a video input or an audio channel, so a rebuild recreates that half and not its sibling.
PublisherResources WebRTCLocalTrack::resources() const {
    return PublisherResources{parts_.video_input, parts_.audio_channel, parts_.key, parts_.stream_id};
}

// Links the finished bin to webrtcbin and lets it play. The guards on the handler, the pad and the
// link let a second call pick up what an earlier, failed one left behind without connecting or
// requesting twice. Success means linked, not flowing: the track counts as active when its first
// timestamp arrives.
AppResult<void> WebRTCLocalTrack::publish(GstElement* webrtcbin, const events::WeakWebRTCMessageHandle& events,
                                          std::uint64_t now_ms) {
    logging::info(kTrackLogTarget, "Publishing WebRTC track {}", debug_key(parts_.key));
    // Connected before the bin may play, since a first timestamp raised earlier would be missed
    // and the track would sit in the published map until it timed out.
    if (timestamp_handler_ == 0)
        timestamp_handler_ = g_signal_connect_data(
            parts_.payloader.get(), "notify::timestamp", G_CALLBACK(on_timestamp),
            new TimestampContext{parts_.key, events},
            [](gpointer d, GClosure*) { delete static_cast<TimestampContext*>(d); }, GConnectFlags(0));
    if (!webrtc_pad_) {
        auto pad = gst::request_pad_simple(webrtcbin, "sink_%u");
        if (!pad) return std::unexpected(pad.error());
        webrtc_pad_ = std::move(*pad);
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(webrtc_pad_.get(), "transceiver", &transceiver, nullptr);
    if (!transceiver) return std::unexpected(create_generic_error(ErrorCode::Error, "Transceiver not found"));
    // g_object_get handed over a new reference, and adopt takes it without adding another.
    transceiver_ = gst::GstRef<GstWebRTCRTPTransceiver>::adopt(transceiver);
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    GstCaps* caps = codec_caps(parts_.kind);
    if (!caps) return std::unexpected(create_generic_error(ErrorCode::Error, "Unsupported WebRTC kind"));
    g_object_set(transceiver, "codec-preferences", caps, nullptr);
    // The property keeps its own hold on the caps, so the reference made by codec_caps is dropped
    // here.
    gst_caps_unref(caps);
    // From here on the track has kActivationTimeoutMs to deliver a timestamp before
    // retry_timed_out_tracks rebuilds it.
    activation_started_at_ = now_ms;
    if (!gst_pad_is_linked(webrtc_pad_.get()))
        if (auto linked = gst::link_ghost_pads(parts_.src_pad.get(), webrtc_pad_.get()); !linked) return linked;
    // Linked: the bin may play now.
    gst_element_set_locked_state(parts_.bin.get(), FALSE);
    // The unlocked bin has missed the pipeline's state changes so far; this sync brings it up to
    // the pipeline's current state.
    if (auto synced = parts_.pipeline.sync_elements(); !synced) return synced;
    published_ = true;
    return {};
}

// Ends the wait for media: the timeout no longer applies, and disconnecting the handler also frees
// its TimestampContext. A second call finds nothing left to do, which matters because unpublish
// calls it for tracks that are already active.
void WebRTCLocalTrack::activate() {
    activation_started_at_.reset();
    if (timestamp_handler_) {
        g_signal_handler_disconnect(parts_.payloader.get(), timestamp_handler_);
        timestamp_handler_ = 0;
    }
}

// Silences the track but leaves its bin and pad in place; the destructor takes those down. It may
// run twice, as it does when a timed-out track is first unpublished and then destroyed. The
// transceiver stays in webrtcbin, marked inactive.
void WebRTCLocalTrack::unpublish() {
    activate();
    if (transceiver_)
        g_object_set(transceiver_.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    published_ = false;
    logging::info(kTrackLogTarget, "Unpublished track {}", debug_key(parts_.key));
}

// Describes the track for the offer message, keyed by the mid that ties it to its section of the
// SDP. An empty result makes update() leave this track out of the list while the others still go
// out.
std::optional<messages::OfferTrack> WebRTCLocalTrack::create_offer_track(
    GstElement* webrtcbin, const peer_connection::WebRTCSession* offer) const {
    if (!transceiver_) {
        logging::warn(kTrackLogTarget, "Transceiver not found for track {}", debug_key(parts_.key));
        return std::nullopt;
    }
    gchar* mid = nullptr;
    g_object_get(transceiver_.get(), "mid", &mid, nullptr);
    // The transceiver may not carry its mid yet, so it is looked up in the offer instead. The
    // transceiver's position in webrtcbin's list is taken as its media line index: if ours is at
    // position 1, the mid of the media entry whose m_line_index is 1 is used.
    if (!mid && offer && webrtcbin) {
        GArray* transceivers = nullptr;
        g_signal_emit_by_name(webrtcbin, "get-transceivers", &transceivers);
        for (guint i = 0; transceivers && i < transceivers->len; ++i) {
            if (g_array_index(transceivers, GstWebRTCRTPTransceiver*, i) != transceiver_.get()) continue;
            for (const auto& media : offer->media)
                if (media.m_line_index == i) mid = g_strdup(media.mid.c_str());
        }
        if (transceivers) g_array_unref(transceivers);
    }
    if (!mid) {
        logging::warn(kTrackLogTarget, "Failed to create offer track. Transceiver has no mid {}",
                      debug_key(parts_.key));
        return std::nullopt;
    }
    messages::OfferTrack track{true,
                               id_,
                               parts_.kind == MediaStreamKind::Audio   ? "audio"
                               : parts_.kind == MediaStreamKind::Video ? "video"
                                                                       : "unknown",
                               mid,
                               parts_.key.source_type,
                               parts_.stream_id};
    // Both ways of getting the mid, the property read and g_strdup, return an allocated string, so
    // a single g_free serves either.
    g_free(mid);
    return track;
}

// Tears the track down in a fixed order: stop sending, free the streaming thread, stop the bin,
// take it out of the pipeline, then stop the video input. A failing step is logged and the rest
// still run, since a destructor has no one to report to.
WebRTCLocalTrack::~WebRTCLocalTrack() {
    unpublish();
    const auto key = debug_key(parts_.key);
    // webrtcbin holds buffers on its pad until the connection is answered;
    // stopping our bin first would wait for ever on the streaming thread held
    // there. Deactivating the pad flushes it, which lets the thread go.
    if (webrtc_pad_) gst_pad_set_active(webrtc_pad_.get(), FALSE);
    // GStreamer requires an element to be in the Null state before its last reference goes, so
    // this comes before the removal.
    if (auto stopped = gst::set_gst_element_state(parts_.bin.get(), GST_STATE_NULL); !stopped)
        logging::warn(kTrackLogTarget, "Failed to set publisher bin element state to Null on drop for track {}: {}",
                      key, stopped.error().debug_form().compact());
    // The pipeline is held weakly and may be gone before the track, in which case there is nothing
    // to remove the bin from.
    if (parts_.pipeline.upgrade_pipeline())
        if (auto removed = parts_.pipeline.remove_bin(parts_.bin.get()); !removed)
            logging::warn(kTrackLogTarget, "Failed to remove bin from pipeline: {}", removed.error().message());
    if (auto synced = parts_.pipeline.sync_elements(); !synced)
        logging::warn(kTrackLogTarget, "Failed to sync pipeline element {} after dropping publisher track: {}", key,
                      synced.error().debug_form().compact());
    // add_video_track set this input pipeline playing, so the track stops it again. Audio has no
    // counterpart, as its channel is not started here.
    if (parts_.video_input)
        if (auto stopped = parts_.video_input->pipeline.set_state(pipe::PipelineState::Null); !stopped)
            logging::warn(kTrackLogTarget,
                          "Failed to stop video input pipeline for track {}: {}. Pipeline may have dropped already.",
                          key, stopped.error().debug_form().compact());
    logging::debug(kTrackLogTarget, "Dropped publisher track {}", key);
}

// Clearing a map destroys its tracks, and each one runs the full tear-down above. Doing it by hand
// fixes the order as active, pending, published.
TrackMap::~TrackMap() {
    active.clear();
    pending.clear();
    logging::debug(kTrackMapLogTarget, "TrackMap dropped, all tracks cleared");
    published.clear();
}

// Returns a borrowed pointer that is valid until the track leaves its map, or nullptr if no map
// has the key. The add functions use it to turn a repeated request into a no-op, whatever stage
// the first track has reached.
const WebRTCLocalTrack* TrackMap::get_track(const MediaTrackKey& key) const {
    for (const auto* map : {&active, &pending, &published})
        if (auto found = map->find(key); found != map->end()) return found->second.get();
    return nullptr;
}

// Looks at published tracks alone, so time spent in the pending map does not count. The keys are
// copied out, which lets the caller change the map while walking the result.
std::vector<MediaTrackKey> TrackMap::timed_out_tracks(std::uint64_t now_ms) const {
    std::vector<MediaTrackKey> out;
    for (const auto& [key, track] : published) {
        auto started = track->activation_started_at();
        if (!started) continue;
        // Guards the unsigned subtraction against a clock that stepped back: started at 5000 and
        // now at 4000 gives 0 rather than a huge wrapped number that would time the track out at
        // once. A wait exactly equal to the limit is still allowed.
        const std::uint64_t waited = now_ms > *started ? now_ms - *started : 0;
        if (waited > kActivationTimeoutMs) out.push_back(key);
    }
    return out;
}

// ---- the publisher ----

AppResult<std::unique_ptr<WebRTCPublisher>> WebRTCPublisher::create(std::string peer_connection_id,
                                                                    socket::SfuConnection connection,
                                                                    types::SharedState state,
                                                                    const PublisherOptions& options) {
    // Makes the pipeline, its webrtcbin and the peer state in one step; a failure here leaves no
    // publisher behind.
    auto built = traits::init_peer(std::string(kName), kLatencyMs, state, std::move(peer_connection_id), connection,
                                   options.stun_host, options.clock);
    if (!built) return std::unexpected(built.error());
    std::unique_ptr<WebRTCPublisher> publisher(new WebRTCPublisher(std::move(built->parts.pipeline),
                                                                   std::move(built->parts.webrtcbin), connection, state,
                                                                   std::move(built->peer), options.clock));
    GstElement* webrtcbin = publisher->webrtcbin_.get();
    auto weak = publisher->events_->downgrade();
    // The listeners are attached before the pipeline is set playing, so signals raised during
    // start-up already reach the event queue.
    traits::connect_common_listeners(webrtcbin, std::string(kName), weak);
    g_signal_connect_data(
        webrtcbin, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed),
        new events::WeakWebRTCMessageHandle(weak),
        [](gpointer d, GClosure*) { delete static_cast<events::WeakWebRTCMessageHandle*>(d); }, GConnectFlags(0));
    g_signal_connect(webrtcbin, "pad-added", G_CALLBACK(on_pad_added), nullptr);
    g_signal_connect(webrtcbin, "on-new-transceiver", G_CALLBACK(on_new_transceiver), nullptr);
    gst::trace_ice_sinks(webrtcbin, debug::latency_trace::Stage::Transmitted, std::string(kName), kVideoPayloadType);
    // On failure the unique_ptr destroys the half-started publisher, whose destructor stops
    // webrtcbin.
    if (auto playing = publisher->pipeline_->set_state(pipe::PipelineState::Playing); !playing)
        return std::unexpected(playing.error());
    logging::info(kLogTarget, "WebRTC publisher pipeline created");
    return publisher;
}

// Just stores its parts and opens the event queue. Signals are connected in create, which needs a
// handle to that queue first.
WebRTCPublisher::WebRTCPublisher(std::shared_ptr<pipe::GstreamerPipeline> pipeline, gst::GstRef<GstElement> webrtcbin,
                                 socket::SfuConnection connection, types::SharedState state,
                                 std::unique_ptr<peer_connection::PeerConnection> peer, types::WallClock clock)
    : pipeline_(std::move(pipeline)),
      webrtcbin_(std::move(webrtcbin)),
      connection_(std::move(connection)),
      state_(std::move(state)),
      events_(std::make_unique<events::WebRTCMessageHandle>(std::string(kName))),
      peer_connection_(std::move(peer)),
      clock_(std::move(clock)) {}

// webrtcbin holds a track's buffers deep inside itself until its connection
// is up: a link that never connected keeps the streaming thread of every
// track blocked there, holding the stream lock of its pad, and a track's
// tear-down, which deactivates that pad, would wait for it for good. Stopped
// first (and kept stopped while the tracks resync the pipeline), webrtcbin
// flushes and lets every such thread go.
WebRTCPublisher::~WebRTCPublisher() {
    if (!webrtcbin_) return;
    gst_element_set_locked_state(webrtcbin_.get(), TRUE);
    // The track map is a member, so its tracks are destroyed after this body has run and meet a
    // webrtcbin that is already stopped.
    if (auto stopped = gst::set_gst_element_state(webrtcbin_.get(), GST_STATE_NULL); !stopped)
        logging::warn(kLogTarget, "Failed to stop the publisher's webrtcbin: {}",
                      stopped.error().debug_form().compact());
}

// Tells whether a track may be linked now or has to wait in the pending map. The signalling socket
// counts too, because linking leads to an offer that has to be sent over it. update() tests the
// same conditions before it starts an offer.
bool WebRTCPublisher::ready() const {
    return !peer_connection_->awaiting_ice_servers() && !peer_connection_->is_negotiating() && connection_ &&
           socket::is_connected(*connection_);
}

// Audio and video of one stream get keys that differ in their kind, so both can sit in the same
// map without replacing each other.
MediaTrackKey publisher_key(const PublisherResources& resources, MediaStreamKind kind) {
    auto key = resources.key.with_stream_id(resources.stream_id);
    key.kind = kind;
    return key;
}

// Adds whichever halves the resources contain; having neither is a success that does nothing.
// Video goes first, and if it fails the audio half is not attempted. The attempt number is 0-based
// or not as the caller chooses; it is compared with kMaxAttempt and stored in the track for the
// next retry.
AppResult<void> WebRTCPublisher::add_track(const PublisherResources& resources, std::uint8_t attempt) {
    // Each half under its own kind, so that an output with both sends both.
    if (resources.video) {
        logging::info(kLogTarget, "Adding video track to publisher: {}", resources.stream_id);
        const auto key = publisher_key(resources, MediaStreamKind::Video);
        if (auto added = add_video_track(key, *resources.video, attempt); !added) return added;
    }
    if (resources.audio) {
        logging::info(kLogTarget, "Adding audio track to publisher: {}", debug::quote(resources.stream_id));
        const auto key = publisher_key(resources, MediaStreamKind::Audio);
        return add_audio_track(key, resources.audio, resources.stream_id, attempt);
    }
    return {};
}

// A track may wait after it is built (the publisher does not know its ICE
// servers yet, or is negotiating) before `publish` links its bin's end to
// webrtcbin. A bin that played meanwhile would push its first frame into
// that unlinked end, which stops its source for good, and the track would
// carry nothing until its activation timed out and it was built again. The
// bin stays out of the pipeline's state changes until it is linked.
void hold_until_published(GstElement* bin) { gst_element_set_locked_state(bin, TRUE); }

// Builds the chain from inter source through rate, scaling, VP8 encoding and RTP packing, and ends
// it in a caps filter whose source pad publish later links to webrtcbin. If a step fails, the
// early return releases what was built and the track never enters a map.
AppResult<void> WebRTCPublisher::add_video_track(const MediaTrackKey& key, const PublisherVideoResources& video,
                                                 std::uint8_t attempt) {
    // A key already present in any map counts as success, so repeated requests build nothing. A
    // retry must therefore take the old track out first.
    if (track_map_.get_track(key)) return {};
    // An attempt equal to the limit is still built; the next one is refused. The Timeout code
    // matters: retry_timed_out_tracks reads it as the final give-up and logs it that way.
    if (attempt > kMaxAttempt)
        return std::unexpected(create_generic_error(
            ErrorCode::Timeout, "Maximum retry count exceeded for publisher video track creation", key.to_string()));
    if (auto playing = video.pipeline.set_state(pipe::PipelineState::Playing); !playing) return playing;
    auto bin = make_bin(key.to_string());
    if (!bin) return std::unexpected(bin.error());
    std::vector<gst::ElementSpec> specs;
    // The encoder takes the newest frame when it falls behind.
    specs.emplace_back(gst::inter::kSrcFactory)
        .property("producer-name", video.channel)
        .property("max-buffers", gst::inter::kNewestOnly);
    // The channel's timestamps run on the shared clock, far from this
    // segment's start: filling that gap would freeze the track on its first
    // frame. Only dropping, the rate element hands each frame on as it comes;
    // choosing between two it would hold every frame until the next.
    specs.emplace_back("videorate").property("skip-to-first", true).property("drop-only", true);
    specs.emplace_back("videoconvertscale");
    specs.emplace_back("capsfilter").property("caps", gst::caps_value(video_raw_caps()));
    // Tuned for low delay rather than quality: a deadline of 1 microsecond asks for the fastest
    // encoding, and zero lag means no frame is held back for look-ahead. Constant bit rate avoids
    // bursts on the link.
    specs.emplace_back("vp8enc")
        .property("deadline", std::int64_t{1})
        .property_from_str("error-resilient", "default")
        .property("cpu-used", std::int32_t{8})
        .property("threads", std::int32_t{1})
        .property("lag-in-frames", std::int32_t{0})
        .property_from_str("end-usage", "cbr")
        .property("min-quantizer", std::int32_t{2})
        .property("max-quantizer", std::int32_t{52})
        .property("auto-alt-ref", true);
    // Packets of at most 1200 bytes leave 300 bytes of a usual 1500-byte network frame for the
    // encryption, UDP and IP overhead, so they should not be fragmented.
    specs.emplace_back("rtpvp8pay").property_from_str("picture-id-mode", "15-bit").property("mtu", std::uint32_t{1200});
    GstCaps* codec = gst_caps_from_string(GST_VIDEO_CAPS_MAKE(GST_VIDEO_FORMATS_ALL));
    // The append takes ownership of the RTP caps, so they need no unref of their own. This filter
    // sits after the payloader, so the RTP entry is the one that applies to its output.
    gst_caps_append(codec, codec_caps(MediaStreamKind::Video));
    specs.emplace_back("capsfilter").property("caps", gst::caps_value(codec));
    auto elements = make_elements(std::move(specs));
    if (!elements) return std::unexpected(elements.error());
    // The last element's source pad is the open end of the bin. It is kept in the track for
    // publish to link, and nothing may flow into it before that.
    auto src_pad = gst::request_static_pad(elements->back().get(), "src");
    if (!src_pad) return std::unexpected(src_pad.error());
    if (debug::latency_trace::enabled()) {
        // Index 4 is vp8enc, counting from the inter source at 0: source, videorate,
        // videoconvertscale, capsfilter, encoder. Inserting an element ahead of it shifts this
        // index and the payloader's index 5 below.
        if (auto encoded = gst::request_static_pad((*elements)[4].get(), "src"))
            gst::trace_pad(encoded->get(), debug::latency_trace::Stage::Encoded, key.to_string());
        gst::trace_pad(src_pad->get(), debug::latency_trace::Stage::Sent, key.to_string());
    }
    const auto chain = raw(*elements);
    // Elements must share a parent before they can be linked, so they are added first and linked
    // afterwards.
    if (auto added = gst::add_to_bin(GST_BIN(bin->get()), chain); !added) return added;
    // The lock has to be set before the bin joins the pipeline; otherwise the add or the sync
    // below could start it with its end still unlinked.
    hold_until_published(bin->get());
    if (auto added = pipeline_->add_bin(bin->get()); !added) return added;
    if (auto linked = gst::link_elements(chain); !linked) return linked;
    if (auto synced = pipeline_->sync_elements(); !synced) return synced;
    // Element 5 is rtpvp8pay, the payloader whose timestamp marks the track as active. The
    // pipeline is passed weakly, so a track does not keep it alive. The bin and source pad move
    // into the track, which is their owner from here on.
    auto track = std::make_unique<WebRTCLocalTrack>(WebRTCLocalTrack::Parts{
        std::string(key.stream_id.value_or("")), key, pipe::WeakGstreamerPipeline(*pipeline_), video, nullptr,
        MediaStreamKind::Video, std::move(*bin), std::move(*src_pad), (*elements)[5], attempt});
    return on_new_track(std::move(track));
}

// The audio counterpart of add_video_track, with the same duplicate and attempt rules. The channel
// is dereferenced without a check, so it must not be null; add_track makes sure of that before
// calling.
AppResult<void> WebRTCPublisher::add_audio_track(const MediaTrackKey& key,
                                                 const std::shared_ptr<gst::bridge_channel::GstBridgeChannel>& channel,
                                                 const std::string& stream_id, std::uint8_t attempt) {
    if (track_map_.get_track(key)) return {};
    logging::info(kLogTarget, "Adding publisher audio track: {}", debug_key(key));
    if (attempt > kMaxAttempt)
        return std::unexpected(create_generic_error(
            ErrorCode::Timeout, "Maximum retry count exceeded for publisher audio track creation", key.to_string()));
    auto bin = make_bin(key.to_string());
    if (!bin) return std::unexpected(bin.error());
    std::vector<gst::ElementSpec> specs;
    // A stamped channel's audio reaches the encoder as it comes, with its
    // stamps; a paced one's (as a caller may still hand over) through
    // the inter source's even stream.
    if (channel->kind() == gst::bridge_channel::BridgeChannelKind::StampedAudio)
        specs.emplace_back(gst::inter::kSrcFactory).property("producer-name", channel->name());
    else
        specs.emplace_back("interaudiosrc").property("channel", channel->name());
    // A queue starts a new streaming thread for what follows it, so reading the channel,
    // converting the samples, and encoding each run on a thread of their own and a slow step does
    // not directly hold up the source.
    specs.emplace_back("queue");
    specs.emplace_back("audioresample");
    specs.emplace_back("audioconvert");
    specs.emplace_back("queue");
    // Pins the encoder's input to 48 kHz stereo, the same 48000 that the RTP caps name as clock
    // rate; the resampler and converter before it do whatever work that takes.
    specs.emplace_back("capsfilter")
        .property(
            "caps",
            gst::caps_value(gst_caps_from_string(
                "audio/x-raw, channels=(int)2, rate=(int)48000, format=(string)S16LE, layout=(string)interleaved")));
    // In-band error correction lets the receiver patch over single lost packets. With
    // discontinuous transmission off, here and in the payloader, silence still produces packets.
    specs.emplace_back("opusenc").property("inband-fec", true).property("hard-resync", true).property("dtx", false);
    specs.emplace_back("rtpopuspay").property("mtu", std::uint32_t{1200}).property("dtx", false);
    specs.emplace_back("capsfilter").property("caps", gst::caps_value(codec_caps(MediaStreamKind::Audio)));
    auto elements = make_elements(std::move(specs));
    if (!elements) return std::unexpected(elements.error());
    auto src_pad = gst::request_static_pad(elements->back().get(), "src");
    if (!src_pad) return std::unexpected(src_pad.error());
    const auto chain = raw(*elements);
    if (auto added = gst::add_to_bin(GST_BIN(bin->get()), chain); !added) return added;
    if (auto linked = gst::link_elements(chain); !linked) return linked;
    // The bin is not in the pipeline yet, so the children are matched to the bin's own state and
    // nothing starts to play here.
    for (GstElement* element : chain)
        if (auto synced = gst::gst_sync_element_state(element); !synced) return synced;
    // Locked before it joins the pipeline, as with video, so it cannot play before publish has
    // linked it.
    hold_until_published(bin->get());
    if (auto added = pipeline_->add_element(bin->get()); !added) return added;
    // Element 7 is rtpopuspay: source 0, queue 1, resample 2, convert 3, queue 4, caps filter 5,
    // encoder 6. Changing the chain means changing this index, or the timestamp signal would be
    // sought on the wrong element.
    auto track = std::make_unique<WebRTCLocalTrack>(
        WebRTCLocalTrack::Parts{stream_id, key, pipe::WeakGstreamerPipeline(*pipeline_), std::nullopt, channel,
                                MediaStreamKind::Audio, std::move(*bin), std::move(*src_pad), (*elements)[7], attempt});
    return on_new_track(std::move(track));
}

// Takes over the finished track and either links it now or parks it. Parking returns success, so a
// caller cannot tell the two apart. If publishing fails, the track is destroyed on return and its
// bin leaves the pipeline with it.
AppResult<void> WebRTCPublisher::on_new_track(LocalTrackPtr track) {
    const auto key = track->key();
    logging::debug(kLogTarget, "New publisher track created: {}", debug_key(key));
    if (!ready()) {
        logging::warn(kLogTarget, "Publisher is not ready, adding track to pending tracks: {}", debug_key(key));
        track_map_.pending[key] = std::move(track);
        return {};
    }
    if (auto published = track->publish(webrtcbin_.get(), events_->downgrade(), clock_()); !published) return published;
    track_map_.published[key] = std::move(track);
    return {};
}

// Publishes the tracks that were built while the publisher was not ready. It runs at the end of a
// negotiation, whether that succeeded or the remote description failed, and the negotiating flag
// must be cleared first or ready() turns it away.
void WebRTCPublisher::handle_pending_tracks() {
    if (!ready()) {
        logging::debug(kLogTarget, "Already negotiating, skipping pending tracks handling");
        return;
    }
    // Emptying the member first means the loop works on a local map, and a track ends up either in
    // published or destroyed, never still pending.
    auto pending = std::exchange(track_map_.pending, {});
    for (auto& [key, track] : pending) {
        if (auto published = track->publish(webrtcbin_.get(), events_->downgrade(), clock_()); !published) {
            logging::error(kLogTarget, "Failed to activate all pending tracks: {}",
                           published.error().debug_form().compact());
            // update() answers this event by queueing another NegotiationNeeded, so tracks
            // published before the failure still get their offer.
            events_->send(events::Error{events::TrackCreationError{}});
            return;  // the rest of `pending` drops with it
        }
        track_map_.published[key] = std::move(track);
    }
}

// Applies the remote answer without waiting for the result. Each failure is queued as an event
// rather than returned, so update() clears the session and the negotiating flag in one place.
void WebRTCPublisher::on_answer(const messages::Jsep& jsep) {
    if (jsep.type != JsepType::Answer) {
        events_->send(events::Error{
            events::SetRemoteDescriptionError{create_generic_error(ErrorCode::Error, "Received non-answer JSEP")}});
        return;
    }
    auto description = peer_connection::parse_description(JsepType::Answer, jsep.sdp);
    if (!description) {
        events_->send(events::Error{events::SetRemoteDescriptionError{
            create_generic_error(ErrorCode::Error, "Failed to parse SDP: " + description.error().message())}});
        return;
    }
    // The parsed description ends with this function while the call runs later, so the call gets
    // its own copy. The promise reports the outcome, and the separate event handle serves the case
    // where webrtcbin has gone by then.
    auto* call = new RemoteDescriptionCall{{},
                                           gst_webrtc_session_description_copy(description->get()),
                                           promise_with(publisher_remote_description_done, {events_->downgrade()}),
                                           events_->downgrade()};
    // A GWeakRef is registered by its address, so it is initialised once the call sits at its
    // final place on the heap, and it must be cleared before that memory is freed.
    g_weak_ref_init(&call->webrtcbin, webrtcbin_.get());
    gst::call_async(webrtcbin_.get(), set_remote_description, call, [](gpointer d) {
        auto* c = static_cast<RemoteDescriptionCall*>(d);
        g_weak_ref_clear(&c->webrtcbin);
        gst_webrtc_session_description_free(c->description);
        gst_promise_unref(c->promise);
        delete c;
    });
}

void WebRTCPublisher::update_ice_servers() {
    // A shared lock is enough because the state is only read here. The servers found go to the
    // peer and, through turn_adder, to webrtcbin.
    std::shared_lock lock(state_->mutex);
    peer_connection_->update_ice_servers(state_->state, peer_connection::turn_adder(webrtcbin_.get()));
}

// Rebuilds published tracks that never produced a timestamp, raising the attempt number each time:
// a track on attempt 1 comes back as attempt 2, until the number passes kMaxAttempt and the add
// function refuses it.
void WebRTCPublisher::retry_timed_out_tracks() {
    for (const auto& key : track_map_.timed_out_tracks(clock_())) {
        // The track has to leave the map before add_track is called, since get_track would
        // otherwise find the key and report success without building anything.
        auto node = track_map_.published.extract(key);
        if (node.empty()) continue;
        auto track = std::move(node.mapped());
        track->unpublish();
        logging::warn(kTrackMapLogTarget, "Track {} timed out during activation, removing it", debug_key(key));
        // Copied out before the reset below destroys the track. That destruction also stops the
        // video input pipeline, which add_video_track then starts again.
        const auto resources = track->resources();
        const auto attempt = static_cast<std::uint8_t>(track->attempt() + 1);
        // The old chain goes before its replacement takes its name.
        track.reset();
        auto added = add_track(resources, attempt);
        if (added) continue;
        // Either way the track is now in no map, so this loop will not pick it up again; the code
        // decides just the wording of the log.
        if (added.error().code() == ErrorCode::Timeout)
            logging::error(kLogTarget, "Timed out while adding track. Will not retry: {}", added.error().display());
        else
            logging::error(kLogTarget, "Error adding track: {}", added.error().display());
    }
}

// One pass of the publisher's state machine: replace timed-out tracks, drain the event queue,
// start at most one offer, then look at the health of the link. Requests for negotiation are
// gathered in a flag during the drain, so ten events that ask for an offer still lead to one. An
// error from an event ends the pass early and leaves later events queued for the next call.
AppResult<UpdateOutcome> WebRTCPublisher::update() {
    retry_timed_out_tracks();
    auto& peer = *peer_connection_;
    bool negotiation_needed = false;
    bool track_error = false;
    // Holds the result of the latest state event: if several arrive in one pass, the last one
    // decides the outcome returned below.
    std::optional<PeerConnectionState> state_change;
    while (auto event = events_->try_recv()) {
        // The visitor cannot return from update() itself, so a branch that fails leaves its error
        // here for the check after the visit.
        AppResult<void> step;
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, events::ConnectionStateChanged>) {
                    state_change = peer.update_connection_status(e.state);
                } else if constexpr (std::is_same_v<E, events::Error>) {
                    std::visit(
                        [&](auto& kind) {
                            using K = std::decay_t<decltype(kind)>;
                            if constexpr (std::is_same_v<K, events::IceCandidateError>) {
                                logging::error(kLogTarget, "Error in ICE candidate generation");
                            } else if constexpr (std::is_same_v<K, events::OfferCreationFailed>) {
                                // Clearing the flag lets a later request start a new offer; left
                                // set, it would block each one as already negotiating.
                                peer.set_negotiating(false);
                                logging::error(kLogTarget, "Error creating offer: {}",
                                               kind.error.debug_form().compact());
                            } else if constexpr (std::is_same_v<K, events::SetLocalDescriptionError>) {
                                // The stored session describes an offer that did not take effect,
                                // so it is dropped along with the negotiating flag.
                                peer.session().reset();
                                peer.set_negotiating(false);
                                logging::error(kLogTarget, "Error setting local description: {}",
                                               kind.error.debug_form().compact());
                            } else if constexpr (std::is_same_v<K, events::SetRemoteDescriptionError>) {
                                peer.session().reset();
                                peer.set_negotiating(false);
                                logging::error(kLogTarget, "Error setting remote description: {}",
                                               kind.error.debug_form().compact());
                                // A failed answer still ends the negotiation, so waiting tracks
                                // and a postponed request get their turn just as after success.
                                // The flag is cleared above because ready() checks it.
                                handle_pending_tracks();
                                if (renegotiation_requested_.exchange(false)) negotiation_needed = true;
                            } else {
                                track_error = true;
                            }
                        },
                        e.error);
                } else if constexpr (std::is_same_v<E, events::OfferCreated>) {
                    // Stored for the LocalDescriptionSet branch, which searches it for the mids of
                    // transceivers that do not report their own.
                    peer.session() = *e.session;
                    if (e.session->sdp_type != JsepType::Offer) {
                        step = std::unexpected(create_generic_error(ErrorCode::Error, "Session type is not offer"));
                        return;
                    }
                    logging::info(kLogTarget, "Setting local description");
                    // An owned copy, freed below once the signal has been emitted. The jsep rides
                    // along in the promise context so that it can be sent after webrtcbin accepts
                    // the description.
                    GstWebRTCSessionDescription* description = e.session->copy_description();
                    GstPromise* promise =
                        promise_with(publisher_local_description_done, {events_->downgrade(), e.session->jsep()});
                    g_signal_emit_by_name(webrtcbin_.get(), "set-local-description", description, promise);
                    gst_promise_unref(promise);
                    gst_webrtc_session_description_free(description);
                } else if constexpr (std::is_same_v<E, events::LocalDescriptionSet>) {
                    logging::debug(kLogTarget, "Offer created. Local description set.");
                    std::vector<messages::OfferTrack> tracks;
                    // Published tracks are not listed, as they have not yet shown that they carry
                    // media; the offer normally starts after the published map is empty.
                    for (const auto& [key, track] : track_map_.active)
                        if (auto offer_track = track->create_offer_track(webrtcbin_.get(),
                                                                         peer.session() ? &*peer.session() : nullptr))
                            tracks.push_back(std::move(*offer_track));
                    logging::info(kLogTarget, "Sending offer message with {} tracks", tracks.size());
                    socket::send(*connection_,
                                 messages::outgoing<OutgoingKind::Offer>({e.jsep, peer.id(), std::move(tracks)}));
                } else if constexpr (std::is_same_v<E, events::NegotiationNeeded>) {
                    negotiation_needed = true;
                } else if constexpr (std::is_same_v<E, events::TrackTimestamp>) {
                    logging::debug(kLogTarget, "Published WebRTC track: {}", debug_key(e.key));
                    // During a negotiation the track stays in published with its handler
                    // connected, because the offer under way was made without it. The request set
                    // below is then postponed until that negotiation ends.
                    if (!peer.is_negotiating()) {
                        // The track may already have been activated, rebuilt or removed since the
                        // event was queued; extract then finds nothing and the move is skipped.
                        if (auto node = track_map_.published.extract(e.key); !node.empty()) {
                            node.mapped()->activate();
                            track_map_.active.insert_or_assign(e.key, std::move(node.mapped()));
                        }
                    } else {
                        logging::debug(kTrackMapLogTarget, "Track activation skipped due to ongoing negotiation");
                    }
                    negotiation_needed = true;
                } else if constexpr (std::is_same_v<E, events::RemoteDescriptionSet>) {
                    // This has to come before handle_pending_tracks, which does nothing while
                    // ready() still sees a negotiation.
                    peer.set_negotiating(false);
                    logging::debug(kLogTarget, "Current publisher negotiation completed");
                    handle_pending_tracks();
                    // Reads and clears the postponed request in one step, so it leads to one new
                    // offer and not to one after each later negotiation.
                    if (renegotiation_requested_.exchange(false)) negotiation_needed = true;
                    logging::info(kLogTarget, "Track publishing completed");
                    // Negotiated is not connected: the tracks reach nobody
                    // until ICE and DTLS are through.
                    peer.await_connection();
                } else if constexpr (std::is_same_v<E, events::IceCandidate>) {
                    step = peer.on_ice_candidate(e.sdp_mline_index, std::move(e.candidate));
                }
            },
            *event);
        if (!step) return std::unexpected(step.error());
    }
    if (negotiation_needed) {
        if (peer.awaiting_ice_servers() || peer.is_negotiating() || !connection_ ||
            !socket::is_connected(*connection_)) {
            logging::debug(kLogTarget, "Already negotiating, adding offer to queue");
            // A flag rather than a list: however many requests arrive meanwhile, they become a
            // single new offer when the current negotiation finishes.
            renegotiation_requested_ = true;
        } else if (track_map_.active.empty() || !track_map_.published.empty()) {
            logging::debug(kLogTarget, "Delaying offer creation, waiting for tracks to be activated");
        } else {
            // Set before the deferred call, so that another pass of update() cannot start a second
            // offer while this one is being made.
            peer.set_negotiating(true);
            GstPromise* promise = promise_with(publisher_offer_created, {events_->downgrade()});
            // The call owns the promise reference and releases it through this lambda once it is
            // done, so the promise is not unreffed here.
            gst::call_async(webrtcbin_.get(), create_offer, new CreateOfferCall{promise}, [](gpointer d) {
                auto* call = static_cast<CreateOfferCall*>(d);
                gst_promise_unref(call->promise);
                delete call;
            });
        }
    }
    peer.restart_ice_if_needed(connection_);
    // Sent after the drain loop on purpose: queued inside it, the event would be consumed in the
    // same pass, whereas here it is handled by the next update().
    if (track_error) events_->send(events::NegotiationNeeded{});
    drain_bus(*pipeline_, {"WebRTC publisher error: ", "WebRTC publisher latency message: ",
                           "Failed to recalculate WebRTC publisher latency: ", kLogTarget});
    // A link that was negotiated but never came up produces no state change to react to, so the
    // deadline begun by await_connection is checked on each pass.
    if (peer.connection_overdue()) {
        give_up_link(create_generic_error(
            ErrorCode::Timeout,
            fmt::format("The media link did not connect within {} ms", peer_connection::kConnectTimeoutMs), peer.id()));
        return UpdateOutcome::Lost;
    }
    // A failed link is recorded with its tracks for whoever asks afterwards. A disconnected one
    // returns Lost as well, but without a failure record.
    if (state_change == PeerConnectionState::Failed)
        give_up_link(create_generic_error(ErrorCode::Disconnected, "The media link failed", peer.id()));
    if (state_change == PeerConnectionState::Disconnected || state_change == PeerConnectionState::Failed)
        return UpdateOutcome::Lost;
    if (state_change == PeerConnectionState::Connected) {
        logging::info(kLogTarget, "Media link connected, tracks published: {}", describe_tracks(link_tracks()));
        return UpdateOutcome::Connected;
    }
    return UpdateOutcome::Keep;
}

// Covers the three maps, so a report on a lost link also names tracks that were still waiting to
// be linked or to deliver media.
std::vector<LinkTrack> WebRTCPublisher::link_tracks() const {
    std::vector<LinkTrack> tracks;
    for (const auto* map : {&track_map_.active, &track_map_.published, &track_map_.pending})
        for (const auto& [key, track] : *map)
            tracks.push_back({track->id(), std::string(media_stream::to_string(key.kind)), track->stream_id()});
    return tracks;
}

void WebRTCPublisher::give_up_link(AppError error) {
    std::string client_id;
    {
        // The lock covers just the copy of the client id and is released before the failure record
        // is put together.
        std::shared_lock lock(state_->mutex);
        client_id = state_->state.local_client_id;
    }
    link_failure_ = LinkFailure{std::string(kName), std::move(client_id), link_tracks(), std::move(error)};
}

std::vector<MediaTrackKey> WebRTCPublisher::published_tracks() const {
    std::vector<MediaTrackKey> keys;
    // Without a connected link nothing reaches the peer, so the list is empty even if tracks are
    // active. Those in the published map are not reported either, since that map holds tracks
    // still waiting for media.
    if (peer_connection_->connection_state() != PeerConnectionState::Connected) return keys;
    for (const auto& [key, track] : track_map_.active) keys.push_back(key);
    return keys;
}

// Removes both the audio and the video track of a stream, at whatever stage they are. Erasing the
// entry destroys the track, and its destructor stops the bin and takes it out of the pipeline; an
// unknown id changes nothing.
void WebRTCPublisher::remove_stream(const std::string& stream_id) {
    for (auto* map : {&track_map_.active, &track_map_.published, &track_map_.pending})
        std::erase_if(*map, [&](const auto& entry) { return entry.second->stream_id() == stream_id; });
}

}  // namespace shared_lib::webrtc::publisher
