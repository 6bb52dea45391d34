/*
 * Puts buffer probes on GStreamer pads and turns the data that passes into latency marks. The
 * public trace functions describe what to mark, and `add_pad_trace` hangs that description on a
 * pad for `mark_buffer` to read each time data goes by. A mark is keyed by the buffer's clock
 * time, by its RTP stream and timestamp, or by both. For bins, a signal handler and a scan find
 * the wanted elements, and a flag stored on the element keeps it from being probed twice. When
 * tracing is disabled at the time of the call, no probe or handler is installed.
 */
#include "shared_lib/gst/latency_probe.hpp"

#include "shared_lib/gst/inter/inter_elements.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace shared_lib::gst {

namespace trace = debug::latency_trace;

namespace {

// Allocated once per probe and owned by it; the probe's destroy callback frees it.
struct PadTrace {
    trace::Stage stage;
    std::string track;
    // RTP packets of this type only, each also keyed by its stream and
    // timestamp (their header is readable whether or not the payload is
    // encrypted).
    std::optional<guint> payload_type;
};

// Reads the fixed 12-byte RTP header and gives nothing for shorter buffers, other versions or
// other payload types. First bytes 0x80 0xE0 pass for payload type 96: 0x80 >> 6 is 2, and the
// mask drops the marker bit, leaving 0x60.
std::optional<trace::RtpKey> traced_rtp_key(GstBuffer* buffer, guint payload_type) {
    guint8 header[12] = {};
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return std::nullopt;
    if ((header[0] >> 6) != 2 || (header[1] & 0x7f) != payload_type) return std::nullopt;
    // Big-endian read. Each byte is widened to 32 bits unsigned before the shift, since a plain
    // byte would become a signed int and could overflow at 24. Bytes 00 01 5F 90 give 90000.
    const auto word = [&](std::size_t at) {
        return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
               (std::uint32_t{header[at + 2]} << 8) | std::uint32_t{header[at + 3]};
    };
    return trace::RtpKey{.ssrc = word(8), .timestamp = word(4)};
}

void mark_traced_buffer(GstPad* pad, const PadTrace& what, GstBuffer* buffer, std::optional<trace::RtpKey> rtp,
                        std::uint64_t at) {
    // Returns a new reference, or null for a pad without a parent element, so it is released once
    // the key is known.
    GstElement* element = gst_pad_get_parent_element(pad);
    const auto key = element != nullptr ? buffer_clock_time(element, pad, buffer) : std::nullopt;
    if (element != nullptr) gst_object_unref(element);
    // A packet as it leaves or reaches the network carries no time of its
    // own: its RTP key says which frame it is.
    if (rtp)
        trace::mark(what.stage, what.track, key.value_or(0), at, rtp);
    else if (key)
        trace::mark(what.stage, what.track, *key, at);
}

GstPadProbeReturn mark_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    const auto& what = *static_cast<PadTrace*>(data);
    // Taken before any other work, so parsing and key lookup don't add to the measured time, and
    // all marks from one list share it.
    const std::uint64_t at = trace::now_ns();
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint length = list != nullptr ? gst_buffer_list_length(list) : 0;
        if (!what.payload_type) {
            // Without a payload type to tell packets apart, the first buffer stands for the whole
            // list.
            if (length > 0) mark_traced_buffer(pad, what, gst_buffer_list_get(list, 0), std::nullopt, at);
            return GST_PAD_PROBE_OK;
        }
        // A list leaves at once: one mark for each frame's packets in it.
        std::optional<std::uint32_t> last;
        for (guint i = 0; i < length; ++i) {
            GstBuffer* packet = gst_buffer_list_get(list, i);
            const auto rtp = traced_rtp_key(packet, *what.payload_type);
            // Compares with the last marked packet only, so a run of equal timestamps gives one
            // mark: 3000, 3000, 6000 gives two. `last` starts empty, which equals no timestamp, so
            // the first match is marked.
            if (!rtp || rtp->timestamp == last) continue;
            last = rtp->timestamp;
            mark_traced_buffer(pad, what, packet, rtp, at);
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    if (!what.payload_type) {
        mark_traced_buffer(pad, what, buffer, std::nullopt, at);
    } else if (const auto rtp = traced_rtp_key(buffer, *what.payload_type)) {
        mark_traced_buffer(pad, what, buffer, rtp, at);
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

// A time carried by the buffer wins. Otherwise the result is base time plus running time: with a
// plain segment from 0, a PTS of 2 s and a base time of 10 s give 12 s. There is no result without
// a valid PTS, time segment and base time, or when the PTS lies outside the segment.
std::optional<GstClockTime> buffer_clock_time(GstElement* element, const GstSegment* segment, GstBuffer* buffer) {
    if (auto carried = inter::clock_time_of(buffer)) return carried;
    const GstClockTime base = gst_element_get_base_time(element);
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || segment == nullptr || segment->format != GST_FORMAT_TIME ||
        !GST_CLOCK_TIME_IS_VALID(base))
        return std::nullopt;
    const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (!GST_CLOCK_TIME_IS_VALID(running)) return std::nullopt;
    return base + running;
}

// Takes the segment from the pad's sticky event; before one has arrived, only a carried time can
// give a result.
std::optional<GstClockTime> buffer_clock_time(GstElement* element, GstPad* pad, GstBuffer* buffer) {
    if (auto carried = inter::clock_time_of(buffer)) return carried;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (event == nullptr) return std::nullopt;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    // `segment` points into the event, so the event may be released only after this call.
    auto key = buffer_clock_time(element, segment, buffer);
    gst_event_unref(event);
    return key;
}

namespace {

void add_pad_trace(GstPad* pad, PadTrace what) {
    if (!trace::enabled() || pad == nullptr) return;
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      mark_buffer, new PadTrace(std::move(what)),
                      [](gpointer data) { delete static_cast<PadTrace*>(data); });
}

// A pad of the elements of one kind that a bin holds, now or later.
struct ElementTrace {
    // A plain function pointer, so only lambdas without captures fit. The factory passed in may be
    // null.
    bool (*matches)(GstElementFactory* factory);
    const char* pad;
    PadTrace what;
};

std::string_view traced_factory_name(GstElementFactory* factory) {
    return factory != nullptr ? std::string_view(gst_plugin_feature_get_name(factory)) : std::string_view();
}

// `element` and, when it is a bin, every element inside it: a transport's
// bin joins its peer connection with its ICE elements already inside.
void trace_elements_in(GstElement* element, const std::vector<ElementTrace>& traces) {
    static const GQuark kTraced = g_quark_from_static_string("quillmoor-element-traced");
    auto trace_one = [&](GstElement* candidate) {
        GstElementFactory* factory = gst_element_get_factory(candidate);
        for (const auto& t : traces) {
            // The flag is shared by all trace lists, so an element gets at most one probe through
            // here: the first matching entry wins. It is set even if the named pad turns out not
            // to exist.
            if (!t.matches(factory) || g_object_get_qdata(G_OBJECT(candidate), kTraced) != nullptr) continue;
            g_object_set_qdata(G_OBJECT(candidate), kTraced, GINT_TO_POINTER(1));
            if (GstPad* pad = gst_element_get_static_pad(candidate, t.pad)) {
                add_pad_trace(pad, t.what);
                gst_object_unref(pad);
            }
        }
    };
    trace_one(element);
    if (!GST_IS_BIN(element)) return;
    GstIterator* inside = gst_bin_iterate_recurse(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(inside, &item) == GST_ITERATOR_OK) {
        trace_one(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(inside);
}

void trace_elements(GstElement* bin, std::vector<ElementTrace> traces) {
    if (!trace::enabled() || bin == nullptr || !GST_IS_BIN(bin)) return;
    // Lives as long as the signal connection, whose destroy callback deletes it.
    auto* kept = new std::vector<ElementTrace>(std::move(traces));
    g_signal_connect_data(
        bin, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
            trace_elements_in(element, *static_cast<std::vector<ElementTrace>*>(data));
        }),
        kept, [](gpointer data, GClosure*) { delete static_cast<std::vector<ElementTrace>*>(data); }, GConnectFlags{});
    // Scans after connecting, so an element added in between isn't missed; one seen both ways is
    // caught by its flag.
    trace_elements_in(bin, *kept);
}

}  // namespace

void trace_pad(GstPad* pad, trace::Stage stage, std::string track) {
    add_pad_trace(pad, {stage, std::move(track), std::nullopt});
}

void trace_rtp_pad(GstPad* pad, trace::Stage stage, std::string track, guint payload_type) {
    add_pad_trace(pad, {stage, std::move(track), payload_type});
}

// Follows packets of one payload type through the transport: out of `nicesrc`, out of the jitter
// buffer, and into `nicesink`.
void trace_transport(GstElement* webrtcbin, std::string track, guint payload_type) {
    auto rtp = [&](trace::Stage stage) { return PadTrace{stage, track, payload_type}; };
    trace_elements(webrtcbin, {
                                  {[](GstElementFactory* f) { return traced_factory_name(f) == "nicesrc"; }, "src",
                                   rtp(trace::Stage::Arrived)},
                                  {[](GstElementFactory* f) { return traced_factory_name(f) == "rtpjitterbuffer"; },
                                   "src", rtp(trace::Stage::Buffered)},
                                  {[](GstElementFactory* f) { return traced_factory_name(f) == "nicesink"; }, "sink",
                                   rtp(trace::Stage::Transmitted)},
                              });
}

void trace_depayloaders(GstElement* bin, std::string track) {
    trace_elements(
        bin, {{[](GstElementFactory* f) {
                   // Matches on the class metadata, so depayloaders of any codec are found without
                   // listing their names. Their output no longer has RTP headers, hence no payload
                   // type and a key by clock time alone.
                   const char* klass =
                       f != nullptr ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS) : nullptr;
                   return klass != nullptr && std::string_view(klass).find("Depayloader") != std::string_view::npos;
               },
               "src", PadTrace{trace::Stage::Depayloaded, std::move(track), std::nullopt}}});
}

}  // namespace shared_lib::gst
