#pragma once

// Where the SFU's description puts an incoming stream. webrtcbin 1.22 gives
// a receiving pad the transceiver of the m-line whose ssrcs the remote
// description announced before the stream's first packet; a stream it could
// not place that way (announced by no description yet, or only by one
// applied after its first packet) gets the first m-line's transceiver,
// whatever it carries. The pad's ssrc looked up in the description itself
// is what the SFU says of the stream.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "shared_lib/media_stream_model/media_stream_key.hpp"

namespace shared_lib::webrtc::subscriber {

struct StreamPlace {
    std::string mid;
    media_stream::MediaStreamKind kind = media_stream::MediaStreamKind::None;
};

struct Placement {
    // The m-line that announces the ssrc ("a=ssrc:<ssrc> ..."), with its mid.
    std::optional<StreamPlace> place;
    // Whether the description announces any ssrc at all: a description that
    // announces none leaves webrtcbin's transceiver as the only word.
    bool announces_ssrcs = false;
};

Placement place_stream(const GstSDPMessage& sdp, std::uint32_t ssrc);

// The ssrc of the RTP a webrtcbin source pad carries: its caps name it, and
// so does the rtpbin pad behind it ("recv_rtp_src_<session>_<ssrc>_<pt>").
std::optional<std::uint32_t> pad_ssrc(GstPad* pad);

}  // namespace shared_lib::webrtc::subscriber
