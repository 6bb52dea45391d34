#pragma once

// The live media path's stages as GStreamer sees them, for the latency
// trace (shared_lib/debug/latency_trace.hpp): a buffer's key is the clock
// time it carries from a quillmoorintersink, else the clock time its
// timestamp stands for in its own pipeline (base time plus running time).

#include <gst/gst.h>

#include <optional>
#include <string>

#include "shared_lib/debug/latency_trace.hpp"

namespace shared_lib::gst {

// The buffer's clock time, read on `pad` (its segment) of `element` (its
// base time); none when its time says nothing.
std::optional<GstClockTime> buffer_clock_time(GstElement* element, GstPad* pad, GstBuffer* buffer);
// The same for a buffer whose segment is known.
std::optional<GstClockTime> buffer_clock_time(GstElement* element, const GstSegment* segment, GstBuffer* buffer);

// Marks `stage` for every buffer that crosses the pad, while tracing is on
// (nothing is added when it is off).
void trace_pad(GstPad* pad, debug::latency_trace::Stage stage, std::string track);

// The same for the RTP packets of one payload type only, each keyed also by
// its stream and timestamp (readable whether or not the payload is
// encrypted): a peer connection's transport carries every track in one
// stream, and these keys follow a frame from one process to the next.
void trace_rtp_pad(GstPad* pad, debug::latency_trace::Stage stage, std::string track, guint payload_type);

// The packets of `payload_type` where a peer connection's transport
// (`webrtcbin` and whatever it holds, now or later) takes them from the
// network (`Arrived`, its ICE sources), lets them out of its jitter buffer
// (`Buffered`) and hands them to the network (`Transmitted`, its ICE sinks,
// after whatever the transport holds).
void trace_transport(GstElement* webrtcbin, std::string track, guint payload_type);

// `Depayloaded` for what leaves each RTP depayloader that `bin` holds, now
// or later (a decodebin plugs its own).
void trace_depayloaders(GstElement* bin, std::string track);

}  // namespace shared_lib::gst
