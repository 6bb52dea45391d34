#pragma once

// Drains a peer's pipeline bus without waiting: errors are logged, latency
// messages make the pipeline recalculate its latency; the rest is ignored.

#include <string_view>

#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::webrtc {

struct BusTexts {
    std::string_view error;          // "WebRTC publisher error: "
    std::string_view latency;        // "WebRTC publisher latency message: "
    std::string_view recalculation;  // "Failed to recalculate WebRTC publisher latency: "
    std::string_view log_target;
};

void drain_bus(const gst::pipeline::GstreamerPipeline& pipeline, const BusTexts& texts);

}  // namespace shared_lib::webrtc
