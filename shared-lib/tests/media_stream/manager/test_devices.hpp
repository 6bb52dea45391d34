#pragma once

// A GStreamer device provider registered by the tests: it starts empty and
// the test adds and removes a camera (videotestsrc) and a microphone
// (audiotestsrc) while a device monitor watches, as a v4l2 camera and a
// Pulse microphone would come and go. Defines GObject types: include it from
// one test file only.

#include <gst/gst.h>

#include <string>

namespace test_devices {

inline constexpr const char* kProviderName = "quillmoortestdevices";
inline constexpr const char* kCameraName = "Quillmoor Test Camera";
inline constexpr const char* kMicrophoneName = "Quillmoor Test Microphone";

struct QmTestDevice {
    GstDevice parent;
    gchar* description;  // gst-launch text of the source bin
};
struct QmTestDeviceClass {
    GstDeviceClass parent_class;
};
struct QmTestProvider {
    GstDeviceProvider parent;
};
struct QmTestProviderClass {
    GstDeviceProviderClass parent_class;
};

// Inline, so that several test files of one executable can include this
// header: the linker keeps one of each, and a type is registered once per process.
inline GType qm_test_device_get_type();
inline GType qm_test_provider_get_type();

G_DEFINE_TYPE(QmTestDevice, qm_test_device, GST_TYPE_DEVICE)
G_DEFINE_TYPE(QmTestProvider, qm_test_provider, GST_TYPE_DEVICE_PROVIDER)

static GstElement* qm_test_device_create_element(GstDevice* device, const gchar* name) {
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(reinterpret_cast<QmTestDevice*>(device)->description, TRUE, &error);
    if (error) g_error_free(error);
    if (bin && name) gst_object_set_name(GST_OBJECT(bin), name);
    return bin;
}

static void qm_test_device_finalize(GObject* object) {
    g_free(reinterpret_cast<QmTestDevice*>(object)->description);
    G_OBJECT_CLASS(qm_test_device_parent_class)->finalize(object);
}

static void qm_test_device_class_init(QmTestDeviceClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = qm_test_device_create_element;
    G_OBJECT_CLASS(klass)->finalize = qm_test_device_finalize;
}
static void qm_test_device_init(QmTestDevice*) {}

static GList* qm_test_provider_probe(GstDeviceProvider*) { return nullptr; }

static void qm_test_provider_class_init(QmTestProviderClass* klass) {
    auto* dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->probe = qm_test_provider_probe;
    gst_device_provider_class_set_static_metadata(dp, "Quillmoor test devices", "Source/Audio/Video",
                                                  "Devices the tests plug in and out", "Quillmoor");
}
static void qm_test_provider_init(QmTestProvider*) {}

// Registers the provider once per process.
inline bool register_provider() {
    static const bool registered =
        gst_device_provider_register(nullptr, kProviderName, GST_RANK_PRIMARY, qm_test_provider_get_type()) != FALSE;
    return registered;
}

// The provider's one instance (a new reference).
inline GstDeviceProvider* provider() { return gst_device_provider_factory_get_by_name(kProviderName); }

inline GstDevice* make_device(const char* name, const char* device_class, const char* caps_text, GstStructure* props,
                              const char* description) {
    GstCaps* caps = gst_caps_from_string(caps_text);
    auto* device = static_cast<QmTestDevice*>(g_object_new(qm_test_device_get_type(), "display-name", name,
                                                           "device-class", device_class, "caps", caps, "properties",
                                                           props, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(props);
    device->description = g_strdup(description);
    return GST_DEVICE(device);
}

inline GstDevice* make_camera() {
    return make_device(kCameraName, "Video/Source", "video/x-raw,format=I420,width=320,height=240,framerate=30/1",
                       gst_structure_new("v4l2deviceprovider", "device.api", G_TYPE_STRING, "v4l2", "device.path",
                                         G_TYPE_STRING, "/dev/quillmoor-test-camera", nullptr),
                       "videotestsrc is-live=true pattern=ball ! "
                       "capsfilter caps=\"video/x-raw,format=I420,width=320,height=240,framerate=30/1\"");
}

inline GstDevice* make_microphone() {
    return make_device(kMicrophoneName, "Audio/Source",
                       "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2",
                       gst_structure_new("pulse-proplist", "unique-id", G_TYPE_STRING, "quillmoor-test-microphone",
                                         "device.api", G_TYPE_STRING, "pulse", nullptr),
                       "audiotestsrc is-live=true wave=sine ! capsfilter caps=\"audio/x-raw,format=S16LE,rate=48000,channels=2\"");
}

}  // namespace test_devices
