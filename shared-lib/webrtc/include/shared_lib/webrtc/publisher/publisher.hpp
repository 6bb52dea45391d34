#pragma once

// The sending peer: one send-only webrtcbin ("webrtc_publisher") carrying
// every output this client shares with its guests. Each output becomes a
// local track: a VP8 (video) or Opus (audio) encoding bin named after the
// track key, linked into webrtcbin when the publisher is ready, counted as
// flowing on its payloader's first timestamp and offered to the SFU then.
// A track that does not flow within 10 s is rebuilt, at most five times.
// Its tracks count as published only while the connection is up: a link
// that does not connect within 10 s of its answer, or fails, is given up
// (the manager drops the publisher and builds another later) and reported.
//
// Thread contract: created, updated and dropped on the WebRTC manager's
// loop; listeners and promise callbacks run on GStreamer threads and only
// post events through the weak handle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_stream/events/commands.hpp"
#include "shared_lib/webrtc/events.hpp"
#include "shared_lib/webrtc/link_failure.hpp"
#include "shared_lib/webrtc/peer_connection/peer_connection.hpp"
#include "shared_lib/webrtc/socket.hpp"
#include "shared_lib/webrtc/types.hpp"

typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;

namespace shared_lib::webrtc::publisher {

inline constexpr std::string_view kLogTarget = "shared_lib::webrtc::publisher";
inline constexpr std::string_view kTrackLogTarget = "shared_lib::webrtc::publisher::track";
inline constexpr std::string_view kTrackMapLogTarget = "shared_lib::webrtc::publisher::track_map";
inline constexpr std::string_view kName = "webrtc_publisher";
inline constexpr std::uint32_t kLatencyMs = 100;
inline constexpr std::uint64_t kActivationTimeoutMs = 10000;
// Attempts 0 to 5 build a chain; a sixth re-add fails.
inline constexpr std::uint8_t kMaxAttempt = 5;

using media_stream::MediaTrackKey;
using media_stream::events::PublisherResources;
using media_stream::events::PublisherVideoResources;

// The key of one half of an output: the request's key with its stream id
// and the half's kind.
MediaTrackKey publisher_key(const PublisherResources& resources, media_stream::MediaStreamKind kind);

class WebRTCLocalTrack {
public:
    struct Parts {
        std::string stream_id;
        MediaTrackKey key;
        gst::pipeline::WeakGstreamerPipeline pipeline;
        std::optional<PublisherVideoResources> video_input;
        std::shared_ptr<gst::bridge_channel::GstBridgeChannel> audio_channel;
        media_stream::MediaStreamKind kind;
        gst::GstRef<GstElement> bin;
        gst::GstRef<GstPad> src_pad;
        gst::GstRef<GstElement> payloader;
        std::uint8_t attempt = 0;
    };
    explicit WebRTCLocalTrack(Parts parts);
    ~WebRTCLocalTrack();
    WebRTCLocalTrack(const WebRTCLocalTrack&) = delete;
    WebRTCLocalTrack& operator=(const WebRTCLocalTrack&) = delete;

    const std::string& id() const { return id_; }
    const MediaTrackKey& key() const { return parts_.key; }
    const std::string& stream_id() const { return parts_.stream_id; }
    std::uint8_t attempt() const { return parts_.attempt; }
    bool published() const { return published_.load(); }
    std::optional<std::uint64_t> activation_started_at() const;
    // The request it was built from, for a re-add.
    PublisherResources resources() const;

    // Links the track into webrtcbin (a kept pad is reused) as a send-only
    // transceiver with its codec preferences and starts its activation clock.
    AppResult<void> publish(GstElement* webrtcbin, const events::WeakWebRTCMessageHandle& events, std::uint64_t now_ms);
    // Stops the clock and makes the transceiver inactive; the pad stays.
    void unpublish();
    // Stops the activation clock once the track flows.
    void activate();
    // The track as the offer announces it; its mid is the transceiver's, or,
    // while webrtcbin has not given the transceiver one yet, that of the
    // offer's m-line at the transceiver's place among webrtcbin's.
    std::optional<messages::OfferTrack> create_offer_track(GstElement* webrtcbin,
                                                           const peer_connection::WebRTCSession* offer) const;

private:
    std::string id_;
    Parts parts_;
    gst::GstRef<GstWebRTCRTPTransceiver> transceiver_;
    gst::GstRef<GstPad> webrtc_pad_;
    std::optional<std::uint64_t> activation_started_at_;
    unsigned long timestamp_handler_ = 0;
    std::atomic<bool> published_ = false;
};

using LocalTrackPtr = std::unique_ptr<WebRTCLocalTrack>;

struct TrackMap {
    std::unordered_map<MediaTrackKey, LocalTrackPtr> active;
    std::unordered_map<MediaTrackKey, LocalTrackPtr> published;
    std::unordered_map<MediaTrackKey, LocalTrackPtr> pending;

    TrackMap() = default;
    TrackMap(const TrackMap&) = delete;
    TrackMap& operator=(const TrackMap&) = delete;
    ~TrackMap();

    const WebRTCLocalTrack* get_track(const MediaTrackKey& key) const;
    // Keys of published tracks whose activation began more than 10 s before
    // `now_ms` (a clock behind the start counts as no time).
    std::vector<MediaTrackKey> timed_out_tracks(std::uint64_t now_ms) const;
};

struct PublisherOptions {
    std::optional<std::string> stun_host;
    types::WallClock clock = types::system_wall_ms;
};

// What the manager must do after an update.
enum class UpdateOutcome { Keep, Lost, Connected };

class WebRTCPublisher {
public:
    static AppResult<std::unique_ptr<WebRTCPublisher>> create(std::string peer_connection_id,
                                                              socket::SfuConnection connection,
                                                              types::SharedState state,
                                                              const PublisherOptions& options);
    ~WebRTCPublisher();
    WebRTCPublisher(const WebRTCPublisher&) = delete;
    WebRTCPublisher& operator=(const WebRTCPublisher&) = delete;

    // Builds the output's chain(s); a key already held is a no-op; an
    // attempt above 5 fails with code Timeout.
    AppResult<void> add_track(const PublisherResources& resources, std::uint8_t attempt);
    AppResult<void> on_new_track(LocalTrackPtr track);
    void handle_pending_tracks();
    void on_answer(const messages::Jsep& jsep);
    void update_ice_servers();
    // The post-tick update (events, time-outs, offers, bus).
    AppResult<UpdateOutcome> update();
    // Drops every track of `stream_id`.
    void remove_stream(const std::string& stream_id);
    // The tracks the other participants can receive now: the flowing ones,
    // while the connection is up.
    std::vector<MediaTrackKey> published_tracks() const;
    // The link given up by the last update, if it was.
    std::optional<LinkFailure> take_link_failure() { return std::exchange(link_failure_, std::nullopt); }

    peer_connection::PeerConnection& peer_connection() { return *peer_connection_; }
    TrackMap& track_map() { return track_map_; }
    events::WebRTCMessageHandle& events() { return *events_; }
    GstElement* webrtcbin() const { return webrtcbin_.get(); }
    const std::shared_ptr<gst::pipeline::GstreamerPipeline>& pipeline() const { return pipeline_; }

private:
    WebRTCPublisher(std::shared_ptr<gst::pipeline::GstreamerPipeline> pipeline, gst::GstRef<GstElement> webrtcbin,
                    socket::SfuConnection connection, types::SharedState state,
                    std::unique_ptr<peer_connection::PeerConnection> peer, types::WallClock clock);

    bool ready() const;
    AppResult<void> add_video_track(const MediaTrackKey& key, const PublisherVideoResources& video,
                                    std::uint8_t attempt);
    AppResult<void> add_audio_track(const MediaTrackKey& key,
                                    const std::shared_ptr<gst::bridge_channel::GstBridgeChannel>& channel,
                                    const std::string& stream_id, std::uint8_t attempt);
    void retry_timed_out_tracks();
    // Every track this publisher holds, as a failure report names them.
    std::vector<LinkTrack> link_tracks() const;
    void give_up_link(AppError error);

    std::shared_ptr<gst::pipeline::GstreamerPipeline> pipeline_;
    gst::GstRef<GstElement> webrtcbin_;
    socket::SfuConnection connection_;
    types::SharedState state_;
    std::unique_ptr<events::WebRTCMessageHandle> events_;
    std::unique_ptr<peer_connection::PeerConnection> peer_connection_;
    std::atomic<bool> renegotiation_requested_ = false;
    types::WallClock clock_;
    std::optional<LinkFailure> link_failure_;
    // Dropped first: every track's tear-down still finds its pipeline.
    TrackMap track_map_;
};

}  // namespace shared_lib::webrtc::publisher
