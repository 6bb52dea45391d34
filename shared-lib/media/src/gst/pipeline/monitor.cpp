/*
 * Keeps watch on GStreamer pipelines through a map with one entry per pipeline name, where an
 * entry collects the ids of the sources that share the pipeline. monitor_source_pipeline creates
 * or extends an entry; creating one turns on message posting at a level element and hooks the bus,
 * so that a new message wakes a Wakeup. drain_buses then pops the queued messages on its caller's
 * thread and passes them to the handler. It reports entries whose pipeline is gone instead of
 * erasing them, and remove_entries takes that list. Destroying an entry undoes the hook and the
 * posting.
 */
#include "shared_lib/gst/pipeline/monitor.hpp"

#include "gst/object_name.hpp"

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::pipeline::monitor {

using errors::application::create_generic_error;

namespace {

constexpr std::string_view kLevelPrefix = "level";

// gst_element_get_name returns a copy that the caller must free, so the comparison comes before
// g_free. Nothing after the prefix is looked at: level0 matches, and so would levelling.
bool is_level(GstElement* element) {
    gchar* name = gst_element_get_name(element);
    bool found = name && std::string_view(name).starts_with(kLevelPrefix);
    g_free(name);
    return found;
}

// Walks the direct children of `bin`; `visit` answers true to stop. A child
// list that changes during the walk restarts it; an iteration error ends it.
template <typename Visit>
bool walk_children(GstElement* bin, Visit&& visit) {
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    bool stopped = false;
    bool done = false;
    while (!done && !stopped) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK:
                // The item holds a reference to the child until the reset below, so a visitor that
                // keeps the element needs a reference of its own.
                stopped = visit(GST_ELEMENT(g_value_get_object(&item)));
                g_value_reset(&item);
                break;
            case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
            case GST_ITERATOR_ERROR:
            case GST_ITERATOR_DONE: done = true; break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return stopped;
}

void set_posting(GstElement* level, bool on) { g_object_set(level, "post-messages", on ? TRUE : FALSE, nullptr); }

}  // namespace

// Looks two levels deep: at the pipeline's direct children and, where a child is itself a bin, at
// that bin's children. The first match ends both walks, because the outer visitor stops as soon as
// the inner one has filled `found`. The result is empty if nothing matches.
GstRef<GstElement> PipelineMonitorResources::find_element_by_prefix(GstElement* pipeline) {
    GstRef<GstElement> found;
    walk_children(pipeline, [&](GstElement* child) {
        if (is_level(child)) {
            found = GstRef<GstElement>::borrow(child);
            return true;
        }
        if (GST_IS_BIN(child)) {
            walk_children(child, [&](GstElement* grandchild) {
                if (!is_level(grandchild)) return false;
                found = GstRef<GstElement>::borrow(grandchild);
                return true;
            });
        }
        return static_cast<bool>(found);
    });
    return found;
}

// Returns the handler id that stop_waking needs. The callback runs on whichever thread posts the
// message, so it does no more than wake the loop; the message stays on the bus for drain_buses.
gulong wake_on_messages(GstBus* bus, std::shared_ptr<application_loop::app_timer::Wakeup> wakeup) {
    using Wakeup = application_loop::app_timer::Wakeup;
    // The signal holds its own reference of the wakeup, let go when it is
    // disconnected or the bus goes.
    gst_bus_enable_sync_message_emission(bus);
    return g_signal_connect_data(
        bus, "sync-message", G_CALLBACK(+[](GstBus*, GstMessage*, gpointer data) {
            (*static_cast<std::shared_ptr<Wakeup>*>(data))->wake();
        }),
        new std::shared_ptr<Wakeup>(std::move(wakeup)),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Wakeup>*>(data); }, GConnectFlags{});
}

// The bus counts how often sync emission was enabled, so this has to balance one call of
// wake_on_messages. An id of 0 stands for no handler, and then there is no emission to disable.
void stop_waking(GstBus* bus, gulong id) {
    if (id == 0) return;
    g_signal_handler_disconnect(bus, id);
    gst_bus_disable_sync_message_emission(bus);
}

PipelineMonitorResources::PipelineMonitorResources(const GstreamerPipeline& pipeline, GstRef<GstBus> bus,
                                                   std::shared_ptr<application_loop::app_timer::Wakeup> wakeup)
    : pipeline(pipeline), name(pipeline.name()), bus(std::move(bus)) {
    // The parameter `bus` has been moved from and hides the member, hence `this->bus`.
    if (wakeup) wake_handler = wake_on_messages(this->bus.get(), std::move(wakeup));
    if (auto level = find_element_by_prefix(pipeline.element())) {
        logging::debug(kLogTarget, "Found level element: {}, activating messages", object_name(level.get()));
        set_posting(level.get(), true);
    }
}

// Leaves `other` without its bus and with a handler id of 0, so that its destructor neither
// disconnects the handler nor silences the level element, which now belong to the new object.
// monitor_source_pipeline depends on this when it moves its local entry into the map.
PipelineMonitorResources::PipelineMonitorResources(PipelineMonitorResources&& other) noexcept
    : pipeline(std::move(other.pipeline)),
      name(std::move(other.name)),
      bus(std::move(other.bus)),
      source_ids(std::move(other.source_ids)),
      wake_handler(std::exchange(other.wake_handler, 0)) {}

PipelineMonitorResources::~PipelineMonitorResources() {
    if (!bus) return;
    stop_waking(bus.get(), wake_handler);
    logging::debug(kLogTarget, "Dropping pipeline monitor resources for {}", name);
    auto alive = pipeline.upgrade_pipeline();
    if (!alive) {
        // NotFound is the ordinary case of a pipeline that went first: there is no level element
        // left to silence, so nothing is logged.
        if (alive.error().code() != ErrorCode::NotFound) {
            logging::error(kLogTarget, "Failed to upgrade pipeline {}: {}", name, alive.error().display());
        }
        return;
    }
    logging::debug(kLogTarget, "Deactivating level element for pipeline: {}", name);
    if (auto level = find_element_by_prefix(alive->get())) {
        logging::debug(kLogTarget, "Found level element: {}, deactivating messages", object_name(level.get()));
        set_posting(level.get(), false);
    }
}

AppResult<void> monitor_source_pipeline(PipelineMonitorMap& map, const GstreamerPipeline& pipeline,
                                        std::string_view source_id,
                                        std::shared_ptr<application_loop::app_timer::Wakeup> wakeup) {
    auto bus = pipeline.bus();
    if (!bus) return std::unexpected(bus.error());
    // For a known pipeline the wakeup passed in is dropped; the entry goes on with the one it was
    // created with.
    if (auto it = map.find(pipeline.name()); it != map.end()) {
        it->second.source_ids.emplace(source_id);
        logging::debug(kLogTarget, "Added source ID: {} to existing pipeline monitor: {}", source_id, pipeline.name());
        return {};
    }
    logging::debug(kLogTarget, "Adding new pipeline monitor: {} for source {}", debug::quote(pipeline.name()),
                   source_id);
    PipelineMonitorResources entry(pipeline, std::move(*bus), std::move(wakeup));
    entry.source_ids.emplace(source_id);
    map.emplace(pipeline.name(), std::move(entry));
    return {};
}

std::vector<std::string> drain_buses(const PipelineMonitorMap& map, PipelineEventHandler& handler) {
    std::vector<std::string> gone;
    for (const auto& [key, entry] : map) {
        if (!entry.pipeline.upgrade_pipeline()) {
            gone.push_back(key);
            continue;
        }
        // Messages that arrive while the handler runs are taken in the same call. A pop that gets
        // nothing within a millisecond ends this pipeline's turn, not that of the others.
        while (gst_bus_have_pending(entry.bus.get())) {
            GstMessage* message = gst_bus_timed_pop(entry.bus.get(), GST_MSECOND);
            if (!message) {
                logging::warn(kLogTarget, "Timed out waiting for messages on bus for pipeline: {}", key);
                break;
            }
            // The handler gets the message on loan: it is released right after the call.
            handler.handle_pipeline_event(entry.pipeline, entry.source_ids, message);
            gst_message_unref(message);
        }
    }
    return gone;
}

void remove_entries(PipelineMonitorMap& map, std::span<const std::string> keys) {
    for (const auto& key : keys) map.erase(key);
}

void stop(PipelineMonitorMap& map) {
    map.clear();
    logging::debug(kLogTarget, "Stopped pipeline monitor");
}

}  // namespace shared_lib::gst::pipeline::monitor
