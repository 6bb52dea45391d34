#pragma once

// The device monitor: the "device_monitor" object of the media stream
// manager's loop. GStreamer's device monitor (every provider, no filter)
// lists the machine's cameras, microphones and speakers; its bus says when
// one came or went. Each tick looks at that bus without waiting; when
// something changed the list is read again once, de-duplicated (of entries
// sharing a de-duplication id the one with the greater API wins, the later
// on a tie) and compared by identifier with the list announced last. Every
// device that came or went is announced to the program and to the web
// interface, and the sources that used a device that went are detached from
// its streams. Each post-tick answers the facade's device queries.
//
// Threads: everything runs on the manager's loop; the state's write lock is
// taken once per changed device, never while the list is read.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared_lib/application_loop/app_loop_v2/app_loop_v2.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/media_stream/events/commands.hpp"
#include "shared_lib/media_stream/manager/devices/device_list.hpp"
#include "shared_lib/media_stream/manager/state/state.hpp"

typedef struct _GstDeviceMonitor GstDeviceMonitor;

namespace shared_lib::media_stream::manager::devices {

inline constexpr std::string_view kMonitorTaskLogTarget = "shared_lib::media_stream::manager::devices::monitor_task";
inline constexpr std::string_view kDeviceMonitorId = "device_monitor";

using State = state::MediaStreamManagerState;
using SharedState = application_loop::app_loop_v2::SharedData<State>;

// Of devices sharing a de-duplication id: the greater API, else the later.
std::vector<media_types::MediaDevice> dedupe_devices(std::vector<media_types::MediaDevice> listed);

class DeviceMonitorTask {
public:
    // A GStreamer device monitor over every provider; not started. Every
    // notice of its bus wakes `wakeup` (the loop that takes the notices).
    static AppResult<std::unique_ptr<DeviceMonitorTask>> create(
        std::shared_ptr<DeviceList> shared, std::shared_ptr<application_loop::app_timer::Wakeup> wakeup = nullptr);
    ~DeviceMonitorTask();
    DeviceMonitorTask(const DeviceMonitorTask&) = delete;
    DeviceMonitorTask& operator=(const DeviceMonitorTask&) = delete;

    // Starts the monitor and announces every device present.
    boost::asio::awaitable<AppResult<void>> start(SharedState state);
    // A copy of the list announced last.
    std::vector<media_types::MediaDevice> device_list() const { return devices_; }
    // Takes every pending bus notice; on any, updates the list once.
    boost::asio::awaitable<AppResult<void>> handle_device_changes(SharedState state);
    boost::asio::awaitable<AppResult<void>> update_device_list(SharedState state);

private:
    DeviceMonitorTask(GstDeviceMonitor* monitor, std::shared_ptr<DeviceList> shared)
        : monitor_(monitor), shared_(std::move(shared)) {}

    GstDeviceMonitor* monitor_;
    gulong wake_handler_ = 0;
    bool started_ = false;
    std::vector<media_types::MediaDevice> devices_;
    std::shared_ptr<DeviceList> shared_;
};

class DeviceMonitor final : public application_loop::app_loop_v2::TickableObjectV2<State> {
public:
    DeviceMonitor(std::unique_ptr<DeviceMonitorTask> task,
                  async::UnboundedReceiver<events::DeviceManagerCommandMessage> commands)
        : task_(std::move(task)), commands_(std::move(commands)) {}

    Result tick(application_loop::app_loop_v2::Duration, SharedState state) override;
    Result post_tick(application_loop::app_loop_v2::Duration, SharedState state) override;
    Result on_register(SharedState state, async::RuntimeHandle runtime) override;
    std::string id() const override { return std::string(kDeviceMonitorId); }
    // The device monitor's bus and its commands wake the loop.
    std::optional<application_loop::app_loop_v2::Duration> next_tick_within() const override { return std::nullopt; }

    // The default device of a class: a device the provider marks as the
    // system default, else the first device of the class.
    std::optional<media_types::MediaDevice> get_default_device(media_types::DeviceClass device_class) const;
    // None as the class: a device of that name of any class.
    std::optional<media_types::MediaDevice> get_device_by_name(
        const std::string& name, std::optional<media_types::DeviceClass> device_class) const;
    boost::asio::awaitable<std::vector<media_types::SerializableMediaDevice>> device_list(
        SharedState state, std::optional<bool> in_use, std::optional<media_types::DeviceClass> device_class) const;

private:
    std::unique_ptr<DeviceMonitorTask> task_;
    async::UnboundedReceiver<events::DeviceManagerCommandMessage> commands_;
};

}  // namespace shared_lib::media_stream::manager::devices
