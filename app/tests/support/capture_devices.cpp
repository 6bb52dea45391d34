#include "support/capture_devices.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "shared_lib/gst/init.hpp"

namespace app_test::capture_devices {

// Its GObject types stay private to this file.
namespace {
#include "media_stream/manager/test_devices.hpp"
}  // namespace

bool register_provider(const std::filesystem::path& config_dir) {
    return shared_lib::gst::init_gstreamer(config_dir) && test_devices::register_provider();
}

Plugged::~Plugged() {
    GstDeviceProvider* provider = test_devices::provider();
    for (GstDevice* device : devices_) {
        if (provider) gst_device_provider_device_remove(provider, device);
        gst_object_unref(device);
    }
    if (provider) gst_object_unref(provider);
}

void Plugged::plug(GstDevice* device) {
    GstDeviceProvider* provider = test_devices::provider();
    if (!provider) return;
    gst_device_provider_device_add(provider, GST_DEVICE(gst_object_ref(device)));
    gst_object_unref(provider);
    devices_.push_back(device);
}

void Plugged::camera(const std::string& name, std::uint32_t width, std::uint32_t height) {
    const auto caps = fmt::format("video/x-raw,format=I420,width={},height={},framerate=30/1", width, height);
    plug(test_devices::make_device(
        name.c_str(), "Video/Source", caps.c_str(),
        gst_structure_new("v4l2deviceprovider", "device.api", G_TYPE_STRING, "v4l2", "device.path", G_TYPE_STRING,
                          ("/dev/" + name).c_str(), nullptr),
        fmt::format("videotestsrc is-live=true ! capsfilter caps=\"{}\"", caps).c_str()));
}

void Plugged::microphone(const std::string& name, std::uint32_t rate, std::uint32_t channels) {
    const auto caps =
        fmt::format("audio/x-raw,format=S16LE,layout=interleaved,rate={},channels={}", rate, channels);
    plug(test_devices::make_device(name.c_str(), "Audio/Source", caps.c_str(),
                                   gst_structure_new("pulse-proplist", "unique-id", G_TYPE_STRING, name.c_str(),
                                                     "device.api", G_TYPE_STRING, "pulse", nullptr),
                                   fmt::format("audiotestsrc is-live=true ! capsfilter caps=\"{}\"", caps).c_str()));
}

bool wait_device_added(shared_lib::async::BroadcastReceiver<shared_lib::media_stream::events::AppEvent>& events,
                       const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        boost::asio::io_context context;
        std::optional<std::expected<shared_lib::media_stream::events::AppEvent, shared_lib::async::BroadcastRecvError>>
            got;
        boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> { got = co_await events.receive(); },
                              boost::asio::detached);
        context.run_for(deadline - std::chrono::steady_clock::now());
        if (!got) return false;
        if (!*got) {
            if (got->error().kind == shared_lib::async::BroadcastRecvError::Kind::Lagged) continue;
            return false;
        }
        const auto& event = **got;
        if (event.name == "device_manager_event" && event.payload.find("deviceAdded") != std::string::npos &&
            event.payload.find("\"" + name + "\"") != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace app_test::capture_devices
