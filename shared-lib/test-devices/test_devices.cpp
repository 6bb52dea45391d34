/*
 * Provides GStreamer devices whose pictures and sound come from test sources instead of hardware.
 * Each device stores a gst-launch description, and creating its element parses that text into a
 * bin and attaches pad probes for the cameras that change size or flash. Two providers share the
 * same records: one probes to an empty list, the other lists a fixed set of cameras and
 * microphones. The make functions build single devices, and the test provider must be registered
 * before provider() can find it.
 */
#include "test_devices.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace test_devices {

namespace {

// The parent record must stay first, since GObject casts between the two treat their addresses as
// the same.
struct QmTestDevice {
    GstDevice parent;
    gchar* description;  // gst-launch text of the source bin
    gboolean resizing;   // the bin's capsfilter "size" switches between two sizes
    gboolean flashing;   // each frame is painted white or black by the wall clock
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

// The macro declares the init and class_init functions defined below and sets
// qm_test_device_parent_class, which finalize needs.
G_DEFINE_TYPE(QmTestDevice, qm_test_device, GST_TYPE_DEVICE)
G_DEFINE_TYPE(QmTestProvider, qm_test_provider, GST_TYPE_DEVICE_PROVIDER)
// The same instance and class records: only the class's probe differs.
using QmStandInProvider = QmTestProvider;
using QmStandInProviderClass = QmTestProviderClass;
// The macro registers a type name of its own, so the aliases still yield a GType separate from the
// test provider's.
G_DEFINE_TYPE(QmStandInProvider, qm_stand_in_provider, GST_TYPE_DEVICE_PROVIDER)

std::string i420_caps(std::uint32_t width, std::uint32_t height) {
    // The rate of 30 frames a second is also built into kFramesPerSize, so the two have to change
    // together.
    return fmt::format("video/x-raw,format=I420,width={},height={},framerate=30/1", width, height);
}

// A resizing camera's switches, counted in frames: made on its streaming
// thread, as a camera's own change of size comes.
struct SizeSwitch {
    // A weak reference, because the filter owns the pad, the pad owns the probe and the probe owns
    // this record: a strong one would close a cycle and keep the filter alive.
    GWeakRef filter;
    guint64 frames = 0;
    // Index 0 is the size the bin starts with, so the first switch goes to 1.
    std::size_t next = 1;
};

// A period of 2000 ms gives 60 frames. The period must be at least 34 ms: 33 would round down to
// 0, and this number is used as a divisor.
constexpr guint64 kFramesPerSize = 30ULL * kResizingPeriodMs / 1000;

GstPadProbeReturn switch_size(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* sizes = static_cast<SizeSwitch*>(data);
    // The count is raised before the test, so the first switch falls on frame kFramesPerSize and
    // not on the first frame.
    if (++sizes->frames % kFramesPerSize != 0) return GST_PAD_PROBE_OK;
    // This gives a strong reference, released below, or null once the filter is being destroyed.
    auto* filter = static_cast<GstElement*>(g_weak_ref_get(&sizes->filter));
    if (!filter) return GST_PAD_PROBE_OK;
    GstCaps* caps =
        gst_caps_from_string(i420_caps(kResizingWidths[sizes->next], kResizingHeights[sizes->next]).c_str());
    g_object_set(filter, "caps", caps, nullptr);
    // The filter keeps its own reference to the caps, so ours is dropped.
    gst_caps_unref(caps);
    gst_object_unref(filter);
    // Alternates between 1 and 0.
    sizes->next = 1 - sizes->next;
    return GST_PAD_PROBE_OK;
}

void free_size_switch(gpointer data) {
    auto* sizes = static_cast<SizeSwitch*>(data);
    // GObject knows the address of the weak reference, so it must be cleared before the memory
    // goes.
    g_weak_ref_clear(&sizes->filter);
    delete sizes;
}

constexpr std::uint32_t kFlashWidth = 320;
constexpr std::uint32_t kFlashHeight = 240;

// Paints the luma plane of a frame of black (videotestsrc's, so the chroma
// planes stay neutral) white in the odd periods of the wall clock.
GstPadProbeReturn flash(GstPad*, GstPadProbeInfo* info, gpointer) {
    // The clock is in microseconds, hence the factor 1000. With a period of 500 ms, a time of
    // 1,500,000 gives period 3, which is odd and so white. Cameras reading the same clock flash in
    // step.
    const bool white = (g_get_real_time() / (1000 * static_cast<gint64>(kFlashPeriodMs))) % 2 == 1;
    if (!white) return GST_PAD_PROBE_OK;
    // This call consumes the old reference and may return a different buffer, so the result must
    // go back into the probe info before the frame moves on.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        // In I420 the luma plane comes first, here 320 x 240 = 76800 bytes without row padding, as
        // the width is a multiple of 4. The minimum keeps the write inside the mapped buffer.
        std::memset(map.data, 235, std::min<gsize>(map.size, gsize{kFlashWidth} * kFlashHeight));
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
}

GstElement* qm_test_device_create_element(GstDevice* device, const gchar* name) {
    auto* test_device = reinterpret_cast<QmTestDevice*>(device);
    GError* error = nullptr;
    // TRUE puts ghost pads on the bin for unlinked pads, so it can be linked like a single source.
    GstElement* bin = gst_parse_bin_from_description(test_device->description, TRUE, &error);
    // The error is logged and freed, not passed on. The steps below test bin itself, and a null
    // bin is returned as null.
    if (error) {
        GST_WARNING("test device bin \"%s\": %s", test_device->description, error->message);
        g_error_free(error);
    }
    if (bin && name) gst_object_set_name(GST_OBJECT(bin), name);
    if (bin && test_device->resizing) {
        // The name is the one camera_device gives its capsfilter. The lookup returns a reference,
        // released below.
        if (GstElement* filter = gst_bin_get_by_name(GST_BIN(bin), "size")) {
            auto* sizes = new SizeSwitch;
            g_weak_ref_init(&sizes->filter, filter);
            GstPad* pad = gst_element_get_static_pad(filter, "sink");
            // The probe now owns sizes and calls free_size_switch when it is removed or its pad
            // goes away.
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, switch_size, sizes, free_size_switch);
            gst_object_unref(pad);
            gst_object_unref(filter);
        }
    }
    if (bin && test_device->flashing) {
        if (GstElement* filter = gst_bin_get_by_name(GST_BIN(bin), "size")) {
            GstPad* pad = gst_element_get_static_pad(filter, "sink");
            // The flash needs no state of its own, since the wall clock alone decides the colour.
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, flash, nullptr, nullptr);
            gst_object_unref(pad);
            gst_object_unref(filter);
        }
    }
    return bin;
}

void qm_test_device_finalize(GObject* object) {
    // The device's own text is freed first; the parent's finalize must run last, as it tears down
    // the instance.
    g_free(reinterpret_cast<QmTestDevice*>(object)->description);
    G_OBJECT_CLASS(qm_test_device_parent_class)->finalize(object);
}

void qm_test_device_class_init(QmTestDeviceClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = qm_test_device_create_element;
    G_OBJECT_CLASS(klass)->finalize = qm_test_device_finalize;
}
// Nothing to set: GObject zero-fills an instance, so description starts null and both flags start
// FALSE.
void qm_test_device_init(QmTestDevice*) {}

// Without a start function, a started provider announces what its probe
// lists; the tests' provider lists nothing and is given devices one by one.
GList* qm_test_provider_probe(GstDeviceProvider*) { return nullptr; }

// Both providers set themselves up here, so the probe and the texts are all that tells their
// classes apart.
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

// Declared ahead because the probe below uses these before their definitions.
GstDevice* camera_device(const std::string& name, const std::string& offered, const std::string& caps,
                         const std::string& description, bool is_default, bool resizing);
GstDevice* microphone_device(const std::string& name, std::uint32_t rate, std::uint32_t channels, double volume,
                             bool is_default);
GstDevice* resizing_camera_device(const std::string& name, bool is_default);
GstDevice* flashing_camera_device(const std::string& name);
GstDevice* portrait_camera_device(const std::string& name);

// The camera and the microphone a program takes when it is given none, then
// the others.
GList* qm_stand_in_provider_probe(GstDeviceProvider*) {
    // A null GList is an empty list. Appending keeps the order, so the two default devices come
    // first.
    GList* devices = nullptr;
    for (GstDevice* device :
         {camera_device(kCameraName, i420_caps(320, 240), i420_caps(320, 240), "videotestsrc is-live=true pattern=ball",
                        true, false),
          microphone_device(kMicrophoneName, 48000, 2, kMicrophoneVolume, true),
          microphone_device(kQuietMicrophoneName, 48000, 2, kQuietMicrophoneVolume, false),
          resizing_camera_device(kResizingCameraName, false), flashing_camera_device(kFlashingCameraName),
          make_camera(kColourBarsCameraName, 320, 240, "smpte")})
        devices = g_list_append(devices, device);
    // A camera that cannot make its picture would fail whoever picks it.
    if (g_file_test(kPortraitPicture, G_FILE_TEST_IS_REGULAR))
        devices = g_list_append(devices, portrait_camera_device(kPortraitCameraName));
    return devices;
}

void qm_stand_in_provider_class_init(QmStandInProviderClass* klass) {
    init_provider_class(klass, qm_stand_in_provider_probe, "Quillmoor stand-in devices",
                        "A test-pattern camera and a tone microphone");
}
void qm_stand_in_provider_init(QmStandInProvider*) {}

// "Quillmoor Test Camera" -> "quillmoor-test-camera".
std::string slug(const std::string& name) {
    // Reading bytes as unsigned char matters, as isalnum and tolower are undefined for negative
    // values. Names that differ only in case or punctuation give the same slug, and so the same
    // device path or unique-id.
    std::string out;
    for (unsigned char c : name) out += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
    return out;
}

}  // namespace

// The static makes the registration run once; later calls return the first result.
bool register_provider() {
    static const bool registered =
        gst_device_provider_register(nullptr, kProviderName, GST_RANK_PRIMARY, qm_test_provider_get_type()) != FALSE;
    return registered;
}

// Gives null unless register_provider() has succeeded. The caller owns the returned reference.
GstDeviceProvider* provider() { return gst_device_provider_factory_get_by_name(kProviderName); }

// Here the feature belongs to the plugin being loaded, whereas register_provider passes no plugin.
bool register_stand_in_provider(GstPlugin* plugin) {
    return gst_device_provider_register(plugin, kStandInProviderName, GST_RANK_PRIMARY,
                                        qm_stand_in_provider_get_type()) != FALSE;
}

// Takes over props and frees it after the object has made its own copy, so callers pass a fresh,
// non-null structure and do not touch it again.
GstDevice* make_device(const char* name, const char* device_class, const char* caps_text, GstStructure* props,
                       const char* description) {
    GstCaps* caps = gst_caps_from_string(caps_text);
    auto* device =
        static_cast<QmTestDevice*>(g_object_new(qm_test_device_get_type(), "display-name", name, "device-class",
                                                device_class, "caps", caps, "properties", props, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(props);
    // Callers pass the text of a temporary string, so it must be duplicated; finalize frees the
    // copy.
    device->description = g_strdup(description);
    return GST_DEVICE(device);
}

namespace {

// Offers `offered`; its bin makes `caps`.
GstDevice* camera_device(const std::string& name, const std::string& offered, const std::string& caps,
                         const std::string& description, bool is_default, bool resizing) {
    // The path is made up from the name, as in /dev/quillmoor-test-camera, and no such file needs
    // to exist.
    const auto path = "/dev/" + slug(name);
    GstDevice* device = make_device(
        name.c_str(), "Video/Source", offered.c_str(),
        gst_structure_new("v4l2deviceprovider", "device.api", G_TYPE_STRING, "v4l2", "device.path", G_TYPE_STRING,
                          path.c_str(), "is-default", G_TYPE_BOOLEAN, is_default, nullptr),
        fmt::format("{} ! capsfilter name=size caps-change-mode=delayed caps=\"{}\"", description, caps).c_str());
    // Set after construction, and read only when an element is created.
    reinterpret_cast<QmTestDevice*>(device)->resizing = resizing;
    return device;
}

GstDevice* microphone_device(const std::string& name, std::uint32_t rate, std::uint32_t channels, double volume,
                             bool is_default) {
    // The same caps are offered and enforced in the bin, so the sound has the advertised rate and
    // channels.
    const auto caps = fmt::format("audio/x-raw,format=S16LE,layout=interleaved,rate={},channels={}", rate, channels);
    return make_device(
        name.c_str(), "Audio/Source", caps.c_str(),
        gst_structure_new("pulse-proplist", "unique-id", G_TYPE_STRING, slug(name).c_str(), "device.api", G_TYPE_STRING,
                          "pulse", "is-default", G_TYPE_BOOLEAN, is_default, nullptr),
        fmt::format("audiotestsrc is-live=true wave=sine volume={} ! capsfilter caps=\"{}\"", volume, caps).c_str());
}

// It starts at the first size; both are offered.
GstDevice* resizing_camera_device(const std::string& name, bool is_default) {
    // Joining the two sizes with a semicolon offers them as alternatives, while the bin is held to
    // the first until switch_size changes it.
    const auto first = i420_caps(kResizingWidths[0], kResizingHeights[0]);
    return camera_device(name, first + "; " + i420_caps(kResizingWidths[1], kResizingHeights[1]), first,
                         "videotestsrc is-live=true pattern=ball", is_default, true);
}

GstDevice* flashing_camera_device(const std::string& name) {
    // flash() computes the luma size from the same two constants, so this camera must not take
    // another size.
    const auto caps = i420_caps(kFlashWidth, kFlashHeight);
    GstDevice* device = camera_device(name, caps, caps, "videotestsrc is-live=true pattern=black", false, false);
    reinterpret_cast<QmTestDevice*>(device)->flashing = TRUE;
    return device;
}

// The still photograph, scaled into the frame with its aspect kept (black
// bars beside it) and pushed as a live camera's frames.
GstDevice* portrait_camera_device(const std::string& name) {
    const auto caps = i420_caps(kPortraitWidth, kPortraitHeight);
    // Escaping keeps quotes and backslashes in the path from ending the quoted location early.
    gchar* location = g_strescape(kPortraitPicture, nullptr);
    // imagefreeze repeats the one decoded picture as a live stream. The fixed 1/1 pixel aspect
    // ratio makes videoscale add borders; otherwise it could keep the aspect by changing the pixel
    // shape.
    const auto description = fmt::format(
        "filesrc location=\"{}\" ! jpegdec ! videoconvert ! imagefreeze is-live=true ! videoscale add-borders=true "
        "! videoconvert ! capsfilter caps=\"{},pixel-aspect-ratio=1/1\"",
        location, caps);
    g_free(location);
    return camera_device(name, caps, caps, description, false, false);
}

}  // namespace

// The pattern goes into the launch text as it is, so it must be a value videotestsrc accepts, such
// as smpte. Devices from the make functions are not marked as default.
GstDevice* make_camera(const std::string& name, std::uint32_t width, std::uint32_t height, const char* pattern) {
    const auto caps = i420_caps(width, height);
    return camera_device(name, caps, caps, fmt::format("videotestsrc is-live=true pattern={}", pattern), false, false);
}

GstDevice* make_microphone(const std::string& name, std::uint32_t rate, std::uint32_t channels, double volume) {
    return microphone_device(name, rate, channels, volume, false);
}

GstDevice* make_resizing_camera(const std::string& name) { return resizing_camera_device(name, false); }

GstDevice* make_flashing_camera(const std::string& name) { return flashing_camera_device(name); }

GstDevice* make_portrait_camera(const std::string& name) { return portrait_camera_device(name); }

}  // namespace test_devices
