// The loadable GStreamer plugin of the stand-in camera and microphone: put
// its folder on GST_PLUGIN_PATH and a device monitor lists both.

#include <gst/gst.h>

#include "test_devices.hpp"

namespace {

gboolean plugin_init(GstPlugin* plugin) { return test_devices::register_stand_in_provider(plugin); }

}  // namespace

#define PACKAGE "quillmoor"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, quillmoorstandindevices,
                  "A test-pattern camera and a tone microphone for development and tests", plugin_init, "1.0", "LGPL",
                  "quillmoor", "https://quillmoor.invalid")
