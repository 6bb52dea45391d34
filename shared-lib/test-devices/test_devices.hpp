#pragma once

// Capture devices that stand in for a v4l2 camera (videotestsrc) and a Pulse
// microphone (audiotestsrc), and the GStreamer device providers that offer
// them: one the tests plug devices into and out of while a device monitor
// watches, and one that lists a camera and a microphone from the start,
// which the loadable plugin beside this library registers so that the real
// program finds them through GST_PLUGIN_PATH. A test and development aid:
// never part of the program.

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace test_devices {

inline constexpr const char* kProviderName = "quillmoortestdevices";
inline constexpr const char* kStandInProviderName = "quillmoorstandindevices";
inline constexpr const char* kCameraName = "Quillmoor Test Camera";
inline constexpr const char* kMicrophoneName = "Quillmoor Test Microphone";

// Registers the tests' provider (it starts empty) in this process, once.
bool register_provider();

// The tests' provider's one instance (a new reference), or null before
// register_provider.
GstDeviceProvider* provider();

// Registers, from a plugin's init function, the provider whose probe lists
// make_camera() and make_microphone().
bool register_stand_in_provider(GstPlugin* plugin);

// A device whose element is the bin `description` (gst-launch text) makes.
// Takes `props`.
GstDevice* make_device(const char* name, const char* device_class, const char* caps_text, GstStructure* props,
                       const char* description);

// A camera of `width` x `height` I420 at 30 fps, with the videotestsrc
// `pattern` ("ball" moves; "smpte", videotestsrc's own default, stands still).
GstDevice* make_camera(const std::string& name = kCameraName, std::uint32_t width = 320, std::uint32_t height = 240,
                       const char* pattern = "ball");

// A microphone of S16LE samples at `rate` Hz on `channels` channels, playing a sine.
GstDevice* make_microphone(const std::string& name = kMicrophoneName, std::uint32_t rate = 48000,
                           std::uint32_t channels = 2);

}  // namespace test_devices
