#include "shared_lib/gst/inter/inter_elements.hpp"

#include <gst/app/app.h>
#include <gst/gst.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::inter {

namespace {

constexpr const char* kDefaultProducerName = "default";

// ---------------------------------------------------------------------------
// The process-wide registry: one slot per producer name, holding the running
// quillmoorintersink of that name (if any) and the appsrc of every running quillmoorintersrc of
// that name. Streaming threads read it; state changes and property changes
// write it. The lock is never held while media is pushed.

struct Slot {
    GstElement* producer = nullptr;     // not owned: it leaves the slot before it is disposed
    std::vector<GstAppSrc*> consumers;  // strong references
};

std::mutex registry_mutex;
std::unordered_map<std::string, Slot>& registry() {
    static auto* slots = new std::unordered_map<std::string, Slot>();
    return *slots;
}

void drop_slot_if_empty(const std::string& name) {
    auto it = registry().find(name);
    if (it != registry().end() && it->second.producer == nullptr && it->second.consumers.empty()) registry().erase(it);
}

// Under registry_mutex.
bool claim_producer(const std::string& name, GstElement* producer) {
    auto& slot = registry()[name];
    if (slot.producer != nullptr && slot.producer != producer) return false;
    slot.producer = producer;
    return true;
}

// Under registry_mutex.
void release_producer(const std::string& name, GstElement* producer) {
    auto it = registry().find(name);
    if (it == registry().end() || it->second.producer != producer) return;
    it->second.producer = nullptr;
    drop_slot_if_empty(name);
}

// Under registry_mutex.
void add_consumer(const std::string& name, GstAppSrc* consumer) {
    registry()[name].consumers.push_back(GST_APP_SRC(gst_object_ref(consumer)));
}

// Under registry_mutex.
void remove_consumer(const std::string& name, GstAppSrc* consumer) {
    auto it = registry().find(name);
    if (it == registry().end()) return;
    auto& consumers = it->second.consumers;
    auto found = std::find(consumers.begin(), consumers.end(), consumer);
    if (found == consumers.end()) return;
    consumers.erase(found);
    gst_object_unref(consumer);
    drop_slot_if_empty(name);
}

// The consumers the given producer currently feeds, each with a new
// reference; empty when the producer is not registered.
std::vector<GstAppSrc*> consumers_of(const std::string& name, GstElement* producer) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(name);
    if (it == registry().end() || it->second.producer != producer) return {};
    std::vector<GstAppSrc*> out;
    out.reserve(it->second.consumers.size());
    for (auto* c : it->second.consumers) out.push_back(GST_APP_SRC(gst_object_ref(c)));
    return out;
}

// A live source sends nothing until it plays: what a paused or stopped
// consumer (a preview nobody shows, a pipeline on its way up) is given only
// fills its queue until the oldest are dropped, one for every frame the
// producer makes. It gets the producer's next frame once it plays.
bool takes_samples(GstAppSrc* consumer) {
    GstElement* element = GST_ELEMENT(consumer);
    GST_OBJECT_LOCK(element);
    const bool playing = GST_STATE(element) == GST_STATE_PLAYING || GST_STATE_PENDING(element) == GST_STATE_PLAYING ||
                         GST_STATE_TARGET(element) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(element);
    return playing;
}

void unref_all(std::vector<GstAppSrc*>& consumers) {
    for (auto* c : consumers) gst_object_unref(c);
    consumers.clear();
}

// ---------------------------------------------------------------------------
// What both elements share: a bin around one app element whose pad the bin
// exposes, and the "producer-name" property.

GstElement* add_exposed_child(GstBin* bin, const char* factory, GstStaticPadTemplate* pad_template) {
    GstElement* child = gst_element_factory_make(factory, factory);
    gst_bin_add(bin, child);
    GstPad* target = gst_element_get_static_pad(child, pad_template->name_template);
    GstPad* ghost =
        gst_ghost_pad_new_from_template(pad_template->name_template, target, gst_static_pad_template_get(pad_template));
    gst_object_unref(target);
    gst_element_add_pad(GST_ELEMENT(bin), ghost);
    return child;
}

GParamSpec* producer_name_spec(const char* blurb) {
    return g_param_spec_string(
        "producer-name", "Producer name", blurb, kDefaultProducerName,
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
}

// ---------------------------------------------------------------------------
// quillmoorintersink

struct InterSinkState {
    std::mutex mutex;  // guards the two settings below and `registered`
    std::string producer_name = kDefaultProducerName;
    std::vector<GstEventType> event_types{GST_EVENT_EOS};
    bool registered = false;
};

struct QmInterSink {
    GstBin parent;
    GstElement* appsink;  // owned by the bin
    InterSinkState* state;
};

struct QmInterSinkClass {
    GstBinClass parent_class;
};

enum { PROP_0, PROP_PRODUCER_NAME, PROP_EVENT_TYPES, PROP_SYNC };

GType qm_inter_sink_get_type();
G_DEFINE_TYPE(QmInterSink, qm_inter_sink, GST_TYPE_BIN)

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

std::string sink_name(QmInterSink* self) {
    std::lock_guard lock(self->state->mutex);
    return self->state->producer_name;
}

GstCaps* clock_time_caps() {
    static GstCaps* caps = gst_caps_new_empty_simple(kClockTimeCaps);
    return caps;
}

GstReferenceTimestampMeta* clock_time_meta(GstBuffer* buffer) {
    return gst_buffer_get_reference_timestamp_meta(buffer, clock_time_caps());
}

// The sample with its buffer's clock time added (see the header); the
// sample as it is when its time says nothing (no time, no time segment, or
// not playing on a clock yet). Takes the sample.
GstSample* with_clock_time(GstElement* sink, GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstSegment* segment = gst_sample_get_segment(sample);
    const GstClockTime base = gst_element_get_base_time(sink);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer) || !segment || segment->format != GST_FORMAT_TIME ||
        !GST_CLOCK_TIME_IS_VALID(base))
        return sample;
    const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (!GST_CLOCK_TIME_IS_VALID(running)) return sample;
    // A copy of the buffer's header and metas; the memory is shared.
    GstBuffer* stamped = gst_buffer_copy(buffer);
    if (auto* meta = clock_time_meta(stamped)) {
        meta->timestamp = running + base;
    } else {
        gst_buffer_add_reference_timestamp_meta(stamped, clock_time_caps(), running + base, GST_CLOCK_TIME_NONE);
    }
    GstSample* described = gst_sample_new(stamped, gst_sample_get_caps(sample), segment, nullptr);
    gst_buffer_unref(stamped);
    gst_sample_unref(sample);
    return described;
}

GstFlowReturn inter_sink_new_sample(GstAppSink* appsink, gpointer user_data) {
    auto* self = static_cast<QmInterSink*>(user_data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_FLUSHING;
    if (!gst_sample_get_caps(sample)) {
        // Now and then on a busy machine the sink hands a sample over
        // without the caps its pad has: a consumer given such a sample
        // would push a buffer it cannot describe. It takes the pad's caps,
        // or waits for the next sample when the pad has none yet.
        GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(appsink), "sink");
        GstCaps* caps = gst_pad_get_current_caps(pad);
        gst_object_unref(pad);
        GstSample* described =
            caps ? gst_sample_new(gst_sample_get_buffer(sample), caps, gst_sample_get_segment(sample), nullptr)
                 : nullptr;
        if (caps) gst_caps_unref(caps);
        gst_sample_unref(sample);
        if (!described) return GST_FLOW_OK;
        sample = described;
    }
    sample = with_clock_time(GST_ELEMENT(self), sample);
    auto consumers = consumers_of(sink_name(self), GST_ELEMENT(self));
    // A consumer that is flushing or full does not hold the producer back.
    for (auto* c : consumers) {
        if (takes_samples(c)) gst_app_src_push_sample(c, sample);
    }
    unref_all(consumers);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstPadProbeReturn inter_sink_event_probe(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
    auto* self = static_cast<QmInterSink*>(user_data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    GstEventType type = GST_EVENT_TYPE(event);
    // Caps travel with every sample already.
    if (type == GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    std::string name;
    {
        std::lock_guard lock(self->state->mutex);
        const auto& types = self->state->event_types;
        if (std::find(types.begin(), types.end(), type) == types.end()) return GST_PAD_PROBE_OK;
        name = self->state->producer_name;
    }
    auto consumers = consumers_of(name, GST_ELEMENT(self));
    for (auto* c : consumers) {
        if (type == GST_EVENT_EOS) {
            // Queued behind the samples already pushed.
            gst_app_src_end_of_stream(c);
        } else {
            gst_element_send_event(GST_ELEMENT(c), gst_event_ref(event));
        }
    }
    unref_all(consumers);
    return GST_PAD_PROBE_OK;
}

void qm_inter_sink_init(QmInterSink* self) {
    self->state = new InterSinkState();
    self->appsink = add_exposed_child(GST_BIN(self), "appsink", &sink_template);
    // Handing a buffer on takes no processing time to plan for: left at
    // the sink's default deadline (20 ms), a live producer that syncs would
    // hold every buffer that long before any consumer saw it, and the
    // consumer's own sink reserves its deadline again.
    g_object_set(self->appsink, "enable-last-sample", FALSE, "processing-deadline", GstClockTime{0}, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = inter_sink_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(self->appsink), &callbacks, self, nullptr);
    GstPad* target = gst_element_get_static_pad(self->appsink, "sink");
    gst_pad_add_probe(target, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, inter_sink_event_probe, self, nullptr);
    gst_object_unref(target);
}

void qm_inter_sink_finalize(GObject* object) {
    auto* self = reinterpret_cast<QmInterSink*>(object);
    delete self->state;
    G_OBJECT_CLASS(qm_inter_sink_parent_class)->finalize(object);
}

void qm_inter_sink_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = reinterpret_cast<QmInterSink*>(object);
    auto& st = *self->state;
    switch (id) {
        case PROP_PRODUCER_NAME: {
            const char* text = g_value_get_string(value);
            std::string next = text ? text : "";
            std::lock_guard lock(st.mutex);
            if (st.registered && next != st.producer_name) {
                std::lock_guard reg(registry_mutex);
                if (!claim_producer(next, GST_ELEMENT(self))) {
                    logging::error(kLogTarget, "Producer name already in use, keeping {}: {}", st.producer_name, next);
                    return;
                }
                release_producer(st.producer_name, GST_ELEMENT(self));
            }
            st.producer_name = std::move(next);
            break;
        }
        case PROP_EVENT_TYPES: {
            std::vector<GstEventType> types;
            for (guint i = 0; i < gst_value_array_get_size(value); ++i) {
                types.push_back(static_cast<GstEventType>(g_value_get_enum(gst_value_array_get_value(value, i))));
            }
            std::lock_guard lock(st.mutex);
            st.event_types = std::move(types);
            break;
        }
        case PROP_SYNC: g_object_set_property(G_OBJECT(self->appsink), "sync", value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void qm_inter_sink_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = reinterpret_cast<QmInterSink*>(object);
    if (id == PROP_SYNC) {
        g_object_get_property(G_OBJECT(self->appsink), "sync", value);
        return;
    }
    std::lock_guard lock(self->state->mutex);
    switch (id) {
        case PROP_PRODUCER_NAME: g_value_set_string(value, self->state->producer_name.c_str()); break;
        case PROP_EVENT_TYPES:
            for (auto type : self->state->event_types) {
                GValue item = G_VALUE_INIT;
                g_value_init(&item, GST_TYPE_EVENT_TYPE);
                g_value_set_enum(&item, type);
                gst_value_array_append_and_take_value(value, &item);
            }
            break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

GstStateChangeReturn qm_inter_sink_change_state(GstElement* element, GstStateChange transition) {
    auto* self = reinterpret_cast<QmInterSink*>(element);
    auto& st = *self->state;
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        std::lock_guard lock(st.mutex);
        std::lock_guard reg(registry_mutex);
        if (!claim_producer(st.producer_name, element)) {
            GST_ELEMENT_ERROR(element, RESOURCE, BUSY, ("Producer name already in use: %s", st.producer_name.c_str()),
                              (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
        st.registered = true;
    }
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(qm_inter_sink_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL ||
        (transition == GST_STATE_CHANGE_NULL_TO_READY && ret == GST_STATE_CHANGE_FAILURE)) {
        std::lock_guard lock(st.mutex);
        std::lock_guard reg(registry_mutex);
        release_producer(st.producer_name, element);
        st.registered = false;
    }
    return ret;
}

void qm_inter_sink_class_init(QmInterSinkClass* klass) {
    auto* gobject_class = G_OBJECT_CLASS(klass);
    auto* element_class = GST_ELEMENT_CLASS(klass);
    gobject_class->set_property = qm_inter_sink_set_property;
    gobject_class->get_property = qm_inter_sink_get_property;
    gobject_class->finalize = qm_inter_sink_finalize;
    element_class->change_state = qm_inter_sink_change_state;

    g_object_class_install_property(gobject_class, PROP_PRODUCER_NAME,
                                    producer_name_spec("Name under which consumers find this producer"));
    g_object_class_install_property(
        gobject_class, PROP_EVENT_TYPES,
        gst_param_spec_array(
            "event-types", "Event types", "Downstream event types forwarded to the consumers",
            g_param_spec_enum("event-type", "Event type", "Event type", GST_TYPE_EVENT_TYPE, GST_EVENT_EOS,
                              static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)),
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_SYNC,
        g_param_spec_boolean("sync", "Sync", "Hold each buffer until its time on the clock", TRUE,
                             static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_set_static_metadata(element_class, "Inter Sink", "Generic/Sink",
                                          "Feeds consumers in other pipelines", "Quillmoor");
}

// ---------------------------------------------------------------------------
// quillmoorintersrc

struct InterSrcState {
    std::mutex mutex;  // guards the fields below
    std::string producer_name = kDefaultProducerName;
    bool registered = false;
    // The still picture: the last buffer that left, its caps, when (system
    // clock), and the timer that sends it again while the producer is silent.
    GstClockTime repeat_after = 0;
    GstBuffer* last = nullptr;
    GstCaps* last_caps = nullptr;
    GstClockTime last_sent = GST_CLOCK_TIME_NONE;
    GstClockID timer = nullptr;
};

struct QmInterSrc {
    GstBin parent;
    GstElement* appsrc;  // owned by the bin
    InterSrcState* state;
};

struct QmInterSrcClass {
    GstBinClass parent_class;
};

GType qm_inter_src_get_type();
G_DEFINE_TYPE(QmInterSrc, qm_inter_src, GST_TYPE_BIN)

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// A stalled consumer keeps at most this much; older samples are dropped.
constexpr guint64 kMaxQueuedTimeNs = 500 * GST_MSECOND;
constexpr guint kMaxQueuedBuffers = 100;

enum { PROP_SRC_0, PROP_SRC_PRODUCER_NAME, PROP_REPEAT_AFTER, PROP_MAX_BUFFERS };

// How often a silent producer is checked for: a repeat comes at most this
// share of "repeat-after" late.
constexpr GstClockTime kRepeatChecksPerPeriod = 4;

GstClockTime repeat_tick(GstClockTime repeat_after) {
    return std::max<GstClockTime>(repeat_after / kRepeatChecksPerPeriod, GST_MSECOND);
}

GstClockTime system_now() {
    GstClock* clock = gst_system_clock_obtain();
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now;
}

// Keeps the buffer that left last, only while repeats are asked for: a
// producer's pool of a fixed size must not lose a buffer to a consumer that
// never repeats.
GstPadProbeReturn remember_last(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    auto& st = *static_cast<InterSrcState*>(user_data);
    GstBuffer* dropped = nullptr;
    GstCaps* dropped_caps = nullptr;
    {
        std::lock_guard lock(st.mutex);
        if (st.repeat_after == 0) return GST_PAD_PROBE_OK;
        dropped = std::exchange(st.last, gst_buffer_ref(GST_PAD_PROBE_INFO_BUFFER(info)));
        dropped_caps = std::exchange(st.last_caps, gst_pad_get_current_caps(pad));
        st.last_sent = system_now();
    }
    if (dropped) gst_buffer_unref(dropped);
    if (dropped_caps) gst_caps_unref(dropped_caps);
    return GST_PAD_PROBE_OK;
}

void forget_last(InterSrcState& st) {
    if (st.last) gst_buffer_unref(std::exchange(st.last, nullptr));
    if (st.last_caps) gst_caps_unref(std::exchange(st.last_caps, nullptr));
    st.last_sent = GST_CLOCK_TIME_NONE;
}

// Sends the last buffer again when nothing has left for "repeat-after",
// stamped on from its own time by the time passed since; not once the
// producer has announced other caps (its next buffer is on its way).
gboolean repeat_last(GstClock*, GstClockTime now, GstClockID, gpointer user_data) {
    auto* self = static_cast<QmInterSrc*>(user_data);
    GstCaps* current = gst_app_src_get_caps(GST_APP_SRC(self->appsrc));
    GstBuffer* again = nullptr;
    {
        std::lock_guard lock(self->state->mutex);
        auto& st = *self->state;
        const bool due = st.last && st.last_sent != GST_CLOCK_TIME_NONE && now >= st.last_sent + st.repeat_after;
        if (due && current && st.last_caps && gst_caps_is_equal(current, st.last_caps)) {
            again = gst_buffer_copy(st.last);
            if (GST_BUFFER_PTS_IS_VALID(again)) GST_BUFFER_PTS(again) += now - st.last_sent;
            if (auto* meta = clock_time_meta(again)) meta->timestamp += now - st.last_sent;
            GST_BUFFER_DTS(again) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_FLAG_UNSET(again, GST_BUFFER_FLAG_DISCONT);
            // Counted as sent now: a consumer held up (its queue not yet at
            // this copy) gets the next a period later, not one every check.
            gst_buffer_unref(std::exchange(st.last, gst_buffer_ref(again)));
            st.last_sent = now;
        }
    }
    if (current) gst_caps_unref(current);
    if (again) gst_app_src_push_buffer(GST_APP_SRC(self->appsrc), again);
    return TRUE;
}

void start_repeating(QmInterSrc* self) {
    std::lock_guard lock(self->state->mutex);
    auto& st = *self->state;
    if (st.repeat_after == 0 || st.timer) return;
    GstClock* clock = gst_system_clock_obtain();
    const GstClockTime tick = repeat_tick(st.repeat_after);
    st.timer = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + tick, tick);
    gst_object_unref(clock);
    gst_clock_id_wait_async(st.timer, repeat_last, gst_object_ref(self), gst_object_unref);
}

void stop_repeating(QmInterSrc* self, bool forget) {
    GstClockID timer = nullptr;
    {
        std::lock_guard lock(self->state->mutex);
        timer = std::exchange(self->state->timer, nullptr);
        if (forget) forget_last(*self->state);
    }
    if (timer) {
        gst_clock_id_unschedule(timer);
        gst_clock_id_unref(timer);
    }
}

void qm_inter_src_init(QmInterSrc* self) {
    self->state = new InterSrcState();
    self->appsrc = add_exposed_child(GST_BIN(self), "appsrc", &src_template);
    g_object_set(self->appsrc, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                 "handle-segment-change", TRUE, "block", FALSE, "max-bytes", static_cast<guint64>(0), "max-buffers",
                 static_cast<guint64>(kMaxQueuedBuffers), "max-time", kMaxQueuedTimeNs, "leaky-type",
                 GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    GstPad* src = gst_element_get_static_pad(self->appsrc, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, remember_last, self->state, nullptr);
    gst_object_unref(src);
}

void qm_inter_src_finalize(GObject* object) {
    auto* self = reinterpret_cast<QmInterSrc*>(object);
    stop_repeating(self, true);
    delete self->state;
    G_OBJECT_CLASS(qm_inter_src_parent_class)->finalize(object);
}

void qm_inter_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = reinterpret_cast<QmInterSrc*>(object);
    auto& st = *self->state;
    if (id == PROP_MAX_BUFFERS) {
        g_object_set(self->appsrc, "max-buffers", static_cast<guint64>(g_value_get_uint(value)), nullptr);
        return;
    }
    if (id == PROP_REPEAT_AFTER) {
        const GstClockTime repeat_after = g_value_get_uint64(value);
        {
            std::lock_guard lock(st.mutex);
            st.repeat_after = repeat_after;
        }
        // What fills the time between two buffers (a rate converter) hands
        // it on when the second comes: up to a period and a check late.
        const gint64 latency = repeat_after == 0 ? -1 : static_cast<gint64>(repeat_after + repeat_tick(repeat_after));
        g_object_set(self->appsrc, "min-latency", latency, nullptr);
        return;
    }
    if (id != PROP_SRC_PRODUCER_NAME) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    const char* text = g_value_get_string(value);
    std::string next = text ? text : "";
    std::lock_guard lock(st.mutex);
    if (st.registered && next != st.producer_name) {
        std::lock_guard reg(registry_mutex);
        remove_consumer(st.producer_name, GST_APP_SRC(self->appsrc));
        add_consumer(next, GST_APP_SRC(self->appsrc));
    }
    st.producer_name = std::move(next);
}

void qm_inter_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = reinterpret_cast<QmInterSrc*>(object);
    if (id == PROP_MAX_BUFFERS) {
        guint64 queued = 0;
        g_object_get(self->appsrc, "max-buffers", &queued, nullptr);
        g_value_set_uint(value, static_cast<guint>(queued));
        return;
    }
    std::lock_guard lock(self->state->mutex);
    if (id == PROP_REPEAT_AFTER) {
        g_value_set_uint64(value, self->state->repeat_after);
        return;
    }
    if (id != PROP_SRC_PRODUCER_NAME) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    g_value_set_string(value, self->state->producer_name.c_str());
}

void set_consumer_registered(QmInterSrc* self, bool registered) {
    auto& st = *self->state;
    std::lock_guard lock(st.mutex);
    if (st.registered == registered) return;
    std::lock_guard reg(registry_mutex);
    if (registered) {
        add_consumer(st.producer_name, GST_APP_SRC(self->appsrc));
    } else {
        remove_consumer(st.producer_name, GST_APP_SRC(self->appsrc));
    }
    st.registered = registered;
}

GstStateChangeReturn qm_inter_src_change_state(GstElement* element, GstStateChange transition) {
    auto* self = reinterpret_cast<QmInterSrc*>(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) set_consumer_registered(self, true);
    // Nothing reaches a consumer that is on its way down.
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) set_consumer_registered(self, false);
    if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) stop_repeating(self, false);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) stop_repeating(self, true);
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(qm_inter_src_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING && ret != GST_STATE_CHANGE_FAILURE) start_repeating(self);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && ret == GST_STATE_CHANGE_FAILURE) {
        set_consumer_registered(self, false);
    }
    return ret;
}

void qm_inter_src_class_init(QmInterSrcClass* klass) {
    auto* gobject_class = G_OBJECT_CLASS(klass);
    auto* element_class = GST_ELEMENT_CLASS(klass);
    gobject_class->set_property = qm_inter_src_set_property;
    gobject_class->get_property = qm_inter_src_get_property;
    gobject_class->finalize = qm_inter_src_finalize;
    element_class->change_state = qm_inter_src_change_state;

    g_object_class_install_property(gobject_class, PROP_SRC_PRODUCER_NAME,
                                    producer_name_spec("Name of the producer to consume from"));
    g_object_class_install_property(
        gobject_class, PROP_REPEAT_AFTER,
        g_param_spec_uint64("repeat-after", "Repeat after",
                            "While playing, send the last buffer again when nothing came for this long (ns; 0: never)",
                            0, G_MAXUINT64, 0, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_MAX_BUFFERS,
        g_param_spec_uint("max-buffers", "Max buffers",
                          "At most this many buffers wait for a consumer held up; the oldest give way", 1,
                          static_cast<guint>(kMaxQueuedBuffers), static_cast<guint>(kMaxQueuedBuffers),
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Inter Src", "Generic/Src",
                                          "Consumes what a producer of another pipeline feeds", "Quillmoor");
}

gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, kSinkFactory, GST_RANK_NONE, qm_inter_sink_get_type()) &&
           gst_element_register(plugin, kSrcFactory, GST_RANK_NONE, qm_inter_src_get_type());
}

// The plugin of the registry that already provides `name`, if another than ours.
std::optional<std::string> other_provider_of(const char* name) {
    GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name);
    if (feature == nullptr) return std::nullopt;
    const gchar* plugin = gst_plugin_feature_get_plugin_name(feature);
    std::optional<std::string> other;
    if (plugin == nullptr || std::string_view(plugin) != kPluginName) other = plugin ? plugin : "(unnamed)";
    gst_object_unref(feature);
    return other;
}

}  // namespace

std::optional<GstClockTime> clock_time_of(GstBuffer* buffer) {
    auto* meta = clock_time_meta(buffer);
    if (!meta) return std::nullopt;
    return meta->timestamp;
}

bool has_takers(GstElement* sink) {
    if (sink == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(sink, qm_inter_sink_get_type())) return false;
    auto consumers = consumers_of(sink_name(reinterpret_cast<QmInterSink*>(sink)), sink);
    const bool taken = std::any_of(consumers.begin(), consumers.end(), takes_samples);
    unref_all(consumers);
    return taken;
}

bool register_inter_elements() {
    static const bool registered = [] {
        for (const char* name : {kSinkFactory, kSrcFactory}) {
            if (auto other = other_provider_of(name)) {
                logging::error(kLogTarget, "The element name {} is already registered by the plugin {}", name, *other);
                return false;
            }
        }
        bool ok = gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, kPluginName,
                                             "Media between pipelines of one process", plugin_init, "1.0", "LGPL",
                                             "quillmoor", "quillmoor", "https://quillmoor.invalid");
        if (!ok) logging::error(kLogTarget, "Failed to register the {} and {} elements", kSinkFactory, kSrcFactory);
        return ok;
    }();
    return registered;
}

}  // namespace shared_lib::gst::inter
