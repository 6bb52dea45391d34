// The floors of the two-program glass-to-glass benchmark: the flashing
// stand-in camera sent through a bare pair of webrtcbin pipelines (the
// publisher's encoder chain) and shown as decoded, in an X window at the top
// left of $DISPLAY, until its standard input closes; with the argument
// "direct", the same camera straight into such a window (the floor of one's
// own camera in one's own window). What the window shows is watched from
// outside, as the participant's render view is.

#include <gst/gst.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_devices.hpp"
#include "webrtc_pair.hpp"

namespace {

// The camera added to `pipeline` in front of its element named "in".
bool feed_camera(GstElement* pipeline, GstElement* camera) {
    gst_bin_add(GST_BIN(pipeline), camera);
    GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    const bool linked = gst_element_link(camera, in);
    gst_object_unref(in);
    return linked;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    using namespace webrtc_pair;
    const bool direct = argc > 1 && std::string(argv[1]) == "direct";
    GstDevice* device = test_devices::make_flashing_camera();
    GstElement* camera = gst_device_create_element(device, "camera");
    std::vector<GstElement*> pipelines;
    if (direct) {
        pipelines.push_back(launch("videoconvert name=in ! ximagesink sync=false"));
    } else {
        pipelines.push_back(launch(std::string("queue name=in ! ") + kEncoder + " ! " + kSendingPeer));
        pipelines.push_back(launch(std::string(kReceivingPeer) + " videoconvert name=convert ! ximagesink sync=false"));
    }
    for (GstElement* p : pipelines) {
        if (!camera || !p) {
            std::fprintf(stderr, "the pipelines could not be made\n");
            return 1;
        }
    }
    if (!feed_camera(pipelines.front(), camera)) {
        std::fprintf(stderr, "the camera could not be linked\n");
        return 1;
    }
    if (direct) {
        gst_element_set_state(pipelines.front(), GST_STATE_PLAYING);
    } else {
        connect_pair(pipelines[0], pipelines[1]);
    }
    std::printf("playing\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {}
    for (GstElement* p : pipelines) {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
    gst_object_unref(device);
    return 0;
}
