#pragma once

// Shared by the GStreamer tests: start-up on the test registry cache and
// small waits on real pipelines.

#include <gst/app/app.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/utils/build_slowdown.hpp"

namespace gst_test {

using shared_lib::gst::GstRef;

// GStreamer started through our own start-up, with the registry cache that
// every test process of this build shares.
inline void ensure_gstreamer() {
    auto started = shared_lib::gst::init_gstreamer(QUILLMOOR_TEST_GST_CONFIG_DIR);
    ASSERT_TRUE(started.has_value()) << started.error().display();
}

// A pipeline from a gst-launch description; fails the test when it does not
// parse.
inline GstRef<GstElement> launch(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << description << ": " << (error ? error->message : "");
    if (error) g_clear_error(&error);
    if (pipeline) gst_object_ref_sink(pipeline);  // parse_launch hands out a floating reference
    return GstRef<GstElement>::adopt(pipeline);
}

inline GstRef<GstElement> child(GstElement* bin, const char* name) {
    return GstRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

// Asks for the state without waiting: a consumer started before its producer
// completes its change only when media arrives.
inline bool play(GstElement* pipeline, GstState state = GST_STATE_PLAYING) {
    return gst_element_set_state(pipeline, state) != GST_STATE_CHANGE_FAILURE;
}

inline void stop(GstElement* pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
}

// Waits for a pending state change of the pipeline to complete; true when it
// then is in `state`.
inline bool settle_in(GstElement* pipeline, GstState state, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    GstState current = GST_STATE_VOID_PENDING;
    const auto ret = gst_element_get_state(pipeline, &current, nullptr,
                                           static_cast<GstClockTime>(std::chrono::nanoseconds(timeout).count()));
    return ret != GST_STATE_CHANGE_FAILURE && ret != GST_STATE_CHANGE_ASYNC && current == state;
}

// Waits until the pad carries negotiated caps; false on timeout.
inline bool wait_caps(GstPad* pad, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable changed;
    };
    // The streaming thread may still be inside the handler when this returns:
    // the handler's data lives until the signal lets go of it.
    auto waiter = std::make_shared<Waiter>();
    const gulong handler = g_signal_connect_data(
        pad, "notify::caps", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
            auto& w = **static_cast<std::shared_ptr<Waiter>*>(data);
            std::lock_guard lock(w.mutex);
            w.changed.notify_all();
        }),
        new std::shared_ptr<Waiter>(waiter),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Waiter>*>(data); }, GConnectFlags{});
    bool negotiated = false;
    {
        std::unique_lock lock(waiter->mutex);
        negotiated = waiter->changed.wait_for(lock, timeout, [&] { return gst_pad_has_current_caps(pad) != FALSE; });
    }
    g_signal_handler_disconnect(pad, handler);
    return negotiated;
}

// Counts the buffers that pass a pad.
class BufferCount {
public:
    explicit BufferCount(GstPad* pad) : pad_(GstRef<GstPad>::borrow(pad)), state_(std::make_shared<State>()) {
        probe_ = gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                auto& s = **static_cast<std::shared_ptr<State>*>(data);
                {
                    std::lock_guard lock(s.mutex);
                    ++s.count;
                }
                s.changed.notify_all();
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<State>(state_), [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    }
    ~BufferCount() { gst_pad_remove_probe(pad_.get(), probe_); }
    std::size_t seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }
    // Waits until `n` more buffers than now have passed (the limit stretches
    // under a sanitizer).
    bool wait_more(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(state_->mutex);
        const std::size_t target = state_->count + n;
        return state_->changed.wait_for(lock, shared_lib::utils::stretched(limit),
                                        [&] { return state_->count >= target; });
    }
    // Waits until `n` buffers in all have passed.
    bool wait_total(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, shared_lib::utils::stretched(limit), [&] { return state_->count >= n; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t count = 0;
    };
    GstRef<GstPad> pad_;
    std::shared_ptr<State> state_;
    gulong probe_ = 0;
};

// Sees an object's last reference go. GStreamer's own threads may briefly
// hold a pipeline after it stopped (a state continuation queued on its
// thread pool), so a test awaits the release rather than expecting it at once.
class GoneWatch {
public:
    explicit GoneWatch(gpointer object) : state_(std::make_shared<State>()) {
        g_object_weak_ref(
            G_OBJECT(object),
            [](gpointer data, GObject*) {
                auto* state = static_cast<std::shared_ptr<State>*>(data);
                {
                    std::lock_guard lock((*state)->mutex);
                    (*state)->gone = true;
                }
                (*state)->changed.notify_all();
                delete state;
            },
            new std::shared_ptr<State>(state_));
    }

    // True once the object is gone; false when it still lives after `timeout`.
    bool wait(std::chrono::seconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->gone; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool gone = false;
    };
    std::shared_ptr<State> state_;
};

// Waits on the pipeline's bus for a message of the given types (ERROR always
// ends the wait); null on timeout. The caller unrefs.
inline GstMessage* wait_message(GstElement* pipeline, GstMessageType types,
                                std::chrono::seconds timeout = std::chrono::seconds(10)) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg =
        gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(std::chrono::nanoseconds(timeout).count()),
                                   static_cast<GstMessageType>(types | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    return msg;
}

// The next sample of an appsink, waiting a generous time; null when none.
inline GstSample* pull(GstElement* appsink, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return gst_app_sink_try_pull_sample(GST_APP_SINK(appsink),
                                        static_cast<GstClockTime>(std::chrono::nanoseconds(timeout).count()));
}

inline int caps_int(GstSample* sample, const char* field) {
    int value = -1;
    gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(sample), 0), field, &value);
    return value;
}

// The media type of a sample's caps; empty for a sample without caps.
inline std::string caps_media_type(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!caps || gst_caps_is_empty(caps)) return {};
    return gst_structure_get_name(gst_caps_get_structure(caps, 0));
}

// A live consumer held up while its producer goes on, then let go: what the
// consumer's sink takes after the stall, in order. `source` is a live
// appsrc (caps set, do-timestamp on) that feeds the consumer; `sink` is the
// consumer's last element. The sink's first frame holds the consumer (its
// streaming thread blocked at the sink) while `frames` - 1 more are pushed;
// once the last of them has left the source, the sink is let go and the
// timestamps it receives are collected until the last frame's arrives.
// Empty when a wait ran out.
inline std::vector<GstClockTime> frames_after_a_stall(GstElement* source, GstElement* sink, int frames,
                                                      std::size_t frame_bytes) {
    struct Watch {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<GstClockTime> left;  // the source's pushes, in order
        std::vector<GstClockTime> seen;  // the sink's, in order, its first included
        bool held = false;
        bool released = false;
    };
    auto watch = std::make_shared<Watch>();
    auto keep = [](std::shared_ptr<Watch> w) { return new std::shared_ptr<Watch>(std::move(w)); };
    auto drop = [](gpointer p) { delete static_cast<std::shared_ptr<Watch>*>(p); };
    GstPad* out = gst_element_get_static_pad(source, "src");
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    const gulong left = gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto& w = **static_cast<std::shared_ptr<Watch>*>(data);
            std::lock_guard lock(w.mutex);
            w.left.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
            w.changed.notify_all();
            return GST_PAD_PROBE_OK;
        },
        keep(watch), drop);
    const gulong seen = gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto& w = **static_cast<std::shared_ptr<Watch>*>(data);
            std::unique_lock lock(w.mutex);
            w.seen.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
            w.held = true;
            w.changed.notify_all();
            // The consumer's thread stays here until the stall ends.
            w.changed.wait(lock, [&] { return w.released; });
            return GST_PAD_PROBE_OK;
        },
        keep(watch), drop);
    const auto limit = shared_lib::utils::stretched(std::chrono::seconds(20));
    constexpr GstClockTime kInterval = 34 * GST_MSECOND;
    auto push = [&](int i) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, frame_bytes, nullptr);
        gst_buffer_memset(buffer, 0, static_cast<guint8>(i), frame_bytes);
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * kInterval;
        GST_BUFFER_DURATION(buffer) = kInterval;
        return gst_app_src_push_buffer(GST_APP_SRC(source), buffer) == GST_FLOW_OK;
    };
    std::vector<GstClockTime> after;
    bool complete = push(0);
    {
        std::unique_lock lock(watch->mutex);
        complete = complete && watch->changed.wait_for(lock, limit, [&] { return watch->held; });
    }
    for (int i = 1; complete && i < frames; ++i) {
        complete = push(i);
        // One at a time, as a camera makes them: each leaves before the next.
        std::unique_lock lock(watch->mutex);
        complete =
            complete && watch->changed.wait_for(lock, limit, [&] { return watch->left.size() > std::size_t(i); });
    }
    {
        std::unique_lock lock(watch->mutex);
        watch->released = true;
        watch->changed.notify_all();
        const GstClockTime last = watch->left.empty() ? GST_CLOCK_TIME_NONE : watch->left.back();
        if (complete &&
            watch->changed.wait_for(lock, limit, [&] { return !watch->seen.empty() && watch->seen.back() == last; })) {
            after = watch->seen;
        }
    }
    gst_pad_remove_probe(out, left);
    gst_pad_remove_probe(in, seen);
    gst_object_unref(out);
    gst_object_unref(in);
    return after;
}

}  // namespace gst_test
