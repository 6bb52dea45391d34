#pragma once

// Bus draining for engines that poll their pipelines once per tick instead of
// installing bus watches. An entry per monitored pipeline keeps its bus and
// switches its level element's readings on while it exists; the map of
// entries lives in the owning loop's state, and that loop's lock guards it:
// `drain_buses` under the read side, `monitor_source_pipeline`,
// `remove_entries` and `stop` under the write side. Entries hold only weak
// pipeline handles: an owner may drop its pipeline at any time.

#include <gst/gst.h>

#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared_lib/application_loop/app_timer/app_timer.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::pipeline::monitor {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::pipeline::monitor";

// Receives every message taken off a monitored bus, synchronously, on the
// draining loop's thread (the media stream emitter turns them into media
// events).
class PipelineEventHandler {
public:
    virtual ~PipelineEventHandler() = default;
    virtual void handle_pipeline_event(const WeakGstreamerPipeline& pipeline, const std::set<std::string>& source_ids,
                                       GstMessage* message) = 0;
};

// Wakes `wakeup` on every message posted on `bus` (from the posting
// thread, beside any sync handler the bus has), until `stop_waking` with the
// returned id. For loops that sleep until they have work.
gulong wake_on_messages(GstBus* bus, std::shared_ptr<application_loop::app_timer::Wakeup> wakeup);
void stop_waking(GstBus* bus, gulong id);

class PipelineMonitorResources {
public:
    // Switches the pipeline's level element (if any) to post its readings;
    // with a `wakeup`, every message of the bus wakes it.
    PipelineMonitorResources(const GstreamerPipeline& pipeline, GstRef<GstBus> bus,
                             std::shared_ptr<application_loop::app_timer::Wakeup> wakeup = nullptr);
    // Switches the readings off again while the pipeline still exists.
    ~PipelineMonitorResources();
    PipelineMonitorResources(PipelineMonitorResources&& other) noexcept;
    PipelineMonitorResources& operator=(PipelineMonitorResources&&) = delete;

    // The first direct child whose name begins with "level", looking one bin
    // level down into a child that is a bin; none otherwise.
    static GstRef<GstElement> find_element_by_prefix(GstElement* pipeline);

    WeakGstreamerPipeline pipeline;
    std::string name;
    GstRef<GstBus> bus;  // empty once moved from
    std::set<std::string> source_ids;
    gulong wake_handler = 0;  // 0: the bus wakes nobody
};

// Keyed by pipeline name (or, for the audio engine's mixers, the mixer id).
using PipelineMonitorMap = std::unordered_map<std::string, PipelineMonitorResources>;

// Registers the pipeline under its name for one more source id; a new entry
// with a `wakeup` wakes it on every message of the pipeline's bus.
AppResult<void> monitor_source_pipeline(PipelineMonitorMap& map, const GstreamerPipeline& pipeline,
                                        std::string_view source_id,
                                        std::shared_ptr<application_loop::app_timer::Wakeup> wakeup = nullptr);

// Hands every pending message of every live entry to the handler, in bus
// order, never waiting more than 1 ms on a bus. Returns the keys of entries
// whose pipeline is gone, for `remove_entries`.
std::vector<std::string> drain_buses(const PipelineMonitorMap& map, PipelineEventHandler& handler);

void remove_entries(PipelineMonitorMap& map, std::span<const std::string> keys);

// The loop is stopping: every entry goes, switching level readings off.
void stop(PipelineMonitorMap& map);

}  // namespace shared_lib::gst::pipeline::monitor
