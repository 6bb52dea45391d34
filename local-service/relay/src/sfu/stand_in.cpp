#include "local_service/sfu/stand_in.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "local_service/loopback/ws_stand_in.hpp"
#include "shared_lib/gst/latency_probe.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/utils/rand.hpp"
#include "shared_lib/webrtc/messages/messages.hpp"
#include "shared_lib/webrtc/traits.hpp"

namespace local_service::sfu {

namespace msg = shared_lib::webrtc::messages;
using namespace std::chrono_literals;

namespace {

// The RTP payload type of the participants' video tracks (as they publish
// them and as the relay offers them on).
using shared_lib::webrtc::traits::kVideoPayloadType;
constexpr const char* kTraceTrack = "relay";

// An SFU passes each packet on as it comes: the participants' own jitter
// buffers wait for one that is late or lost, each as long as its peer
// allows. One here as well (webrtcbin's default, 200 ms) would add its
// own wait to theirs: every gap in a forwarded stream would hold the
// packets behind it for up to that long before any participant saw them.
constexpr guint kForwardingLatencyMs = 0;

GstElement* make_webrtcbin(GstElement* pipeline) {
    GstElement* bin = gst_element_factory_make("webrtcbin", nullptr);
    gst_util_set_object_arg(G_OBJECT(bin), "bundle-policy", "max-bundle");
    g_object_set(bin, "latency", kForwardingLatencyMs, nullptr);
    shared_lib::webrtc::traits::gather_on_host_addresses(bin);
    shared_lib::gst::trace_transport(bin, kTraceTrack, kVideoPayloadType);
    gst_bin_add(GST_BIN(pipeline), bin);
    return bin;
}

// Waits until the element's ICE gathering is complete.
void wait_gathered(GstElement* webrtcbin) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable changed;
    };
    auto waiter = std::make_shared<Waiter>();
    const gulong handler = g_signal_connect_data(
        webrtcbin, "notify::ice-gathering-state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
            auto& w = **static_cast<std::shared_ptr<Waiter>*>(data);
            std::lock_guard lock(w.mutex);
            w.changed.notify_all();
        }),
        new std::shared_ptr<Waiter>(waiter),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Waiter>*>(data); }, GConnectFlags{});
    auto complete = [&] {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtcbin, "ice-gathering-state", &state, nullptr);
        return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
    };
    {
        std::unique_lock lock(waiter->mutex);
        waiter->changed.wait_for(lock, 10s, complete);
    }
    g_signal_handler_disconnect(webrtcbin, handler);
}

// Waits until `pad` has received `wanted` as its caps (null: any caps) and
// returns them (a reference; null when none came within `limit`). A branch
// sends its caps with its first buffer; an offer made before that would not
// announce the stream's ssrc, and a receiving webrtcbin could not tell that
// stream's m-line.
GstCaps* await_caps(GstPad* pad, GstCaps* wanted, std::chrono::milliseconds limit) {
    struct Waiter {
        GstCaps* wanted;
        std::mutex mutex;
        std::condition_variable changed;
        GstCaps* seen = nullptr;
        bool take(GstCaps* caps) {
            if (seen || !caps || (wanted && !gst_caps_is_equal(caps, wanted))) return false;
            seen = gst_caps_ref(caps);
            return true;
        }
    };
    auto waiter = std::make_shared<Waiter>();
    waiter->wanted = wanted;
    const gulong probe = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
            auto& w = **static_cast<std::shared_ptr<Waiter>*>(data);
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            std::lock_guard lock(w.mutex);
            if (w.take(caps)) w.changed.notify_all();
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Waiter>(waiter), [](gpointer data) { delete static_cast<std::shared_ptr<Waiter>*>(data); });
    {
        std::unique_lock lock(waiter->mutex);
        GstCaps* current = gst_pad_get_current_caps(pad);
        waiter->take(current);
        if (current) gst_caps_unref(current);
        waiter->changed.wait_for(lock, limit, [&] { return waiter->seen != nullptr; });
    }
    gst_pad_remove_probe(pad, probe);
    std::lock_guard lock(waiter->mutex);
    return std::exchange(waiter->seen, nullptr);
}

std::string local_sdp(GstElement* webrtcbin) {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtcbin, "local-description", &description, nullptr);
    if (!description) return {};
    gchar* text = gst_sdp_message_as_text(description->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(description);
    return out;
}

GstWebRTCSessionDescription* description_of(GstWebRTCSDPType type, const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    return gst_webrtc_session_description_new(type, message);
}

// Emits a promise-taking action and waits for its reply (null when none).
const GstStructure* emit_and_wait(GstElement* webrtcbin, const char* signal, GstWebRTCSessionDescription* description,
                                  GstPromise*& promise) {
    promise = gst_promise_new();
    if (description)
        g_signal_emit_by_name(webrtcbin, signal, description, promise);
    else
        g_signal_emit_by_name(webrtcbin, signal, nullptr, promise);
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    return gst_promise_get_reply(promise);
}

// Runs offer or answer creation and sets it as the local description.
std::string negotiate_local(GstElement* webrtcbin, bool offer) {
    GstPromise* promise = nullptr;
    const GstStructure* reply = emit_and_wait(webrtcbin, offer ? "create-offer" : "create-answer", nullptr, promise);
    GstWebRTCSessionDescription* description = nullptr;
    if (reply)
        gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                          nullptr);
    gst_promise_unref(promise);
    if (!description) return {};
    emit_and_wait(webrtcbin, "set-local-description", description, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
    wait_gathered(webrtcbin);
    return local_sdp(webrtcbin);
}

void set_remote(GstElement* webrtcbin, GstWebRTCSDPType type, const std::string& sdp) {
    GstWebRTCSessionDescription* description = description_of(type, sdp);
    GstPromise* promise = nullptr;
    emit_and_wait(webrtcbin, "set-remote-description", description, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
}

// Takes an element out of the running pipeline.
void discard(GstElement* pipeline, GstElement* element) {
    gst_element_set_locked_state(element, TRUE);
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), element);
}

// Cuts a queue of a forwarded track off the tee that feeds it and gives the
// tee its pad back. A tee hands a branch's flushing on to its source, and a
// webrtcbin's source pad stops for good on it: a branch is cut off before
// anything below it stops, or the track would stop for every participant.
void detach_branch(GstElement* queue) {
    GstPad* queue_sink = gst_element_get_static_pad(queue, "sink");
    if (GstPad* tee_src = gst_pad_get_peer(queue_sink)) {
        gst_pad_unlink(tee_src, queue_sink);
        if (GstElement* tee = gst_pad_get_parent_element(tee_src)) {
            gst_element_release_request_pad(tee, tee_src);
            gst_object_unref(tee);
        }
        gst_object_unref(tee_src);
    }
    gst_object_unref(queue_sink);
}

// Takes out a queue of a forwarded track and gives the tee that fed it its
// pad back.
void discard_branch(GstElement* pipeline, GstElement* queue) {
    detach_branch(queue);
    discard(pipeline, queue);
}

// The elements linked to an element's pads of one direction (the queues of
// its branches), each with a reference for the caller.
std::vector<GstElement*> linked_elements(GstElement* element, GstPadDirection direction) {
    std::vector<GstElement*> linked;
    GstIterator* pads =
        direction == GST_PAD_SRC ? gst_element_iterate_src_pads(element) : gst_element_iterate_sink_pads(element);
    gst_iterator_foreach(
        pads,
        [](const GValue* item, gpointer out) {
            GstPad* peer = gst_pad_get_peer(GST_PAD(g_value_get_object(item)));
            if (!peer) return;
            if (GstElement* parent = gst_pad_get_parent_element(peer))
                static_cast<std::vector<GstElement*>*>(out)->push_back(parent);
            gst_object_unref(peer);
        },
        &linked);
    gst_iterator_free(pads);
    return linked;
}

// The offer without the ssrcs of m-line `media` (when given).
std::string without_ssrcs(const std::string& offer, std::optional<std::size_t> media) {
    GstSDPMessage* sdp = nullptr;
    if (!media || gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK) return offer;
    if (*media < gst_sdp_message_medias_len(sdp)) {
        auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, guint(*media)));
        for (guint a = gst_sdp_media_attributes_len(m); a-- > 0;) {
            const std::string_view key = gst_sdp_media_get_attribute(m, a)->key;
            if (key == "ssrc" || key == "ssrc-group") gst_sdp_media_remove_attribute(m, a);
        }
    }
    gchar* text = gst_sdp_message_as_text(sdp);
    std::string out = text;
    g_free(text);
    gst_sdp_message_free(sdp);
    return out;
}

// An SDP's candidate lines, each with the index of its m-line.
struct SdpCandidate {
    guint m_line = 0;
    std::string candidate;  // "candidate:…", as "add-ice-candidate" takes it
};

// The SDP without its candidates (returned in `taken`), and, when `dead_port`
// is given, with one host candidate per m-line on that port of 127.0.0.1
// instead, where nothing answers a connectivity check.
std::string with_candidates_replaced(const std::string& sdp_text, std::optional<int> dead_port,
                                     std::vector<SdpCandidate>* taken = nullptr) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp) != GST_SDP_OK) return sdp_text;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
        for (guint a = gst_sdp_media_attributes_len(m); a-- > 0;) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(m, a);
            if (std::string_view(attribute->key) != "candidate") continue;
            if (taken) taken->push_back({i, std::string("candidate:") + (attribute->value ? attribute->value : "")});
            gst_sdp_media_remove_attribute(m, a);
        }
        if (dead_port)
            gst_sdp_media_add_attribute(
                m, "candidate", ("1 1 UDP 2015363327 127.0.0.1 " + std::to_string(*dead_port) + " typ host").c_str());
    }
    gchar* text = gst_sdp_message_as_text(sdp);
    std::string out = text;
    g_free(text);
    gst_sdp_message_free(sdp);
    return out;
}

// The first "ice-ufrag" of an SDP: a new one is a new peer's.
std::string ice_ufrag(const std::string& sdp_text) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp) != GST_SDP_OK) return {};
    std::string ufrag;
    if (const char* session = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag")) ufrag = session;
    for (guint i = 0; ufrag.empty() && i < gst_sdp_message_medias_len(sdp); ++i)
        if (const char* media = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "ice-ufrag"))
            ufrag = media;
    gst_sdp_message_free(sdp);
    return ufrag;
}

std::string envelope(const std::string& body) {
    return R"({"kind":"msg","id":")" + shared_lib::utils::rand::random_id() + R"(","body":)" + body + "}";
}

template <msg::IncomingKind K>
std::string body(std::variant_alternative_t<static_cast<std::size_t>(K), msg::IncomingSFUMessage> payload) {
    return *shared_lib::json::to_text(msg::incoming<K>(std::move(payload)));
}

}  // namespace

struct Forwarded {
    msg::TrackState state;  // as the publisher announced it
    GstElement* tee = nullptr;
};

struct Participant {
    std::string client_id;
    std::shared_ptr<loopback::Peer> peer;
    std::vector<std::string> received;
    std::string publisher_pc;                        // the participant's publishing peer connection
    std::string publisher_ufrag;                     // the ICE user name of its publisher's last offer
    GstElement* recv = nullptr;                      // receives its publisher
    std::map<std::string, msg::OfferTrack> offered;  // by mid
    std::string subscriber_pc;                       // the SFU's offer side towards it
    GstElement* send = nullptr;
    std::map<std::string, std::string> subscribed_mids;  // track id → mid
    // The sink pads (references) of `send`'s transceivers: by the track
    // each sends, and, by kind, those whose track went. As an SFU does, a
    // track of the same kind reuses a free one, mid and all, and flows on it
    // at once, before the offer that announces it.
    std::map<std::string, GstPad*> senders;
    std::multimap<std::string, GstPad*> free_senders;
    // New streams that the next offer announces: the sink pad each goes to
    // and its tee's sink pad, whose caps it is to receive (references).
    std::vector<std::pair<GstPad*, GstPad*>> unannounced;
    bool offering = false;     // an offer waits for its answer
    bool offer_again = false;  // tracks were added meanwhile
    // Its candidates that arrived while ICE was refused, by peer connection.
    std::vector<std::pair<std::string, SdpCandidate>> held_candidates;
    std::thread reader;
    std::atomic<bool> stop = false;
};

// What a participant that left had running: its receiving webrtcbin, the
// tees of the tracks it published, its sending webrtcbin.
struct Departed {
    GstElement* recv = nullptr;
    std::vector<GstElement*> tees;
    GstElement* send = nullptr;
};

void on_recv_pad_added(GstElement*, GstPad* pad, gpointer data);
void on_send_connection_state(GObject* send, GParamSpec*, gpointer data);

struct SfuStandIn::State {
    std::unique_ptr<loopback::StandIn> own;
    loopback::StandIn* service = nullptr;
    GstElement* pipeline = nullptr;
    mutable std::mutex mutex;
    // Held while a participant's elements are taken apart: two leaving at
    // once share branches (one's tracks feed the other's sending webrtcbin).
    std::mutex teardown;
    std::map<std::string, std::shared_ptr<Participant>> participants;
    std::map<std::string, Forwarded> tracks;            // by track id
    std::vector<std::shared_ptr<Participant>> retired;  // replaced by a reconnection
    std::optional<std::size_t> withheld_ssrcs;          // an m-line whose ssrcs offers leave out
    // While ICE is refused: the port of a UDP socket that is never read,
    // which the descriptions name as the SFU's only candidate.
    std::optional<int> refusing_on;
    // While on, a participant that joins is not told its ICE servers (its
    // peers wait to negotiate); those kept waiting, to be told once it goes off.
    bool holding_ice_servers = false;
    std::vector<std::weak_ptr<Participant>> awaiting_ice_servers;
    int unread_socket = -1;
    int dead_port = 0;

    void send_to(Participant& p, const std::string& text) { p.peer->send_text(envelope(text)); }

    // A subscriber that attaches joins the stream between keyframes: as an
    // SFU does, ask each publisher of a video track it takes for a keyframe
    // (the request travels up the tee into the receiving webrtcbin, which
    // sends the publisher a PLI). A subscriber's own PLIs take the same way.
    void request_keyframes(const Participant& p) {
        std::vector<GstPad*> sinks;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, mid] : p.subscribed_mids) {
                auto track = tracks.find(id);
                if (track != tracks.end() && track->second.state.kind == "video")
                    sinks.push_back(gst_element_get_static_pad(track->second.tee, "sink"));
            }
        }
        for (GstPad* sink : sinks) {
            gst_pad_push_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
            gst_object_unref(sink);
        }
    }

    void broadcast_track(const msg::TrackState& track) {
        for (auto& [id, p] : participants) send_to(*p, body<msg::IncomingKind::TrackUpdated>({track}));
    }

    void on_recv_pad(Participant& p, GstPad* pad) {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(pad, "transceiver", &transceiver, nullptr);
        gchar* mid = nullptr;
        g_object_get(transceiver, "mid", &mid, nullptr);
        gst_object_unref(transceiver);
        std::lock_guard lock(mutex);
        auto offered = p.offered.find(mid ? mid : "");
        g_free(mid);
        if (offered == p.offered.end()) return;
        GstElement* tee = gst_element_factory_make("tee", nullptr);
        g_object_set(tee, "allow-not-linked", TRUE, nullptr);
        gst_bin_add(GST_BIN(pipeline), tee);
        gst_element_sync_state_with_parent(tee);
        GstPad* sink = gst_element_get_static_pad(tee, "sink");
        shared_lib::gst::trace_rtp_pad(sink, shared_lib::debug::latency_trace::Stage::Received, kTraceTrack,
                                       kVideoPayloadType);
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
        const auto& o = offered->second;
        msg::TrackState state{o.enabled,   o.id,          true,        o.kind,       o.publisher_mid,
                              p.client_id, o.source_type, o.stream_id, std::nullopt, std::nullopt};
        tracks[o.id] = Forwarded{state, tee};
        broadcast_track(state);
    }

    void on_publisher_offer(Participant& p, const msg::OfferMessage& offer) {
        // An offer of another ICE user is another webrtcbin's: the one the
        // receiving side negotiated with went (it gave up its link), and
        // what it published goes with it.
        const auto ufrag = ice_ufrag(offer.jsep.sdp);
        bool replaced = false;
        {
            std::lock_guard lock(mutex);
            replaced = p.recv && !p.publisher_ufrag.empty() && ufrag != p.publisher_ufrag;
            p.publisher_ufrag = ufrag;
        }
        if (replaced) leave_publishing(p);
        std::string offered_sdp = offer.jsep.sdp;
        GstElement* recv = nullptr;
        {
            std::lock_guard lock(mutex);
            if (refusing_on) {
                std::vector<SdpCandidate> taken;
                offered_sdp = with_candidates_replaced(offered_sdp, std::nullopt, &taken);
                for (auto& c : taken) p.held_candidates.emplace_back(offer.peer_connection_id, std::move(c));
            }
            p.publisher_pc = offer.peer_connection_id;
            for (const auto& t : offer.tracks) p.offered[t.publisher_mid] = t;
            if (!p.recv) {
                p.recv = make_webrtcbin(pipeline);
                g_signal_connect_data(
                    p.recv, "pad-added", G_CALLBACK(on_recv_pad_added), new std::pair<State*, Participant*>(this, &p),
                    [](gpointer d, GClosure*) { delete static_cast<std::pair<State*, Participant*>*>(d); },
                    GConnectFlags(0));
                gst_element_sync_state_with_parent(p.recv);
            }
            recv = p.recv;
        }
        set_remote(recv, GST_WEBRTC_SDP_TYPE_OFFER, offered_sdp);
        const auto answer = negotiate_local(recv, false);
        std::lock_guard lock(mutex);
        send_to(p, body<msg::IncomingKind::Answer>(
                       {{msg::JsepType::Answer, refusing_on ? with_candidates_replaced(answer, refusing_on) : answer},
                        offer.peer_connection_id}));
    }

    void subscribe(Participant& p, const std::string& track_id) {
        GstElement* send = nullptr;
        {
            std::lock_guard lock(mutex);
            auto track = tracks.find(track_id);
            if (track == tracks.end() || p.subscribed_mids.contains(track_id)) return;
            if (!p.send) {
                p.send = make_webrtcbin(pipeline);
                p.subscriber_pc = "sfu-" + p.client_id;
                g_signal_connect_data(
                    p.send, "notify::connection-state", G_CALLBACK(on_send_connection_state),
                    new std::pair<State*, Participant*>(this, &p),
                    [](gpointer d, GClosure*) { delete static_cast<std::pair<State*, Participant*>*>(d); },
                    GConnectFlags(0));
                gst_element_sync_state_with_parent(p.send);
            }
            GstElement* queue = gst_element_factory_make("queue", nullptr);
            gst_bin_add(GST_BIN(pipeline), queue);
            const auto& kind = track->second.state.kind;
            GstPad* sink = nullptr;
            if (auto free = p.free_senders.find(kind); free != p.free_senders.end()) {
                sink = free->second;
                p.free_senders.erase(free);
            } else {
                sink = gst_element_request_pad_simple(p.send, "sink_%u");
            }
            GstWebRTCRTPTransceiver* transceiver = nullptr;
            g_object_get(sink, "transceiver", &transceiver, nullptr);
            gchar* mid = nullptr;
            g_object_get(transceiver, "mid", &mid, nullptr);
            if (!mid) {
                GstCaps* caps = gst_caps_from_string(
                    kind == "video" ? "application/x-rtp,media=video,encoding-name=VP8,payload=101,clock-rate=90000"
                                    : "application/x-rtp,media=audio,encoding-name=OPUS,payload=97,clock-rate=48000");
                g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                             "codec-preferences", caps, nullptr);
                gst_caps_unref(caps);
            }
            GstPad* queue_src = gst_element_get_static_pad(queue, "src");
            gst_pad_link(queue_src, sink);
            gst_object_unref(queue_src);
            gst_element_sync_state_with_parent(queue);
            gst_element_link(track->second.tee, queue);
            // A reused transceiver keeps its mid; a new one gets it from
            // the offer.
            p.subscribed_mids[track_id] = mid ? mid : "";
            g_free(mid);
            g_object_set_data_full(G_OBJECT(transceiver), "track-id", g_strdup(track_id.c_str()), g_free);
            gst_object_unref(transceiver);
            p.senders[track_id] = sink;
            p.unannounced.emplace_back(GST_PAD(gst_object_ref(sink)),
                                       gst_element_get_static_pad(track->second.tee, "sink"));
            if (p.offering) {
                p.offer_again = true;
                return;
            }
            p.offering = true;
            send = p.send;
        }
        offer_to(p, send);
    }

    // One offer at a time towards a participant's subscriber.
    void offer_to(Participant& p, GstElement* send) {
        std::vector<std::pair<GstPad*, GstPad*>> unannounced;
        {
            std::lock_guard lock(mutex);
            unannounced.swap(p.unannounced);
        }
        // The track's own caps (its tee's) first: a track just published
        // may not have sent them yet. Then those caps on the pad inside the
        // sending webrtcbin's sink pad: webrtcbin takes the caps its offer
        // announces (and the ssrc in them) in that sink pad's event
        // function, which runs after the sink pad's own probes and before
        // the event goes on inside. Caps seen on the sink pad itself may not
        // be taken yet, and the offer would leave the stream's ssrc out.
        for (auto [sink, tee_sink] : unannounced) {
            if (GstCaps* caps = await_caps(tee_sink, nullptr, 5s)) {
                GstPad* inside = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(sink)));
                if (GstCaps* arrived = await_caps(inside, caps, 5s)) gst_caps_unref(arrived);
                gst_object_unref(inside);
                gst_caps_unref(caps);
            }
            gst_object_unref(sink);
            gst_object_unref(tee_sink);
        }
        const auto offer = negotiate_local(send, true);
        std::lock_guard lock(mutex);
        // The mids the offer gave each forwarded track: the offer lists the
        // transceivers in order.
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(offer.c_str(), &sdp);
        GArray* transceivers = nullptr;
        g_signal_emit_by_name(send, "get-transceivers", &transceivers);
        for (guint i = 0; transceivers && sdp && i < transceivers->len && i < gst_sdp_message_medias_len(sdp); ++i) {
            auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(t), "track-id"));
            const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
            if (id && mid) p.subscribed_mids[id] = mid;
        }
        if (transceivers) g_array_unref(transceivers);
        if (sdp) gst_sdp_message_free(sdp);
        for (const auto& [id, mid] : p.subscribed_mids) {
            auto track = tracks.find(id);
            if (track == tracks.end()) continue;
            auto state = track->second.state;
            state.subscribed = true;
            state.subscriber_mid = mid;
            send_to(p, body<msg::IncomingKind::TrackUpdated>({state}));
        }
        const auto sent = without_ssrcs(offer, withheld_ssrcs);
        send_to(p, body<msg::IncomingKind::Offer>(
                       {{msg::JsepType::Offer, refusing_on ? with_candidates_replaced(sent, refusing_on) : sent},
                        p.subscriber_pc}));
    }

    void handle(Participant& p, const msg::OutgoingSFUMessage& message) {
        switch (msg::kind_of(message)) {
            case msg::OutgoingKind::Offer: on_publisher_offer(p, std::get<0>(message)); break;
            case msg::OutgoingKind::Answer: {
                std::string answer = std::get<1>(message).jsep.sdp;
                {
                    std::lock_guard lock(mutex);
                    if (refusing_on) {
                        std::vector<SdpCandidate> taken;
                        answer = with_candidates_replaced(answer, std::nullopt, &taken);
                        for (auto& c : taken) p.held_candidates.emplace_back(p.subscriber_pc, std::move(c));
                    }
                }
                set_remote(p.send, GST_WEBRTC_SDP_TYPE_ANSWER, answer);
                bool again = false;
                {
                    std::lock_guard lock(mutex);
                    again = std::exchange(p.offer_again, false);
                    p.offering = again;
                }
                // Tracks added to a connection that is already up.
                request_keyframes(p);
                if (again) offer_to(p, p.send);
                break;
            }
            case msg::OutgoingKind::IceCandidate: {
                const auto& c = std::get<2>(message);
                {
                    std::lock_guard lock(mutex);
                    if (refusing_on) {
                        if (c.candidate.sdp_m_line_index)
                            p.held_candidates.push_back(
                                {c.peer_connection_id, {*c.candidate.sdp_m_line_index, c.candidate.candidate}});
                        break;
                    }
                }
                GstElement* target = c.peer_connection_id == p.publisher_pc ? p.recv : p.send;
                if (target && c.candidate.sdp_m_line_index)
                    g_signal_emit_by_name(target, "add-ice-candidate", *c.candidate.sdp_m_line_index,
                                          c.candidate.candidate.c_str());
                break;
            }
            case msg::OutgoingKind::SetSubscribed:
                if (std::get<7>(message).subscribed) subscribe(p, std::get<7>(message).id);
                break;
            default: break;
        }
    }

    // Its sending webrtcbin goes: so do the references to its pads.
    static void release_senders(Participant& p) {
        for (auto& [id, sink] : p.senders) gst_object_unref(sink);
        for (auto& [kind, sink] : p.free_senders) gst_object_unref(sink);
        for (auto& [sink, tee_sink] : p.unannounced) {
            gst_object_unref(sink);
            gst_object_unref(tee_sink);
        }
        p.senders.clear();
        p.free_senders.clear();
        p.unannounced.clear();
    }

    // The tracks `p` published leave the forwarding (the others hear they
    // are deleted, and their transceivers that carried them are free);
    // answers their tees. Under the lock.
    std::vector<GstElement*> take_published(Participant& p) {
        std::vector<GstElement*> tees;
        for (auto track = tracks.begin(); track != tracks.end();) {
            if (track->second.state.publisher_client_id != p.client_id) {
                ++track;
                continue;
            }
            for (auto& [id, other] : participants) {
                other->subscribed_mids.erase(track->first);
                if (auto sender = other->senders.find(track->first); sender != other->senders.end()) {
                    GstWebRTCRTPTransceiver* transceiver = nullptr;
                    g_object_get(sender->second, "transceiver", &transceiver, nullptr);
                    g_object_set_data(G_OBJECT(transceiver), "track-id", nullptr);
                    gst_object_unref(transceiver);
                    other->free_senders.emplace(track->second.state.kind, sender->second);
                    other->senders.erase(sender);
                }
                if (other.get() != &p) send_to(*other, body<msg::IncomingKind::TrackDeleted>({track->second.state}));
            }
            tees.push_back(track->second.tee);
            track = tracks.erase(track);
        }
        return tees;
    }

    // Outside the lock: stopping a webrtcbin waits for its streaming
    // threads, which take the lock in their callbacks. The branches that
    // feed its sending webrtcbin are cut off their tees first: the other
    // participants' tracks keep flowing from those tees. Then the
    // webrtcbin, before the branches: a branch cannot stop while it pushes
    // into a webrtcbin that holds its data back for a peer that is gone.
    void tear_down(const Departed& gone) {
        std::lock_guard apart(teardown);
        if (gone.send) {
            const auto feeds = linked_elements(gone.send, GST_PAD_SINK);
            for (GstElement* queue : feeds) detach_branch(queue);
            discard(pipeline, gone.send);
            for (GstElement* queue : feeds) {
                discard(pipeline, queue);
                gst_object_unref(queue);
            }
        }
        // Then the source of its tracks, so nothing flows into their
        // branches while they are taken apart. The other participants'
        // sending webrtcbins keep the pads these branches fed: their
        // transceivers carry nothing from now on.
        if (gone.recv) discard(pipeline, gone.recv);
        for (GstElement* tee : gone.tees) {
            for (GstElement* queue : linked_elements(tee, GST_PAD_SRC)) {
                discard_branch(pipeline, queue);
                gst_object_unref(queue);
            }
            discard(pipeline, tee);
        }
    }

    // A participant whose publisher went: what it published is no longer
    // forwarded and its receiving side goes; what it subscribes stays.
    void leave_publishing(Participant& p) {
        Departed gone;
        {
            std::lock_guard lock(mutex);
            gone.recv = std::exchange(p.recv, nullptr);
            p.offered.clear();
            gone.tees = take_published(p);
        }
        tear_down(gone);
    }

    // A participant whose connection ended: the tracks it published are no
    // longer forwarded (the others hear they are deleted), and its peer
    // connections go. Called again for the same connection, it finds nothing.
    void leave(Participant& p) {
        Departed gone;
        {
            std::lock_guard lock(mutex);
            gone.recv = std::exchange(p.recv, nullptr);
            gone.send = std::exchange(p.send, nullptr);
            p.offered.clear();
            p.subscribed_mids.clear();
            release_senders(p);
            p.offering = p.offer_again = false;
            gone.tees = take_published(p);
        }
        tear_down(gone);
    }

    // ICE refused or accepted again. Accepted, the candidates held back
    // are given to the webrtcbins they were meant for: their checks find
    // the participants' peers, which learn the SFU's address from them.
    void refuse_ice(bool refuse) {
        std::vector<std::pair<GstElement*, SdpCandidate>> release;
        {
            std::lock_guard lock(mutex);
            if (refuse) {
                if (unread_socket < 0) {
                    unread_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    socklen_t size = sizeof address;
                    ::bind(unread_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
                    ::getsockname(unread_socket, reinterpret_cast<sockaddr*>(&address), &size);
                    dead_port = ntohs(address.sin_port);
                }
                refusing_on = dead_port;
                return;
            }
            refusing_on.reset();
            for (auto& [id, p] : participants) {
                for (auto& [pc, candidate] : p->held_candidates) {
                    GstElement* target = pc == p->publisher_pc ? p->recv : pc == p->subscriber_pc ? p->send : nullptr;
                    if (target) release.emplace_back(GST_ELEMENT(gst_object_ref(target)), std::move(candidate));
                }
                p->held_candidates.clear();
            }
        }
        for (auto& [target, candidate] : release) {
            g_signal_emit_by_name(target, "add-ice-candidate", candidate.m_line, candidate.candidate.c_str());
            gst_object_unref(target);
        }
    }

    void hold_ice_servers(bool hold) {
        std::vector<std::shared_ptr<Participant>> told;
        {
            std::lock_guard lock(mutex);
            holding_ice_servers = hold;
            if (hold) return;
            for (auto& waiting : awaiting_ice_servers)
                if (auto p = waiting.lock()) told.push_back(std::move(p));
            awaiting_ice_servers.clear();
        }
        for (auto& p : told) send_to(*p, body<msg::IncomingKind::IceServers>({{}}));
    }

    // A participant's connection replaces its earlier one; it hears of every
    // track forwarded so far.
    void join(const std::string& client_id, std::shared_ptr<loopback::Peer> peer) {
        auto p = std::make_shared<Participant>();
        p->client_id = client_id;
        p->peer = std::move(peer);
        std::shared_ptr<Participant> earlier;
        {
            std::lock_guard lock(mutex);
            if (auto old = participants.find(client_id); old != participants.end()) earlier = old->second;
        }
        // Its reader may be waiting for the lock: it is joined outside it.
        if (earlier) {
            earlier->stop = true;
            if (earlier->reader.joinable()) earlier->reader.join();
        }
        // The earlier connection's media goes before the participant hears
        // of the tracks: it publishes and subscribes afresh.
        std::string detached_publisher;
        if (earlier) {
            leave(*earlier);
            detached_publisher = earlier->publisher_pc;
        }
        std::vector<msg::TrackState> known;
        {
            std::lock_guard lock(mutex);
            // Signal handlers of its webrtcbins still point at the earlier one.
            if (earlier) retired.push_back(std::move(earlier));
            participants[client_id] = p;
            for (const auto& [id, t] : tracks) known.push_back(t.state);
        }
        send_to(*p, body<msg::IncomingKind::Joined>({known}));
        // No ICE server: nothing here serves STUN or TURN, and ICE stays on
        // this host's own addresses. The message still tells the peers
        // that the list is known, so that they negotiate.
        bool held = false;
        {
            std::lock_guard lock(mutex);
            held = holding_ice_servers;
            if (held) awaiting_ice_servers.push_back(p);
        }
        if (!held) send_to(*p, body<msg::IncomingKind::IceServers>({{}}));
        // Its publisher still runs the connection that went: it is told to
        // publish again rather than wait for that connection to time out.
        if (!detached_publisher.empty()) send_to(*p, body<msg::IncomingKind::Detached>({detached_publisher}));
        p->reader = std::thread([this, p] { read(p); });
    }

    void read(std::shared_ptr<Participant> p) {
        while (!p->stop) {
            auto frame = p->peer->next(100ms);
            if (!frame) continue;
            if (frame->kind == loopback::ServerFrame::Kind::Close ||
                frame->kind == loopback::ServerFrame::Kind::Ended) {
                leave(*p);
                return;
            }
            if (frame->kind != loopback::ServerFrame::Kind::Text) continue;
            auto doc = shared_lib::json::Document::parse(frame->data);
            if (!doc || !doc->root().is_object()) continue;
            std::optional<shared_lib::json::Value> body_value;
            bool is_msg = false;
            for (auto member : doc->root().children()) {
                if (member.key() == "kind" && member.is_string() && member.as_string() == "msg") is_msg = true;
                if (member.key() == "body") body_value = member;
            }
            if (!is_msg || !body_value) continue;

            auto parsed = shared_lib::json::read<msg::OutgoingSFUMessage>(*body_value);
            if (!parsed) continue;
            {
                std::lock_guard lock(mutex);
                std::string compact;
                shared_lib::json::Writer w(compact);
                shared_lib::json::write_value(w, *body_value);
                p->received.push_back(compact);
            }
            handle(*p, *parsed);
        }
    }
};

void on_recv_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto* ctx = static_cast<std::pair<SfuStandIn::State*, Participant*>*>(data);
    if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) ctx->first->on_recv_pad(*ctx->second, pad);
}

void on_send_connection_state(GObject* send, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(send, "connection-state", &state, nullptr);
    auto* ctx = static_cast<std::pair<SfuStandIn::State*, Participant*>*>(data);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) ctx->first->request_keyframes(*ctx->second);
}

SfuStandIn::SfuStandIn(loopback::StandIn* shared) : state_(std::make_shared<State>()) {
    if (!shared) {
        state_->own = std::make_unique<loopback::StandIn>();
        shared = state_->own.get();
    }
    state_->service = shared;
    state_->service->set_auto_ack(true, "/ws/sfu");
    state_->pipeline = gst_pipeline_new("sfu");
    gst_object_ref_sink(state_->pipeline);
    gst_element_set_state(state_->pipeline, GST_STATE_PLAYING);
}

SfuStandIn::~SfuStandIn() {
    for (auto& [id, p] : state_->participants) {
        p->stop = true;
        if (p->reader.joinable()) p->reader.join();
        State::release_senders(*p);
    }
    gst_element_set_state(state_->pipeline, GST_STATE_NULL);
    gst_object_unref(state_->pipeline);
    if (state_->unread_socket >= 0) ::close(state_->unread_socket);
}

shared_lib::ws::config::ServiceAddress SfuStandIn::service() const { return state_->service->service(); }

bool SfuStandIn::accept(const std::string& client_id, std::chrono::milliseconds limit) {
    auto peer = state_->service->next_peer(limit, "/ws/sfu");
    if (!peer) return false;
    state_->join(client_id, std::move(peer));
    return true;
}

std::optional<std::string> SfuStandIn::accept_next(
    const std::function<std::optional<std::string>(std::string_view target)>& client_of,
    std::chrono::milliseconds limit) {
    auto peer = state_->service->next_peer(limit, "/ws/sfu");
    if (!peer) return std::nullopt;
    auto client_id = client_of(peer->target());
    if (!client_id) {
        peer->send_close(1008);
        return std::nullopt;
    }
    state_->join(*client_id, std::move(peer));
    return client_id;
}

std::vector<std::string> SfuStandIn::received(const std::string& client_id) const {
    std::lock_guard lock(state_->mutex);
    auto p = state_->participants.find(client_id);
    return p == state_->participants.end() ? std::vector<std::string>{} : p->second->received;
}

std::optional<std::chrono::nanoseconds> SfuStandIn::forwarding_latency() const {
    std::vector<GstPad*> heads;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, track] : state_->tracks) heads.push_back(gst_element_get_static_pad(track.tee, "sink"));
    }
    std::optional<std::chrono::nanoseconds> largest;
    for (GstPad* head : heads) {
        GstQuery* query = gst_query_new_latency();
        if (gst_pad_peer_query(head, query)) {
            gboolean live = FALSE;
            GstClockTime min = 0;
            gst_query_parse_latency(query, &live, &min, nullptr);
            const std::chrono::nanoseconds latency(GST_CLOCK_TIME_IS_VALID(min) ? min : 0);
            largest = std::max(largest.value_or(latency), latency);
        }
        gst_query_unref(query);
        gst_object_unref(head);
    }
    return largest;
}

std::size_t SfuStandIn::forwarded_tracks() const {
    std::lock_guard lock(state_->mutex);
    return state_->tracks.size();
}

void SfuStandIn::send(const std::string& client_id, const std::string& text) {
    std::lock_guard lock(state_->mutex);
    if (auto p = state_->participants.find(client_id); p != state_->participants.end())
        state_->send_to(*p->second, text);
}

void SfuStandIn::withhold_ssrcs(std::optional<std::size_t> media) {
    std::lock_guard lock(state_->mutex);
    state_->withheld_ssrcs = media;
}

void SfuStandIn::refuse_ice(bool refuse) { state_->refuse_ice(refuse); }

void SfuStandIn::hold_ice_servers(bool hold) { state_->hold_ice_servers(hold); }

void SfuStandIn::drop(const std::string& client_id) {
    std::lock_guard lock(state_->mutex);
    if (auto p = state_->participants.find(client_id); p != state_->participants.end()) p->second->peer->drop();
}

}  // namespace local_service::sfu
