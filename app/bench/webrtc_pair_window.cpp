// The floor of the two-program glass-to-glass benchmark: the flashing
// stand-in camera sent through a bare pair of webrtcbin pipelines (the
// publisher's encoder chain) and shown as decoded, in an X window at the top
// left of $DISPLAY, until its standard input closes. What the window shows
// is watched from outside, as the participant's render view is.

#include <gst/gst.h>

#include <cstdio>
#include <string>

#include "test_devices.hpp"
#include "webrtc_pair.hpp"

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    using namespace webrtc_pair;
    GstDevice* device = test_devices::make_flashing_camera();
    GstElement* camera = gst_device_create_element(device, "camera");
    GstElement* send = launch(std::string("queue name=in ! ") + kEncoder + " ! " + kSendingPeer);
    GstElement* recv = launch(std::string(kReceivingPeer) + " videoconvert name=convert ! ximagesink sync=false");
    if (!camera || !send || !recv) {
        std::fprintf(stderr, "the pipelines could not be made\n");
        return 1;
    }
    gst_bin_add(GST_BIN(send), camera);
    GstElement* in = gst_bin_get_by_name(GST_BIN(send), "in");
    const bool linked = gst_element_link(camera, in);
    gst_object_unref(in);
    if (!linked) {
        std::fprintf(stderr, "the camera could not be linked\n");
        return 1;
    }
    connect_pair(send, recv);
    std::printf("playing\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {}
    for (GstElement* p : {send, recv}) {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
    gst_object_unref(device);
    return 0;
}
