#pragma once

// The capture and playback devices as last announced by the device monitor,
// shared between the monitor (which replaces the list) and the manager state
// (whose builds look devices up by name). Any thread; each call takes the
// list's own lock alone.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared_lib/media_types/media_device.hpp"

namespace shared_lib::media_stream::manager::devices {

class DeviceList {
public:
    std::vector<media_types::MediaDevice> snapshot() const {
        std::lock_guard lock(mutex_);
        return devices_;
    }
    void replace(std::vector<media_types::MediaDevice> devices) {
        std::lock_guard lock(mutex_);
        devices_ = std::move(devices);
    }
    // The first device of that exact name and class.
    std::optional<media_types::MediaDevice> find(const std::string& name, media_types::DeviceClass device_class) const {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_)
            if (device.name() == name && device.device_class() == device_class) return device;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<media_types::MediaDevice> devices_;
};

}  // namespace shared_lib::media_stream::manager::devices
