/*
 * Checks how MediaDevice::from_gst_device turns a GstDevice into an id, dedupe id, API, class and
 * capabilities. make_device builds a fake GStreamer device from four strings, so the tests need no
 * hardware and can provoke failures. Further tests cover capability conversion, equality,
 * reference counting, element creation and the final JSON. gst_init has to run before GStreamer
 * objects are made, which the fixture sees to once for the suite.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "shared_lib/json/record.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_types/media_device.hpp"
#include "shared_lib/media_types/serializable_media_device.hpp"

namespace {

using namespace shared_lib::media_types;

// A device whose display name, class, caps and properties drive the mapping,
// as a provider's device would. It creates a fakesrc on request, or nothing
// when its name says so.
struct FakeDevice {
    // Must stay the first member: GObject casts between a FakeDevice and its GstDevice by address.
    // The class struct below follows the same rule.
    GstDevice parent;
};
struct FakeDeviceClass {
    GstDeviceClass parent_class;
};

// Runs when the device is asked for an element. The display name is a copy owned by the caller, so
// it is freed once the prefix has been tested.
GstElement* fake_create_element(GstDevice* device, const gchar* name) {
    gchar* display = gst_device_get_display_name(device);
    bool none = g_str_has_prefix(display, "NoElement");
    g_free(display);
    return none ? nullptr : gst_element_factory_make("fakesrc", name);
}

// Defines fake_device_get_type and declares the two init functions below, so their names must keep
// the fake_device prefix.
G_DEFINE_TYPE(FakeDevice, fake_device, GST_TYPE_DEVICE)
void fake_device_class_init(FakeDeviceClass* klass) { GST_DEVICE_CLASS(klass)->create_element = fake_create_element; }
void fake_device_init(FakeDevice*) {}

// Null caps or props pass null for that property, which the failure tests rely on. The object
// holds its own reference to the caps and its own copy of the structure, so the local ones are
// released here. gst_object_ref_sink turns the floating reference into an owned one for the
// caller.
GstDevice* make_device(const char* name, const char* klass, const char* caps, const char* props) {
    GstCaps* c = caps ? gst_caps_from_string(caps) : nullptr;
    GstStructure* p = props ? gst_structure_from_string(props, nullptr) : nullptr;
    auto* d = GST_DEVICE(g_object_new(fake_device_get_type(), "display-name", name, "device-class", klass, "caps", c,
                                      "properties", p, nullptr));
    if (c) gst_caps_unref(c);
    if (p) gst_structure_free(p);
    return GST_DEVICE(gst_object_ref_sink(d));
}

class MediaDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(MediaDeviceTest, AudioDeviceWithUniqueId) {
    // The format list opens into one capability per format, so S16LE and F32LE give two entries
    // with the same ranges. A fixed channels=2 becomes the range 2 to 2. The id keeps its case,
    // while the dedupe id is lowercased.
    auto dev = MediaDevice::from_gst_device(
        make_device("AB Mic", "Audio/Source",
                    "audio/x-raw, format=(string){ S16LE, F32LE }, rate=(int)[ 8000, 192000 ], channels=(int)2",
                    "props, unique-id=(string)AB-Mic:01, device.api=(string)osxaudio"));
    ASSERT_TRUE(dev);
    const auto& a = std::get<GstAudioDevice>(dev->variant());
    EXPECT_EQ(a.id, "AB-Mic:01");
    EXPECT_EQ(a.dedupe_id, "ab-mic:01");
    EXPECT_EQ(a.api, DeviceApi::OSXAudio);
    EXPECT_EQ(a.device_class, DeviceClass::AudioSource);
    ASSERT_EQ(a.caps.size(), 2u);
    for (const auto& cap : a.caps) {
        EXPECT_EQ(cap.channels, (IntRange<std::int32_t>{2, 2}));
        EXPECT_EQ(cap.sample_rate, (IntRange<std::int32_t>{8000, 192000}));
    }
}

TEST_F(MediaDeviceTest, LinuxAudioDeviceIdentifiers) {
    // No "unique-id": the provider's node name or device path names the device.
    auto dev = MediaDevice::from_gst_device(
        make_device("USB Mic", "Audio/Source", "audio/x-raw, format=S16LE, rate=48000, channels=1",
                    "props, node.name=(string)alsa_input.usb-Mic, device.api=(string)pipewire"));
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->id(), "alsa_input.usb-Mic");
    EXPECT_EQ(dev->dedupe_id(), "alsa_input.usb-mic");
    EXPECT_EQ(dev->api(), DeviceApi::PipeWire);
}

TEST_F(MediaDeviceTest, AudioFailuresAndUnknownClass) {
    shared_lib::logging::LogCapture capture;
    // An unknown class under Audio is not an error: the device is built with class Unknown and a
    // log line. Other/Thing in the table below does fail.
    auto duplex = MediaDevice::from_gst_device(
        make_device("Duplex", "Audio/Duplex", "audio/x-raw, format=S16LE", "props, unique-id=(string)d"));
    ASSERT_TRUE(duplex);
    EXPECT_EQ(duplex->device_class(), DeviceClass::Unknown);
    EXPECT_EQ(capture.count("Device: Duplex found unknown class: Unknown"), 1u);

    struct Case {
        const char* klass;
        const char* caps;
        const char* props;
        const char* message;
    };
    // The rows fail at successive needs of the conversion: class, properties, id, then
    // capabilities. These MPEG caps, which have no format, end in the same error as null caps. The
    // error id is the display name Dev, even where a unique-id is given.
    const Case cases[] = {
        {"Other/Thing", "audio/x-raw, format=S16LE", "props, unique-id=(string)x", "Failed to get device class"},
        {"Audio/Source", "audio/x-raw, format=S16LE", nullptr, "Failed to get properties"},
        {"Audio/Source", "audio/x-raw, format=S16LE", "props, other=(string)x", "Failed to get device id"},
        {"Audio/Source", "audio/mpeg, mpegversion=4", "props, unique-id=(string)x", "Failed to get audio caps"},
        {"Audio/Source", nullptr, "props, unique-id=(string)x", "Failed to get audio caps"},
    };
    for (const auto& c : cases) {
        auto r = MediaDevice::from_gst_device(make_device("Dev", c.klass, c.caps, c.props));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().code(), shared_lib::ErrorCode::NotFound);
        EXPECT_EQ(r.error().id(), "Dev");
    }
}

TEST_F(MediaDeviceTest, VideoDeviceApisAndIdentifiers) {
    shared_lib::logging::LogCapture capture;
    struct Case {
        const char* name;
        const char* klass;
        const char* props;
        DeviceApi api;
        const char* id;
        const char* dedupe;
        DeviceClass device_class;
    };
    // The id depends on the API: device.path for v4l2, avf.unique_id for avf, and empty in the
    // wasapi rows. The dedupe id is the lowercased display name, except in the wasapi2 row, where
    // the part in braces, }.{AB12-CD}#{, gives ab12-cd. API names are case-sensitive, so AVF is
    // Unknown and its avf.unique_id is ignored. Null props are accepted, unlike for audio devices,
    // and Audio/Video counts as video with class Unknown.
    const Case cases[] = {
        {"Cam", "Video/Source", "props, device.api=(string)v4l2, device.path=(string)/dev/video0", DeviceApi::V4l2,
         "/dev/video0", "cam", DeviceClass::VideoSource},
        {"Screen", "Source/Monitor", nullptr, DeviceApi::Unknown, "", "screen", DeviceClass::DisplaySource},
        {"AV Cam", "Audio/Video", nullptr, DeviceApi::Unknown, "", "av cam", DeviceClass::Unknown},
        {"Mac Cam", "Video/Source", "props, device.api=(string)avf, avf.unique_id=(string)U1", DeviceApi::Avf, "U1",
         "mac cam", DeviceClass::VideoSource},
        {"Mac Cam", "Video/Source", "props, device.api=(string)avf", DeviceApi::Avf, "", "mac cam",
         DeviceClass::VideoSource},
        {"Caps Cam", "Video/Source", "props, device.api=(string)AVF, avf.unique_id=(string)U1", DeviceApi::Unknown, "",
         "caps cam", DeviceClass::VideoSource},
        {"Speakers }.{AB12-CD}#{x", "Video/Source", "props, device.api=(string)wasapi2", DeviceApi::Wasapi2, "",
         "ab12-cd", DeviceClass::VideoSource},
        {"Plain Name", "Video/Source", "props, device.api=(string)wasapi", DeviceApi::Wasapi, "", "plain name",
         DeviceClass::VideoSource},
    };
    for (const auto& c : cases) {
        auto dev = MediaDevice::from_gst_device(make_device(c.name, c.klass, "video/x-raw", c.props));
        ASSERT_TRUE(dev) << c.name;
        EXPECT_TRUE(dev->is_video()) << c.name;
        EXPECT_EQ(dev->api(), c.api) << c.name;
        EXPECT_EQ(dev->id(), c.id) << c.name;
        EXPECT_EQ(dev->dedupe_id(), c.dedupe) << c.name;
        EXPECT_EQ(dev->device_class(), c.device_class) << c.name;
    }
    EXPECT_EQ(capture.count("Unknown Device API: AVF"), 1u);
    EXPECT_EQ(capture.count("Unknown class: Unknown"), 1u);
}

TEST_F(MediaDeviceTest, VideoCapsSets) {
    // Six entries remain: NV12 and BGRA from the first structure, with the identical second one
    // merged into them, then one each for JPEG, the ranged YUY2, the fixed YUY2 and Bayer. A frame
    // rate range gives its upper end, 60/1; a list gives 0/1, and a width range gives -1. 60/2 is
    // reduced to 30/1. Order of appearance is kept.
    auto caps = video_device_caps_from_gst_caps(
        gst_caps_from_string("video/x-raw, format={ NV12, BGRA }, width=1920, height=1080, framerate=[ 1/1, 60/1 ]; "
                             "video/x-raw, format={ NV12, BGRA }, width=1920, height=1080, framerate=[ 1/1, 60/1 ]; "
                             "image/jpeg, width=1280, height=720, framerate=30/1; "
                             "video/x-raw, format=YUY2, width=[ 1, 100 ], height=10, framerate={ 30/1, 15/1 }; "
                             "video/x-raw, format=YUY2, width=10, height=10, framerate=60/2; "
                             "video/x-bayer, width=10, height=10"));
    ASSERT_EQ(caps.size(), 6u);
    EXPECT_EQ(caps[0].format, "NV12");
    EXPECT_EQ(caps[0].framerate, (SerializableFraction{60, 1}));
    EXPECT_EQ(caps[1].format, "BGRA");
    EXPECT_EQ(caps[2].mimetype, VideoMimeType::JpegImage);
    EXPECT_EQ(caps[2].format, std::nullopt);
    EXPECT_EQ(caps[3].width, -1);
    EXPECT_EQ(caps[3].framerate, (SerializableFraction{0, 1}));
    EXPECT_EQ(caps[4].framerate, (SerializableFraction{30, 1}));
    EXPECT_EQ(caps[5].mimetype, VideoMimeType::Unknown);
    shared_lib::logging::LogCapture capture;
    // Null caps give an empty result and a log line instead of an error.
    EXPECT_TRUE(video_device_caps_from_gst_caps(nullptr).empty());
    EXPECT_EQ(capture.count("No caps"), 1u);
}

TEST_F(MediaDeviceTest, EqualityCopiesAndElements) {
    auto a = MediaDevice::from_gst_device(make_device("Cam A", "Video/Source", "video/x-raw, width=1, height=1",
                                                      "props, device.path=(string)/dev/video0"));
    auto b = MediaDevice::from_gst_device(
        make_device("Cam B", "Video/Source", "image/jpeg", "props, device.path=(string)/dev/video0"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // display names differ, so de-duplication ids differ
    auto c = MediaDevice::from_gst_device(
        make_device("cam a", "Video/Source", "image/jpeg", "props, device.path=(string)/dev/video0"));
    // Different caps and the case of the name do not matter, because both dedupe ids are "cam a".
    // Equal devices must also hash alike, or lookups in unordered containers would miss them.
    EXPECT_EQ(*a, *c);
    EXPECT_EQ(hash_value(*a), hash_value(*c));

    GstDevice* raw = a->gst_device();
    int before = GST_OBJECT_REFCOUNT_VALUE(raw);
    {
        // A copy holds one more reference to the GstDevice and gives it up at the end of this
        // block.
        MediaDevice copy = *a;
        EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(raw), before + 1);
    }
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(raw), before);

    auto element = a->element();
    ASSERT_TRUE(element);
    // The element comes back as a full reference, not a floating one, so the caller has to unref
    // it.
    EXPECT_FALSE(g_object_is_floating(*element));
    gst_object_unref(*element);

    // The NoElement prefix makes fake_create_element return null. Conversion still works without
    // caps or props; the failure shows when the element is asked for.
    auto none = MediaDevice::from_gst_device(make_device("NoElement", "Video/Source", nullptr, nullptr));
    ASSERT_TRUE(none);
    auto err = none->element();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "Failed to create element for device");
    EXPECT_EQ(err.error().id(), "NoElement");
}

// From a provider's device to the record the web interface receives.
TEST_F(MediaDeviceTest, SerializedFromGstreamerDevices) {
    // Two of the four capabilities are written. The second structure has size ranges, which become
    // -1 and are dropped, and JPEG is not raw. The range 1/1 to 30/1 is written as its upper end,
    // and sorting puts NV12 before YUY2 despite the order in the list.
    auto cam = MediaDevice::from_gst_device(
        make_device("Cam", "Video/Source",
                    "video/x-raw, format={ YUY2, NV12 }, width=640, height=480, framerate=[ 1/1, 30/1 ]; "
                    "video/x-raw, format=NV12, width=[ 1, 1920 ], height=[ 1, 1080 ], framerate=60/1; "
                    "image/jpeg, width=1280, height=720, framerate=30/1",
                    "props, device.api=(string)v4l2, device.path=(string)/dev/video0"));
    ASSERT_TRUE(cam);
    EXPECT_EQ(
        shared_lib::json::to_text(cam->serialize()).value(),
        R"({"name":"Cam","type":"videoSource","id":"/dev/video0","dedupeId":"cam","api":"V4L2","videoCaps":[)"
        R"({"mimetype":"Raw","format":"NV12","width":640,"height":480,"framerate":{"numerator":30,"denominator":1}},)"
        R"({"mimetype":"Raw","format":"YUY2","width":640,"height":480,"framerate":{"numerator":30,"denominator":1}}],)"
        R"("isLoopback":false,"isDefault":false})");

    // With no device.api the API is Unknown. The rate stays a range, the MPEG entry is not
    // written, and F32LE sorts before S16LE.
    auto mic = MediaDevice::from_gst_device(
        make_device("Mic", "Audio/Source",
                    "audio/x-raw, format={ S16LE, F32LE }, rate=[ 8000, 192000 ], channels=2; audio/mpeg, format=MP3",
                    "props, unique-id=(string)AB-Mic:01"));
    ASSERT_TRUE(mic);
    EXPECT_EQ(
        shared_lib::json::to_text(mic->serialize()).value(),
        R"({"name":"Mic","type":"audioSource","id":"AB-Mic:01","dedupeId":"ab-mic:01","api":"Unknown","audioCaps":[)"
        R"({"mimetype":"Raw","channels":{"min":2,"max":2},"sampleRate":{"min":8000,"max":192000},"format":"F32LE"},)"
        R"({"mimetype":"Raw","channels":{"min":2,"max":2},"sampleRate":{"min":8000,"max":192000},"format":"S16LE"}],)"
        R"("isLoopback":false,"isDefault":false})");
}

}  // namespace
