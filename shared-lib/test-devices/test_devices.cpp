#include "test_devices.hpp"

#include <cctype>

#include <fmt/format.h>

namespace test_devices {

namespace {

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

GType qm_test_device_get_type();
GType qm_test_provider_get_type();
GType qm_stand_in_provider_get_type();

G_DEFINE_TYPE(QmTestDevice, qm_test_device, GST_TYPE_DEVICE)
G_DEFINE_TYPE(QmTestProvider, qm_test_provider, GST_TYPE_DEVICE_PROVIDER)
// The same instance and class records: only the class's probe differs.
using QmStandInProvider = QmTestProvider;
using QmStandInProviderClass = QmTestProviderClass;
G_DEFINE_TYPE(QmStandInProvider, qm_stand_in_provider, GST_TYPE_DEVICE_PROVIDER)

GstElement* qm_test_device_create_element(GstDevice* device, const gchar* name) {
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(reinterpret_cast<QmTestDevice*>(device)->description, TRUE, &error);
    if (error) {
        GST_WARNING("test device bin \"%s\": %s", reinterpret_cast<QmTestDevice*>(device)->description, error->message);
        g_error_free(error);
    }
    if (bin && name) gst_object_set_name(GST_OBJECT(bin), name);
    return bin;
}

void qm_test_device_finalize(GObject* object) {
    g_free(reinterpret_cast<QmTestDevice*>(object)->description);
    G_OBJECT_CLASS(qm_test_device_parent_class)->finalize(object);
}

void qm_test_device_class_init(QmTestDeviceClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = qm_test_device_create_element;
    G_OBJECT_CLASS(klass)->finalize = qm_test_device_finalize;
}
void qm_test_device_init(QmTestDevice*) {}

// Without a start function, a started provider announces what its probe
// lists; the tests' provider lists nothing and is given devices one by one.
GList* qm_test_provider_probe(GstDeviceProvider*) { return nullptr; }

void init_provider_class(gpointer klass, GList* (*probe)(GstDeviceProvider*), const char* long_name,
                         const char* description) {
    auto* dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->probe = probe;
    gst_device_provider_class_set_static_metadata(dp, long_name, "Source/Audio/Video", description, "Quillmoor");
}

void qm_test_provider_class_init(QmTestProviderClass* klass) {
    init_provider_class(klass, qm_test_provider_probe, "Quillmoor test devices", "Devices the tests plug in and out");
}
void qm_test_provider_init(QmTestProvider*) {}

GList* qm_stand_in_provider_probe(GstDeviceProvider*) {
    return g_list_append(g_list_append(nullptr, make_camera()), make_microphone());
}

void qm_stand_in_provider_class_init(QmStandInProviderClass* klass) {
    init_provider_class(klass, qm_stand_in_provider_probe, "Quillmoor stand-in devices",
                        "A test-pattern camera and a tone microphone");
}
void qm_stand_in_provider_init(QmStandInProvider*) {}

// "Quillmoor Test Camera" -> "quillmoor-test-camera".
std::string slug(const std::string& name) {
    std::string out;
    for (unsigned char c : name) out += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
    return out;
}

}  // namespace

bool register_provider() {
    static const bool registered =
        gst_device_provider_register(nullptr, kProviderName, GST_RANK_PRIMARY, qm_test_provider_get_type()) != FALSE;
    return registered;
}

GstDeviceProvider* provider() { return gst_device_provider_factory_get_by_name(kProviderName); }

bool register_stand_in_provider(GstPlugin* plugin) {
    return gst_device_provider_register(plugin, kStandInProviderName, GST_RANK_PRIMARY,
                                        qm_stand_in_provider_get_type()) != FALSE;
}

GstDevice* make_device(const char* name, const char* device_class, const char* caps_text, GstStructure* props,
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

GstDevice* make_camera(const std::string& name, std::uint32_t width, std::uint32_t height, const char* pattern) {
    const auto caps = fmt::format("video/x-raw,format=I420,width={},height={},framerate=30/1", width, height);
    const auto path = "/dev/" + slug(name);
    return make_device(name.c_str(), "Video/Source", caps.c_str(),
                       gst_structure_new("v4l2deviceprovider", "device.api", G_TYPE_STRING, "v4l2", "device.path",
                                         G_TYPE_STRING, path.c_str(), nullptr),
                       fmt::format("videotestsrc is-live=true pattern={} ! capsfilter caps=\"{}\"", pattern, caps).c_str());
}

GstDevice* make_microphone(const std::string& name, std::uint32_t rate, std::uint32_t channels) {
    const auto caps = fmt::format("audio/x-raw,format=S16LE,layout=interleaved,rate={},channels={}", rate, channels);
    return make_device(name.c_str(), "Audio/Source", caps.c_str(),
                       gst_structure_new("pulse-proplist", "unique-id", G_TYPE_STRING, slug(name).c_str(), "device.api",
                                         G_TYPE_STRING, "pulse", nullptr),
                       fmt::format("audiotestsrc is-live=true wave=sine ! capsfilter caps=\"{}\"", caps).c_str());
}

}  // namespace test_devices
