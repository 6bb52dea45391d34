/*
 * Receives the SFU's media through a webrtcbin and decodes each remote track into a sink named by
 * its channel id. GStreamer's callbacks post events, and update() handles them on the thread that
 * calls it. Offers are queued and taken one at a time: set as remote description, answered, then
 * the answer set locally. A new pad has its data dropped until route() matches it to a track
 * record; the track is pending until its decoder shows a pad, then active. Offers wait while a
 * track is pending, and update() has to be called regularly, as delayed offers and overdue links
 * are noticed only there.
 */
#include "shared_lib/webrtc/subscriber/subscriber.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/gst/latency_probe.hpp"
#include "shared_lib/gst/pad.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/webrtc/bus.hpp"
#include "shared_lib/webrtc/traits.hpp"
#include "webrtc/subscriber/stream_place.hpp"

namespace shared_lib::webrtc::subscriber {

using errors::application::create_generic_error;
using messages::JsepType;
using messages::OutgoingKind;
using messages::PeerConnectionState;
namespace pipe = gst::pipeline;

namespace {

media_stream::MediaStreamKind kind_from(GstWebRTCKind kind) {
    switch (kind) {
        case GST_WEBRTC_KIND_AUDIO: return media_stream::MediaStreamKind::Audio;
        case GST_WEBRTC_KIND_VIDEO: return media_stream::MediaStreamKind::Video;
        default: return media_stream::MediaStreamKind::None;
    }
}

// A video decoder starts only on a keyframe, and a sender makes one only
// now and then unless asked: a track joined midway would stay dark until the
// next. Until the decoder shows its first picture, each incoming packet may
// ask the sender (a PLI, through the RTP session) for one, once a second at
// most.
struct KeyframeRequest {
    static constexpr auto kInterval = std::chrono::seconds(1);
    // Written by decodebin's pad handler and read by the packet probe, which may run on different
    // threads, hence atomic.
    std::atomic<bool> decoding = false;
    std::chrono::steady_clock::time_point last_asked{};  // the streaming thread's only
};

// Runs for each buffer that enters a video track's decodebin. It removes itself on the first
// packet after decoding has begun, which also frees the share of the request held for it.
GstPadProbeReturn ask_for_keyframe(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto& request = **static_cast<std::shared_ptr<KeyframeRequest>*>(data);
    if (request.decoding) return GST_PAD_PROBE_REMOVE;
    const auto now = std::chrono::steady_clock::now();
    // The last request starts out at the clock's epoch, so the first packet normally asks at once.
    // After that, packets 0.2 s and 0.9 s later pass without asking, and one that comes 1.0 s
    // later asks again.
    if (now - request.last_asked < KeyframeRequest::kInterval) return GST_PAD_PROBE_OK;
    request.last_asked = now;
    logging::debug(kTrackLogTarget, "WebrtcRemoteSource: Requesting a keyframe");
    // Pushed from a sink pad, the event travels upstream, against the media, towards webrtcbin.
    // The push takes ownership of the event, so there is nothing to free here.
    gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
    return GST_PAD_PROBE_OK;
}

// What a decodebin's pad handler needs; owned by the signal connection.
struct DecodedPadContext {
    std::string channel_id;
    std::string track_id;
    // Used only to say which stream failed when the branch cannot be built.
    std::string stream_id;
    // Weak, so that an element which still holds its signal handler does not keep the subscriber's
    // event queue alive.
    events::WeakWebRTCMessageHandle events;
    std::shared_ptr<KeyframeRequest> keyframe;  // video only
};

// The branch goes into the track's own bin, next to its decodebin.
AppResult<std::vector<gst::GstRef<GstElement>>> build_decoded_branch(GstBin* track_bin, GstPad* pad,
                                                                     const DecodedPadContext& ctx, bool video) {
    // A decoded picture is shown as soon as it is decoded: the jitter
    // buffer before the decoder already waited what the peer's latency
    // allows for late packets, and its latency must not be spent again by
    // the sink holding each picture for its time on the clock. While the
    // consumer is busy, the picture waiting here gives way to the next one.
    auto queue = video ? gst::gst_element(gst::ElementSpec("queue")
                                              .property_from_str("leaky", "downstream")
                                              .property("max-size-buffers", gst::inter::kNewestOnly)
                                              .property("max-size-bytes", 0U)
                                              .property("max-size-time", std::uint64_t{0}))
                       : gst::gst_element(gst::ElementSpec("queue").property_from_str("leaky", "downstream"));
    if (!queue) return std::unexpected(queue.error());
    // The two kinds of track leave the pipeline by different sinks, but both are named by the
    // channel id. For audio, an interaudiosrc with the same channel picks the samples up on the
    // other side.
    auto sink = video
                    ? gst::gst_element(gst::ElementSpec(gst::inter::kSinkFactory)
                                           .property("producer-name", ctx.channel_id)
                                           .property("sync", false)
                                           .property("event-types",
                                                     gst::event_types_value({GST_EVENT_EOS, GST_EVENT_LATENCY,
                                                                             GST_EVENT_CAPS, GST_EVENT_STREAM_START})))
                    : gst::gst_element(gst::ElementSpec("interaudiosink").property("channel", ctx.channel_id));
    if (!sink) return std::unexpected(sink.error());
    auto queue_sink = gst::request_static_pad(queue->get(), "sink");
    if (!queue_sink) return std::unexpected(queue_sink.error());
    if (!gst_bin_add(track_bin, queue->get()) || !gst_bin_add(track_bin, sink->get()))
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to add elements to the track's bin"));
    // Both elements have to be in the bin before they are linked, since GStreamer links only
    // elements that share a parent.
    if (auto linked = gst::link_elements({queue->get(), sink->get()}); !linked) return std::unexpected(linked.error());
    if (auto linked = gst::link_pads(pad, queue_sink->get()); !linked) return std::unexpected(linked.error());
    // Only the new elements: the sink first, so that the queue never pushes
    // into an element that is not running yet.
    if (auto synced = gst::gst_sync_element_state(sink->get()); !synced) return std::unexpected(synced.error());
    if (auto synced = gst::gst_sync_element_state(queue->get()); !synced) return std::unexpected(synced.error());
    std::vector<gst::GstRef<GstElement>> out;
    out.push_back(std::move(*queue));
    out.push_back(std::move(*sink));
    return out;
}

// Runs on the thread where decodebin exposes the pad, not on the one that calls update(). It
// therefore leaves the track map alone and reports both success and failure as events.
void on_decoded_pad(GstElement* decodebin, GstPad* pad, gpointer data) {
    const auto& ctx = *static_cast<DecodedPadContext*>(data);
    logging::debug(kTrackLogTarget, "WebrtcRemoteSource: Pad added to decodebin for: {}", ctx.channel_id);
    GstCaps* caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    if (!structure) {
        if (caps) gst_caps_unref(caps);
        logging::warn(kTrackLogTarget, "WebrtcRemoteSource: Failed to get caps structure");
        return;
    }
    const std::string_view name = gst_structure_get_name(structure);
    // The kind is read from the media type's first five characters: "video/x-raw" gives "video"
    // and "audio/x-raw" gives "audio". A pad of another type is left unlinked.
    const std::string_view head = name.substr(0, 5);
    const bool video = head == "video";
    const bool audio = head == "audio";
    // The caps own the structure, so they are released only after both flags have been worked out
    // from its name.
    gst_caps_unref(caps);
    if (!video && !audio) return;
    // The decoder only exposes its pad once it has decoded a picture.
    if (video && ctx.keyframe) ctx.keyframe->decoding = true;
    if (video) gst::trace_pad(pad, debug::latency_trace::Stage::Decoded, ctx.channel_id);
    // gst_element_get_parent() returns a reference of its own, so it is adopted and let go at the
    // end of the handler. Without a parent there is no bin to build in, and that takes the same
    // path as a failed build.
    auto track_bin = gst::GstRef<GstElement>::adopt(GST_ELEMENT(gst_element_get_parent(decodebin)));
    auto branch = track_bin ? build_decoded_branch(GST_BIN(track_bin.get()), pad, ctx, video)
                            : std::unexpected(create_generic_error(ErrorCode::Error, "Decodebin is outside its track"));
    if (!branch) {
        logging::error(kTrackLogTarget, "WebrtcRemoteSource: Failed to create {} track: {}", video ? "video" : "audio",
                       branch.error().debug_form().compact());
        ctx.events.send(events::Error{events::TrackCreationError{ctx.stream_id}});
        return;
    }
    // This event moves the track from pending to active in handle_event(), which in turn lets a
    // waiting offer be taken up.
    ctx.events.send(events::RemoteTrackElements{ctx.track_id, std::move(*branch)});
}

// Builds the track's decoding branch on a webrtcbin source pad.
AppResult<std::shared_ptr<WebRTCRemoteTrack>> build_remote_track(const pipe::WeakGstreamerPipeline& pipeline,
                                                                 const events::WeakWebRTCMessageHandle& events,
                                                                 GstPad* pad, const messages::TrackState& track,
                                                                 media_stream::MediaStreamKind kind) {
    // The same id goes to the decoder's context, which names the sink with it, and to the track
    // object, so a reader who asks the track for its channel finds the right sink.
    const auto channel = channel_id(kind, track.publisher_client_id, track.stream_id);
    // Each track decodes in a bin of its own that settles its own state.
    // A decodebin or sink joining a running pipeline waits for its
    // first data (a decoder: its first picture) before it counts as
    // paused; told to its parent, that would take the whole pipeline,
    // webrtcbin with it, back to paused until then, and webrtcbin, paused,
    // stops passing the packets the decoder waits for.
    auto track_bin = gst::gst_element(gst::ElementSpec("bin").property("async-handling", true));
    if (!track_bin) return std::unexpected(track_bin.error());
    auto decodebin = gst::gst_element(gst::ElementSpec("decodebin"));
    if (!decodebin) return std::unexpected(decodebin.error());
    // Null for audio, which both the pad handler and the probe setup below test for. It is shared
    // because the handler sets the flag that the probe reads, and either of them may be freed
    // first.
    auto keyframe = kind == media_stream::MediaStreamKind::Video ? std::make_shared<KeyframeRequest>() : nullptr;
    // Connected before the bin is started, so that no decoded pad can appear unnoticed. The
    // closure owns the context and deletes it when the handler goes away.
    g_signal_connect_data(
        decodebin->get(), "pad-added", G_CALLBACK(on_decoded_pad),
        new DecodedPadContext{channel, track.id, track.stream_id, events, keyframe},
        [](gpointer d, GClosure*) { delete static_cast<DecodedPadContext*>(d); }, GConnectFlags(0));
    if (!gst_bin_add(GST_BIN(track_bin->get()), decodebin->get()))
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to add decodebin to the track's bin"));
    auto sink = gst::request_static_pad(decodebin->get(), "sink");
    if (!sink) return std::unexpected(sink.error());
    if (kind == media_stream::MediaStreamKind::Video) {
        gst::trace_rtp_pad(sink->get(), debug::latency_trace::Stage::Received, channel, traits::kVideoPayloadType);
        gst::trace_depayloaders(decodebin->get(), channel);
    }
    // On decodebin's sink pad the probe sees packets before they are decoded, so it works while
    // there is no picture yet. It gets a share of its own on the heap, deleted when the probe is
    // removed.
    if (keyframe)
        gst_pad_add_probe(sink->get(), GST_PAD_PROBE_TYPE_BUFFER, ask_for_keyframe,
                          new std::shared_ptr<KeyframeRequest>(keyframe),
                          [](gpointer d) { delete static_cast<std::shared_ptr<KeyframeRequest>*>(d); });
    // The ghost pad lets webrtcbin's pad, which is outside the bin, reach the decodebin inside it.
    // Both the link below and teardown() look it up by the name "sink".
    if (auto ghost = gst::add_ghost_pad_to_bin(GST_BIN(track_bin->get()), sink->get(), GST_PAD_SINK); !ghost)
        return std::unexpected(ghost.error());
    GstElement* one[] = {track_bin->get()};
    if (auto added = pipeline.add_elements(one); !added) return std::unexpected(added.error());
    // The bin is told to follow the pipeline's state before it is linked, and route() lifts the
    // pad's drop probe only after this function has returned. Packets thus do not meet a decoder
    // that nobody has started.
    if (auto synced = gst::gst_sync_element_state(track_bin->get()); !synced) return std::unexpected(synced.error());
    auto bin_sink = gst::request_static_pad(track_bin->get(), "sink");
    if (!bin_sink) return std::unexpected(bin_sink.error());
    if (auto linked = gst::link_pads(pad, bin_sink->get()); !linked) return std::unexpected(linked.error());
    return std::make_shared<WebRTCRemoteTrack>(track.id, channel, track.publisher_client_id, track.stream_id,
                                               track.subscriber_mid, gst::GstRef<GstPad>::borrow(pad), pipeline,
                                               std::move(*track_bin), kind);
}

// A buffer dropped by a probe still counts as delivered to whoever pushed it, so the streaming
// thread carries on as if the pad were linked.
GstPadProbeReturn drop_data(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// A new source pad goes to the loop, which places it. Until it is linked
// its packets are dropped: pushed into nothing, they would stop the
// transport's streaming thread (not linked), and every track with it.
void on_webrtc_pad(GstElement*, GstPad* pad, gpointer data) {
    const auto& sender = *static_cast<events::WeakWebRTCMessageHandle*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
        logging::error(kLogTarget, "WebrtcRemoteSource: Pad is not a source pad");
        return;
    }
    // Only buffers are dropped. Events still pass, and sticky ones such as caps stay on the pad,
    // where pad_ssrc() can read them and a later link passes them on.
    const gulong drop = gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop_data, nullptr, nullptr);
    // The probe's id travels with the pad, because route() needs it to remove exactly this probe
    // once the track is linked.
    sender.send(events::RemotePadAdded{gst::GstRef<GstPad>::borrow(pad), drop});
}

// This side only answers offers, so the signal starts nothing and is merely logged.
void on_negotiation_needed(GstElement*, gpointer) {
    logging::info(kLogTarget, "Negotiation needed signal received, waiting for an external offer...");
}

// Promise callbacks: each owns its context.
struct PromiseContext {
    events::WeakWebRTCMessageHandle events;
    GstElement* webrtcbin = nullptr;  // weak: only for create-answer's element
    messages::Jsep jsep;              // set-local-description's answer
};

// Meant for a promise that has already settled, as it has inside a change callback, where the wait
// returns at once. The callers here have ruled out a reply first, so the default text is not what
// they log.
std::string promise_error(GstPromise* promise) {
    switch (gst_promise_wait(promise)) {
        case GST_PROMISE_RESULT_INTERRUPTED: return "Interrupted";
        case GST_PROMISE_RESULT_EXPIRED: return "Expired";
        case GST_PROMISE_RESULT_PENDING: return "Other(Pending)";
        default: return "Other(Replied)";
    }
}

// On success the loop gets the event that makes it retry waiting pads and ask webrtcbin for the
// answer. Neither is done here, since this callback does not run on the loop's thread.
void on_remote_description_set(GstPromise* promise, gpointer data) {
    auto* ctx = static_cast<PromiseContext*>(data);
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
        ctx->events.send(events::RemoteDescriptionSet{});
    else
        logging::error(kLogTarget, "Failed to set remote description: {}", promise_error(promise));
}

void on_answer_created(GstPromise* promise, gpointer data) {
    auto* ctx = static_cast<PromiseContext*>(data);
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        logging::error(kLogTarget, "Failed to create answer: {}", promise_error(promise));
        return;
    }
    // The reply still belongs to the promise, so the session is built from it here and the event
    // carries the session instead of the reply.
    auto session = peer_connection::WebRTCSession::try_from(gst_promise_get_reply(promise));
    if (!session) {
        logging::error(kLogTarget, "Failed to create WebRTC session: {}", session.error().debug_form().compact());
        return;
    }
    if (session->sdp_type != JsepType::Answer) {
        auto error = create_generic_error(ErrorCode::Error, "Session type is not answer");
        logging::error(kLogTarget, "Failed to assert offer: {}", error.debug_form().compact());
        return;
    }
    ctx->events.send(events::AnswerCreated{std::make_shared<peer_connection::WebRTCSession>(std::move(*session))});
}

// The context brings along the answer that was applied, because the promise's reply does not
// contain it.
void on_local_description_set(GstPromise* promise, gpointer data) {
    auto* ctx = static_cast<PromiseContext*>(data);
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        logging::info(kLogTarget, "Local description completed successfully");
        ctx->events.send(events::LocalDescriptionSet{ctx->jsep});
    }
}

// The promise owns the context and deletes it when it is freed itself, so the callbacks must not.
// The caller gets a reference to the promise and has to release it or pass it on.
GstPromise* promise_with(GstPromiseChangeFunc func, PromiseContext ctx) {
    return gst_promise_new_with_change_func(func, new PromiseContext(std::move(ctx)),
                                            [](gpointer d) { delete static_cast<PromiseContext*>(d); });
}

// The element call that applies the SFU's offer on webrtcbin's own thread.
struct RemoteDescriptionCall {
    // GLib keeps track of a weak reference by its address. It must therefore be initialised where
    // the struct finally lives and cleared before that memory is freed, and the struct must not be
    // copied in between.
    GWeakRef webrtcbin;
    // A copy of its own, since the call may run after the caller's parsed description has gone.
    GstWebRTCSessionDescription* description;
    GstPromise* promise;
};

void set_remote_description(GstElement*, gpointer data) {
    auto* call = static_cast<RemoteDescriptionCall*>(data);
    // g_weak_ref_get() gives a strong reference, or null if the element has been destroyed. That
    // reference keeps webrtcbin alive during the signal and is released right after it.
    if (auto* webrtcbin = static_cast<GstElement*>(g_weak_ref_get(&call->webrtcbin))) {
        g_signal_emit_by_name(webrtcbin, "set-remote-description", call->description, call->promise);
        gst_object_unref(webrtcbin);
    } else {
        logging::error(kLogTarget, "Webrtc bin is None");
    }
}

// Releases everything the call owns, so whoever allocates one must not free its parts separately.
void free_remote_description_call(gpointer data) {
    auto* call = static_cast<RemoteDescriptionCall*>(data);
    g_weak_ref_clear(&call->webrtcbin);
    gst_webrtc_session_description_free(call->description);
    gst_promise_unref(call->promise);
    delete call;
}

struct CreateAnswerCall {
    GstPromise* promise;
};

void create_answer(GstElement* webrtcbin, gpointer data) {
    auto* call = static_cast<CreateAnswerCall*>(data);
    g_signal_emit_by_name(webrtcbin, "create-answer", nullptr, call->promise);
}

}  // namespace

WebRTCRemoteTrack::WebRTCRemoteTrack(std::string id, std::string channel_id, std::string publisher_client_id,
                                     std::string stream_id, std::optional<std::string> subscriber_mid,
                                     gst::GstRef<GstPad> src_pad, pipe::WeakGstreamerPipeline pipeline,
                                     gst::GstRef<GstElement> bin, media_stream::MediaStreamKind kind)
    : id_(std::move(id)),
      channel_id_(std::move(channel_id)),
      publisher_client_id_(std::move(publisher_client_id)),
      stream_id_(std::move(stream_id)),
      subscriber_mid_(std::move(subscriber_mid)),
      src_pad_(std::move(src_pad)),
      pipeline_(std::move(pipeline)),
      bin_(std::move(bin)),
      kind_(kind) {}

// Letting go of the last reference to a track is what takes it out of the pipeline. A destructor
// cannot return an error, so a failed teardown is only logged.
WebRTCRemoteTrack::~WebRTCRemoteTrack() {
    logging::debug(kTrackLogTarget, "WebrtcRemoteSource: Dropping track with id: {}", id_);
    if (auto done = teardown(); !done)
        logging::error(kTrackLogTarget, "WebrtcRemoteSource: Failed to deactivate track: {}",
                       done.error().debug_form().compact());
}

// The order matters: silence the source pad, unlink it, stop the bin, then remove it. The
// webrtcbin pad itself stays, since it belongs to webrtcbin.
AppResult<void> WebRTCRemoteTrack::teardown() {
    auto handled = [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_HANDLED; };
    // Data going down and, with the second probe, events coming up are caught before the unlink.
    // Packets pushed into a pad without a peer would return a not-linked error and stop the
    // streaming thread that the other tracks share. Nothing here removes the probes again, so the
    // pad stays silent afterwards.
    gst_pad_add_probe(src_pad_.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM),
                      handled, nullptr, nullptr);
    gst_pad_add_probe(src_pad_.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_EVENT_UPSTREAM),
                      handled, nullptr, nullptr);
    GstPad* sink = gst_element_get_static_pad(bin_.get(), "sink");
    const bool unlinked = sink && gst_pad_unlink(src_pad_.get(), sink);
    if (sink) gst_object_unref(sink);
    if (!unlinked)
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "WebrtcRemoteSource: Failed to unlink src pad from decode bin"));
    // The bin stops its sinks before what feeds them: a sink that waits to
    // preroll holds its queue's thread, which the queue's own stop would
    // wait for.
    if (auto stopped = gst::set_gst_element_state(bin_.get(), GST_STATE_NULL); !stopped) return stopped;
    // Only a stopped bin is taken out: GStreamer requires an element to be in the NULL state
    // before its last reference goes.
    return pipeline_.remove_element(bin_.get());
}

TrackMap::~TrackMap() {
    active.clear();
    pending.clear();
    logging::debug("shared_lib::webrtc::subscriber::track_map", "TrackMap dropped, all tracks cleared");
}

// A track with this id may be in either map, depending on whether its decoder has shown a pad yet,
// so both are cleared.
void TrackMap::remove(const std::string& id) {
    active.erase(id);
    pending.erase(id);
}

// An error at any step returns before the subscriber is handed out, and the unique_ptr then
// destroys whatever had been built.
AppResult<std::unique_ptr<WebRTCSubscriber>> WebRTCSubscriber::create(socket::SfuConnection connection,
                                                                      types::SharedState state,
                                                                      std::string peer_connection_id,
                                                                      const SubscriberOptions& options) {
    if (!connection)
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Cannot create WebRTC subscriber: SFU socket is not available"));
    auto built = traits::init_peer(std::string(kName), kLatencyMs, state, std::move(peer_connection_id), connection,
                                   options.stun_host, options.clock);
    if (!built) return std::unexpected(built.error());
    std::unique_ptr<WebRTCSubscriber> subscriber(new WebRTCSubscriber(std::move(built->parts.pipeline),
                                                                      std::move(built->parts.webrtcbin), connection,
                                                                      state, std::move(built->peer)));
    GstElement* webrtcbin = subscriber->webrtcbin_.get();
    auto weak = subscriber->events_->downgrade();
    traits::connect_common_listeners(webrtcbin, std::string(kName), weak);
    g_signal_connect(webrtcbin, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), nullptr);
    gst::trace_transport(webrtcbin, std::string(kName), traits::kVideoPayloadType);
    // The handler gets its own heap copy of the weak handle, deleted along with the closure, so it
    // does not depend on the local one.
    g_signal_connect_data(
        webrtcbin, "pad-added", G_CALLBACK(on_webrtc_pad), new events::WeakWebRTCMessageHandle(weak),
        [](gpointer d, GClosure*) { delete static_cast<events::WeakWebRTCMessageHandle*>(d); }, GConnectFlags(0));
    // Playing comes last, after the listeners are connected, so that signals raised during startup
    // already find their handlers.
    if (auto playing = subscriber->pipeline_->set_state(pipe::PipelineState::Playing); !playing)
        return std::unexpected(playing.error());
    logging::info(kLogTarget, "WebRTC subscriber pipeline created");
    return subscriber;
}

WebRTCSubscriber::WebRTCSubscriber(std::shared_ptr<pipe::GstreamerPipeline> pipeline, gst::GstRef<GstElement> webrtcbin,
                                   socket::SfuConnection connection, types::SharedState state,
                                   std::unique_ptr<peer_connection::PeerConnection> peer)
    : pipeline_(std::move(pipeline)),
      webrtcbin_(std::move(webrtcbin)),
      connection_(std::move(connection)),
      state_(std::move(state)),
      peer_connection_(std::move(peer)),
      events_(std::make_unique<events::WebRTCMessageHandle>(std::string(kName))) {}

WebRTCSubscriber::~WebRTCSubscriber() = default;

// Only queues the offer; start_negotiation() takes it during a later update(). Offers are used in
// the order they came, and one that arrives during a negotiation waits for its turn.
void WebRTCSubscriber::on_offer(messages::JsepMessage offer) {
    pending_offers_.push_back(std::move(offer));
    events_->send(events::NegotiationNeeded{});
}

// Handles one event and leaves its results in the three references, which update() evaluates after
// the whole batch. Actions that depend on the final state of the link thus happen once per update
// and not once per event.
void WebRTCSubscriber::handle_event(events::WebRTCEvent event, bool& negotiation_needed,
                                    std::optional<PeerConnectionState>& state_change, AppResult<void>& failure) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::AnswerCreated>) {
                logging::debug(kLogTarget, "Answer created, sending to SFU");
                // The session is stored and the answer sent before the local description is
                // applied. The negotiating flag stays set until LocalDescriptionSet arrives, so no
                // other offer is started in between.
                peer_connection_->session() = *e.session;
                socket::send(*connection_,
                             messages::outgoing<OutgoingKind::Answer>({e.session->jsep(), peer_connection_->id()}));
                GstWebRTCSessionDescription* description = e.session->copy_description();
                GstPromise* promise =
                    promise_with(on_local_description_set, {events_->downgrade(), nullptr, e.session->jsep()});
                g_signal_emit_by_name(webrtcbin_.get(), "set-local-description", description, promise);
                // webrtcbin takes what it needs during the signal, so this function gives up its
                // own reference to the promise and its copy of the description.
                gst_promise_unref(promise);
                gst_webrtc_session_description_free(description);
            } else if constexpr (std::is_same_v<E, events::ConnectionStateChanged>) {
                // A later change in the same batch overwrites this one, so update() acts on the
                // last: after Disconnected and then Connected, it sees only Connected.
                state_change = peer_connection_->update_connection_status(e.state);
            } else if constexpr (std::is_same_v<E, events::Error>) {
                logging::error(kLogTarget, "Error event received for id: {}", events::debug_text(e.error));
            } else if constexpr (std::is_same_v<E, events::LocalDescriptionSet>) {
                logging::debug(kLogTarget, "Local description set");
                peer_connection_->set_negotiating(false);
                // Answered is not connected: nothing arrives until ICE and
                // DTLS are through.
                peer_connection_->await_connection();
                if (!pending_offers_.empty()) events_->send(events::NegotiationNeeded{});
            } else if constexpr (std::is_same_v<E, events::NegotiationNeeded>) {
                negotiation_needed = true;
            } else if constexpr (std::is_same_v<E, events::RemoteDescriptionSet>) {
                // The new description may name the streams of pads that
                // came before it.
                route_waiting_pads();
                logging::debug(kLogTarget, "Remote description set, creating answer");
                GstPromise* promise = promise_with(on_answer_created, {events_->downgrade()});
                // The call struct takes over the reference to the promise, so it is released in
                // the cleanup function and not here.
                gst::call_async(webrtcbin_.get(), create_answer, new CreateAnswerCall{promise}, [](gpointer d) {
                    auto* call = static_cast<CreateAnswerCall*>(d);
                    gst_promise_unref(call->promise);
                    delete call;
                });
            } else if constexpr (std::is_same_v<E, events::RemoteTrackAdded>) {
                // A track that is announced again replaces the old one. The old entry is dropped
                // first, from whichever map holds it, before the new one starts out as pending.
                track_map_.remove(e.track->id());
                track_map_.pending[e.track->id()] = std::move(e.track);
            } else if constexpr (std::is_same_v<E, events::RemotePadAdded>) {
                // The new pad joins the list before routing, so it is tried at once, and pads that
                // came earlier get another try along with it.
                waiting_pads_.push_back({std::move(e.pad), e.drop_probe});
                route_waiting_pads();
            } else if constexpr (std::is_same_v<E, events::RemoteTrackElements>) {
                auto found = track_map_.pending.find(e.track_id);
                // A track dropped meanwhile took its bin, with these in it,
                // out of the pipeline.
                if (found == track_map_.pending.end()) return;
                // Taken out of pending before it is stored as active, so the track is in one map
                // at a time. An empty pending map is one of the conditions for taking the next
                // offer.
                auto track = std::move(found->second);
                track_map_.pending.erase(found);
                track->set_elements(std::move(e.elements));
                track_map_.active[e.track_id] = std::move(track);
            } else if constexpr (std::is_same_v<E, events::IceCandidate>) {
                if (failure) failure = peer_connection_->on_ice_candidate(e.sdp_mline_index, std::move(e.candidate));
            }
        },
        event);
}

// Returns true when the pad is done with, either because its track was built or because it cannot
// be used, and false to keep it waiting for another try. A pad that is given up keeps its drop
// probe, so its packets go on being discarded without stopping the transport.
bool WebRTCSubscriber::route(WaitingPad& waiting) {
    GstPad* pad = waiting.pad.get();
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (!transceiver) {
        logging::error(kLogTarget, "WebrtcRemoteSource: Transceiver has no mid");
        return true;
    }
    // g_object_get() hands out a new reference to an object, so it is adopted here and released on
    // every return below.
    auto release = gst::GstRef<GstWebRTCRTPTransceiver>::adopt(transceiver);
    gchar* mid_text = nullptr;
    GstWebRTCKind gst_kind = GST_WEBRTC_KIND_UNKNOWN;
    GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(transceiver, "mid", &mid_text, "kind", &gst_kind, "direction", &direction, nullptr);
    const std::optional<std::string> transceiver_mid = mid_text ? std::optional<std::string>(mid_text) : std::nullopt;
    g_free(mid_text);

    // What the SFU's description says of the pad's stream comes first: the
    // transceiver webrtcbin gave the pad only stands when the description
    // announces no ssrc at all.
    Placement placement;
    const auto ssrc = pad_ssrc(pad);
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtcbin_.get(), "remote-description", &description, nullptr);
    // Without a description or a known ssrc the placement stays empty and announces nothing, which
    // leads to the transceiver's mid below.
    if (description && ssrc) placement = place_stream(*description->sdp, *ssrc);
    if (description) gst_webrtc_session_description_free(description);
    std::optional<StreamPlace> place = placement.place;
    // There are three outcomes. If the description names the pad's ssrc, its m-line wins; if it
    // names no ssrc at all, the transceiver's mid is used. If it announces 111 and 222 but the pad
    // carries 333, the place stays empty and the pad waits for a later description.
    if (!place && !placement.announces_ssrcs && transceiver_mid)
        place = StreamPlace{*transceiver_mid, kind_from(gst_kind)};
    if (!place) {
        if (!placement.announces_ssrcs) {
            logging::error(kLogTarget, "WebrtcRemoteSource: Transceiver has no mid");
            return true;
        }
        // A waiting pad comes through here on each retry; the exchanged flag makes sure that it is
        // logged only once.
        if (!std::exchange(waiting.stream_unknown_logged, true))
            logging::debug(kLogTarget, "WebrtcRemoteSource: No description names the stream of ssrc {} yet, waiting",
                           ssrc ? std::to_string(*ssrc) : std::string("(unknown)"));
        return false;
    }
    if (!std::exchange(waiting.placed_logged, true)) {
        gchar* pad_name = gst_pad_get_name(pad);
        logging::debug(kLogTarget,
                       "WebrtcRemoteSource: Pad added to webrtcbin for mid: {}. Begin constructing new track. {}",
                       place->mid, debug::quote(pad_name ? pad_name : ""));
        g_free(pad_name);
        if (transceiver_mid != place->mid)
            logging::debug(kLogTarget, "WebrtcRemoteSource: webrtcbin gave the pad the transceiver of mid {}",
                           transceiver_mid.value_or("(none)"));
    }
    if (direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY) {
        logging::error(kLogTarget, "WebrtcRemoteSource: Transceiver is sendonly");
        return true;
    }
    // The values are given as text, which GStreamer converts to the type of each property.
    gst_util_set_object_arg(G_OBJECT(transceiver), "fec-type", "1");
    gst_util_set_object_arg(G_OBJECT(transceiver), "do-nack", "1");

    std::optional<messages::TrackState> track;
    {
        // The lock covers only the search, and the record is copied out. Building the branch below
        // changes the pipeline and would otherwise keep writers of the shared state waiting all
        // that time.
        std::shared_lock lock(state_->mutex);
        for (const auto& [id, t] : state_->state.tracks)
            if (t.subscriber_mid && *t.subscriber_mid == place->mid) {
                track = t;
                break;
            }
    }
    if (!track) {
        // The track's record may come after its stream: the pad waits.
        if (!std::exchange(waiting.track_unknown_logged, true))
            logging::error(kLogTarget, "WebrtcRemoteSource: Failed to find track by mid");
        return false;
    }
    auto remote =
        build_remote_track(pipe::WeakGstreamerPipeline(*pipeline_), events_->downgrade(), pad, *track, place->kind);
    if (!remote) {
        logging::error(kLogTarget, "Failed to create remote source: {}", remote.error().debug_form().compact());
        return true;
    }
    // By now the pad is linked to the track's bin, so packets may flow. Lifting the probe any
    // earlier would push them into an unlinked pad.
    gst_pad_remove_probe(pad, waiting.drop_probe);
    events_->send(events::RemoteTrackAdded{std::move(*remote)});
    return true;
}

// Gives each waiting pad one try and removes those that are done with. It runs when a pad arrives
// and when a remote description has been set, so a pad that waits for its track record is looked
// at again on those occasions.
void WebRTCSubscriber::route_waiting_pads() {
    std::erase_if(waiting_pads_, [this](WaitingPad& waiting) { return route(waiting); });
}

void WebRTCSubscriber::update_ice_servers() {
    std::shared_lock lock(state_->mutex);
    peer_connection_->update_ice_servers(state_->state, peer_connection::turn_adder(webrtcbin_.get()));
}

// Takes at most one offer per call. The flag only decides whether a delay is logged: update()
// calls this each time it gets this far, and the log would otherwise repeat the delay on every
// round.
AppResult<void> WebRTCSubscriber::start_negotiation(bool asked) {
    auto& peer = *peer_connection_;
    if (pending_offers_.empty()) return {};
    // Any one of these holds the offer back in the queue: ICE servers not there yet, a negotiation
    // under way, no connection to send the answer on, or a track whose decoder has not shown a
    // pad.
    if (peer.awaiting_ice_servers() || peer.is_negotiating() || !socket::is_connected(*peer.socket()) ||
        !track_map_.pending.empty()) {
        if (asked) logging::debug(kLogTarget, "Delaying negotiation due to ICE server update or pending tracks");
        return {};
    }
    // The offer leaves the queue before it is checked, so one that is of the wrong type or cannot
    // be parsed is not tried again and does not block those behind it.
    auto offer = std::move(pending_offers_.front());
    pending_offers_.pop_front();
    if (offer.jsep.type != JsepType::Offer) {
        logging::warn(kLogTarget, "Received non-offer JSEP, ignoring");
        return {};
    }
    // Set before anything asynchronous starts and cleared when the local description is in place,
    // so two offers cannot overlap.
    peer.set_negotiating(true);
    logging::info(kLogTarget, "Received external offer, starting negotiations");
    // The offer says which peer connection it belongs to. The answer and a later reattachment
    // request both use this id.
    peer.set_id(offer.peer_connection_id);
    auto description = peer_connection::parse_description(JsepType::Offer, offer.jsep.sdp);
    if (!description) {
        // Nothing will answer this offer: let the next one be taken.
        peer.set_negotiating(false);
        return std::unexpected(description.error());
    }
    auto* call = new RemoteDescriptionCall{{},
                                           gst_webrtc_session_description_copy(description->get()),
                                           promise_with(on_remote_description_set, {events_->downgrade()})};
    // Done only now that the call has its final address on the heap.
    g_weak_ref_init(&call->webrtcbin, webrtcbin_.get());
    gst::call_async(webrtcbin_.get(), set_remote_description, call, free_remote_description_call);
    return {};
}

// Meant to be called regularly: it drains the events, then takes up an offer if it can, reads the
// bus and finally judges the link. An error from the events or from the negotiation returns early
// and leaves the later steps to the next call.
AppResult<void> WebRTCSubscriber::update(reattachment_counter::SubscriberReattachmentCounter& counter) {
    bool negotiation_needed = false;
    std::optional<PeerConnectionState> state_change;
    AppResult<void> failure;
    // The result tests true while there is no error. The first failure ends the loop, and events
    // still in the queue are handled by the next update().
    while (failure) {
        auto event = events_->try_recv();
        if (!event) break;
        handle_event(std::move(*event), negotiation_needed, state_change, failure);
    }
    if (!failure) return failure;
    peer_connection_->restart_ice_if_needed(connection_);
    // A delayed offer is taken up as soon as nothing holds it back: no
    // further event would ask again.
    if (auto started = start_negotiation(negotiation_needed); !started) return started;
    drain_bus(*pipeline_, {"WebRTC subscriber error: ", "WebRTC subscriber latency updated: ",
                           "Failed to recalculate WebRTC subscriber latency: ", kLogTarget});
    // A link that never came up is retried as a lost one is: the SFU is
    // asked to attach the subscriber again.
    if (peer_connection_->connection_overdue()) {
        give_up_link(create_generic_error(
            ErrorCode::Timeout,
            fmt::format("The media link did not connect within {} ms", peer_connection::kConnectTimeoutMs),
            peer_connection_->id()));
        counter.schedule_reattachment(peer_connection_->id());
    } else if (state_change == PeerConnectionState::Connected) {
        // The link is up, so any pending countdown is dropped and the next loss starts again from
        // a count of zero.
        counter.reset();
    } else if (state_change == PeerConnectionState::Disconnected || state_change == PeerConnectionState::Failed) {
        // A disconnected link may still recover by itself, so it only schedules a reattachment. A
        // failed one is also reported through give_up_link().
        if (state_change == PeerConnectionState::Failed)
            give_up_link(
                create_generic_error(ErrorCode::Disconnected, "The media link failed", peer_connection_->id()));
        counter.schedule_reattachment(peer_connection_->id());
    }
    return {};
}

// Records one failure per publishing participant: if one has an audio and a video track and
// another only audio, that makes two entries, with two tracks and one.
void WebRTCSubscriber::give_up_link(const AppError& error) {
    std::map<std::string, std::vector<LinkTrack>> by_participant;
    {
        // The lock is held only while the tracks are collected; the failures are put together from
        // the copies after it is released.
        std::shared_lock lock(state_->mutex);
        // Only tracks with a subscriber mid count, as those are the ones that route() can match to
        // this link. The local client's own tracks are left out.
        for (const auto& [id, track] : state_->state.tracks)
            if (track.subscriber_mid && track.publisher_client_id != state_->state.local_client_id)
                by_participant[track.publisher_client_id].push_back({id, track.kind, track.stream_id});
    }
    // Indexing the map creates an entry with no tracks under an empty name, so a link that fails
    // before it carries a track is still reported once.
    if (by_participant.empty()) by_participant[""];
    for (auto& [participant, tracks] : by_participant)
        link_failures_.push_back({std::string(kName), participant, std::move(tracks), error});
}

}  // namespace shared_lib::webrtc::subscriber
