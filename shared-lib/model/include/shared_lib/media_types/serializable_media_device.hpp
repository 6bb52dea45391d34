#pragma once

// A capture device as the web interface sees it: in the device list, in
// media and device-manager events, and as a screen target's display.

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared_lib/json/fwd.hpp"
#include "shared_lib/media_types/device_caps.hpp"
#include "shared_lib/media_types/media_device.hpp"

namespace shared_lib::studio::source {
struct DevicesSource;
}

namespace shared_lib::media_types {

struct SerializableMediaDevice {
    std::string name;
    DeviceClass type = DeviceClass::Unknown;
    std::string id;
    std::string dedupe_id;
    DeviceApi api = DeviceApi::Unknown;
    // Audio devices only: their raw formats.
    std::optional<std::set<AudioDeviceCap>> audio_caps;
    // Video devices only: their raw formats of known size.
    std::optional<std::set<VideoDeviceCap>> video_caps;
    bool is_loopback = false;
    // Set by the device monitor on the system's default devices.
    bool is_default = false;

    // Names the device of a devices source whose device has gone: its
    // microphone's name, else its camera's, else "dummy".
    static SerializableMediaDevice dummy_from_source(const studio::source::DevicesSource& source);

    bool operator==(const SerializableMediaDevice&) const = default;
};

// JSON: keys in declaration order ("name", "type", "id", "dedupeId", "api",
// "audioCaps", "videoCaps", "isLoopback", "isDefault"), absent caps left
// out; also read from a nine-element array.
const json::RecordSpec<SerializableMediaDevice>& json_record(std::type_identity<SerializableMediaDevice>);

// The generic value of the device (as device-manager events carry it):
// the same members, every object's keys sorted.
nlohmann::json to_generic(const SerializableMediaDevice& device);

}  // namespace shared_lib::media_types
