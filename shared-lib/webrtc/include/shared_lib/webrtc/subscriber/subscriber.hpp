#pragma once

// The receiving peer: one receive-only webrtcbin ("webrtc_subscriber")
// through which the SFU forwards the other participants' tracks. The SFU
// makes the offers, this peer answers them one at a time. Each forwarded
// track is decoded into an inter-pipeline channel named by
// `webrtc::channel_id` of its kind, publisher and stream, where the inbound
// streams of the media stream manager read it.
//
// A forwarded stream's pad is matched to its track on the loop, by the mid
// of the m-line that the SFU's current description announces the stream's
// ssrc in; a pad that no description or track record names yet waits, its
// packets dropped, until one does.
//
// Thread contract: created, updated and dropped on the WebRTC manager's
// loop. Its signal handlers and promise callbacks run on GStreamer threads
// and report only through the weak event handle.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/webrtc/events.hpp"
#include "shared_lib/webrtc/link_failure.hpp"
#include "shared_lib/webrtc/peer_connection/peer_connection.hpp"
#include "shared_lib/webrtc/socket.hpp"
#include "shared_lib/webrtc/subscriber/reattachment_counter.hpp"
#include "shared_lib/webrtc/types.hpp"

namespace shared_lib::webrtc::subscriber {

inline constexpr std::string_view kLogTarget = "shared_lib::webrtc::subscriber";
inline constexpr std::string_view kTrackLogTarget = "shared_lib::webrtc::subscriber::track";
inline constexpr std::string_view kName = "webrtc_subscriber";
inline constexpr std::uint32_t kLatencyMs = 150;

// One forwarded track: the webrtcbin pad it came on and its own bin, holding
// its decodebin and, once decoded, the queue and inter sink of its channel.
// Dropping it blocks the pad and takes its bin out of the pipeline.
class WebRTCRemoteTrack {
public:
    WebRTCRemoteTrack(std::string id, std::string channel_id, std::string publisher_client_id, std::string stream_id,
                      std::optional<std::string> subscriber_mid, gst::GstRef<GstPad> src_pad,
                      gst::pipeline::WeakGstreamerPipeline pipeline, gst::GstRef<GstElement> bin,
                      media_stream::MediaStreamKind kind);
    ~WebRTCRemoteTrack();
    WebRTCRemoteTrack(const WebRTCRemoteTrack&) = delete;
    WebRTCRemoteTrack& operator=(const WebRTCRemoteTrack&) = delete;

    const std::string& id() const { return id_; }
    const std::string& channel_id() const { return channel_id_; }
    const std::string& stream_id() const { return stream_id_; }
    const std::string& publisher_client_id() const { return publisher_client_id_; }
    media_stream::MediaStreamKind kind() const { return kind_; }
    const std::vector<gst::GstRef<GstElement>>& elements() const { return elements_; }
    void set_elements(std::vector<gst::GstRef<GstElement>> elements) { elements_ = std::move(elements); }

private:
    AppResult<void> teardown();

    std::string id_;
    std::string channel_id_;
    std::string publisher_client_id_;
    std::string stream_id_;
    std::optional<std::string> subscriber_mid_;
    gst::GstRef<GstPad> src_pad_;
    gst::pipeline::WeakGstreamerPipeline pipeline_;
    gst::GstRef<GstElement> bin_;
    std::vector<gst::GstRef<GstElement>> elements_;
    media_stream::MediaStreamKind kind_;
};

using RemoteTrackPtr = std::shared_ptr<WebRTCRemoteTrack>;

// Remote tracks by track id: decoded (`active`) or still waiting for their
// decoded branch (`pending`).
struct TrackMap {
    std::map<std::string, RemoteTrackPtr> active;
    std::map<std::string, RemoteTrackPtr> pending;

    TrackMap() = default;
    TrackMap(const TrackMap&) = delete;
    TrackMap& operator=(const TrackMap&) = delete;
    ~TrackMap();
    // Drops the track of `id` from both maps.
    void remove(const std::string& id);
};

struct SubscriberOptions {
    std::optional<std::string> stun_host;
    types::WallClock clock = types::system_wall_ms;
};

class WebRTCSubscriber {
public:
    // Fails without a socket connection ("Cannot create WebRTC subscriber:
    // SFU socket is not available") or when the pipeline cannot be built or
    // started.
    static AppResult<std::unique_ptr<WebRTCSubscriber>> create(socket::SfuConnection connection,
                                                               types::SharedState state, std::string peer_connection_id,
                                                               const SubscriberOptions& options);
    ~WebRTCSubscriber();
    WebRTCSubscriber(const WebRTCSubscriber&) = delete;
    WebRTCSubscriber& operator=(const WebRTCSubscriber&) = delete;

    // Queues the SFU's offer and asks for a negotiation.
    void on_offer(messages::JsepMessage offer);
    // Links the source pads still waiting to the tracks that the current
    // remote description and the room's tracks now name; the manager calls
    // it when a track's record changes.
    void route_waiting_pads();
    // Applies the ICE servers of the shared state not applied yet.
    void update_ice_servers();
    // The post-tick update: events, the next queued offer, ICE restart, the
    // bus, and reattachment on a lost or regained connection.
    AppResult<void> update(reattachment_counter::SubscriberReattachmentCounter& counter);

    peer_connection::PeerConnection& peer_connection() { return *peer_connection_; }
    events::WebRTCMessageHandle& events() { return *events_; }
    TrackMap& track_map() { return track_map_; }
    const std::deque<messages::JsepMessage>& pending_offers() const { return pending_offers_; }
    const std::shared_ptr<gst::pipeline::GstreamerPipeline>& pipeline() const { return pipeline_; }
    // The links given up by the last update: one per participant whose
    // tracks this subscriber was to receive.
    std::vector<LinkFailure> take_link_failures() { return std::exchange(link_failures_, {}); }

private:
    WebRTCSubscriber(std::shared_ptr<gst::pipeline::GstreamerPipeline> pipeline, gst::GstRef<GstElement> webrtcbin,
                     socket::SfuConnection connection, types::SharedState state,
                     std::unique_ptr<peer_connection::PeerConnection> peer_connection);

    // A webrtcbin source pad that no track has been built on yet.
    struct WaitingPad {
        gst::GstRef<GstPad> pad;
        unsigned long drop_probe = 0;
        bool placed_logged = false;
        bool stream_unknown_logged = false;
        bool track_unknown_logged = false;
    };
    // True when the pad is done with: its track was built, or it can carry
    // none.
    bool route(WaitingPad& waiting);

    void handle_event(events::WebRTCEvent event, bool& negotiation_needed,
                      std::optional<messages::PeerConnectionState>& state_change, AppResult<void>& failure);
    // Takes the next queued offer unless a negotiation, the ICE servers, the
    // socket or a track still being built holds it back; `asked` when an
    // event asked for it this update.
    AppResult<void> start_negotiation(bool asked);
    void give_up_link(const AppError& error);

    // Released in this order: the tracks before the pipeline they live in.
    std::shared_ptr<gst::pipeline::GstreamerPipeline> pipeline_;
    gst::GstRef<GstElement> webrtcbin_;
    socket::SfuConnection connection_;
    std::deque<messages::JsepMessage> pending_offers_;
    types::SharedState state_;
    std::unique_ptr<peer_connection::PeerConnection> peer_connection_;
    std::unique_ptr<events::WebRTCMessageHandle> events_;
    std::vector<WaitingPad> waiting_pads_;
    std::vector<LinkFailure> link_failures_;
    TrackMap track_map_;
};

}  // namespace shared_lib::webrtc::subscriber
