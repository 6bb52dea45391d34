#include "shared_lib/gst/latency_probe.hpp"

#include "shared_lib/gst/inter/inter_elements.hpp"

#include <string_view>

namespace shared_lib::gst {

namespace trace = debug::latency_trace;

namespace {

struct PadTrace {
    trace::Stage stage;
    std::string track;
    std::optional<guint> payload_type;  // RTP packets of this type only
};

bool traced_rtp_of_type(GstBuffer* buffer, guint payload_type) {
    guint8 header[2] = {};
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return false;
    return (header[0] >> 6) == 2 && (header[1] & 0x7f) == payload_type;
}

GstPadProbeReturn mark_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    const auto& what = *static_cast<PadTrace*>(data);
    GstBuffer* buffer = nullptr;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; list != nullptr && buffer == nullptr && i < gst_buffer_list_length(list); ++i) {
            GstBuffer* candidate = gst_buffer_list_get(list, i);
            if (!what.payload_type || traced_rtp_of_type(candidate, *what.payload_type)) buffer = candidate;
        }
    } else {
        buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (buffer != nullptr && what.payload_type && !traced_rtp_of_type(buffer, *what.payload_type)) buffer = nullptr;
    }
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    GstElement* element = gst_pad_get_parent_element(pad);
    if (element == nullptr) return GST_PAD_PROBE_OK;
    if (auto key = buffer_clock_time(element, pad, buffer)) trace::mark(what.stage, what.track, *key);
    gst_object_unref(element);
    return GST_PAD_PROBE_OK;
}

}  // namespace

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

std::optional<GstClockTime> buffer_clock_time(GstElement* element, GstPad* pad, GstBuffer* buffer) {
    if (auto carried = inter::clock_time_of(buffer)) return carried;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (event == nullptr) return std::nullopt;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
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

bool traced_is_ice_sink(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory != nullptr && std::string_view(gst_plugin_feature_get_name(factory)) == "nicesink";
}

// `element` and, when it is a bin, every element inside it: a transport's
// bin joins its peer connection with its ICE sink already inside.
void trace_ice_sinks_in(GstElement* element, const PadTrace& what) {
    static const GQuark kTraced = g_quark_from_static_string("quillmoor-ice-sink-traced");
    auto trace_one = [&](GstElement* candidate) {
        if (!traced_is_ice_sink(candidate) || g_object_get_qdata(G_OBJECT(candidate), kTraced) != nullptr) return;
        g_object_set_qdata(G_OBJECT(candidate), kTraced, GINT_TO_POINTER(1));
        if (GstPad* sink = gst_element_get_static_pad(candidate, "sink")) {
            add_pad_trace(sink, what);
            gst_object_unref(sink);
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

}  // namespace

void trace_pad(GstPad* pad, trace::Stage stage, std::string track) {
    add_pad_trace(pad, {stage, std::move(track), std::nullopt});
}

void trace_rtp_pad(GstPad* pad, trace::Stage stage, std::string track, guint payload_type) {
    add_pad_trace(pad, {stage, std::move(track), payload_type});
}

void trace_ice_sinks(GstElement* bin, trace::Stage stage, std::string track, guint payload_type) {
    if (!trace::enabled() || bin == nullptr) return;
    auto* what = new PadTrace{stage, std::move(track), payload_type};
    g_signal_connect_data(
        bin, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
            trace_ice_sinks_in(element, *static_cast<PadTrace*>(data));
        }),
        what, [](gpointer data, GClosure*) { delete static_cast<PadTrace*>(data); }, GConnectFlags{});
    trace_ice_sinks_in(bin, *what);
}

}  // namespace shared_lib::gst
