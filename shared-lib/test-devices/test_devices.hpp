#pragma once

// Capture devices that stand in for a v4l2 camera (videotestsrc) and a Pulse
// microphone (audiotestsrc), and the GStreamer device providers that offer
// them: one the tests plug devices into and out of while a device monitor
// watches, and one that lists, from the start, a camera and a microphone (the
// defaults), a quieter second microphone, a camera that changes its
// picture's size by itself, one that flashes with the wall clock, one that
// shows still colour bars and, where the portrait photograph is installed,
// one that shows it, which the loadable plugin beside this library
// registers so that the real program finds them through GST_PLUGIN_PATH. A
// test and development aid: never part of the program.

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace test_devices {

inline constexpr const char* kProviderName = "quillmoortestdevices";
inline constexpr const char* kStandInProviderName = "quillmoorstandindevices";
inline constexpr const char* kCameraName = "Quillmoor Test Camera";
inline constexpr const char* kMicrophoneName = "Quillmoor Test Microphone";
inline constexpr const char* kQuietMicrophoneName = "Quillmoor Quiet Microphone";
inline constexpr const char* kResizingCameraName = "Quillmoor Resizing Camera";
inline constexpr const char* kFlashingCameraName = "Quillmoor Flashing Camera";
// 320 x 240 of videotestsrc's "smpte" colour bars, standing still: a picture
// whose colours say where each part of it was drawn.
inline constexpr const char* kColourBarsCameraName = "Quillmoor Colour Bars Camera";
inline constexpr const char* kPortraitCameraName = "Quillmoor Portrait Camera";
// A photograph of a person (512 x 600): the public-domain portrait among the
// sample pictures of python-matplotlib-data. The portrait camera shows it,
// whole and upright, in the middle of a kPortraitWidth x kPortraitHeight
// picture with black bars left and right, as a person sits before a camera:
// something for person segmentation to find.
inline constexpr const char* kPortraitPicture = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
inline constexpr std::uint32_t kPortraitWidth = 640;
inline constexpr std::uint32_t kPortraitHeight = 360;
// audiotestsrc's own volume, and the quiet microphone's: a tenth of it, 20 dB
// below, so that levels tell the two apart.
inline constexpr double kMicrophoneVolume = 0.8;
inline constexpr double kQuietMicrophoneVolume = 0.08;
// The resizing camera's two sizes, each held for this long in turn.
inline constexpr std::uint32_t kResizingWidths[] = {320, 480};
inline constexpr std::uint32_t kResizingHeights[] = {240, 270};
inline constexpr unsigned kResizingPeriodMs = 1000;
// The flashing camera's picture is white during the odd periods of this
// length of the wall clock (CLOCK_REALTIME, counted from the epoch) and black
// during the even ones, decided as each frame is made: a watcher of another
// process knows when each change came before the camera, without asking it.
// The period is no whole number of the camera's frame intervals (15.36 of
// them): a camera's frames keep one place on its clock, so with a period of
// whole intervals each change would wait the same part of an interval for
// the next frame all run long, a different part for each camera, and a
// floor whose camera happened to fall just after the changes would read
// 30 ms quicker than a program whose camera fell just before.
inline constexpr unsigned kFlashPeriodMs = 512;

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

// A microphone of S16LE samples at `rate` Hz on `channels` channels, playing a
// sine at `volume` (1 the loudest).
GstDevice* make_microphone(const std::string& name = kMicrophoneName, std::uint32_t rate = 48000,
                           std::uint32_t channels = 2, double volume = kMicrophoneVolume);

// A camera of I420 at 30 fps, the moving "ball" pattern, whose picture
// switches between the sizes of kResizingWidths and kResizingHeights every
// kResizingPeriodMs of frames (switched on its streaming thread); it offers
// both sizes.
GstDevice* make_resizing_camera(const std::string& name = kResizingCameraName);

// A camera of 320 x 240 I420 at 30 fps whose whole picture flashes with the
// wall clock (kFlashPeriodMs); the stand-in provider lists one too.
GstDevice* make_flashing_camera(const std::string& name = kFlashingCameraName);

// A camera of kPortraitWidth x kPortraitHeight I420 at 30 fps showing
// kPortraitPicture, still; the stand-in provider lists one when the picture
// is installed.
GstDevice* make_portrait_camera(const std::string& name = kPortraitCameraName);

}  // namespace test_devices
