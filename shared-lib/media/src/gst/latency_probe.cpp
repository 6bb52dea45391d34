#include "shared_lib/gst/latency_probe.hpp"

#include "shared_lib/gst/inter/inter_elements.hpp"

namespace shared_lib::gst {

namespace trace = debug::latency_trace;

namespace {

struct PadTrace {
    trace::Stage stage;
    std::string track;
};

GstPadProbeReturn mark_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    const auto& what = *static_cast<PadTrace*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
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

void trace_pad(GstPad* pad, trace::Stage stage, std::string track) {
    if (!trace::enabled() || pad == nullptr) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, mark_buffer, new PadTrace{stage, std::move(track)},
                      [](gpointer data) { delete static_cast<PadTrace*>(data); });
}

}  // namespace shared_lib::gst
