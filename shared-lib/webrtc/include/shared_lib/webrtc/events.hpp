#pragma once

// The event channel of one WebRTC peer: GStreamer signal handlers, promise
// callbacks and asynchronous element calls post `WebRTCEvent`s through a
// weak handle; the manager drains them on its loop once per tick.
//
// Thread contract: `WebRTCMessageHandle` belongs to its peer, on the
// manager's loop; `WeakWebRTCMessageHandle` is copied into callbacks and
// used from any thread. Once the peer (and with it the handle) is gone, weak
// sends are logged and dropped. Events from one sender arrive in order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared_lib/async/channel.hpp"
#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/webrtc/messages/messages.hpp"

namespace shared_lib::webrtc {
namespace peer_connection {
struct WebRTCSession;
}
namespace subscriber {
class WebRTCRemoteTrack;
}
}  // namespace shared_lib::webrtc

namespace shared_lib::webrtc::events {

inline constexpr std::string_view kLogTarget = "shared_lib::webrtc::events";

struct IceCandidateError {};
struct OfferCreationFailed {
    AppError error;
};
struct SetLocalDescriptionError {
    AppError error;
};
struct SetRemoteDescriptionError {
    AppError error;
};
struct TrackCreationError {
    std::optional<std::string> stream_id;
};
using WebRTCErrors = std::variant<IceCandidateError, OfferCreationFailed, SetLocalDescriptionError,
                                  SetRemoteDescriptionError, TrackCreationError>;
// "IceCandidateError", "OfferCreationFailed(<error>)", …,
// "TrackCreationError { stream_id: Some(\"s\") }".
std::string debug_text(const WebRTCErrors& error);

using SessionPtr = std::shared_ptr<const peer_connection::WebRTCSession>;

struct AnswerCreated {
    SessionPtr session;
};
struct ConnectionStateChanged {
    messages::PeerConnectionState state = messages::PeerConnectionState::New;
};
struct Error {
    WebRTCErrors error;
};
struct LocalDescriptionSet {
    messages::Jsep jsep;
};
struct NegotiationNeeded {};
struct OfferCreated {
    SessionPtr session;
};
struct TrackTimestamp {
    media_stream::MediaTrackKey key;
};
struct RemoteDescriptionSet {};
struct RemoteTrackAdded {
    std::shared_ptr<subscriber::WebRTCRemoteTrack> track;
};
// A source pad of the subscriber's webrtcbin, its packets dropped until the
// loop links it to its track (`drop_probe`).
struct RemotePadAdded {
    gst::GstRef<GstPad> pad;
    unsigned long drop_probe = 0;
};
struct RemoteTrackElements {
    std::string track_id;
    std::vector<gst::GstRef<GstElement>> elements;
};
struct IceCandidate {
    std::optional<std::string> candidate;
    std::optional<std::uint32_t> sdp_mline_index;
};

using WebRTCEvent = std::variant<AnswerCreated, ConnectionStateChanged, Error, LocalDescriptionSet, NegotiationNeeded,
                                 OfferCreated, TrackTimestamp, RemoteDescriptionSet, RemoteTrackAdded,
                                 RemoteTrackElements, IceCandidate, RemotePadAdded>;

class WeakWebRTCMessageHandle;

class WebRTCMessageHandle {
public:
    explicit WebRTCMessageHandle(std::string name);
    WebRTCMessageHandle(const WebRTCMessageHandle&) = delete;
    WebRTCMessageHandle& operator=(const WebRTCMessageHandle&) = delete;

    const std::string& name() const { return name_; }
    void send(WebRTCEvent event) const;
    // The next event, or nothing when none is queued.
    std::optional<WebRTCEvent> try_recv();
    WeakWebRTCMessageHandle downgrade() const;

private:
    using Channel = std::pair<async::UnboundedSender<WebRTCEvent>, async::UnboundedReceiver<WebRTCEvent>>;
    WebRTCMessageHandle(std::string name, Channel channel);

    std::string name_;
    std::shared_ptr<async::UnboundedSender<WebRTCEvent>> sender_;
    async::UnboundedReceiver<WebRTCEvent> receiver_;
};

class WeakWebRTCMessageHandle {
public:
    WeakWebRTCMessageHandle() = default;
    void send(WebRTCEvent event) const;

private:
    friend class WebRTCMessageHandle;
    explicit WeakWebRTCMessageHandle(std::weak_ptr<async::UnboundedSender<WebRTCEvent>> sender)
        : sender_(std::move(sender)) {}
    std::weak_ptr<async::UnboundedSender<WebRTCEvent>> sender_;
};

}  // namespace shared_lib::webrtc::events
