#include "recorder/recorder/inputs/end_at.hpp"

#include <vector>

namespace recorder::recorder::inputs {

using shared_lib::gst::GstRef;

namespace {

GstClockTime running_time_at(GstPad* pad, GstClockTime stamp) {
    if (stamp == GST_CLOCK_TIME_NONE) return GST_CLOCK_TIME_NONE;
    GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!sticky) return GST_CLOCK_TIME_NONE;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(sticky, &segment);
    const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, stamp);
    gst_event_unref(sticky);
    return running;
}

}  // namespace

GstClockTime running_time_of(GstPad* pad, GstBuffer* buffer) {
    return running_time_at(pad, buffer ? GST_BUFFER_DTS_OR_PTS(buffer) : GST_CLOCK_TIME_NONE);
}

GstClockTime shown_running_time_of(GstPad* pad, GstBuffer* buffer) {
    return running_time_at(pad, buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE);
}

namespace {

// A picture stands for at most half a minute of frames at the end.
constexpr std::size_t kMostStanding = 30 * 60;

void release(gpointer held) { delete static_cast<std::shared_ptr<EndAt>*>(held); }

EndAt& of(gpointer held) { return **static_cast<std::shared_ptr<EndAt>*>(held); }

}  // namespace

EndAt::EndAt() { g_weak_ref_init(&source_, nullptr); }

EndAt::~EndAt() {
    if (last_) gst_buffer_unref(last_);
    g_weak_ref_clear(&source_);
}

std::shared_ptr<EndAt> EndAt::watch(GstPad* source, GstPad* encoded, GstClockTime picture_period) {
    auto end = std::make_shared<EndAt>();
    end->period_ = picture_period;
    g_weak_ref_set(&end->source_, source);
    gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_BUFFER, on_source, new std::shared_ptr<EndAt>(end), release);
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, on_encoded, new std::shared_ptr<EndAt>(end), release);
    return end;
}

GstPadProbeReturn EndAt::on_source(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    EndAt& end = of(user_data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // In the segment the element behind sees: a probe before this one may
    // have stamped the buffers again on a segment of its own (the pad keeps
    // the one its source sent).
    auto peer = GstRef<GstPad>::adopt(gst_pad_get_peer(pad));
    std::vector<GstBuffer*> standing;
    {
        std::lock_guard lock(end.mutex_);
        if (end.ended_) return GST_PAD_PROBE_DROP;
        ++end.moved_;
        const GstClockTime running = running_time_of(peer ? peer.get() : pad, buffer);
        if (end.at_ == GST_CLOCK_TIME_NONE || running == GST_CLOCK_TIME_NONE || running < end.at_) {
            if (end.period_ != GST_CLOCK_TIME_NONE && running != GST_CLOCK_TIME_NONE) {
                if (end.last_) gst_buffer_unref(end.last_);
                end.last_ = gst_buffer_ref(buffer);
                end.last_time_ = running;
            }
            return GST_PAD_PROBE_OK;
        }
        end.ended_ = true;
        // The pictures between the last one that came and the end were lost
        // (a source whose consumer falls behind drops its oldest): the last
        // one stands until the end, as the programme showed it, sent again
        // for each frame's time (the rate behind gives a last picture only
        // the frames nearest its own time).
        if (end.last_) {
            for (GstClockTime t = end.last_time_ + end.period_; t < end.at_ && standing.size() < kMostStanding;
                 t += end.period_) {
                GstBuffer* again = gst_buffer_copy(end.last_);
                GST_BUFFER_PTS(again) = t;
                GST_BUFFER_DTS(again) = GST_CLOCK_TIME_NONE;
                GST_BUFFER_DURATION(again) = end.period_;
                GST_BUFFER_FLAG_UNSET(again, GST_BUFFER_FLAG_DISCONT);
                standing.push_back(again);
            }
        }
    }
    for (GstBuffer* again : standing) {
        if (peer) {
            gst_pad_chain(peer.get(), again);
        } else {
            gst_buffer_unref(again);
        }
    }
    // Out of the source's pad, as from the source: what watches the pad sees
    // the stream end there, and the source stops at its next buffer.
    gst_pad_push_event(pad, gst_event_new_eos());
    return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn EndAt::on_encoded(GstPad*, GstPadProbeInfo*, gpointer user_data) {
    ++of(user_data).moved_;
    return GST_PAD_PROBE_OK;
}

bool EndAt::end_if_stalled(std::uint64_t& seen) {
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t now = moved_.load();
        if (ended_ || at_ == GST_CLOCK_TIME_NONE || now != seen) {
            seen = now;
            return false;
        }
        ended_ = true;
    }
    // Handed to the source element, which sends it from its own thread:
    // pushed from here it would wait for that thread, which a chain held up
    // downstream keeps inside its push.
    auto pad = GstRef<GstPad>::adopt(static_cast<GstPad*>(g_weak_ref_get(&source_)));
    auto source = pad ? GstRef<GstElement>::adopt(gst_pad_get_parent_element(pad.get())) : GstRef<GstElement>();
    if (source) gst_element_send_event(source.get(), gst_event_new_eos());
    return true;
}

void EndAt::end_at(GstClockTime running_time) {
    std::lock_guard lock(mutex_);
    at_ = running_time;
}

}  // namespace recorder::recorder::inputs
