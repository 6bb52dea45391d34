#pragma once

// Cameras and microphones the tests plug in and out of a GStreamer device
// provider of their own (test patterns and tones standing in for v4l2 and
// Pulse devices), and the wait for the media stream manager to have seen one.

#include <gst/gst.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shared_lib/async/broadcast.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "test_devices.hpp"

namespace app_test::capture_devices {

inline constexpr const char* kCamera = test_devices::kCameraName;          // 320x240 at 30 fps
inline constexpr const char* kMicrophone = test_devices::kMicrophoneName;  // 48 kHz stereo

// Starts GStreamer as the application state does (its registry in
// `config_dir`) and registers the provider once per process; call before
// the media stream manager starts.
bool register_provider(const std::filesystem::path& config_dir);

// Plugged devices, unplugged when the object goes.
class Plugged {
public:
    Plugged() = default;
    Plugged(const Plugged&) = delete;
    Plugged& operator=(const Plugged&) = delete;
    ~Plugged();

    void camera(const std::string& name, std::uint32_t width, std::uint32_t height);
    void microphone(const std::string& name, std::uint32_t rate, std::uint32_t channels);

private:
    void plug(GstDevice* device);
    std::vector<GstDevice*> devices_;
};

// Whether a "device_manager_event" announcing `name` as added arrives on
// `events` within 15 s.
bool wait_device_added(shared_lib::async::BroadcastReceiver<shared_lib::media_stream::events::AppEvent>& events,
                       const std::string& name);

}  // namespace app_test::capture_devices
