/*
 * Keeps a list of media devices in step with a GStreamer device monitor and answers queries about
 * it. The task owns the monitor: after a start it drains the monitor's bus, and if a device
 * message was among those drained it lists the devices afresh, compares ids with the previous list
 * and reports the differences. Removals also detach the affected sources from the stream map. The
 * loop module around it drives the task on registration and on each tick, and answers queued
 * commands after the tick.
 */
#include "shared_lib/media_stream/manager/devices/monitor.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::media_stream::manager::devices {

using errors::Unexpected;

namespace {

using errors::application::create_device_error;
using media_types::DeviceClass;
using media_types::MediaDevice;

// The class name is looked up by the enum's numeric value, so the name table has to follow the
// order of DeviceClass.
std::string tuple_text(const MediaDevice& device) {
    return "(" + debug::DebugForm::str(device.name()).compact() + ", " + debug::DebugForm::str(device.id()).compact() +
           ", " + std::string(media_types::kDeviceClassDebugNames[static_cast<int>(device.device_class())]) + ", " +
           debug::DebugForm::str(device.dedupe_id()).compact() + ")";
}

// Reads the "is-default" property. The properties come as a structure the caller owns, so it is
// freed before returning. A device without a GstDevice, without properties or without that field
// counts as not default.
bool marked_default(const MediaDevice& device) {
    GstDevice* raw = device.gst_device();
    if (!raw) return false;
    GstStructure* props = gst_device_get_properties(raw);
    if (!props) return false;
    gboolean is_default = FALSE;
    const bool found = gst_structure_get_boolean(props, "is-default", &is_default);
    gst_structure_free(props);
    return found && is_default;
}

AppError device_not_found(const std::string& name) {
    // Answered to the facade as it is: not logged.
    return AppError(errors::ErrorKind::Generic,
                    errors::InnerError{ErrorCode::NotFound, errors::ErrorType::Application, "Device not found",
                                       std::make_shared<const std::optional<errors::ErrorCause>>(), name});
}

}  // namespace

// Keeps one device for each dedupe id, in the order the ids first appeared; the separate order
// list is needed because the map sorts its keys. The device with the highest api wins and a tie
// goes to the later one: with apis 1, 3, 3 under one id the third device is kept, in the first
// one's place.
std::vector<MediaDevice> dedupe_devices(std::vector<MediaDevice> listed) {
    std::map<std::string, MediaDevice> by_dedupe;
    std::vector<std::string> order;
    for (auto& device : listed) {
        auto it = by_dedupe.find(device.dedupe_id());
        if (it == by_dedupe.end()) {
            order.push_back(device.dedupe_id());
            by_dedupe.emplace(device.dedupe_id(), std::move(device));
        } else if (!(it->second.api() > device.api())) {
            it->second = std::move(device);
        }
    }
    std::vector<MediaDevice> out;
    for (const auto& id : order) out.push_back(std::move(by_dedupe.at(id)));
    return out;
}

// Wraps the new monitor in a task at once, so the destructor releases it from then on. The monitor
// is not started here; start does that. Without a wakeup no bus handler is installed and
// wake_handler_ is left alone.
AppResult<std::unique_ptr<DeviceMonitorTask>> DeviceMonitorTask::create(
    std::shared_ptr<DeviceList> shared, std::shared_ptr<application_loop::app_timer::Wakeup> wakeup) {
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    if (!monitor) return Unexpected(create_device_error(ErrorCode::Error, "Failed to create device monitor"));
    std::unique_ptr<DeviceMonitorTask> task(new DeviceMonitorTask(monitor, std::move(shared)));
    if (wakeup) {
        // get_bus returns a reference of its own, so it is released once the handler is installed.
        GstBus* bus = gst_device_monitor_get_bus(monitor);
        task->wake_handler_ = gst::pipeline::monitor::wake_on_messages(bus, std::move(wakeup));
        gst_object_unref(bus);
    }
    return task;
}

// The wake handler is removed first, while the monitor still exists to provide its bus. The
// monitor is stopped only if start succeeded, and the reference is given up last.
DeviceMonitorTask::~DeviceMonitorTask() {
    if (wake_handler_ != 0) {
        GstBus* bus = gst_device_monitor_get_bus(monitor_);
        gst::pipeline::monitor::stop_waking(bus, wake_handler_);
        gst_object_unref(bus);
    }
    if (started_) gst_device_monitor_stop(monitor_);
    gst_object_unref(monitor_);
    logging::debug(kMonitorTaskLogTarget, "DeviceMonitor stopped");
}

boost::asio::awaitable<AppResult<void>> DeviceMonitorTask::start(SharedState state) {
    if (!gst_device_monitor_start(monitor_))
        co_return Unexpected(create_device_error(ErrorCode::Error, "Failed to start device monitor"));
    // Set only after a successful start, since the destructor uses it to decide whether to stop
    // the monitor.
    started_ = true;
    logging::debug(kMonitorTaskLogTarget, "DeviceMonitor started");
    // The notices of the devices found at start are what this update reads.
    GstBus* bus = gst_device_monitor_get_bus(monitor_);
    while (GstMessage* message = gst_bus_pop(bus)) gst_message_unref(message);
    gst_object_unref(bus);
    co_return co_await update_device_list(std::move(state));
}

// Empties the bus before acting, so a burst of device messages leads to a single update. That is
// enough because the update compares whole lists and does not depend on what each message said.
boost::asio::awaitable<AppResult<void>> DeviceMonitorTask::handle_device_changes(SharedState state) {
    GstBus* bus = gst_device_monitor_get_bus(monitor_);
    bool changed = false;
    // Popping does not wait: it returns null on an empty bus. Each message popped is owned here
    // and must be released, whatever its type.
    while (GstMessage* message = gst_bus_pop(bus)) {
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_DEVICE_ADDED:
            case GST_MESSAGE_DEVICE_REMOVED:
            case GST_MESSAGE_DEVICE_CHANGED: changed = true; break;
            default: break;
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    if (!changed) co_return AppResult<void>{};
    co_return co_await update_device_list(std::move(state));
}

// Lists the devices, finds additions and removals by id, reports them, and only then stores the
// new list. With a and b known and b and c listed, c is added and a is removed.
boost::asio::awaitable<AppResult<void>> DeviceMonitorTask::update_device_list(SharedState state) {
    std::vector<MediaDevice> listed;
    GList* devices = gst_device_monitor_get_devices(monitor_);
    for (GList* item = devices; item; item = item->next) {
        // from_gst_device takes over the list's reference.
        auto device = MediaDevice::from_gst_device(static_cast<GstDevice*>(item->data));
        if (device) listed.push_back(std::move(*device));
    }
    // Frees only the list cells, as the device references have already been handed over.
    g_list_free(devices);
    auto current = dedupe_devices(std::move(listed));

    std::unordered_set<std::string> old_ids, new_ids;
    for (const auto& d : devices_) old_ids.insert(d.id());
    for (const auto& d : current) new_ids.insert(d.id());
    // These point into current and devices_, so neither vector may be changed or moved until both
    // reporting loops are done.
    std::vector<const MediaDevice*> added, removed;
    for (const auto& d : current)
        if (!old_ids.contains(d.id())) added.push_back(&d);
    for (const auto& d : devices_)
        if (!new_ids.contains(d.id())) removed.push_back(&d);
    if (added.empty() && removed.empty()) {
        logging::warn(kMonitorTaskLogTarget, "No device changes detected, nothing to update");
        co_return AppResult<void>{};
    }

    for (const MediaDevice* device : added) {
        // The write guard lives for one iteration, so other users of the state can get in between
        // two devices.
        auto guard = co_await state->write();
        auto serial = device->serialize();
        logging::debug(state::kLogTarget, "Device added: {}", tuple_text(*device));
        guard->emitter->app_send(events::AppMediaStreamEvent(std::in_place_index<2>, serial));
        // Returning here leaves devices_ as it was, so the next update compares with the old list
        // and finds the same changes again.
        if (auto sent = guard->emit_device_event(events::DeviceManagerEvent{serial}); !sent) co_return sent;
    }
    for (const MediaDevice* device : removed) {
        auto guard = co_await state->write();
        auto& map = guard->stream_map;
        const bool audio = !device->is_video();
        // The affected ids are collected before anything is removed, so the walk over
        // track_devices is not disturbed by changes to the map. Being a set, it holds a source
        // once even if several tracks share it.
        std::set<std::string> affected;
        for (const auto& [key, used] : map.track_devices) {
            if (!(used == *device)) continue;
            const auto& refs = audio ? map.audio_track_refs : map.video_track_refs;
            if (auto it = refs.find(key); it != refs.end())
                affected.insert(it->second.source_ids.begin(), it->second.source_ids.end());
        }
        // An affected source loses both its audio and its video reference, whichever kind of
        // device has gone.
        for (const auto& id : affected) {
            map.remove_track_source_ref(id, MediaStreamKind::Audio);
            map.remove_track_source_ref(id, MediaStreamKind::Video);
        }
        logging::debug(state::stream_map::kLogTarget, "Removed {} sources from MediaStreamMap", affected.size());
        logging::debug(state::kLogTarget, "Device removed: {}, {} sources", tuple_text(*device), affected.size());
        events::DeviceRemovedEvent event{device->serialize(), affected, events::SourceErrorKind::DeviceRemovedError};
        // The application event goes out only if a source was using the device, while the device
        // manager event below is sent in either case.
        if (!affected.empty()) guard->emitter->app_send(events::AppMediaStreamEvent(std::in_place_index<1>, event));
        if (auto sent = guard->emit_device_event(events::DeviceManagerEvent{event}); !sent) co_return sent;
    }
    // Done after the last use of the removed pointers, which refer to the old contents of
    // devices_. The shared list is replaced last, so its readers see the new devices only after
    // the changes have been reported.
    devices_ = std::move(current);
    shared_->replace(devices_);
    co_return AppResult<void>{};
}

// Starts the monitor and then handles device messages that arrived while the first update was
// running. The state is passed on without a move the first time because it is needed again.
DeviceMonitor::Result DeviceMonitor::on_register(SharedState state, async::RuntimeHandle) {
    if (auto started = co_await task_->start(state); !started) co_return started;
    co_return co_await task_->handle_device_changes(std::move(state));
}

DeviceMonitor::Result DeviceMonitor::tick(application_loop::app_loop_v2::Duration, SharedState state) {
    co_return co_await task_->handle_device_changes(std::move(state));
}

// Answers queued commands until try_receive yields nothing, then returns success. A missing
// default device is sent as an empty optional, whereas an unknown name is answered with a
// not-found error.
DeviceMonitor::Result DeviceMonitor::post_tick(application_loop::app_loop_v2::Duration, SharedState state) {
    for (;;) {
        auto message = commands_.try_receive();
        if (!message) co_return AppResult<void>{};
        if (auto* m = std::get_if<events::GetDefaultDevice>(&*message)) {
            std::move(m->reply).send(get_default_device(m->device_class));
        } else if (auto* m = std::get_if<events::GetDevice>(&*message)) {
            auto found = get_device_by_name(m->name, m->device_class);
            if (found) {
                std::move(m->reply).send(std::move(*found));
            } else {
                std::move(m->reply).send(Unexpected(device_not_found(m->name)));
            }
        } else if (auto* m = std::get_if<events::ListDevices>(&*message)) {
            std::move(m->reply).send(co_await device_list(state, m->in_use, m->device_class));
        }
    }
}

// Prefers a device marked as default and otherwise falls back to the first of the class. For A and
// B with only B marked the answer is B; with neither marked it is A; with no device of the class
// it is nullopt.
std::optional<MediaDevice> DeviceMonitor::get_default_device(DeviceClass device_class) const {
    // Kept in a local variable because first points into it until the return.
    const auto devices = task_->device_list();
    const MediaDevice* first = nullptr;
    for (const auto& device : devices) {
        if (device.device_class() != device_class) continue;
        if (marked_default(device)) return device;
        if (!first) first = &device;
    }
    if (first) return *first;
    return std::nullopt;
}

// The first match in list order wins, and leaving out the class accepts a device of any class.
std::optional<MediaDevice> DeviceMonitor::get_device_by_name(const std::string& name,
                                                             std::optional<DeviceClass> device_class) const {
    for (const auto& device : task_->device_list())
        if (device.name() == name && (!device_class || device.device_class() == *device_class)) return device;
    return std::nullopt;
}

boost::asio::awaitable<std::vector<media_types::SerializableMediaDevice>> DeviceMonitor::device_list(
    SharedState state, std::optional<bool> in_use, std::optional<DeviceClass> device_class) const {
    auto guard = co_await state->read();
    std::vector<media_types::SerializableMediaDevice> out;
    for (const auto& device : task_->device_list()) out.push_back(device.serialize());
    if (device_class) {
        std::erase_if(out, [&](const auto& d) { return d.type != *device_class; });
        if (*device_class == DeviceClass::AudioSink || *device_class == DeviceClass::AudioSource ||
            *device_class == DeviceClass::VideoSource) {
            // The default flag is set again from get_default_device, so the fallback to the first
            // device shows up here as well. If no default is found, the serialized flags stay as
            // they are.
            if (auto def = get_default_device(*device_class))
                for (auto& d : out) d.is_default = d.id == def->id();
        }
    }
    // Keeps the devices whose use matches the request: with a in use out of a and b, true leaves a
    // and false leaves b. This runs after the default was chosen, so the result may contain no
    // default device.
    if (in_use) {
        std::unordered_set<std::string> used;
        for (const auto& [key, device] : guard->stream_map.track_devices) used.insert(device.id());
        std::erase_if(out, [&](const auto& d) { return used.contains(d.id) != *in_use; });
    }
    co_return out;
}

}  // namespace shared_lib::media_stream::manager::devices
