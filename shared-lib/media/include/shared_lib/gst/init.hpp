#pragma once

// GStreamer start-up and the process-wide values it publishes: the clock and
// base time that pipelines share, and the encoder families found on this
// machine. Free of GStreamer headers: the application start-up includes it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/utils/duration.hpp"

namespace shared_lib::gst {

inline constexpr std::string_view kLogTarget = "shared_lib::gst";

// Declaration order is the sort order: the first member of a set is the
// family to prefer; `Software` is always present and always last.
enum class HardwareEncoders { Nvidia, AMD, Quicksync, AppleMedia, Software };

std::string_view to_string(HardwareEncoders encoder);

struct SystemEncoders {
    std::set<HardwareEncoders> encoders{HardwareEncoders::Software};

    // From the names of the plugins that have at least one feature: "nvcodec",
    // "amfcodec", "qsv", "applemedia"; other names are ignored.
    static SystemEncoders from_present_plugins(std::span<const std::string_view> plugins);
    // "{AppleMedia, Software}"
    std::string to_string() const;
    bool operator==(const SystemEncoders&) const = default;
};

// Points "GST_REGISTRY" at `config_dir`/"registry.bin" unless it names that
// file already; true when it changed the environment. Changing the
// environment while another thread reads it (GTK, GLib and WebKit read it all
// the time) can crash that reader: a program calls this before it starts any
// thread, and `init_gstreamer` then finds the variable set.
bool point_registry_at(const std::filesystem::path& config_dir);

// Starts GStreamer once per process: points "GST_REGISTRY" at
// `config_dir`/"registry.bin" (see `point_registry_at`), initialises GStreamer, registers our own
// elements, detects the encoder families and publishes the shared clock (the
// system clock) and base time (0). A second call after a successful one does
// nothing. Blocking: run it on a worker thread before anything uses
// GStreamer. A GStreamer that cannot start is an error, and the statics stay
// unset.
AppResult<void> init_gstreamer(std::filesystem::path config_dir);

// The encoder families whose plugins the default registry holds with at least
// one feature. Needs an initialised GStreamer.
SystemEncoders detect_system_encoders();

// Readers of the statics; each takes its lock alone and copies. Empty until
// start-up has succeeded.
GstRef<GstClock> shared_clock();
std::optional<std::uint64_t> shared_base_time();
std::optional<SystemEncoders> system_encoders();

using ::shared_lib::utils::duration::duration_text;

}  // namespace shared_lib::gst
