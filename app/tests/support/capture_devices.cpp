/*
 * Plugs test cameras and microphones into the provider that test_devices supplies, then waits for
 * the application to announce them. Both device kinds go through `plug`, which records what the
 * destructor must remove. The wait reads the event stream separately, so it consumes events from
 * the receiver it is given.
 */
#include "support/capture_devices.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shared_lib/gst/init.hpp"
#include "test_devices.hpp"

namespace app_test::capture_devices {

bool register_provider(const std::filesystem::path& config_dir) {
    // GStreamer comes first: if its start fails, the provider is not registered.
    return shared_lib::gst::init_gstreamer(config_dir) && test_devices::register_provider();
}

Plugged::~Plugged() {
    GstDeviceProvider* provider = test_devices::provider();
    for (GstDevice* device : devices_) {
        // Without a provider there is nothing to remove from, but the reference held in `devices_`
        // is still dropped.
        if (provider) gst_device_provider_device_remove(provider, device);
        gst_object_unref(device);
    }
    if (provider) gst_object_unref(provider);
}

void Plugged::plug(GstDevice* device) {
    GstDeviceProvider* provider = test_devices::provider();
    if (!provider) return;
    // The added reference keeps the pointer in `devices_` valid until the destructor releases it.
    gst_device_provider_device_add(provider, GST_DEVICE(gst_object_ref(device)));
    gst_object_unref(provider);
    devices_.push_back(device);
}

void Plugged::camera(const std::string& name, std::uint32_t width, std::uint32_t height) {
    plug(test_devices::make_camera(name, width, height, "smpte"));
}

void Plugged::microphone(const std::string& name, std::uint32_t rate, std::uint32_t channels) {
    plug(test_devices::make_microphone(name, rate, channels));
}

bool wait_device_added(shared_lib::async::BroadcastReceiver<shared_lib::media_stream::events::AppEvent>& events,
                       const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh context each round, because one that has run out of work stays stopped until
        // restarted.
        boost::asio::io_context context;
        std::optional<std::expected<shared_lib::media_stream::events::AppEvent, shared_lib::async::BroadcastRecvError>>
            got;
        boost::asio::co_spawn(
            context, [&]() -> boost::asio::awaitable<void> { got = co_await events.receive(); }, boost::asio::detached);
        // Returns once the receive completes, or at the shared deadline; `got` is still empty in
        // the latter case.
        context.run_for(deadline - std::chrono::steady_clock::now());
        if (!got) return false;
        if (!*got) {
            // Falling behind is not final: later events may still match, with no extra time
            // granted.
            if (got->error().kind == shared_lib::async::BroadcastRecvError::Kind::Lagged) continue;
            return false;
        }
        const auto& event = **got;
        // The quotes demand the whole name: "Cam" does not match a payload holding "Cam 2".
        if (event.name == "device_manager_event" && event.payload.find("deviceAdded") != std::string::npos &&
            event.payload.find("\"" + name + "\"") != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace app_test::capture_devices
