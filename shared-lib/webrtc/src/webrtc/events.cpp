/*
 * Carries WebRTC events to a receiver through an unbounded channel and turns WebRTC errors into
 * text. The full handle holds the receiver and shares ownership of the sender; a weak handle made
 * from it only observes that sender and so does not keep it alive. A failed send is logged and not
 * returned, so the caller gets no sign of a lost event.
 */
#include "shared_lib/webrtc/events.hpp"

#include "shared_lib/logging/log.hpp"

namespace shared_lib::webrtc::events {

namespace {
// The send error's debug form: the event itself is never printed.
constexpr std::string_view kSendError = "SendError { .. }";
}  // namespace

// std::visit needs a case for every alternative, so a new kind of error does not compile until it
// has its text here.
std::string debug_text(const WebRTCErrors& error) {
    struct Visitor {
        std::string operator()(const IceCandidateError&) const { return "IceCandidateError"; }
        std::string operator()(const OfferCreationFailed& e) const {
            return "OfferCreationFailed(" + e.error.debug_form().compact() + ")";
        }
        std::string operator()(const SetLocalDescriptionError& e) const {
            return "SetLocalDescriptionError(" + e.error.debug_form().compact() + ")";
        }
        std::string operator()(const SetRemoteDescriptionError& e) const {
            return "SetRemoteDescriptionError(" + e.error.debug_form().compact() + ")";
        }
        std::string operator()(const TrackCreationError& e) const {
            auto form = debug::DebugForm::record("TrackCreationError");
            form.field("stream_id", debug::optional_str(e.stream_id));
            return form.compact();
        }
    };
    return std::visit(Visitor{}, error);
}

WebRTCMessageHandle::WebRTCMessageHandle(std::string name)
    : WebRTCMessageHandle(std::move(name), async::unbounded_channel<WebRTCEvent>()) {}

// The pair holds the sending end first and the receiving end second. The sender sits behind a
// shared pointer so that downgrade can hand out weak references to it.
WebRTCMessageHandle::WebRTCMessageHandle(std::string name, Channel channel)
    : name_(std::move(name)),
      sender_(std::make_shared<async::UnboundedSender<WebRTCEvent>>(std::move(channel.first))),
      receiver_(std::move(channel.second)) {}

void WebRTCMessageHandle::send(WebRTCEvent event) const {
    if (!sender_->send(std::move(event))) logging::error(kLogTarget, "{}: Failed to send event: {}", name_, kSendError);
}

// Gives nullopt when no event could be taken at this moment.
std::optional<WebRTCEvent> WebRTCMessageHandle::try_recv() {
    auto next = receiver_.try_receive();
    if (!next) return std::nullopt;
    return std::move(*next);
}

WeakWebRTCMessageHandle WebRTCMessageHandle::downgrade() const { return WeakWebRTCMessageHandle(sender_); }

void WeakWebRTCMessageHandle::send(WebRTCEvent event) const {
    // The locked pointer keeps the sender alive through the send below, even if its last owner
    // lets go meanwhile.
    auto sender = sender_.lock();
    if (!sender) {
        logging::error(kLogTarget, "WebRTC event sender is no longer available");
        return;
    }
    if (!sender->send(std::move(event))) logging::error(kLogTarget, "Failed to send WebRTC event: {}", kSendError);
}

}  // namespace shared_lib::webrtc::events
