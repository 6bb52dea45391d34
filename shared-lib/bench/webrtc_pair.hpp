#pragma once

// The floor of the glass-to-glass benchmarks: a bare pair of webrtcbin
// pipelines in one process, signalled directly (offer, answer and candidates
// handed from one to the other), the sender with the publisher's encoder
// chain (videoconvertscale to at most 1279 pixels, vp8enc with the
// publisher's settings, rtpvp8pay), the receiver decoding what arrives into
// the element named "convert" of its pipeline.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <string>

namespace webrtc_pair {

inline constexpr const char* kEncoder =
    "videoconvertscale ! video/x-raw,width=[1,1279],height=[1,1279],framerate=30/1,pixel-aspect-ratio=1/1 ! "
    "vp8enc deadline=1 error-resilient=default cpu-used=8 threads=1 lag-in-frames=0 end-usage=cbr "
    "min-quantizer=2 max-quantizer=52 auto-alt-ref=true ! rtpvp8pay picture-id-mode=15-bit mtu=1200 ! "
    "application/x-rtp,media=video,encoding-name=VP8,payload=101,clock-rate=90000";
// The two ends, as the publisher and the subscriber set their jitter buffers.
inline constexpr const char* kSendingPeer = "webrtcbin name=webrtc bundle-policy=max-bundle latency=100";
inline constexpr const char* kReceivingPeer = "webrtcbin name=webrtc bundle-policy=max-bundle latency=150";

inline GstElement* launch(const std::string& description) {
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (pipeline) gst_object_ref_sink(pipeline);
    return pipeline;
}

// Runs a promise-taking action and waits for its reply.
inline GstWebRTCSessionDescription* describe(GstElement* webrtcbin, const char* action, const char* field) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtcbin, action, nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* description = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(promise))
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    gst_promise_unref(promise);
    return description;
}

inline void apply(GstElement* webrtcbin, const char* action, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtcbin, action, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
}

inline void on_candidate(GstElement*, guint index, gchar* candidate, gpointer other) {
    g_signal_emit_by_name(static_cast<GstElement*>(other), "add-ice-candidate", index, candidate);
}

inline void on_decoded(GstElement*, GstPad* pad, gpointer data) {
    GstElement* pipeline = static_cast<GstElement*>(data);
    GstElement* convert = gst_bin_get_by_name(GST_BIN(pipeline), "convert");
    GstPad* sink = gst_element_get_static_pad(convert, "sink");
    if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
    gst_object_unref(sink);
    gst_object_unref(convert);
}

inline void on_received(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* pipeline = static_cast<GstElement*>(data);
    GstElement* decode = gst_element_factory_make("decodebin", nullptr);
    g_signal_connect(decode, "pad-added", G_CALLBACK(on_decoded), pipeline);
    gst_bin_add(GST_BIN(pipeline), decode);
    gst_element_sync_state_with_parent(decode);
    GstPad* sink = gst_element_get_static_pad(decode, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

// Plays both pipelines (each holds a webrtcbin named "webrtc") and connects
// the sender's peer to the receiver's.
inline void connect_pair(GstElement* send, GstElement* recv) {
    GstElement* a = gst_bin_get_by_name(GST_BIN(send), "webrtc");
    GstElement* b = gst_bin_get_by_name(GST_BIN(recv), "webrtc");
    g_signal_connect(a, "on-ice-candidate", G_CALLBACK(on_candidate), b);
    g_signal_connect(b, "on-ice-candidate", G_CALLBACK(on_candidate), a);
    g_signal_connect(b, "pad-added", G_CALLBACK(on_received), recv);
    gst_element_set_state(recv, GST_STATE_PLAYING);
    gst_element_set_state(send, GST_STATE_PLAYING);
    GstWebRTCSessionDescription* offer = describe(a, "create-offer", "offer");
    apply(a, "set-local-description", offer);
    apply(b, "set-remote-description", offer);
    GstWebRTCSessionDescription* answer = describe(b, "create-answer", "answer");
    apply(b, "set-local-description", answer);
    apply(a, "set-remote-description", answer);
    gst_webrtc_session_description_free(offer);
    gst_webrtc_session_description_free(answer);
    gst_object_unref(a);
    gst_object_unref(b);
}

}  // namespace webrtc_pair
